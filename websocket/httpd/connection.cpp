// The plug-in services of a connection and the two transports under its stream: the bare socket and httpd's filter chains.
#include "connection.h"
#include "pool_object.h"

#include "channels_glue.h"

#include "http_connection.h"
#include "http_config.h"
#include "http_core.h"
#include "http_log.h"
#include "util_filter.h"

#include <apr_buckets.h>
#include <apr_portable.h>
#include <apr_strings.h>

#include <fcntl.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <new>
#include <string>

#include "module_glue.h"

extern "C" {
APLOG_USE_MODULE(quenlo);
}

namespace quenlo {
namespace {

constexpr const char* PROTOCOL_HEADER = "Sec-WebSocket-Protocol";
// What one pass down the filter chains takes at most: below the core output filter's flush
// threshold (64 KiB by default), so the core never blocks to write it.
constexpr std::size_t FILTER_WRITE_MAX = 32 * 1024;

// ---- host operations of QuenloConnectionServices ----

QuenloConnectionState* state_of(QuenloConnectionServices* services) { return services != nullptr ? services->state : nullptr; }

request_rec* get_request(QuenloConnectionServices* services) {
    QuenloConnectionState* state = state_of(services);
    return state != nullptr ? state->request : nullptr;
}

const char* get_request_header(QuenloConnectionServices* services, const char* name) {
    request_rec* r = get_request(services);
    if (r == nullptr || name == nullptr || r->headers_in == nullptr) {
        return nullptr;
    }
    return apr_table_get(r->headers_in, name);
}

void set_response_header(QuenloConnectionServices* services, const char* name, const char* value) {
    request_rec* r = get_request(services);
    if (r == nullptr || name == nullptr || value == nullptr) {
        return;
    }
    apr_table_setn(r->headers_out, name, value);
}

unsigned int subprotocol_count(QuenloConnectionServices* services) {
    QuenloConnectionState* state = state_of(services);
    if (state == nullptr || state->subprotocols == nullptr) {
        return 0;
    }
    return static_cast<unsigned int>(state->subprotocols->nelts);
}

const char* subprotocol_at(QuenloConnectionServices* services, unsigned int index) {
    if (index >= subprotocol_count(services)) {
        return nullptr;
    }
    return APR_ARRAY_IDX(services->state->subprotocols, index, const char*);
}

void select_subprotocol(QuenloConnectionServices* services, const char* name) {
    QuenloConnectionState* state = state_of(services);
    if (state == nullptr) {
        return;
    }
    set_response_header(services, PROTOCOL_HEADER + state->prefix_skip, name);
}

int send_message(QuenloConnectionServices* services, int type, const char* data, apr_size_t size) {
    QuenloConnectionState* state = state_of(services);
    if (state == nullptr || state->stream == nullptr) {
        return 0;
    }
    return state->stream->send_message(type, data, size);
}

void close_connection(QuenloConnectionServices* services) {
    QuenloConnectionState* state = state_of(services);
    if (state == nullptr || state->stream == nullptr) {
        return;
    }
    state->stream->close(EndCause::SERVER_CLOSE, StreamClock::now());
}

// ---- transports ----

// A metadata bucket that means nothing: put behind a write's data, it makes mod_ssl's coalescing
// filter, which holds small writes back for more, pass them on at once, without the FLUSH that would
// make the core output filter block until the socket takes them.
apr_status_t nudge_read(apr_bucket*, const char** data, apr_size_t* length, apr_read_type_e) {
    *data = "";
    *length = 0;
    return APR_SUCCESS;
}

const apr_bucket_type_t NUDGE_BUCKET = {
    "QUENLO_NUDGE", 5, apr_bucket_type_t::APR_BUCKET_METADATA, apr_bucket_destroy_noop, nudge_read,
    apr_bucket_setaside_noop, apr_bucket_split_notimpl, apr_bucket_simple_copy,
};

apr_bucket* nudge_create(apr_bucket_alloc_t* list) {
    auto* bucket = static_cast<apr_bucket*>(apr_bucket_alloc(sizeof(apr_bucket), list));
    APR_BUCKET_INIT(bucket);
    bucket->free = apr_bucket_free;
    bucket->list = list;
    bucket->type = &NUDGE_BUCKET;
    bucket->length = 0;
    bucket->start = 0;
    bucket->data = nullptr;
    return bucket;
}

StreamTransport::Result from_errno(ssize_t n) {
    if (n >= 0) {
        return {StreamTransport::Status::COMPLETE, static_cast<std::size_t>(n)};
    }
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
        return {StreamTransport::Status::AGAIN, 0};
    }
    return {StreamTransport::Status::FAILED, 0};
}

// Nothing above the socket keeps bytes between reads: after the bytes the filters already hold,
// the connection reads and writes the socket itself, from any thread.
class SocketTransport final : public ConnectionTransport {
public:
    SocketTransport(apr_socket_t* socket, int fd) : socket_(socket), fd_(fd) {}

