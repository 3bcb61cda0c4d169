// One WebSocket connection after its handshake, whatever drives it: bytes in -> protocol -> deliveries,
// the send queue and its limit, pings, the closing handshake and its deadline, and the end.
#pragma once

#include <sys/uio.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "traffic_counters.h"
#include "wire_protocol.h"

namespace quenlo {

// permessage-deflate (permessage_deflate.h, message_inflater.h, message_deflater.h), declared only:
// httpd's glue includes this header, and its macros OK and DECLINED would clash with those headers.
struct CompressionOptions;
struct DeflateAgreement;
class MessageDeflater;
class MessageInflater;

using StreamClock = std::chrono::steady_clock;
using StreamTime = StreamClock::time_point;

// What a location configures for its connections.
struct StreamLimits {
    // Unsent bytes a connection may hold; past it the connection is ended (1008 on RFC 6455).
    std::size_t send_limit = 1024 * 1024;
    // Silence after which an RFC 6455 client gets a Ping, and after which a pinged client that stays
    // silent is ended; zero: no pings.
    std::chrono::milliseconds ping_interval{0};
    // Largest message accepted, judged from declared lengths.
    std::uint64_t max_message = RFC6455_MAX_MESSAGE;
    // How long the server waits for the client's Close after sending its own.
    std::chrono::milliseconds closing_wait{1000};
    // How long queued bytes may wait without any of them leaving before the connection is ended as
    // if it had passed its limit (a client that sends but never reads would otherwise sit with
    // reading paused for ever); zero: no bound.
    std::chrono::milliseconds write_timeout{0};
    // How long the last bytes of an ending connection may take to leave, and the client to end its
    // side after the server's TCP end, before the connection is dropped.
    std::chrono::milliseconds final_wait{2000};
};

// Framed bytes that may be queued to many connections at once: immutable once made, freed with the
// last connection that holds them.
using SharedFrame = std::shared_ptr<const std::string>;

// The driver's non-blocking I/O for one connection.
class StreamTransport {
public:
    enum class Status { COMPLETE, AGAIN, FAILED };
    struct Result {
        Status status;
        std::size_t count;  // bytes moved; a COMPLETE read of 0 bytes is the end of input
    };

    virtual ~StreamTransport() = default;
    // Loop thread only.
    virtual Result read(char* buffer, std::size_t size) = 0;
    // Under the stream's lock, on a thread where may_write_here(). May take fewer bytes than offered.
    virtual Result write(const iovec* pieces, int count) = 0;
    // Whether the calling thread may write now: the loop thread always; others only where the
    // transport is a bare socket (never two threads inside a TLS library at once).
    virtual bool may_write_here() const = 0;
    // Bytes the layers below hold that are not on the wire yet (a TLS record set aside), and a push
    // of them that never blocks: AGAIN while some remain. Loop thread, under the lock.
    virtual bool holds_output() = 0;
    virtual Status push_held() = 0;
    // The TCP end of our side (FIN); reading stays possible. Loop thread.
    virtual void end_output() = 0;
    // Any thread, under the stream's lock: make the loop look at this stream again soon.
    virtual void wake() = 0;
};

// Where deliveries go: the plug-in. Called on the loop thread without the stream's lock, so the
// plug-in may send from inside.
class StreamReceiver {
public:
    virtual ~StreamReceiver() = default;
    virtual void deliver(int type, const char* data, std::size_t size) = 0;
};

class ConnectionStream {
public:
    // The phases a connection goes through; each later one excludes what the earlier allowed.
    enum class Phase {
        OPEN,       // messages go both ways
        CLOSING,    // RFC 6455: our Close is queued; we wait for the client's until the deadline
        FLUSHING,   // the last frame (or nothing) is queued; it leaves, then our TCP end
        DRAINING,   // our TCP end is out; the client's input is read and dropped until it ends
        FINISHED,   // the driver ends the connection: on_close, then its resources go
    };

    ConnectionStream(Wire wire, const StreamLimits& limits, StreamTransport& transport, StreamReceiver& receiver,
                     StreamTime now);
    ~ConnectionStream();
    ConnectionStream(const ConnectionStream&) = delete;
    ConnectionStream& operator=(const ConnectionStream&) = delete;

    // RFC 6455 with permessage-deflate agreed: the client's compressed messages are inflated, and
    // plug-in messages from the threshold on are sent compressed. Call before the first byte is fed
    // and before anything is sent; ignored on the drafts.
    void enable_compression(const DeflateAgreement& agreement, const CompressionOptions& options);
    bool compressing() const { return static_cast<bool>(deflater_); }

