// mod_quenlo: serves "websocket-handler" requests as RFC 6455, draft-76 or draft-75 WebSocket connections whose messages a plug-in handles.
#include "httpd.h"
#include "http_config.h"
#include "http_connection.h"
#include "http_core.h"
#include "http_protocol.h"
#include "http_request.h"
#include "util_filter.h"

#include <apr_buckets.h>
#include <apr_dso.h>
#include <apr_lib.h>
#include <apr_strings.h>
#include <apr_thread_mutex.h>

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <optional>

#include "child_stop.h"
#include "frame_encoding.h"
#include "frame_parser.h"
#include "handshake.h"
#include "quenlo_plugin.h"
#include "rfc6455_handshake.h"
#include "wire_protocol.h"

extern "C" module AP_MODULE_DECLARE_DATA quenlo_module;

// Per-directory record; no merge: the innermost section that uses a directive applies whole.
struct HandlerConfig {
    int support_draft75;
    char* location;
    apr_dso_handle_t* library;
    const PluginDescriptor* descriptor;
    // WebSocketAllowedOrigins: lower-cased origins, or null when the directive is absent (any
    // origin). The one field nested sections inherit (see merge_handler_config).
    apr_array_header_t* allowed_origins;
    int any_origin;  // "*" was listed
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
    // Set under the mutex once a frame after which nothing may follow was sent; read without it by
    // the request thread, which stops delivering on an RFC 6455 connection that is closing.
    std::atomic<int> closing_sent;
    int prefix_skip;
    // The output brigade's buckets come from an allocator of their own: plug-in threads write while
    // the request thread reads, and the connection's allocators are not safe for two threads.
    apr_allocator_t* output_allocator;
    apr_bucket_alloc_t* output_buckets;
    // The wire format: frames for send_message, closing frames for every way a connection ends.
    quenlo::WireProtocol* protocol;
    // Wakes the request thread's wait when another thread starts the closing handshake; -1 without.
    int wake_fd;
    // When the server has sent its Close and waits for the client's: the time it stops waiting, in
    // monotonic clock ticks (a wall-clock step must not stretch the wait); 0 while it does not wait.
    std::atomic<std::int64_t> close_deadline;
};