    void take_held_input(request_rec* r) override;

    Result read(char* buffer, std::size_t size) override {
        if (held_at_ < held_.size()) {
            const std::size_t n = std::min(size, held_.size() - held_at_);
            std::memcpy(buffer, held_.data() + held_at_, n);
            held_at_ += n;
            if (held_at_ == held_.size()) {
                std::string().swap(held_);
                held_at_ = 0;
            }
            return {Status::COMPLETE, n};
        }
        ssize_t n;
        do {
            n = ::read(fd_, buffer, size);
        } while (n < 0 && errno == EINTR);
        return from_errno(n);
    }

    Result write(const iovec* pieces, int count) override {
        if (!output_open()) {
            return {Status::AGAIN, 0};
        }
        ssize_t n;
        do {
            n = ::writev(fd_, pieces, count);
        } while (n < 0 && errno == EINTR);
        if (n >= 0) {
            std::size_t offered = 0;
            for (int i = 0; i < count; ++i) {
                offered += pieces[i].iov_len;
            }
            return {static_cast<std::size_t>(n) < offered ? Status::AGAIN : Status::COMPLETE, static_cast<std::size_t>(n)};
        }
        return from_errno(n);
    }

    bool may_write_here() const override { return output_open(); }
    bool holds_output() override { return false; }
    Status push_held() override { return Status::COMPLETE; }
    void end_output() override { ::shutdown(fd_, SHUT_WR); }
    bool input_held_above() const override { return held_at_ < held_.size(); }
    bool bare_socket() const override { return true; }
    int descriptor() const override { return fd_; }

private:
    apr_socket_t* socket_;
    int fd_;
    std::string held_;
    std::size_t held_at_ = 0;
};

// What the core's input filter read past the handshake already (a client may send its first
// frames right behind it) is taken now; from here on the socket is read directly.
void SocketTransport::take_held_input(request_rec* r) {
    conn_rec* c = r->connection;
    apr_bucket_brigade* input = apr_brigade_create(r->pool, c->bucket_alloc);
    char buffer[SCRATCH_SIZE];
    // Bounded: the rest of a flood stays in the socket, read when the stream asks.
    while (held_.size() < RFC6455_MAX_MESSAGE) {
        const apr_status_t status =
            ap_get_brigade(c->input_filters, input, AP_MODE_READBYTES, APR_NONBLOCK_READ, sizeof buffer);
        apr_size_t length = sizeof buffer;
        if (status != APR_SUCCESS || APR_BRIGADE_EMPTY(input) ||
            apr_brigade_flatten(input, buffer, &length) != APR_SUCCESS || length == 0) {
            apr_brigade_cleanup(input);
            break;
        }
        held_.append(buffer, length);
        apr_brigade_cleanup(input);
    }
    apr_brigade_destroy(input);
    // Every wait is a poll from here on, and every write a non-blocking one.
    apr_socket_timeout_set(socket_, 0);
    const int flags = ::fcntl(fd_, F_GETFL);
    if (flags >= 0) {
        ::fcntl(fd_, F_SETFL, flags | O_NONBLOCK);
    }
}

// TLS (or any filter that keeps bytes of its own): reads through the input filters without
// blocking until they say AGAIN, writes through the output filters without a FLUSH, and lets the
// core output filter set aside what the socket does not take, pushing it out when it is writable.
// Only the thread that serves the connection calls in, so no two threads are ever inside the
// filters (and the TLS library) at once.
class FilterTransport final : public ConnectionTransport {
public:
    FilterTransport(conn_rec* c, int fd) : c_(c), fd_(fd) {
        input_ = apr_brigade_create(c->pool, c->bucket_alloc);
        output_ = apr_brigade_create(c->pool, c->bucket_alloc);
        core_output_ = c->output_filters;
        while (core_output_->next != nullptr) {
            core_output_ = core_output_->next;
        }
    }

