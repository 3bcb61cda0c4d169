// mod_quenlo: serves "websocket-handler" requests as draft-76/75 WebSocket connections whose messages a plug-in handles.
#include "httpd.h"
#include "http_config.h"
#include "http_connection.h"
#include "http_core.h"
#include "http_protocol.h"
#include "http_request.h"
#include "util_filter.h"

#include <apr_buckets.h>
#include <apr_dso.h>
#include <apr_strings.h>
#include <apr_thread_mutex.h>

#include <poll.h>

#include <cerrno>
#include <cstring>

#include "child_stop.h"
#include "frame_encoding.h"
#include "frame_parser.h"
#include "handshake.h"
#include "quenlo_plugin.h"

extern "C" module AP_MODULE_DECLARE_DATA quenlo_module;

// Per-directory record; no merge: the innermost section that uses a directive applies whole.
struct HandlerConfig {
    int support_draft75;
    char* location;
    apr_dso_handle_t* library;
    const PluginDescriptor* descriptor;
};

// The module's private side of ConnectionServices, one per connection, in the handler's frame.
struct ConnectionState {
    request_rec* request;
    // Frames go out through this brigade; null until the handshake answer is out and again once
    // the connection loop has ended.
    apr_bucket_brigade* output;
    // Held by every send_message, and by the request thread from before on_open until the handshake
    // answer is on the wire.
    apr_thread_mutex_t* mutex;
    apr_array_header_t* subprotocols;
    int closing_sent;
    int prefix_skip;
    // The output brigade's buckets come from an allocator of their own: plug-in threads write while
    // the request thread reads, and the connection's allocators are not safe for two threads.
    apr_allocator_t* output_allocator;
    apr_bucket_alloc_t* output_buckets;
};

