// mod_quenlo: serves "websocket-handler" requests as RFC 6455, draft-76 or draft-75 WebSocket connections whose messages a plug-in handles.
#include "httpd.h"
#include "http_config.h"
#include "http_connection.h"
#include "http_core.h"
#include "http_log.h"
#include "http_protocol.h"
#include "http_request.h"
#include "mpm_common.h"
#include "util_filter.h"

#include <apr_buckets.h>
#include <apr_dso.h>
#include <apr_lib.h>
#include <apr_strings.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <optional>
#include <string>

#include "channels_glue.h"
#include "child_stop.h"
#include "connection.h"
#include "drivers.h"
#include "handshake.h"
#include "module_glue.h"
#include "permessage_deflate.h"
#include "quenlo_plugin.h"
#include "rfc6455_handshake.h"
#include "status_counters.h"
#include "wire_protocol.h"

extern "C" {
APLOG_USE_MODULE(quenlo);
}

// Per-directory record. Nested sections apply whole, but for the origin list and the limits, which a
// section that does not set them takes from its parent (see merge_handler_config).
struct HandlerConfig {
    int support_draft75;
    char* location;
    apr_dso_handle_t* library;
    const QuenloPluginDescriptor* descriptor;
    // The plug-in as WebSocketHandler named it, for the log.
    const char* library_path;
    const char* init_name;
    // This section's line of server-status figures, set when the server starts; null for a section
    // read from a per-directory file.
    quenlo::LocationFigures* figures;
    // WebSocketAllowedOrigins: lower-cased origins, or null when the directive is absent (any origin).
    apr_array_header_t* allowed_origins;
    int any_origin;  // "*" was listed
    // WebSocketSendLimit, WebSocketMaxMessageSize: 0 while unset. WebSocketPingInterval: -1 while
    // unset, 0 for no pings.
    apr_size_t send_limit;
    apr_uint64_t max_message;
    apr_int64_t ping_seconds;
    // WebSocketCompression: 0 while unset (off), else COMPRESSION_OFF or COMPRESSION_ON.
    int compression;
};