    // The serving thread, from the first turn on; until then nobody writes.
    void adopt_thread() override {
        owner_ = pthread_self();
        owned_.store(true, std::memory_order_release);
    }

    Result read(char* buffer, std::size_t size) override {
        const apr_status_t status = ap_get_brigade(c_->input_filters, input_, AP_MODE_READBYTES, APR_NONBLOCK_READ,
                                                   static_cast<apr_off_t>(size));
        if (APR_STATUS_IS_EAGAIN(status) || (status == APR_SUCCESS && APR_BRIGADE_EMPTY(input_))) {
            apr_brigade_cleanup(input_);
            return {Status::AGAIN, 0};
        }
        if (status == APR_EOF) {
            apr_brigade_cleanup(input_);
            return {Status::COMPLETE, 0};
        }
        if (status != APR_SUCCESS) {
            apr_brigade_cleanup(input_);
            return {Status::FAILED, 0};
        }
        apr_size_t length = size;
        const apr_status_t flattened = apr_brigade_flatten(input_, buffer, &length);
        apr_brigade_cleanup(input_);
        if (flattened != APR_SUCCESS) {
            return {Status::FAILED, 0};
        }
        return {length == 0 ? Status::AGAIN : Status::COMPLETE, length};
    }

    Result write(const iovec* pieces, int count) override {
        if (!output_open()) {
            return {Status::AGAIN, 0};
        }
        if (holds_output()) {
            const Status pushed = push_held();
            if (pushed != Status::COMPLETE) {
                return {pushed, 0};
            }
        }
        std::size_t taken = 0;
        std::size_t offered = 0;
        for (int i = 0; i < count; ++i) {
            offered += pieces[i].iov_len;
            const std::size_t n = std::min(pieces[i].iov_len, FILTER_WRITE_MAX - taken);
            if (n == 0) {
                continue;
            }
            APR_BRIGADE_INSERT_TAIL(output_, apr_bucket_transient_create(static_cast<const char*>(pieces[i].iov_base), n,
                                                                         c_->bucket_alloc));
            taken += n;
        }
        APR_BRIGADE_INSERT_TAIL(output_, nudge_create(c_->bucket_alloc));
        const apr_status_t status = ap_pass_brigade(c_->output_filters, output_);
        apr_brigade_cleanup(output_);
        if (status != APR_SUCCESS || c_->aborted) {
            return {Status::FAILED, 0};
        }
        // What the core set aside (small writes wait there for more) goes out now, as far as it can.
        if (holds_output() && push_held() == Status::FAILED) {
            return {Status::FAILED, 0};
        }
        return {taken < offered ? Status::AGAIN : Status::COMPLETE, taken};
    }

    bool may_write_here() const override {
        return output_open() && owned_.load(std::memory_order_acquire) && pthread_equal(owner_, pthread_self()) != 0;
    }

    bool holds_output() override { return c_->data_in_output_filters != 0; }