    // ---- the loop thread ----
    // The socket is readable (or may be: input held above it). scratch: the loop's read buffer.
    // True when the turn ended with input perhaps still waiting (a client that sends without pause):
    // the driver comes back soon without waiting for the socket.
    bool on_readable(StreamTime now, char* scratch, std::size_t scratch_size);
    // The socket is writable.
    void on_writable(StreamTime now);
    // The time of next_deadline() has come (or the loop was woken): timers and queued bytes.
    void on_timer(StreamTime now);
    // What the loop waits for next.
    bool wants_read() const;
    bool wants_write();
    std::optional<StreamTime> next_deadline() const;
    bool finished() const { return phase_.load(std::memory_order_acquire) == Phase::FINISHED; }
    Phase phase() const { return phase_.load(std::memory_order_acquire); }
    EndCause end_cause() const { return cause_; }

    // ---- any thread ----
    // Frames one plug-in message; queues it or writes it at once. The payload count, or 0 when
    // nothing was sent (ending, invalid text, over the limit: then the connection ends).
    int send_message(int type, const char* data, std::size_t size);
    // Queues framed bytes that others share (the same frame to many connections) for the
    // connection's next turn, never writing them from the calling thread; false when the connection
    // no longer sends or the bytes pass its limit (it then ends).
    bool send_shared(const SharedFrame& frame);
    // Ends the connection from the server's side: SERVER_CLOSE (close_connection) or GOING_AWAY.
    void close(EndCause cause, StreamTime now);
    // Bytes queued and not yet handed to the transport.
    std::size_t queued_bytes();

    // ---- figures ----
    // The location's shared figures this connection adds to; set before the first turn (may stay null).
    void set_counters(TrafficCounters* counters) { counters_ = counters; }
    // This connection's messages and payload bytes each way so far.
    ConnectionTraffic traffic() const;
    // How it ended, once finished: the close code (0 on the drafts) and the client's reason text.
    std::uint16_t end_code() const { return protocol_->end_code(cause_); }
    std::string_view peer_reason() const { return protocol_->peer_reason(); }

private:
    struct Piece {
        SharedFrame frame;
        std::size_t offset;
    };
    class ProtocolEvents;

    // All under lock_.
    bool enqueue_locked(SharedFrame frame, bool started, std::size_t offset = 0);
    void write_queue_locked(StreamTime now);
    void end_locked(EndCause cause, bool send_frame);
    void set_phase_locked(Phase phase);
    void arm_deadline_locked(StreamTime now);
    void queue_own_locked(const unsigned char* bytes, std::size_t size);
    bool wants_read_locked() const;
    bool stall_bounded_locked() const;
    void restart_stall_clock_locked(StreamTime now);

    // Declared before the protocol, whose parser points at the inflater until it is gone.
    std::unique_ptr<MessageInflater> inflater_;
    // Hold no zlib stream between messages (without context takeover); the deflater is used by one
    // sender at a time.
    std::unique_ptr<MessageDeflater> deflater_;
    std::mutex deflate_lock_;
    // The wire protocol, held here rather than allocated apart (an idle connection's memory is
    // counted in pages); protocol_ points at whichever it is.
    std::variant<DraftProtocol, Rfc6455Protocol> wire_protocol_;
    WireProtocol* protocol_ = nullptr;
    bool rfc6455_ = false;
    const StreamLimits limits_;
    StreamTransport& transport_;
    StreamReceiver& receiver_;

    mutable std::mutex lock_;
    std::atomic<Phase> phase_{Phase::OPEN};
    EndCause cause_ = EndCause::INPUT_ENDED;
    std::vector<Piece> queue_;
    std::size_t queue_head_ = 0;
    std::size_t queued_ = 0;
    bool overflowed_ = false;
    // The deadline of the phase (closing wait, final flush, drain); set by the loop's next call
    // when another thread changed the phase.
    std::optional<StreamTime> deadline_;
    StreamTime last_input_;
    StreamTime last_output_;  // the last time the queue was empty or bytes of it left
    bool queue_started_ = false;  // the queue was empty until another thread queued: restart the clock
    std::optional<StreamTime> ping_sent_;  // the Ping that is still unanswered
    TrafficCounters* counters_ = nullptr;
    ConnectionTraffic traffic_;  // input: loop thread; output: under lock_
    void count_out_locked(std::size_t bytes);
};

}  // namespace quenlo