namespace {

constexpr const char* HANDLER_NAME = "websocket-handler";
constexpr const char* PROTOCOL_HEADER = "Sec-WebSocket-Protocol";
constexpr const char* LOCATION_HEADER = "Sec-WebSocket-Location";
constexpr const char* ORIGIN_HEADER = "Sec-WebSocket-Origin";
constexpr int DRAFT75_PREFIX_SKIP = 4;  // strlen("Sec-")
constexpr const char* EXTENSIONS_HEADER = "Sec-WebSocket-Extensions";
// How long the server waits for the client's Close after sending its own.
constexpr std::chrono::steady_clock::duration CLOSING_WAIT = std::chrono::seconds(1);

std::int64_t monotonic_now() { return std::chrono::steady_clock::now().time_since_epoch().count(); }

// ---- configuration ----

void* create_handler_config(apr_pool_t* pool, char* path) {
    if (path == nullptr) {
        return nullptr;
    }
    auto* config = static_cast<HandlerConfig*>(apr_pcalloc(pool, sizeof(HandlerConfig)));
    config->location = apr_pstrdup(pool, path);
    return config;
}

// Nested sections apply whole, as if there were no merge, except for the origin list: a section that
// names no origins keeps its parent's, so that naming a plug-in in an inner section cannot silently
// drop the origin check of an outer one.
void* merge_handler_config(apr_pool_t* pool, void* base, void* added) {
    auto* merged = static_cast<HandlerConfig*>(apr_pmemdup(pool, added, sizeof(HandlerConfig)));
    const auto* parent = static_cast<const HandlerConfig*>(base);
    if (merged->allowed_origins == nullptr && merged->any_origin == 0) {
        merged->allowed_origins = parent->allowed_origins;
        merged->any_origin = parent->any_origin;
    }
    return merged;
}

// An origin as browsers send it: scheme "://" host, an optional port, no path; or "null".
bool looks_like_origin(const char* value) {
    if (std::strcmp(value, "null") == 0) {
        return true;
    }
    const char* separator = std::strstr(value, "://");
    if (separator == nullptr || separator == value) {
        return false;
    }
    for (const char* at = value; at < separator; ++at) {
        if (!apr_isalnum(*at) && *at != '+' && *at != '-' && *at != '.') {
            return false;
        }
    }
    const char* host = separator + 3;
    return *host != '\0' && std::strpbrk(host, "/?#@ \t,") == nullptr;
}

const char* add_allowed_origin(cmd_parms* cmd, void* record, const char* origin) {
    auto* config = static_cast<HandlerConfig*>(record);
    if (std::strcmp(origin, "*") == 0) {
        config->any_origin = 1;
        return nullptr;
    }
    if (!looks_like_origin(origin)) {
        return apr_psprintf(cmd->pool,
                            "WebSocketAllowedOrigins: '%s' is not an origin (scheme://host[:port] as browsers "
                            "send it, 'null' or '*')",
                            origin);
    }
    if (config->allowed_origins == nullptr) {
        config->allowed_origins = apr_array_make(cmd->pool, 2, sizeof(const char*));
    }
    char* lowered = apr_pstrdup(cmd->pool, origin);
    ap_str_tolower(lowered);
    *static_cast<const char**>(apr_array_push(config->allowed_origins)) = lowered;
    return nullptr;
}

// Scheme and host compare without regard to case; a request without Origin comes from no browser
// page, so no page can be speaking through it.
bool origin_allowed(const HandlerConfig* config, request_rec* r) {
    if (config->allowed_origins == nullptr || config->any_origin != 0) {
        return true;
    }
    const char* origin = apr_table_get(r->headers_in, "Origin");
    if (origin == nullptr) {
        return true;
    }
    for (int i = 0; i < config->allowed_origins->nelts; ++i) {
        if (strcasecmp(origin, APR_ARRAY_IDX(config->allowed_origins, i, const char*)) == 0) {
            return true;
        }
    }
    return false;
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

// Writes bytes the protocol made up on its own (a pong, a closing frame) as one piece, unless the
// output is gone or a frame that ends the output has been sent. final: this frame is such a frame.
void send_frame(ConnectionState* state, const unsigned char* frame, apr_size_t size, bool final) {
    if (state->output == nullptr || state->closing_sent != 0 || size == 0) {
        return;
    }
    write_output(state, reinterpret_cast<const char*>(frame), size);
    if (final) {
        state->closing_sent = 1;
    }
    if (flush_output(state->output, state->request->connection) != APR_SUCCESS) {
        shut_down_socket(state->request->connection);
    }
}

int send_message(ConnectionServices* services, int type, const char* data, apr_size_t size) {
    ConnectionState* state = state_of(services);
    if (state == nullptr || state->mutex == nullptr || state->protocol == nullptr) {
        return 0;
    }
    const quenlo::FramePlan plan = state->protocol->plan_message(type, data, size);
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
        if (plan.closing) {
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

// The one way the server ends a connection while it runs, from any thread and for any protocol:
// close_connection (cause SERVER_CLOSE) and a server that stops (GOING_AWAY) both come here. It sends
// the protocol's closing frame for the cause; then a protocol with a closing handshake (RFC 6455) lets
// the request thread wait at most CLOSING_WAIT for the client's Close, while the drafts shut the
// socket down at once, which ends the request thread's read.
void begin_closing(ConnectionState* state, quenlo::EndCause cause) {
    if (state == nullptr || state->request == nullptr || state->mutex == nullptr || state->protocol == nullptr) {
        return;
    }
    const quenlo::ClosingFrame frame = state->protocol->closing_frame(cause);
    const bool waits = state->protocol->awaits_peer_closing();
    conn_rec* c = state->request->connection;
    apr_thread_mutex_lock(state->mutex);
    send_frame(state, frame.bytes, frame.size, frame.final);
    // The wake descriptor exists as long as the output does: both go at the end under this mutex.
    const bool woken = waits && state->output != nullptr && state->wake_fd >= 0;
    if (woken) {
        std::int64_t unset = 0;
        state->close_deadline.compare_exchange_strong(unset, monotonic_now() + CLOSING_WAIT.count());
        const std::uint64_t one = 1;
        [[maybe_unused]] const ssize_t written = ::write(state->wake_fd, &one, sizeof one);
    }
    apr_thread_mutex_unlock(state->mutex);
    c->keepalive = AP_CONN_CLOSE;
    if (!woken) {
        shut_down_socket(c);
    }
}

void close_connection(ConnectionServices* services) { begin_closing(state_of(services), quenlo::EndCause::SERVER_CLOSE); }

// ---- the handler ----

// While the server waits for the client's Close: the milliseconds left in *timeout, false once the
// wait is over. Otherwise *timeout stays -1 (no limit).
bool closing_wait_left(const ConnectionState* state, int* timeout) {
    const std::int64_t deadline = state != nullptr ? state->close_deadline.load() : 0;
    if (deadline == 0) {
        return true;
    }
    const std::chrono::steady_clock::duration left(deadline - monotonic_now());
    if (left <= std::chrono::steady_clock::duration::zero()) {
        return false;
    }
    *timeout = static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(left).count());
    return true;
}

// The wait of a connection known to its process's registry: the same as below, on the registry's
// own duplicate of the socket, beside the wake descriptors of the connection and of the process's stop.
bool wait_readable_or_stop(ConnectionState* state, quenlo::StoppableConnection& live) {
    const int wake_fd = state != nullptr ? state->wake_fd : -1;
    for (;;) {
        int timeout = -1;
        if (!closing_wait_left(state, &timeout)) {
            return false;
        }
        switch (live.wait_readable(wake_fd, timeout)) {
            case quenlo::WaitResult::READABLE:
                return true;
            case quenlo::WaitResult::WOKEN: {
                std::uint64_t drained = 0;
                [[maybe_unused]] const ssize_t n = ::read(wake_fd, &drained, sizeof drained);
                continue;
            }
            case quenlo::WaitResult::INTERRUPTED:
                continue;  // the deadline is checked above
            case quenlo::WaitResult::STOPPING:
            case quenlo::WaitResult::FAILED:
                return false;
        }
    }
}

// Blocks until the connection's socket has something to read (or has ended). With a state, another
// thread can wake the wait through its wake descriptor, and once the server waits for the client's
// Close the wait ends at the deadline. With `live`, the wait also ends when the process stops (then
// live->stopping() is set). False: stop reading.
bool wait_readable(conn_rec* c, ConnectionState* state, quenlo::StoppableConnection* live) {
    if (live != nullptr && live->usable()) {
        return wait_readable_or_stop(state, *live);
    }
    apr_os_sock_t fd = -1;
    if (apr_os_sock_get(&fd, ap_get_conn_socket(c)) != APR_SUCCESS) {
        return false;
    }
    const int wake_fd = state != nullptr ? state->wake_fd : -1;
    pollfd wanted[2] = {{fd, POLLIN, 0}, {wake_fd, POLLIN, 0}};
    const nfds_t count = wake_fd >= 0 ? 2 : 1;
    for (;;) {
        int timeout = -1;
        if (!closing_wait_left(state, &timeout)) {
            return false;
        }
        const int ready = ::poll(wanted, count, timeout);
        if (ready < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        if (ready == 0) {
            continue;  // the deadline is checked above
        }
        if (count == 2 && wanted[1].revents != 0) {
            std::uint64_t drained = 0;
            [[maybe_unused]] const ssize_t n = ::read(wake_fd, &drained, sizeof drained);
            if (wanted[0].revents == 0) {
                continue;
            }
        }
        return true;
    }
}

// Reads at most n bytes of what the client sent, waiting without limit until something arrives
// (or, while the server waits for the client's Close, until the deadline); 0 at end of input or on an
// error. The brigade is the connection's one read brigade, reused.
//
// Once plug-in threads may write (`state` given), the socket is never read while a frame is written:
// a socket read and the core's writes each switch the shared socket's timeout for a moment (and over
// TLS they share one session), so a read racing a write can block with data already received, or
// corrupt the session. The read is therefore a non-blocking one under the connection mutex, and the
// waiting is a poll of the socket outside it. Bytes the filters already hold are taken before any wait.
//
// wait_first: the caller knows that nothing is buffered above the socket, so the wait comes before the
// first read, which would otherwise only fail.
apr_size_t read_input(request_rec* r, apr_bucket_brigade* input, char* buffer, apr_size_t n, ConnectionState* state,
                      quenlo::StoppableConnection* live = nullptr, bool wait_first = false) {
    apr_thread_mutex_t* mutex = state != nullptr ? state->mutex : nullptr;
    const apr_read_type_e mode = mutex != nullptr ? APR_NONBLOCK_READ : APR_BLOCK_READ;
    if (wait_first && mutex != nullptr && !wait_readable(r->connection, state, live)) {
        return 0;
    }
    for (;;) {
        // The wait for the client's Close ends at its deadline even when other frames keep coming,
        // which would otherwise never let the read reach wait_readable.
        const std::int64_t deadline = state != nullptr ? state->close_deadline.load() : 0;
        if (deadline != 0 && monotonic_now() >= deadline) {
            return 0;
        }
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
        if (!(APR_STATUS_IS_EAGAIN(status) || status == APR_SUCCESS) || !wait_readable(r->connection, state, live)) {
            return 0;
        }
    }
}

bool header_is(request_rec* r, const char* name, const char* expected) {
    const char* value = apr_table_get(r->headers_in, name);
    return value != nullptr && strcasecmp(value, expected) == 0;
}

// The checks that decide whether this module serves the request at all, none of which changes it,
// and the protocol choice: both draft-76 keys make a draft-76 request (whatever else it has); a
// Sec-WebSocket-Key or Sec-WebSocket-Version an RFC 6455 one, whose own checks come later and answer
// 400 or 426 rather than decline; anything else a draft-75 one where SupportDraft75 is On.
const HandlerConfig* accept_request(request_rec* r, quenlo::Wire* wire) {
    if (r->handler == nullptr || std::strcmp(r->handler, HANDLER_NAME) != 0 || r->headers_in == nullptr) {
        return nullptr;
    }
    const auto* config = static_cast<const HandlerConfig*>(ap_get_module_config(r->per_dir_config, &quenlo_module));
    if (config == nullptr || config->descriptor == nullptr) {
        return nullptr;
    }
    // The connection loop owns the client's socket; a stream multiplexed on an HTTP/2 connection (or
    // any connection without a socket of its own) cannot be taken over, so the request is left to
    // the handlers that serve it as plain HTTP.
    if (r->connection->master != nullptr || r->proto_num >= HTTP_VERSION(2, 0) ||
        ap_get_conn_socket(r->connection) == nullptr) {
        return nullptr;
    }
    const bool draft76 = apr_table_get(r->headers_in, "Sec-WebSocket-Key1") != nullptr &&
                         apr_table_get(r->headers_in, "Sec-WebSocket-Key2") != nullptr;
    if (!draft76 && (apr_table_get(r->headers_in, "Sec-WebSocket-Key") != nullptr ||
                     apr_table_get(r->headers_in, "Sec-WebSocket-Version") != nullptr)) {
        *wire = quenlo::Wire::RFC6455;
        return config;
    }
    if (r->method_number != M_GET ||
        r->proto_num < HTTP_VERSION(1, 1) ||  // HTTP/1.0 would get the answer without the 101 head
        r->parsed_uri.path == nullptr || !header_is(r, "Upgrade", "WebSocket") ||
        !header_is(r, "Connection", "Upgrade")) {
        return nullptr;
    }
    if (draft76) {
        *wire = quenlo::Wire::DRAFT76;
    } else if (config->support_draft75 != 0) {
        *wire = quenlo::Wire::DRAFT75;
    } else {
        return nullptr;
    }
    return config;
}

// RFC 6455's own checks: 0 when the request may be upgraded, else the status to answer with.
int check_rfc6455(request_rec* r) {
    quenlo::Rfc6455Request request;
    request.is_get = r->method_number == M_GET && r->header_only == 0;
    request.http_version = r->proto_num;
    request.host = apr_table_get(r->headers_in, "Host");
    request.upgrade = apr_table_get(r->headers_in, "Upgrade");
    request.connection = apr_table_get(r->headers_in, "Connection");
    request.key = apr_table_get(r->headers_in, "Sec-WebSocket-Key");
    request.version = apr_table_get(r->headers_in, "Sec-WebSocket-Version");
    switch (quenlo::check_rfc6455_request(request)) {
        case quenlo::Rfc6455Verdict::ACCEPT:
            return OK;
        case quenlo::Rfc6455Verdict::UPGRADE_REQUIRED:
            apr_table_setn(r->err_headers_out, "Sec-WebSocket-Version", "13");
            apr_table_setn(r->err_headers_out, "Upgrade", "websocket");
            // httpd's own text for 426 speaks of TLS, which would mislead here.
            ap_custom_response(r, HTTP_UPGRADE_REQUIRED, "This WebSocket endpoint speaks version 13 only.\n");
            return HTTP_UPGRADE_REQUIRED;
        case quenlo::Rfc6455Verdict::BAD_REQUEST:
            break;
    }
    return HTTP_BAD_REQUEST;
}

// A refused upgrade is answered as plain HTTP while the request is still untouched. The client asked
// to change protocols and may already be sending frames, which must not be read as a next request.
int refuse(request_rec* r, int status) {
    r->connection->keepalive = AP_CONN_CLOSE;
    return status;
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

// Hands what the protocol parsed to the plug-in, and its own answers to the client.
class PluginEvents final : public quenlo::WireProtocol::Events {
public:
    explicit PluginEvents(ConnectionRun& run) : run_(run) {}

    void message(int type, const char* data, std::size_t size) override {
        // Once the server has sent its Close it only waits for the client's; messages that still
        // arrive are not the plug-in's business any more.
        if (run_.state.closing_sent != 0 && run_.state.protocol->awaits_peer_closing()) {
            return;
        }
        run_.descriptor->on_data(run_.plugin_handle, &run_.services, type, data, size);
    }

    void reply(const char* frame, std::size_t size) override {
        ConnectionState& state = run_.state;
        apr_thread_mutex_lock(state.mutex);
        send_frame(&state, reinterpret_cast<const unsigned char*>(frame), size, false);
        apr_thread_mutex_unlock(state.mutex);
    }

private:
    ConnectionRun& run_;
};

// True when no input filter above the socket keeps bytes of its own between reads: only the core's
// socket reader (which hands out everything it read before it reads again) and mod_logio's counter
// are left. TLS keeps decrypted records of its own, so a TLS connection is never plain.
bool input_is_plain(request_rec* r) {
    for (ap_filter_t* filter = r->input_filters; filter != nullptr; filter = filter->next) {
        if (filter->frec != ap_core_input_filter_handle && !filter_named(filter, "log_input_output")) {
            return false;
        }
    }
    return true;
}

// Reads and parses until the stream ends; returns why it ended. The read buffer is sized for the
// largest read of any protocol.
quenlo::EndCause read_loop(ConnectionRun& run, apr_bucket_brigade* input) {
    quenlo::WireProtocol& protocol = *run.state.protocol;
    PluginEvents events(run);
    char buffer[quenlo::Rfc6455Protocol::READ_SIZE_RFC6455];
    const apr_size_t read_size = protocol.read_size() < sizeof buffer ? protocol.read_size() : sizeof buffer;
    // A read that returned less than it asked for, on a plain input chain, took everything above the
    // socket; the next read would find nothing, so the loop waits for the socket first. That saves a
    // failing read per message when a client sends one message and waits for the answer.
    const bool plain = input_is_plain(run.state.request);
    bool drained = false;
    while (!protocol.stopped()) {
        if (run.live->stop_requested()) {
            return quenlo::EndCause::GOING_AWAY;
        }
        const apr_size_t count =
            read_input(run.state.request, input, buffer, read_size, &run.state, run.live, drained);
        if (count == 0) {
            return run.live->stopping() ? quenlo::EndCause::GOING_AWAY : quenlo::EndCause::INPUT_ENDED;
        }
        drained = plain && count < read_size;
        protocol.feed(buffer, count, events);
    }
    return protocol.stop_cause();
}

// The end of every accepted connection: the closing frame for the cause (unless one was sent), the
// output withdrawn, on_close, and the connection marked to close. handshake_lock_held: the handshake
// failed to set up the output while holding the mutex, so there is nothing to send or withdraw.
int end_connection(ConnectionRun& run, quenlo::EndCause cause, bool handshake_lock_held) {
    ConnectionState& state = run.state;
    if (!handshake_lock_held) {
        // A process that stops does not wait for the client: its closing frame within a bounded
        // write, then the TCP end at once.
        const bool going_away = cause == quenlo::EndCause::GOING_AWAY;
        if (going_away) {
            run.live->prepare_last_write(state.mutex);
        }
        const quenlo::ClosingFrame frame = state.protocol->closing_frame(cause);
        apr_thread_mutex_lock(state.mutex);
        send_frame(&state, frame.bytes, frame.size, frame.final);
        state.output = nullptr;
        if (state.wake_fd >= 0) {
            ::close(state.wake_fd);
            state.wake_fd = -1;
        }
        apr_thread_mutex_unlock(state.mutex);
        if (going_away) {
            run.live->end_output();
        }
    } else {
        if (state.wake_fd >= 0) {
            ::close(state.wake_fd);
            state.wake_fd = -1;
        }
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
void end_stopped_connection(void* context) {
    end_connection(*static_cast<ConnectionRun*>(context), quenlo::EndCause::GOING_AWAY, false);
}

bool offered(const ConnectionState& state, const char* name) {
    for (int i = 0; state.subprotocols != nullptr && i < state.subprotocols->nelts; ++i) {
        if (std::strcmp(APR_ARRAY_IDX(state.subprotocols, i, const char*), name) == 0) {
            return true;
        }
    }
    return false;
}

// The RFC 6455 answer's headers, set after on_open so that a plug-in cannot spoil them: a
// sub-protocol only when it is one the client offered, no extension (none is implemented, so every
// offered one is declined by leaving it out).
void set_rfc6455_headers(request_rec* r, ConnectionState& state, const char* key) {
    const char* chosen = apr_table_get(r->headers_out, PROTOCOL_HEADER);
    if (chosen != nullptr && !offered(state, chosen)) {
        apr_table_unset(r->headers_out, PROTOCOL_HEADER);
    }
    apr_table_unset(r->headers_out, EXTENSIONS_HEADER);
    char* accept = static_cast<char*>(apr_palloc(r->pool, quenlo::ACCEPT_SIZE));
    quenlo::compute_accept(key, accept);
    apr_table_setn(r->headers_out, "Upgrade", "websocket");
    apr_table_setn(r->headers_out, "Connection", "Upgrade");
    apr_table_setn(r->headers_out, "Sec-WebSocket-Accept", accept);
}

// The handshake, the connection loop and the end, for a request already accepted for `wire`.
int serve_connection(request_rec* r, const HandlerConfig* config, quenlo::Wire wire) {
    conn_rec* c = r->connection;
    const bool rfc6455 = wire == quenlo::Wire::RFC6455;
    const int prefix_skip = wire == quenlo::Wire::DRAFT75 ? DRAFT75_PREFIX_SKIP : 0;
    const char* host = apr_table_get(r->headers_in, "Host");
    const char* origin = apr_table_get(r->headers_in, "Origin");
    const char* offered_protocols = apr_table_get(r->headers_in, PROTOCOL_HEADER + prefix_skip);

    // The drafts take the connection over before on_open, as draft 76 must read its key bytes first;
    // RFC 6455 only once the plug-in has accepted, so that a refusal is still a plain HTTP answer.
    bool secure = false;
    apr_bucket_brigade* input = nullptr;
    unsigned char answer[quenlo::ANSWER_SIZE];
    if (!rfc6455) {
        secure = detach_http_input(r);
        input = apr_brigade_create(r->pool, c->bucket_alloc);
        if (wire == quenlo::Wire::DRAFT76) {
            const char* key1 = apr_table_get(r->headers_in, "Sec-WebSocket-Key1");
            const char* key2 = apr_table_get(r->headers_in, "Sec-WebSocket-Key2");
            unsigned char key3[quenlo::KEY3_SIZE];
            if (!read_key3(r, input, key3) || quenlo::compute_answer(key1, key2, key3, answer) != 0) {
                return decline_detached(r);
            }
        }
    }

    std::optional<quenlo::DraftProtocol> draft_protocol;
    std::optional<quenlo::Rfc6455Protocol> rfc6455_protocol;
    // From before on_open, so that threads the plug-in starts share the connection's signal mask.
    quenlo::StoppableConnection live(c);
    ConnectionRun run{};
    run.descriptor = config->descriptor;
    run.live = &live;
    live.set_finisher(end_stopped_connection, &run);
    ConnectionState& state = run.state;
    state.request = r;
    state.prefix_skip = prefix_skip;
    state.wake_fd = -1;
    if (rfc6455) {
        state.protocol = &rfc6455_protocol.emplace();
    } else {
        state.protocol = &draft_protocol.emplace(wire == quenlo::Wire::DRAFT76);
    }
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

    apr_table_clear(r->headers_out);
    if (rfc6455) {
        state.subprotocols = quenlo::parse_offered_protocols(r->pool, offered_protocols);
    } else {
        const char* location = apr_pstrcat(r->pool, secure ? "wss://" : "ws://", host, r->unparsed_uri, nullptr);
        apr_table_setn(r->headers_out, "Upgrade", "WebSocket");
        apr_table_setn(r->headers_out, "Connection", "Upgrade");
        apr_table_setn(r->headers_out, LOCATION_HEADER + prefix_skip, location);
        if (origin != nullptr) {
            apr_table_setn(r->headers_out, ORIGIN_HEADER + prefix_skip, origin);
        }
        if (offered_protocols != nullptr) {
            state.subprotocols = quenlo::parse_subprotocol_list(r->pool, offered_protocols);
        }
    }
    if (subprotocol_count(&services) != 0) {
        select_subprotocol(&services, subprotocol_at(&services, 0));
    }

    if (apr_thread_mutex_create(&state.mutex, APR_THREAD_MUTEX_DEFAULT, r->pool) != APR_SUCCESS) {
        return rfc6455 ? refuse(r, HTTP_INTERNAL_SERVER_ERROR) : decline_detached(r);
    }
    apr_thread_mutex_lock(state.mutex);
    if (run.descriptor->on_open != nullptr) {
        run.plugin_handle = run.descriptor->on_open(&services);
        if (run.plugin_handle == nullptr) {
            apr_thread_mutex_unlock(state.mutex);
            apr_thread_mutex_destroy(state.mutex);
            // The drafts decline as they always did. On RFC 6455 the request is still plain HTTP
            // and the server understood it but will not serve it: 403.
            if (rfc6455) {
                apr_table_clear(r->headers_out);
                return refuse(r, HTTP_FORBIDDEN);
            }
            return decline_detached(r);
        }
    }
    if (rfc6455) {
        set_rfc6455_headers(r, state, apr_table_get(r->headers_in, "Sec-WebSocket-Key"));
        detach_http_input(r);
        input = apr_brigade_create(r->pool, c->bucket_alloc);
    }
    // Without it close_connection shuts the socket down at once instead of waiting for the client.
    state.wake_fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);

    // Reads wait without limit in a poll (read_input), so the socket's own timeout only bounds
    // writes: a client that stops taking frames cannot hold a sender, and the connection mutex, for ever.
    apr_socket_timeout_set(ap_get_conn_socket(c),
                           r->server->timeout > 0 ? r->server->timeout : apr_time_from_sec(DEFAULT_TIMEOUT));
    r->status = HTTP_SWITCHING_PROTOCOLS;
    r->status_line = rfc6455                   ? "101 Switching Protocols"
                     : wire == quenlo::Wire::DRAFT76 ? "101 WebSocket Protocol Handshake"
                                                     : "101 Web Socket Protocol Handshake";
    ap_send_interim_response(r, 1);

    if (apr_allocator_create(&state.output_allocator) != APR_SUCCESS) {
        return end_connection(run, quenlo::EndCause::INPUT_ENDED, true);
    }
    state.output_buckets = apr_bucket_alloc_create_ex(state.output_allocator);
    apr_bucket_brigade* output =
        state.output_buckets != nullptr ? apr_brigade_create(r->pool, state.output_buckets) : nullptr;
    if (output == nullptr) {
        if (state.output_buckets != nullptr) {
            apr_bucket_alloc_destroy(state.output_buckets);
        }
        apr_allocator_destroy(state.output_allocator);
        return end_connection(run, quenlo::EndCause::INPUT_ENDED, true);
    }
    state.output = output;
    if (wire == quenlo::Wire::DRAFT76) {
        write_output(&state, reinterpret_cast<const char*>(answer), sizeof answer);
        flush_output(output, c);
    }
    remove_request_timeout(r);
    apr_thread_mutex_unlock(state.mutex);

    const quenlo::EndCause cause = read_loop(run, input);
    const int result = end_connection(run, cause, false);
    apr_brigade_destroy(output);
    apr_bucket_alloc_destroy(state.output_buckets);
    apr_allocator_destroy(state.output_allocator);
    return result;
}

int websocket_handler(request_rec* r) {
    quenlo::Wire wire = quenlo::Wire::DRAFT75;
    const HandlerConfig* config = accept_request(r, &wire);
    if (config == nullptr) {
        return DECLINED;
    }
    if (wire == quenlo::Wire::RFC6455) {
        const int status = check_rfc6455(r);
        if (status != OK) {
            return refuse(r, status);
        }
    }
    if (!origin_allowed(config, r)) {
        return refuse(r, HTTP_FORBIDDEN);
    }
    return serve_connection(r, config, wire);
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
    {"WebSocketAllowedOrigins", as_command(add_allowed_origin), nullptr, OR_AUTHCFG, ITERATE,
     "Origins (scheme://host[:port], 'null', or '*' for any) whose pages may open WebSocket connections here"},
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
    merge_handler_config,  // the innermost section applies whole, but for the origin list
    nullptr,
    nullptr,
    quenlo_commands,
    register_hooks,
    0,  // flags
};
}