    // The core output filter called without a brigade writes what it holds without blocking, as the
    // event MPM does in its write completion.
    Status push_held() override {
        const apr_status_t status = core_output_->frec->filter_func.out_func(core_output_, nullptr);
        if (status != APR_SUCCESS) {
            return Status::FAILED;
        }
        return c_->data_in_output_filters != 0 ? Status::AGAIN : Status::COMPLETE;
    }

    void end_output() override { ::shutdown(fd_, SHUT_WR); }
    bool input_held_above() const override { return true; }
    bool bare_socket() const override { return false; }
    int descriptor() const override { return fd_; }

private:
    conn_rec* c_;
    int fd_;
    apr_bucket_brigade* input_;
    apr_bucket_brigade* output_;
    ap_filter_t* core_output_;
    pthread_t owner_{};
    std::atomic<bool> owned_{false};
};

bool filter_named(const ap_filter_t* filter, const char* name) {
    return filter->frec != nullptr && filter->frec->name != nullptr && strcasecmp(filter->frec->name, name) == 0;
}

// True when no input filter above the socket keeps bytes of its own between reads once the HTTP
// input and the request timeout are gone: only the core's socket reader and mod_logio's counter. TLS keeps decrypted records of its own.
bool input_is_plain(request_rec* r) {
    for (ap_filter_t* filter = r->input_filters; filter != nullptr; filter = filter->next) {
        if (filter->frec != ap_core_input_filter_handle && !filter_named(filter, "log_input_output") &&
            !filter_named(filter, "http_in") && !filter_named(filter, "reqtimeout")) {
            return false;
        }
    }
    return true;
}


}  // namespace

void init_services(QuenloConnectionState& state) {
    QuenloConnectionServices& services = state.services;
    services.record_size = sizeof(QuenloConnectionServices);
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
}

ConnectionTransport* make_transport(request_rec* r, apr_pool_t* pool, int stop_socket) {
    conn_rec* c = r->connection;
    apr_socket_t* socket = ap_get_conn_socket(c);
    apr_os_sock_t fd = -1;
    if (socket == nullptr || apr_os_sock_get(&fd, socket) != APR_SUCCESS || fd < 0) {
        return nullptr;
    }
    const int own_fd = stop_socket >= 0 ? stop_socket : fd;
    if (!input_is_plain(r)) {
        return make_in_pool<FilterTransport>(pool, c, own_fd);
    }
    return make_in_pool<SocketTransport>(pool, socket, own_fd);
}

ConnectionStream* make_stream(apr_pool_t* pool, QuenloConnectionState& state, const StreamLimits& limits) {
    return make_in_pool<ConnectionStream>(pool, state.wire, limits, *state.transport,
                                          static_cast<StreamReceiver&>(state), StreamClock::now());
}

bool serve_turn(QuenloConnectionState& state, bool readable, bool writable, char* scratch, std::size_t scratch_size) {
    ConnectionStream& stream = *state.stream;
    const StreamTime now = StreamClock::now();
    bool more = false;
    if ((readable || state.transport->input_held_above()) && stream.wants_read()) {
        more = stream.on_readable(now, scratch, scratch_size);
    }
    if (writable && !stream.finished()) {
        stream.on_writable(now);
    }
    if (!stream.finished()) {
        stream.on_timer(now);
    }
    return more && !stream.finished();
}