namespace {

constexpr const char* HANDLER_NAME = "websocket-handler";
constexpr const char* PROTOCOL_HEADER = "Sec-WebSocket-Protocol";
constexpr const char* LOCATION_HEADER = "Sec-WebSocket-Location";
constexpr const char* ORIGIN_HEADER = "Sec-WebSocket-Origin";
constexpr int DRAFT75_PREFIX_SKIP = 4;  // strlen("Sec-")
constexpr const char* EXTENSIONS_HEADER = "Sec-WebSocket-Extensions";
// Defaults of the limits (docs/directives.md).
constexpr apr_size_t DEFAULT_SEND_LIMIT = 1024 * 1024;
constexpr apr_int64_t DEFAULT_PING_SECONDS = 0;
constexpr int COMPRESSION_OFF = 1;
constexpr int COMPRESSION_ON = 2;

// ---- configuration ----

void* create_handler_config(apr_pool_t* pool, char* path) {
    if (path == nullptr) {
        return nullptr;
    }
    auto* config = static_cast<HandlerConfig*>(apr_pcalloc(pool, sizeof(HandlerConfig)));
    config->location = apr_pstrdup(pool, path);
    config->ping_seconds = -1;
    return config;
}

// The record of the innermost section that uses one of the module's directives is taken whole (plug-in,
// SupportDraft75), except for the origin list and the limits: a section that does not set them keeps
// its parent's, so that naming a plug-in in an inner section cannot silently drop the origin check or
// the bounds of an outer one.
void* merge_handler_config(apr_pool_t* pool, void* base, void* added) {
    auto* merged = static_cast<HandlerConfig*>(apr_pmemdup(pool, added, sizeof(HandlerConfig)));
    const auto* parent = static_cast<const HandlerConfig*>(base);
    if (merged->allowed_origins == nullptr && merged->any_origin == 0) {
        merged->allowed_origins = parent->allowed_origins;
        merged->any_origin = parent->any_origin;
    }
    if (merged->send_limit == 0) {
        merged->send_limit = parent->send_limit;
    }
    if (merged->max_message == 0) {
        merged->max_message = parent->max_message;
    }
    if (merged->ping_seconds < 0) {
        merged->ping_seconds = parent->ping_seconds;
    }
    if (merged->compression == 0) {
        merged->compression = parent->compression;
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
static_assert(sizeof(QuenloPluginDescriptor) == 2 * sizeof(int) + 4 * sizeof(void (*)()),
              "QuenloPluginDescriptor must hold exactly its six fields");

// Version 0, or version 1 (channels) with its longer record: a record smaller than its version's
// fields would make us read slots the plug-in never provided.
bool descriptor_acceptable(const QuenloPluginDescriptor* descriptor) {
    return quenlo::channel_descriptor_acceptable(descriptor);
}

const char* set_websocket_handler(cmd_parms* cmd, void* record, const char* path, const char* init_name) {
    auto* config = static_cast<HandlerConfig*>(record);
    if (config == nullptr || path == nullptr || init_name == nullptr) {
        return "Invalid parameters";
    }
    // The directive's message carries the loader's reason and the path: `apache2 -t` shows it, and a
    // per-directory file's error goes to the error log with it.
    const char* full_path = ap_server_root_relative(cmd->pool, path);
    if (full_path == nullptr) {
        return apr_psprintf(cmd->pool, QNLNO(00004) "Could not open WebSocket handler module %s: not a valid path", path);
    }
    apr_dso_handle_t* library = nullptr;
    if (apr_dso_load(&library, full_path, cmd->pool) != APR_SUCCESS) {
        char reason[256];
        return apr_psprintf(cmd->pool, QNLNO(00004) "Could not open WebSocket handler module %s: %s", full_path,
                            library != nullptr ? apr_dso_error(library, reason, sizeof reason) : "unknown reason");
    }
    apr_dso_handle_sym_t symbol = nullptr;
    if (apr_dso_sym(&symbol, library, init_name) != APR_SUCCESS || symbol == nullptr) {
        char reason[256];
        const char* message =
            apr_psprintf(cmd->pool, QNLNO(00005) "Could not find initialization function in module %s: %s: %s",
                         full_path, init_name, apr_dso_error(library, reason, sizeof reason));
        apr_dso_unload(library);
        return message;
    }
    const QuenloPluginDescriptor* descriptor = reinterpret_cast<QuenloPluginInitFunction>(symbol)();
    if (!descriptor_acceptable(descriptor)) {
        apr_dso_unload(library);
        return apr_psprintf(cmd->pool,
                            QNLNO(00006) "Invalid response from initialization function %s of %s (a descriptor with "
                                         "interface_version %d, record_size of at least %d and on_data is expected)",
                            init_name, full_path, QUENLO_PLUGIN_INTERFACE_VERSION,
                            static_cast<int>(sizeof(QuenloPluginDescriptor)));
    }
    // A second WebSocketHandler in one section replaces the first: release and unload that one
    // now, so that every plug-in loaded sees exactly one release.
    if (config->descriptor != nullptr || config->library != nullptr) {
        apr_pool_cleanup_run(cmd->pool, config, release_plugin);
    }
    config->library = library;
    config->descriptor = descriptor;
    config->library_path = full_path;
    config->init_name = apr_pstrdup(cmd->pool, init_name);
    quenlo::note_channel_plugin(cmd->pool, descriptor);
    apr_pool_cleanup_register(cmd->pool, config, release_plugin, apr_pool_cleanup_null);
    // Sections of the server's configuration get a line of figures each; per-directory files, read
    // while the server runs, share one.
    if (ap_state_query(AP_SQ_MAIN_STATE) != AP_SQ_MS_RUN_MPM) {
        quenlo::want_figures(cmd->pool, config->location, &config->figures);
    }
    return nullptr;
}

// A whole number of bytes or seconds from `low` to `high`, or the directive's error.
const char* parse_number(cmd_parms* cmd, const char* value, apr_uint64_t low, apr_uint64_t high, apr_uint64_t* out) {
    char* end = nullptr;
    errno = 0;
    const unsigned long long parsed = value[0] == '-' ? 0 : std::strtoull(value, &end, 10);
    if (value[0] == '-' || end == value || end == nullptr || *end != '\0' || errno == ERANGE || parsed < low ||
        parsed > high) {
        return apr_psprintf(cmd->pool, "%s: '%s' is not a whole number from %" APR_UINT64_T_FMT " to %" APR_UINT64_T_FMT,
                            cmd->cmd->name, value, low, high);
    }
    *out = parsed;
    return nullptr;
}

const char* set_send_limit(cmd_parms* cmd, void* record, const char* value) {
    apr_uint64_t bytes = 0;
    // Room for at least a closing frame and a small message; at most what one process could hold.
    const char* error = parse_number(cmd, value, 256, APR_UINT64_C(1) << 40, &bytes);
    if (error == nullptr) {
        static_cast<HandlerConfig*>(record)->send_limit = static_cast<apr_size_t>(bytes);
    }
    return error;
}

const char* set_max_message(cmd_parms* cmd, void* record, const char* value) {
    apr_uint64_t bytes = 0;
    // A message is joined in memory and handed to the plug-in with an int-safe size.
    const char* error = parse_number(cmd, value, 1, 0x7FFFFFFF, &bytes);
    if (error == nullptr) {
        static_cast<HandlerConfig*>(record)->max_message = bytes;
    }
    return error;
}

const char* set_ping_interval(cmd_parms* cmd, void* record, const char* value) {
    apr_uint64_t seconds = 0;
    const char* error = parse_number(cmd, value, 0, 86400, &seconds);
    if (error == nullptr) {
        static_cast<HandlerConfig*>(record)->ping_seconds = static_cast<apr_int64_t>(seconds);
    }
    return error;
}

const char* set_compression(cmd_parms*, void* record, int on) {
    static_cast<HandlerConfig*>(record)->compression = on != 0 ? COMPRESSION_ON : COMPRESSION_OFF;
    return nullptr;
}

quenlo::StreamLimits limits_of(const HandlerConfig* config) {
    quenlo::StreamLimits limits;
    limits.send_limit = config->send_limit != 0 ? config->send_limit : DEFAULT_SEND_LIMIT;
    limits.max_message = config->max_message != 0 ? config->max_message : quenlo::RFC6455_MAX_MESSAGE;
    const apr_int64_t ping = config->ping_seconds >= 0 ? config->ping_seconds : DEFAULT_PING_SECONDS;
    limits.ping_interval = std::chrono::seconds(ping);
    return limits;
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
int check_rfc6455(request_rec* r, const char** reason) {
    quenlo::Rfc6455Request request;
    request.is_get = r->method_number == M_GET && r->header_only == 0;
    request.http_version = r->proto_num;
    request.host = apr_table_get(r->headers_in, "Host");
    request.upgrade = apr_table_get(r->headers_in, "Upgrade");
    request.connection = apr_table_get(r->headers_in, "Connection");
    request.key = apr_table_get(r->headers_in, "Sec-WebSocket-Key");
    request.version = apr_table_get(r->headers_in, "Sec-WebSocket-Version");
    const quenlo::Rfc6455Verdict verdict = quenlo::check_rfc6455_request(request, reason);
    if (verdict == quenlo::Rfc6455Verdict::ACCEPT) {
        return OK;
    }
    // Every refusal names the version spoken here, so that a client whose version was missing,
    // malformed or another can tell what to send.
    apr_table_setn(r->err_headers_out, "Sec-WebSocket-Version", "13");
    switch (verdict) {
        case quenlo::Rfc6455Verdict::ACCEPT:
            return OK;
        case quenlo::Rfc6455Verdict::UPGRADE_REQUIRED:
            apr_table_setn(r->err_headers_out, "Upgrade", "websocket");
            // httpd's own text for 426 speaks of TLS, which would mislead here.
            ap_custom_response(r, HTTP_UPGRADE_REQUIRED, "This WebSocket endpoint speaks version 13 only.\n");
            return HTTP_UPGRADE_REQUIRED;
        case quenlo::Rfc6455Verdict::BAD_REQUEST:
            break;
    }
    return HTTP_BAD_REQUEST;
}

int join_header(void* data, const char*, const char* value) {
    auto* joined = static_cast<std::string*>(data);
    if (!joined->empty()) {
        joined->append(", ");
    }
    joined->append(value);
    return 1;
}

// permessage-deflate from every Sec-WebSocket-Extensions header of the request, in order. Without the
// header there is nothing to answer; a header that is no extension list at all refuses the handshake.
quenlo::DeflateNegotiation negotiate_compression(request_rec* r) {
    std::string offers;
    apr_table_do(join_header, &offers, r->headers_in, EXTENSIONS_HEADER, nullptr);
    if (apr_table_get(r->headers_in, EXTENSIONS_HEADER) == nullptr) {
        return {};
    }
    quenlo::DeflateNegotiation negotiation = quenlo::negotiate_permessage_deflate(offers);
    if (negotiation.outcome == quenlo::DeflateNegotiation::Outcome::MALFORMED) {
        ap_log_rerror(APLOG_MARK, APLOG_DEBUG, 0, r,
                      QNLNO(00040) "refusing a WebSocket handshake whose Sec-WebSocket-Extensions is not a valid "
                                   "extension list: %s",
                      offers.c_str());
    }
    return negotiation;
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

// Reads the eight key bytes, which may arrive in several segments, before the connection is a stream.
bool read_key3(request_rec* r, unsigned char* key3) {
    apr_bucket_brigade* input = apr_brigade_create(r->pool, r->connection->bucket_alloc);
    apr_size_t have = 0;
    while (have < quenlo::KEY3_SIZE) {
        const apr_status_t status = ap_get_brigade(r->input_filters, input, AP_MODE_READBYTES, APR_BLOCK_READ,
                                                   static_cast<apr_off_t>(quenlo::KEY3_SIZE - have));
        apr_size_t length = quenlo::KEY3_SIZE - have;
        if (status != APR_SUCCESS || APR_BRIGADE_EMPTY(input) ||
            apr_brigade_flatten(input, reinterpret_cast<char*>(key3) + have, &length) != APR_SUCCESS || length == 0) {
            apr_brigade_destroy(input);
            return false;
        }
        apr_brigade_cleanup(input);
        have += length;
    }
    apr_brigade_destroy(input);
    return true;
}

// A decline after the input was detached: nothing may read this connection as HTTP again.
int decline_detached(request_rec* r) {
    r->connection->keepalive = AP_CONN_CLOSE;
    return DECLINED;
}

bool offered(const QuenloConnectionState& state, const char* name) {
    for (int i = 0; state.subprotocols != nullptr && i < state.subprotocols->nelts; ++i) {
        if (std::strcmp(APR_ARRAY_IDX(state.subprotocols, i, const char*), name) == 0) {
            return true;
        }
    }
    return false;
}

// The RFC 6455 answer's headers, set after on_open so that a plug-in cannot spoil them: a
// sub-protocol only when it is one the client offered, and no extension but the agreed
// permessage-deflate (every other offer is declined by leaving it out).
void set_rfc6455_headers(request_rec* r, QuenloConnectionState& state, const char* key, const char* extensions) {
    const char* chosen = apr_table_get(r->headers_out, PROTOCOL_HEADER);
    if (chosen != nullptr && !offered(state, chosen)) {
        apr_table_unset(r->headers_out, PROTOCOL_HEADER);
    }
    apr_table_unset(r->headers_out, EXTENSIONS_HEADER);
    if (extensions != nullptr) {
        apr_table_setn(r->headers_out, EXTENSIONS_HEADER, extensions);
    }
    char* accept = static_cast<char*>(apr_palloc(r->pool, quenlo::ACCEPT_SIZE));
    quenlo::compute_accept(key, accept);
    apr_table_setn(r->headers_out, "Upgrade", "websocket");
    apr_table_setn(r->headers_out, "Connection", "Upgrade");
    apr_table_setn(r->headers_out, "Sec-WebSocket-Accept", accept);
}

const char* wire_name(quenlo::Wire wire) {
    switch (wire) {
        case quenlo::Wire::RFC6455:
            return "RFC 6455";
        case quenlo::Wire::DRAFT76:
            return "draft 76";
        case quenlo::Wire::DRAFT75:
            return "draft 75";
    }
    return "?";
}

// What one handshake asked for and got, for LogLevel quenlo:debug.
void log_handshake(request_rec* r, const HandlerConfig* config, quenlo::Wire wire, const char* answer) {
    if (!APLOGrdebug(r)) {
        return;
    }
    const int skip = wire == quenlo::Wire::DRAFT75 ? DRAFT75_PREFIX_SKIP : 0;
    const char* origin = apr_table_get(r->headers_in, "Origin");
    const char* offered = apr_table_get(r->headers_in, PROTOCOL_HEADER + skip);
    const char* chosen = apr_table_get(r->headers_out, PROTOCOL_HEADER + skip);
    ap_log_rerror(APLOG_MARK, APLOG_DEBUG, 0, r,
                  QNLNO(00013) "WebSocket handshake at %s: protocol %s, origin %s, sub-protocols offered %s, chosen "
                               "%s; plug-in %s of %s; answer %s",
                  config->location, wire_name(wire), origin != nullptr ? ap_escape_logitem(r->pool, origin) : "none",
                  offered != nullptr ? ap_escape_logitem(r->pool, offered) : "none",
                  chosen != nullptr ? ap_escape_logitem(r->pool, chosen) : "none", config->init_name,
                  config->library_path, answer);
}

// If on_open accepted the connection but no driver ever ran it (the MPM let the connection go before
// a loop took it over), the plug-in still gets its one on_close.
apr_status_t close_unserved(void* data) {
    quenlo::notify_closed(*static_cast<QuenloConnectionState*>(data));
    return APR_SUCCESS;
}

apr_status_t destroy_state(void* data) {
    static_cast<QuenloConnectionState*>(data)->~QuenloConnectionState();
    return APR_SUCCESS;
}

// The end of a connection served on this thread: nothing more may be read as HTTP, and the 101 head,
// sent as an interim response, must not be followed by a second response. The stream has sent its TCP
// end and given the client its moment to end its side already, so httpd closes the socket without a
// lingering close of its own (which a client that never stops sending would keep going for half a
// minute).
int end_on_thread(request_rec* r) {
    r->connection->keepalive = AP_CONN_CLOSE;
    r->connection->aborted = 1;
    r->eos_sent = 1;
    return OK;
}

// Ends a connection whose process stops from a signal handler on this very thread, which interrupted
// the loop's wait: the thread never returns to the loop.
void end_stopped_connection(void* context) { quenlo::finish_on_thread(*static_cast<QuenloConnectionState*>(context)); }

// A connection's allocator keeps the blocks its pools free, for their next use (up to MaxMemFree).
// A parked connection on the bare socket allocates nothing from them between messages, so it keeps
// none: the buffers of the request's read and of the 101 answer (8 KiB each, as much as the
// connection and its request hold together) go back to the system as the handshake frees them.
void keep_spare_blocks(conn_rec* c, bool keep) {
    apr_allocator_max_free_set(apr_pool_allocator_get(c->pool), keep ? ap_max_mem_free : 1);
}

// The handshake, then the connection's stream on one of the two drivers, for a request already
// accepted for `wire`. The connection's state lives in the connection's pool: a parked connection
// outlives this call.
int serve_connection(request_rec* r, const HandlerConfig* config, quenlo::Wire wire,
                     const quenlo::DeflateNegotiation& compression) {
    conn_rec* c = r->connection;
    const bool rfc6455 = wire == quenlo::Wire::RFC6455;
    const int prefix_skip = wire == quenlo::Wire::DRAFT75 ? DRAFT75_PREFIX_SKIP : 0;
    const char* host = apr_table_get(r->headers_in, "Host");
    const char* origin = apr_table_get(r->headers_in, "Origin");
    const char* offered_protocols = apr_table_get(r->headers_in, PROTOCOL_HEADER + prefix_skip);

    // The drafts take the connection over before on_open, as draft 76 must read its key bytes first;
    // RFC 6455 only once the plug-in has accepted, so that a refusal is still a plain HTTP answer.
    bool secure = false;
    unsigned char answer[quenlo::ANSWER_SIZE];
    if (!rfc6455) {
        secure = detach_http_input(r);
        if (wire == quenlo::Wire::DRAFT76) {
            const char* key1 = apr_table_get(r->headers_in, "Sec-WebSocket-Key1");
            const char* key2 = apr_table_get(r->headers_in, "Sec-WebSocket-Key2");
            unsigned char key3[quenlo::KEY3_SIZE];
            if (!read_key3(r, key3) || quenlo::compute_answer(key1, key2, key3, answer) != 0) {
                ap_log_rerror(APLOG_MARK, APLOG_INFO, 0, r,
                              QNLNO(00009) "draft-76 WebSocket handshake refused: its key bytes did not arrive or "
                                           "its keys are malformed");
                return decline_detached(r);
            }
        }
    }

    // Parked when the MPM can park and the loops run; else on this thread, known to the process's
    // stop registry from before on_open, so that threads the plug-in starts share its signal mask.
    const bool parked = quenlo::parking_available();
    std::optional<quenlo::StoppableConnection> live;
    if (!parked) {
        live.emplace(c);
        if (!live->usable()) {
            ap_log_rerror(APLOG_MARK, APLOG_WARNING, errno, r,
                          QNLNO(00010) "cannot get descriptors of its own for a WebSocket connection: a stop of this "
                                       "process cannot send it the going-away frame");
        }
    }
    apr_pool_t* pool = c->pool;
    auto* state = new (apr_palloc(pool, sizeof(QuenloConnectionState))) QuenloConnectionState;
    apr_pool_cleanup_register(pool, state, destroy_state, apr_pool_cleanup_null);
    state->request = r;
    state->connection = c;
    state->descriptor = config->descriptor;
    state->prefix_skip = prefix_skip;
    state->wire = wire;
    quenlo::init_services(*state);
    state->figures = quenlo::figures_or_default(config->figures);
    state->location = config->location;
    state->transport = quenlo::make_transport(r, pool, live && live->usable() ? live->socket() : -1);
    if (state->transport == nullptr) {
        ap_log_rerror(APLOG_MARK, APLOG_ERR, 0, r,
                      QNLNO(00011) "cannot get the socket of a WebSocket connection; it is not served");
        return rfc6455 ? refuse(r, HTTP_INTERNAL_SERVER_ERROR) : decline_detached(r);
    }
    quenlo::StreamLimits limits = limits_of(config);
    // Queued frames that make no progress for the server's Timeout end the connection, as a blocked
    // write would.
    limits.write_timeout = std::chrono::milliseconds(apr_time_as_msec(r->server->timeout > 0 ? r->server->timeout
                                                                                      : apr_time_from_sec(DEFAULT_TIMEOUT)));
    state->stream = quenlo::make_stream(pool, *state, limits);
    state->stream->set_counters(quenlo::traffic_of(state->figures));
    const bool compressed = compression.outcome == quenlo::DeflateNegotiation::Outcome::ACCEPTED;
    if (compressed) {
        // Before on_open, as the plug-in may send from there.
        state->stream->enable_compression(compression.agreement, quenlo::CompressionOptions{});
    }
    quenlo::init_connection_channels(*state, pool);
    QuenloConnectionServices* services = &state->services;

    apr_table_clear(r->headers_out);
    if (rfc6455) {
        state->subprotocols = quenlo::parse_offered_protocols(r->pool, offered_protocols);
    } else {
        const char* location = apr_pstrcat(r->pool, secure ? "wss://" : "ws://", host, r->unparsed_uri, nullptr);
        apr_table_setn(r->headers_out, "Upgrade", "WebSocket");
        apr_table_setn(r->headers_out, "Connection", "Upgrade");
        apr_table_setn(r->headers_out, LOCATION_HEADER + prefix_skip, location);
        if (origin != nullptr) {
            apr_table_setn(r->headers_out, ORIGIN_HEADER + prefix_skip, origin);
        }
        if (offered_protocols != nullptr) {
            state->subprotocols = quenlo::parse_subprotocol_list(r->pool, offered_protocols);
        }
    }
    if (services->subprotocol_count(services) != 0) {
        services->select_subprotocol(services, services->subprotocol_at(services, 0));
    }

    // Frames sent from the plug-in's threads wait in the stream's queue until the answer is out.
    if (state->descriptor->on_open != nullptr) {
        state->plugin_handle = state->descriptor->on_open(services);
        if (state->plugin_handle == nullptr) {
            // A plug-in refuses for its own reasons (authentication, load), per request: info, so that one
            // that refuses everything shows in a log kept at info, and a client cannot fill a default one.
            ap_log_rerror(APLOG_MARK, APLOG_INFO, 0, r,
                          QNLNO(00012) "WebSocket connection refused by the plug-in %s of %s (%s: on_open returned "
                                       "NULL)",
                          config->init_name, config->library_path, rfc6455 ? "403" : "declined");
            log_handshake(r, config, wire, rfc6455 ? "403, refused by the plug-in" : "declined by the plug-in");
            // The drafts decline as they always did. On RFC 6455 the request is still plain HTTP and
            // the server understood it but will not serve it: 403.
            if (rfc6455) {
                apr_table_clear(r->headers_out);
                return refuse(r, HTTP_FORBIDDEN);
            }
            return decline_detached(r);
        }
    }
    state->accepted = true;
    quenlo::count_opened(state->figures, wire);
    quenlo::open_connection_channels(*state);
    apr_pool_pre_cleanup_register(pool, state, close_unserved);
    if (rfc6455) {
        set_rfc6455_headers(r, *state, apr_table_get(r->headers_in, "Sec-WebSocket-Key"),
                            compressed ? apr_pstrdup(r->pool, compression.answer.c_str()) : nullptr);
        detach_http_input(r);
    }
    r->status = HTTP_SWITCHING_PROTOCOLS;
    r->status_line = rfc6455                         ? "101 Switching Protocols"
                     : wire == quenlo::Wire::DRAFT76 ? "101 WebSocket Protocol Handshake"
                                                     : "101 Web Socket Protocol Handshake";
    log_handshake(r, config, wire, r->status_line);
    const bool lean = parked && state->transport->bare_socket();
    if (lean) {
        keep_spare_blocks(c, false);
    }
    ap_send_interim_response(r, 1);
    if (wire == quenlo::Wire::DRAFT76) {
        apr_bucket_brigade* out = apr_brigade_create(r->pool, c->bucket_alloc);
        APR_BRIGADE_INSERT_TAIL(out, apr_bucket_transient_create(reinterpret_cast<const char*>(answer), sizeof answer,
                                                                  c->bucket_alloc));
        APR_BRIGADE_INSERT_TAIL(out, apr_bucket_flush_create(c->bucket_alloc));
        ap_pass_brigade(c->output_filters, out);
        apr_brigade_destroy(out);
    }
    // mod_reqtimeout would cut an idle connection after its body timeout.
    ap_remove_input_filter_byhandle(r->input_filters, "reqtimeout");
    state->transport->take_held_input(r);
    state->transport->open_output();

    if (parked && !c->aborted && quenlo::park_connection(*state)) {
        return SUSPENDED;
    }
    if (lean) {
        keep_spare_blocks(c, true);  // the MPM may give this pool to its next connection
    }
    if (!live) {
        live.emplace(c);
    }
    live->set_finisher(end_stopped_connection, state);
    quenlo::drive_on_thread(*state, *live);
    return end_on_thread(r);
}

int websocket_handler(request_rec* r) {
    quenlo::Wire wire = quenlo::Wire::DRAFT75;
    const HandlerConfig* config = accept_request(r, &wire);
    if (config == nullptr) {
        return DECLINED;
    }
    if (wire == quenlo::Wire::RFC6455) {
        const char* reason = nullptr;
        const int status = check_rfc6455(r, &reason);
        if (status != OK) {
            ap_log_rerror(APLOG_MARK, APLOG_INFO, 0, r,
                          QNLNO(00007) "WebSocket handshake refused with %d: %s (Sec-WebSocket-Version: %s)", status,
                          reason != nullptr ? reason : "malformed",
                          apr_table_get(r->headers_in, "Sec-WebSocket-Version") != nullptr
                              ? ap_escape_logitem(r->pool, apr_table_get(r->headers_in, "Sec-WebSocket-Version"))
                              : "none");
            return refuse(r, status);
        }
    }
    if (!origin_allowed(config, r)) {
        ap_log_rerror(APLOG_MARK, APLOG_INFO, 0, r,
                      QNLNO(00008) "WebSocket handshake refused with 403: origin %s is not in WebSocketAllowedOrigins",
                      ap_escape_logitem(r->pool, apr_table_get(r->headers_in, "Origin")));
        return refuse(r, HTTP_FORBIDDEN);
    }
    quenlo::DeflateNegotiation compression;
    if (wire == quenlo::Wire::RFC6455 && config->compression == COMPRESSION_ON) {
        compression = negotiate_compression(r);
        if (compression.outcome == quenlo::DeflateNegotiation::Outcome::MALFORMED) {
            return refuse(r, HTTP_BAD_REQUEST);
        }
    }
    return serve_connection(r, config, wire, compression);
}

void register_hooks(apr_pool_t*) {
    ap_hook_handler(websocket_handler, nullptr, nullptr, APR_HOOK_FIRST - 1);
    quenlo::register_stop_hooks();
    quenlo::register_parked_hooks();
    quenlo::register_status_hooks();
    quenlo::register_ending_hooks();
    quenlo::register_channel_hooks();
}

using quenlo_glue::as_command;

const command_rec quenlo_commands[] = {
    {"WebSocketHandler", as_command(set_websocket_handler), nullptr, OR_AUTHCFG, TAKE2,
     "Shared library containing WebSocket implementation followed by function initialization function name"},
    {"SupportDraft75", as_command(ap_set_flag_slot),
     reinterpret_cast<void*>(APR_OFFSETOF(HandlerConfig, support_draft75)), OR_AUTHCFG, FLAG,
     "Support Draft-75 WebSocket Protocol"},
    {"WebSocketAllowedOrigins", as_command(add_allowed_origin), nullptr, OR_AUTHCFG, ITERATE,
     "Origins (scheme://host[:port], 'null', or '*' for any) whose pages may open WebSocket connections here"},
    {"WebSocketSendLimit", as_command(set_send_limit), nullptr, OR_AUTHCFG, TAKE1,
     "Unsent bytes a connection may hold before it is ended (default 1048576)"},
    {"WebSocketPingInterval", as_command(set_ping_interval), nullptr, OR_AUTHCFG, TAKE1,
     "Seconds of silence after which a client is pinged, and then ended if it stays silent (0: never; default 0)"},
    {"WebSocketMaxMessageSize", as_command(set_max_message), nullptr, OR_AUTHCFG, TAKE1,
     "Largest message a client may send, in bytes (default 33554432)"},
    {"WebSocketCompression", as_command(set_compression), nullptr, OR_AUTHCFG, FLAG,
     "On: accept clients' permessage-deflate offers on RFC 6455 connections (default Off)"},
    {"WebSocketChannelBroker", as_command(quenlo::set_channel_broker), nullptr, RSRC_CONF, TAKE12,
     "Redis server (redis://HOST:PORT) linking the channels of every child and server, and the prefix of channel "
     "names on it (default quenlo:)"},
    {nullptr, nullptr, nullptr, 0, RAW_ARGS, nullptr},
};

}  // namespace

// The record keeps the name "mod_quenlo.cpp" (httpd derives the short name "quenlo" from it) and
// sits in a namespace of its own, apart from the log index declared at the top.
namespace module_record {
extern "C" {
QUENLO_MODULE_EXPORT AP_DECLARE_MODULE(quenlo) = {
    STANDARD20_MODULE_STUFF,
    create_handler_config,
    merge_handler_config,  // the innermost section applies whole, but for the origin list and the limits
    nullptr,
    nullptr,
    quenlo_commands,
    register_hooks,
    AP_MODULE_FLAG_NONE,
};
}
}  // namespace module_record