namespace {

constexpr const char* HANDLER_NAME = "websocket-handler";
constexpr const char* PROTOCOL_HEADER = "Sec-WebSocket-Protocol";
constexpr const char* LOCATION_HEADER = "Sec-WebSocket-Location";
constexpr const char* ORIGIN_HEADER = "Sec-WebSocket-Origin";
constexpr int DRAFT75_PREFIX_SKIP = 4;  // strlen("Sec-")

// ---- configuration ----

void* create_handler_config(apr_pool_t* pool, char* path) {
    if (path == nullptr) {
        return nullptr;
    }
    auto* config = static_cast<HandlerConfig*>(apr_pcalloc(pool, sizeof(HandlerConfig)));
    config->location = apr_pstrdup(pool, path);
    return config;
}

apr_status_t release_plugin(void* data) {
    auto* config = static_cast<HandlerConfig*>(data);
    if (config == nullptr) {
        return APR_SUCCESS;
    }
    // release runs while the plug-in's code and descriptor are still loaded.
    if (config->descriptor != nullptr && config->descriptor->release != nullptr) {
        config->descriptor->release(config->descriptor);
    }
    config->descriptor = nullptr;
    if (config->library != nullptr) {
        apr_dso_unload(config->library);
        config->library = nullptr;
    }
    return APR_SUCCESS;
}

// The bound a descriptor's record_size must reach: its six fields, nothing added (40 bytes here).
static_assert(sizeof(PluginDescriptor) == 2 * sizeof(int) + 4 * sizeof(void (*)()),
              "PluginDescriptor must hold exactly its six fields");

bool descriptor_acceptable(const PluginDescriptor* descriptor) {
    // A record smaller than the six fields would make us read slots the plug-in never provided.
    return descriptor != nullptr && descriptor->interface_version == QUENLO_PLUGIN_INTERFACE_VERSION &&
           descriptor->record_size >= sizeof(PluginDescriptor) && descriptor->on_data != nullptr;
}

const char* set_websocket_handler(cmd_parms* cmd, void* record, const char* path, const char* init_name) {
    auto* config = static_cast<HandlerConfig*>(record);
    if (config == nullptr || path == nullptr || init_name == nullptr) {
        return "Invalid parameters";
    }
    const char* full_path = ap_server_root_relative(cmd->pool, path);
    apr_dso_handle_t* library = nullptr;
    if (full_path == nullptr || apr_dso_load(&library, full_path, cmd->pool) != APR_SUCCESS) {
        return "Could not open WebSocket handler module";
    }
    apr_dso_handle_sym_t symbol = nullptr;
    if (apr_dso_sym(&symbol, library, init_name) != APR_SUCCESS || symbol == nullptr) {
        apr_dso_unload(library);
        return "Could not find initialization function in module";
    }
    const PluginDescriptor* descriptor = reinterpret_cast<PluginInitFunction>(symbol)();
    if (!descriptor_acceptable(descriptor)) {
        apr_dso_unload(library);
        return "Invalid response from initialization function";
    }
    // A second WebSocketHandler in one section replaces the first: release and unload that one
    // now, so that every plug-in loaded sees exactly one release.
    if (config->descriptor != nullptr || config->library != nullptr) {
        apr_pool_cleanup_run(cmd->pool, config, release_plugin);
    }
    config->library = library;
    config->descriptor = descriptor;
    apr_pool_cleanup_register(cmd->pool, config, release_plugin, apr_pool_cleanup_null);
    return nullptr;
}

// ---- host operations of ConnectionServices ----

ConnectionState* state_of(ConnectionServices* services) { return services != nullptr ? services->state : nullptr; }

request_rec* get_request(ConnectionServices* services) {
    ConnectionState* state = state_of(services);
    return state != nullptr ? state->request : nullptr;
}

const char* get_request_header(ConnectionServices* services, const char* name) {
    request_rec* r = get_request(services);
    if (r == nullptr || name == nullptr || r->headers_in == nullptr) {
        return nullptr;
    }
    return apr_table_get(r->headers_in, name);
}

void set_response_header(ConnectionServices* services, const char* name, const char* value) {
    request_rec* r = get_request(services);
    if (r == nullptr || name == nullptr || value == nullptr) {
        return;
    }
    apr_table_setn(r->headers_out, name, value);
}

unsigned int subprotocol_count(ConnectionServices* services) {
    ConnectionState* state = state_of(services);
    if (state == nullptr || state->subprotocols == nullptr) {
        return 0;
    }
    return static_cast<unsigned int>(state->subprotocols->nelts);
}

const char* subprotocol_at(ConnectionServices* services, unsigned int index) {
    if (index >= subprotocol_count(services)) {
        return nullptr;
    }
    return APR_ARRAY_IDX(services->state->subprotocols, index, const char*);
}

void select_subprotocol(ConnectionServices* services, const char* name) {
    ConnectionState* state = state_of(services);
    if (state == nullptr) {
        return;
    }
    set_response_header(services, PROTOCOL_HEADER + state->prefix_skip, name);
}

// Passes what is in the brigade down the connection and waits until it is written: a trailing
// flush keeps the core from setting data aside in connection pools that the request thread uses.
apr_status_t flush_output(apr_bucket_brigade* output, void* context) {
    auto* c = static_cast<conn_rec*>(context);
    APR_BRIGADE_INSERT_TAIL(output, apr_bucket_flush_create(output->bucket_alloc));
    const apr_status_t status = ap_pass_brigade(c->output_filters, output);
    apr_brigade_cleanup(output);
    return status;
}

void write_output(ConnectionState* state, const char* bytes, apr_size_t size) {
    apr_brigade_write(state->output, flush_output, state->request->connection, bytes, size);
}

// Closing the descriptor from a plug-in thread would neither wake the request thread's wait nor keep
// httpd from closing it again later; a shutdown wakes the wait and leaves the close to httpd.
void shut_down_socket(conn_rec* c) {
    apr_socket_t* socket = ap_get_conn_socket(c);
    if (socket != nullptr) {
        apr_socket_shutdown(socket, APR_SHUTDOWN_READWRITE);
    }
}

int send_message(ConnectionServices* services, int type, const char* data, apr_size_t size) {
    ConnectionState* state = state_of(services);
    if (state == nullptr || state->mutex == nullptr) {
        return 0;
    }
    const quenlo::FramePlan plan = quenlo::plan_frame(type, data, size);
    apr_thread_mutex_lock(state->mutex);
    int result = 0;
    if (state->request != nullptr && state->output != nullptr && state->closing_sent == 0 && plan.sendable) {
        write_output(state, reinterpret_cast<const char*>(plan.head), plan.head_size);
        if (plan.payload) {
            write_output(state, data, size);
        }
        if (plan.trailer) {
            const char end = static_cast<char>(0xFF);
            write_output(state, &end, 1);
        }
        if (plan.closing && state->prefix_skip == 0) {
            state->closing_sent = 1;
        }
        if (flush_output(state->output, state->request->connection) != APR_SUCCESS) {
            // The client stopped taking data for the whole write timeout, or is gone: wake the
            // request thread's wait so the connection ends instead of pinning its threads.
            shut_down_socket(state->request->connection);
        }
        result = plan.result;
    }
    apr_thread_mutex_unlock(state->mutex);
    return result;
}

void close_connection(ConnectionServices* services) {
    ConnectionState* state = state_of(services);
    if (state == nullptr) {
        return;
    }
    if (state->prefix_skip == 0) {
        send_message(services, 0xFF, nullptr, 0);
    }
    if (state->request != nullptr) {
        state->request->connection->keepalive = AP_CONN_CLOSE;
        shut_down_socket(state->request->connection);
    }
}

// ---- the handler ----

// Blocks until the connection's socket has something to read (or has ended).
bool wait_readable(conn_rec* c) {
    apr_os_sock_t fd = -1;
    if (apr_os_sock_get(&fd, ap_get_conn_socket(c)) != APR_SUCCESS) {
        return false;
    }
    pollfd wanted{fd, POLLIN, 0};
    int ready;
    while ((ready = ::poll(&wanted, 1, -1)) < 0 && errno == EINTR) {
    }
    return ready > 0;
}

// Reads at most n bytes of what the client sent, waiting without limit until something arrives;
// 0 at end of input or on an error. The brigade is the connection's one read brigade, reused.
//
// Once plug-in threads may write (`mutex` set), the socket is never read while a frame is written:
// a socket read and the core's writes each switch the shared socket's timeout for a moment (and over
// TLS they share one session), so a read racing a write can block with data already received, or
// corrupt the session. The read is therefore a non-blocking one under the connection mutex, and the
// waiting is a poll of the socket outside it. Bytes the filters already hold are taken before any wait.
apr_size_t read_input(request_rec* r, apr_bucket_brigade* input, char* buffer, apr_size_t n,
                      apr_thread_mutex_t* mutex, quenlo::StoppableConnection* live = nullptr) {
    const apr_read_type_e mode = mutex != nullptr ? APR_NONBLOCK_READ : APR_BLOCK_READ;
    for (;;) {
        if (mutex != nullptr) {
            apr_thread_mutex_lock(mutex);
        }
        const apr_status_t status =
            ap_get_brigade(r->input_filters, input, AP_MODE_READBYTES, mode, static_cast<apr_off_t>(n));
        const bool delivered = status == APR_SUCCESS && !APR_BRIGADE_EMPTY(input);
        apr_size_t length = n;
        if (!delivered || apr_brigade_flatten(input, buffer, &length) != APR_SUCCESS) {
            length = 0;
        }
        apr_brigade_cleanup(input);
        if (mutex != nullptr) {
            apr_thread_mutex_unlock(mutex);
        }
        if (delivered) {
            return length;
        }
        // Nothing yet: wait for the socket, then read again. Anything else is the end of input.
        if (!(APR_STATUS_IS_EAGAIN(status) || status == APR_SUCCESS) ||
            !(live != nullptr ? live->wait_readable() : wait_readable(r->connection))) {
            return 0;
        }
    }
}

bool header_is(request_rec* r, const char* name, const char* expected) {
    const char* value = apr_table_get(r->headers_in, name);
    return value != nullptr && strcasecmp(value, expected) == 0;
}

// The acceptance checks, none of which changes the request. Returns the configuration and the
// draft's prefix_skip, or null when the module does not serve the request.
const HandlerConfig* accept_request(request_rec* r, int* prefix_skip) {
    if (r->handler == nullptr || std::strcmp(r->handler, HANDLER_NAME) != 0 || r->method_number != M_GET ||
        r->proto_num < HTTP_VERSION(1, 1) ||  // HTTP/1.0 would get the answer without the 101 head
        r->parsed_uri.path == nullptr || r->headers_in == nullptr || !header_is(r, "Upgrade", "WebSocket") ||
        !header_is(r, "Connection", "Upgrade")) {
        return nullptr;
    }
    const auto* config = static_cast<const HandlerConfig*>(ap_get_module_config(r->per_dir_config, &quenlo_module));
    if (config == nullptr || config->descriptor == nullptr) {
        return nullptr;
    }
    // The connection loop blocks on the client's socket; a connection without one of its own (a
    // stream multiplexed by another protocol module) cannot be taken over.
    if (ap_get_conn_socket(r->connection) == nullptr) {
        return nullptr;
    }
    if (apr_table_get(r->headers_in, "Sec-WebSocket-Key1") != nullptr &&
        apr_table_get(r->headers_in, "Sec-WebSocket-Key2") != nullptr) {
        *prefix_skip = 0;
    } else if (config->support_draft75 != 0) {
        *prefix_skip = DRAFT75_PREFIX_SKIP;
    } else {
        return nullptr;
    }
    return config;
}

bool filter_named(const ap_filter_t* filter, const char* name) {
    return filter->frec != nullptr && filter->frec->name != nullptr && strcasecmp(filter->frec->name, name) == 0;
}

// Takes the HTTP input filter out, so that reads deliver the connection's raw bytes, and tells
// whether the connection runs over TLS.
bool detach_http_input(request_rec* r) {
    bool secure = false;
    ap_filter_t* http_in = nullptr;
    int remaining = 2;
    for (ap_filter_t* filter = r->input_filters; filter != nullptr && remaining > 0; filter = filter->next) {
        if (filter_named(filter, "http_in")) {
            http_in = filter;
            --remaining;
        } else if (filter_named(filter, "ssl/tls filter")) {
            secure = true;
            --remaining;
        }
    }
    if (http_in != nullptr) {
        ap_remove_input_filter(http_in);
    }
    return secure;
}

// mod_reqtimeout would cut an idle connection after its body timeout. It is a connection filter
// reached through the request's chain, so every head and the predecessor that point at it are
// relinked.
void remove_request_timeout(request_rec* r) {
    conn_rec* c = r->connection;
    ap_filter_t* previous = nullptr;
    for (ap_filter_t* filter = r->input_filters; filter != nullptr; previous = filter, filter = filter->next) {
        if (!filter_named(filter, "reqtimeout")) {
            continue;
        }
        if (previous != nullptr) {
            previous->next = filter->next;
        }
        if (r->input_filters == filter) {
            r->input_filters = filter->next;
        }
        if (r->proto_input_filters == filter) {
            r->proto_input_filters = filter->next;
        }
        if (c->input_filters == filter) {
            c->input_filters = filter->next;
        }
        return;
    }
}

// Reads the eight key bytes, which may arrive in several segments.
bool read_key3(request_rec* r, apr_bucket_brigade* input, unsigned char* key3) {
    apr_size_t have = 0;
    while (have < quenlo::KEY3_SIZE) {
        const apr_size_t n =
            read_input(r, input, reinterpret_cast<char*>(key3) + have, quenlo::KEY3_SIZE - have, nullptr);
        if (n == 0) {
            return false;
        }
        have += n;
    }
    return true;
}

// A decline after the input was detached: nothing may read this connection as HTTP again.
int decline_detached(request_rec* r) {
    r->connection->keepalive = AP_CONN_CLOSE;
    return DECLINED;
}

// Everything one connection's callbacks need, in the handler's frame.
struct ConnectionRun {
    ConnectionServices services;
    ConnectionState state;
    const PluginDescriptor* descriptor;
    void* plugin_handle;
    quenlo::StoppableConnection* live;
};

void deliver_to_plugin(void* context, int type, const char* data, std::size_t size) {
    auto* run = static_cast<ConnectionRun*>(context);
    run->descriptor->on_data(run->plugin_handle, &run->services, type, data, size);
}

void read_loop(ConnectionRun& run, apr_bucket_brigade* input) {
    quenlo::FrameParser parser(run.state.prefix_skip == 0);
    char buffer[quenlo::READ_SIZE];
    while (parser.state() != quenlo::STOPPED && !run.live->stop_requested()) {
        const apr_size_t count =
            read_input(run.state.request, input, buffer, sizeof buffer, run.state.mutex, run.live);
        if (count == 0) {
            break;
        }
        parser.feed(buffer, count, deliver_to_plugin, &run);
    }
}

// The end of every accepted connection. handshake_lock_held: the handshake failed to set up the
// output while holding the mutex, so there is nothing to send or withdraw.
int end_connection(ConnectionRun& run, bool handshake_lock_held) {
    ConnectionState& state = run.state;
    // A connection ended because its process stops: the closing frame where the protocol has one
    // (draft 75 has none), within a bounded write, then the TCP end at once.
    const bool going_away = !handshake_lock_held && run.live->stopping();
    if (!handshake_lock_held) {
        if (going_away) {
            run.live->prepare_last_write(state.mutex);
        }
        if (!going_away || state.prefix_skip == 0) {
            send_message(&run.services, 0xFF, nullptr, 0);
        }
        apr_thread_mutex_lock(state.mutex);
        state.output = nullptr;
        apr_thread_mutex_unlock(state.mutex);
        if (going_away) {
            run.live->end_output();
        }
    } else {
        apr_thread_mutex_unlock(state.mutex);
    }
    if (run.descriptor->on_close != nullptr) {
        run.descriptor->on_close(run.plugin_handle, &run.services);
    }
    request_rec* r = state.request;
    r->connection->keepalive = AP_CONN_CLOSE;
    // The 101 head went out as an interim response; without this httpd would finish the request
    // with a second response head after the last frame.
    r->eos_sent = 1;
    apr_thread_mutex_destroy(state.mutex);
    return OK;
}

// Ends a connection whose process stops from a signal handler on this very thread, which
// interrupted the loop's wait: the thread never returns to the loop.
void end_stopped_connection(void* context) { end_connection(*static_cast<ConnectionRun*>(context), false); }

int websocket_handler(request_rec* r) {
    int prefix_skip = 0;
    const HandlerConfig* config = accept_request(r, &prefix_skip);
    if (config == nullptr) {
        return DECLINED;
    }
    conn_rec* c = r->connection;
    const char* key1 = apr_table_get(r->headers_in, "Sec-WebSocket-Key1");
    const char* key2 = apr_table_get(r->headers_in, "Sec-WebSocket-Key2");
    const char* host = apr_table_get(r->headers_in, "Host");
    const char* origin = apr_table_get(r->headers_in, "Origin");
    const char* offered = apr_table_get(r->headers_in, PROTOCOL_HEADER + prefix_skip);

    const bool secure = detach_http_input(r);
    apr_bucket_brigade* input = apr_brigade_create(r->pool, c->bucket_alloc);

    unsigned char answer[quenlo::ANSWER_SIZE];
    if (prefix_skip == 0) {
        unsigned char key3[quenlo::KEY3_SIZE];
        if (!read_key3(r, input, key3) || quenlo::compute_answer(key1, key2, key3, answer) != 0) {
            return decline_detached(r);
        }
    }

    // From before on_open, so that threads the plug-in starts share the connection's signal mask.
    quenlo::StoppableConnection live(c);
    ConnectionRun run{};
    run.descriptor = config->descriptor;
    run.live = &live;
    live.set_finisher(end_stopped_connection, &run);
    ConnectionState& state = run.state;
    state.request = r;
    state.prefix_skip = prefix_skip;
    ConnectionServices& services = run.services;
    services.record_size = sizeof(ConnectionServices);
    services.interface_version = QUENLO_SERVICES_INTERFACE_VERSION;
    services.state = &state;
    services.get_request = get_request;
    services.get_request_header = get_request_header;
    services.set_response_header = set_response_header;
    services.subprotocol_count = subprotocol_count;
    services.subprotocol_at = subprotocol_at;
    services.select_subprotocol = select_subprotocol;
    services.send_message = send_message;
    services.close_connection = close_connection;

    const char* location = apr_pstrcat(r->pool, secure ? "wss://" : "ws://", host, r->unparsed_uri, nullptr);
    apr_table_clear(r->headers_out);
    apr_table_setn(r->headers_out, "Upgrade", "WebSocket");
    apr_table_setn(r->headers_out, "Connection", "Upgrade");
    apr_table_setn(r->headers_out, LOCATION_HEADER + prefix_skip, location);
    if (origin != nullptr) {
        apr_table_setn(r->headers_out, ORIGIN_HEADER + prefix_skip, origin);
    }
    if (offered != nullptr) {
        state.subprotocols = quenlo::parse_subprotocol_list(r->pool, offered);
        if (subprotocol_count(&services) != 0) {
            select_subprotocol(&services, subprotocol_at(&services, 0));
        }
    }

    if (apr_thread_mutex_create(&state.mutex, APR_THREAD_MUTEX_DEFAULT, r->pool) != APR_SUCCESS) {
        return decline_detached(r);
    }
    apr_thread_mutex_lock(state.mutex);
    if (run.descriptor->on_open != nullptr) {
        run.plugin_handle = run.descriptor->on_open(&services);
        if (run.plugin_handle == nullptr) {
            apr_thread_mutex_unlock(state.mutex);
            apr_thread_mutex_destroy(state.mutex);
            return decline_detached(r);
        }
    }

    // Reads wait without limit in a poll (read_input), so the socket's own timeout only bounds
    // writes: a client that stops taking frames cannot hold a sender, and the connection mutex, for ever.
    apr_socket_timeout_set(ap_get_conn_socket(c),
                           r->server->timeout > 0 ? r->server->timeout : apr_time_from_sec(DEFAULT_TIMEOUT));
    r->status = HTTP_SWITCHING_PROTOCOLS;
    r->status_line = prefix_skip == 0 ? "101 WebSocket Protocol Handshake" : "101 Web Socket Protocol Handshake";
    ap_send_interim_response(r, 1);

    if (apr_allocator_create(&state.output_allocator) != APR_SUCCESS) {
        return end_connection(run, true);
    }
    state.output_buckets = apr_bucket_alloc_create_ex(state.output_allocator);
    apr_bucket_brigade* output =
        state.output_buckets != nullptr ? apr_brigade_create(r->pool, state.output_buckets) : nullptr;
    if (output == nullptr) {
        if (state.output_buckets != nullptr) {
            apr_bucket_alloc_destroy(state.output_buckets);
        }
        apr_allocator_destroy(state.output_allocator);
        return end_connection(run, true);
    }
    state.output = output;
    if (prefix_skip == 0) {
        write_output(&state, reinterpret_cast<const char*>(answer), sizeof answer);
        flush_output(output, c);
    }
    remove_request_timeout(r);
    apr_thread_mutex_unlock(state.mutex);

    read_loop(run, input);
    const int result = end_connection(run, false);
    apr_brigade_destroy(output);
    apr_bucket_alloc_destroy(state.output_buckets);
    apr_allocator_destroy(state.output_allocator);
    return result;
}

void register_hooks(apr_pool_t*) {
    ap_hook_handler(websocket_handler, nullptr, nullptr, APR_HOOK_FIRST - 1);
    quenlo::register_stop_hooks();
}

// httpd's command table takes every setter through one untyped function pointer.
template <typename Function>
cmd_func as_command(Function function) {
    // Through void(*)(), the generic function pointer type, so the compiler accepts the cast.
    return reinterpret_cast<cmd_func>(reinterpret_cast<void (*)()>(function));
}

const command_rec quenlo_commands[] = {
    {"WebSocketHandler", as_command(set_websocket_handler), nullptr, OR_AUTHCFG, TAKE2,
     "Shared library containing WebSocket implementation followed by function initialization function name"},
    {"SupportDraft75", as_command(ap_set_flag_slot),
     reinterpret_cast<void*>(APR_OFFSETOF(HandlerConfig, support_draft75)), OR_AUTHCFG, FLAG,
     "Support Draft-75 WebSocket Protocol"},
    {nullptr, nullptr, nullptr, 0, RAW_ARGS, nullptr},
};

}  // namespace

extern "C" {
__attribute__((visibility("default"))) module AP_MODULE_DECLARE_DATA quenlo_module = {
    20120211,          // version: the 2.4 module interface
    23,                // minor version
    -1,                // module index, assigned by the server
    "mod_quenlo.cpp",  // name
    nullptr,           // dynamic load handle
    nullptr,           // next
    0x41503234UL,      // magic: the 2.4 module cookie
    nullptr,           // rewrite_args
    create_handler_config,
    nullptr,  // no merge: the innermost section applies whole
    nullptr,
    nullptr,
    quenlo_commands,
    register_hooks,
    0,  // flags
};
}