namespace {

// Connections of this process that its stop ended, and where to say so when the process ends.
std::atomic<std::uint64_t> ended_by_stop{0};
server_rec* process_server = nullptr;

apr_status_t log_stop_count(void*) {
    const std::uint64_t count = ended_by_stop.exchange(0);
    if (count != 0 && process_server != nullptr) {
        ap_log_error(APLOG_MARK, APLOG_NOTICE, 0, process_server,
                     QNLNO(00014) "%" APR_UINT64_T_FMT " WebSocket connection(s) ended with code 1001 (going away) "
                                  "as this server process stopped",
                     count);
    }
    return APR_SUCCESS;
}

void watch_process_end(apr_pool_t* pchild, server_rec* s) {
    process_server = s;
    apr_pool_cleanup_register(pchild, nullptr, log_stop_count, apr_pool_cleanup_null);
}

// same shape as websocket/httpd/connection.cpp (client_fault, and this switch's own cases): each ending
// gets its own words for the log, one case a line; the two switches answer different questions.
const char* closer_of(EndCause cause) {
    switch (cause) {
        case EndCause::PEER_CLOSED:
            return "the client";
        case EndCause::PEER_FAULT:
            return "the server, on the client's fault";
        case EndCause::INPUT_ENDED:
            return "the client's TCP end";
        case EndCause::SERVER_CLOSE:
            return "the plug-in";
        case EndCause::GOING_AWAY:
            return "the server's stop";
        case EndCause::SEND_OVERFLOW:
            return "the server, on the send limit";
        case EndCause::PEER_SILENT:
            return "the server, on an unanswered ping";
    }
    return "?";
}

// What an ending the client caused says to an administrator.
const char* client_fault(EndCause cause, std::uint16_t code) {
    switch (cause) {
        case EndCause::PEER_FAULT:
            switch (code) {
                case CLOSE_TOO_BIG:
                    return "a message larger than WebSocketMaxMessageSize";
                case CLOSE_INVALID_DATA:
                    return "text that is not UTF-8";
                case 0:
                    return "a frame longer than WebSocketMaxMessageSize or malformed";
                default:
                    return "a protocol error";
            }
        case EndCause::SEND_OVERFLOW:
            return "a client that does not read: unsent bytes passed WebSocketSendLimit or made no progress for "
                   "the server's Timeout";
        case EndCause::PEER_SILENT:
            return "a client silent for two WebSocketPingIntervals";
        case EndCause::PEER_CLOSED:
        case EndCause::INPUT_ENDED:
        case EndCause::SERVER_CLOSE:
        case EndCause::GOING_AWAY:
            break;
    }
    return nullptr;
}

void log_end(QuenloConnectionState& state, EndCause cause, std::uint16_t code) {
    conn_rec* c = state.connection;
    const char* fault = client_fault(cause, code);
    if (fault != nullptr) {
        ap_log_cerror(APLOG_MARK, APLOG_INFO, 0, c, QNLNO(00015) "WebSocket connection at %s ended with %u: %s",
                      state.location, code, fault);
    }
    if (!APLOGcdebug(c)) {
        return;
    }
    const ConnectionTraffic traffic = state.stream->traffic();
    const std::string_view reason = state.stream->peer_reason();
    ap_log_cerror(APLOG_MARK, APLOG_DEBUG, 0, c,
                  QNLNO(00016) "WebSocket connection at %s closed by %s: code %u, reason \"%s\"; in %" APR_UINT64_T_FMT
                               " messages, %" APR_UINT64_T_FMT " bytes; out %" APR_UINT64_T_FMT
                               " messages, %" APR_UINT64_T_FMT " bytes",
                  state.location, closer_of(cause), code,
                  ap_escape_logitem(c->pool, apr_pstrmemdup(c->pool, reason.data(), reason.size())),
                  traffic.messages_in, traffic.bytes_in, traffic.messages_out, traffic.bytes_out);
}

}  // namespace

void register_ending_hooks() { ap_hook_child_init(watch_process_end, nullptr, nullptr, APR_HOOK_MIDDLE); }

void notify_closed(QuenloConnectionState& state) {
    // Subscriptions end with the connection, before the plug-in hears of its end.
    end_connection_channels(state);
    if (!state.accepted) {
        return;
    }
    state.accepted = false;
    const EndCause cause = state.stream->end_cause();
    const std::uint16_t code = state.stream->end_code();
    count_ended(state.figures, state.wire, code);
    if (cause == EndCause::GOING_AWAY) {
        ended_by_stop.fetch_add(1, std::memory_order_relaxed);
    }
    log_end(state, cause, code);
    if (state.descriptor->on_close != nullptr) {
        state.descriptor->on_close(state.plugin_handle, &state.services);
    }
}

}  // namespace quenlo
