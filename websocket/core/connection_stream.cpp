// The connection stream: every decision about one WebSocket connection after its handshake, for both drivers.
#include "connection_stream.h"

#include <algorithm>

#include "message_deflater.h"
#include "message_inflater.h"
#include "permessage_deflate.h"

namespace quenlo {

namespace {

// Pieces handed to one write.
constexpr int MAX_PIECES = 16;
constexpr std::chrono::milliseconds STOP_STEP_WAIT{1000};
// Reads of one connection in one turn of its driver.
constexpr int READS_PER_TURN = 16;

SharedFrame make_frame(const FramePlan& plan, const char* data, std::size_t size, std::size_t skip) {
    auto bytes = std::make_shared<std::string>();
    const std::size_t total = plan.head_size + (plan.payload ? size : 0) + (plan.trailer ? 1 : 0);
    bytes->reserve(total - skip);
    std::size_t at = 0;
    auto append = [&](const char* piece, std::size_t length) {
        if (at + length > skip) {
            const std::size_t from = skip > at ? skip - at : 0;
            bytes->append(piece + from, length - from);
        }
        at += length;
    };
    append(reinterpret_cast<const char*>(plan.head), plan.head_size);
    if (plan.payload) {
        append(data, size);
    }
    if (plan.trailer) {
        const char end = static_cast<char>(0xFF);
        append(&end, 1);
    }
    return bytes;
}

}  // namespace

// Hands what the protocol parsed to the receiver, and the protocol's own answers to the queue.
class ConnectionStream::ProtocolEvents final : public WireProtocol::Events {
public:
    explicit ProtocolEvents(ConnectionStream& stream) : stream_(stream) {}

    void message(int type, const char* data, std::size_t size) override {
        // Once the server has sent its Close it only waits for the client's; what still arrives is
        // not the plug-in's business any more. The same once the connection ends for another cause.
        if (stream_.phase() != Phase::OPEN) {
            return;
        }
        ++stream_.traffic_.messages_in;
        stream_.traffic_.bytes_in += size;
        if (stream_.counters_ != nullptr) {
            count_add(stream_.counters_->messages_in, 1);
            count_add(stream_.counters_->bytes_in, size);
        }
        stream_.receiver_.deliver(type, data, size);
    }

    void reply(const char* frame, std::size_t size) override {
        std::lock_guard guard(stream_.lock_);
        if (stream_.phase_.load(std::memory_order_relaxed) == Phase::OPEN) {
            stream_.queue_own_locked(reinterpret_cast<const unsigned char*>(frame), size);
        }
    }

private:
    ConnectionStream& stream_;
};

ConnectionStream::ConnectionStream(Wire wire, const StreamLimits& limits, StreamTransport& transport,
                                   StreamReceiver& receiver, StreamTime now)
    : wire_protocol_(std::in_place_type<DraftProtocol>, wire == Wire::DRAFT76, limits.max_message),
      limits_(limits),
      transport_(transport),
      receiver_(receiver),
      last_input_(now),
      last_output_(now) {
    if (wire == Wire::RFC6455) {
        protocol_ = &wire_protocol_.emplace<Rfc6455Protocol>(limits.max_message);
    } else {
        protocol_ = &std::get<DraftProtocol>(wire_protocol_);
    }
    rfc6455_ = wire == Wire::RFC6455;
}

ConnectionStream::~ConnectionStream() = default;

void ConnectionStream::enable_compression(const DeflateAgreement& agreement, const CompressionOptions& options) {
    if (!rfc6455_) {
        return;
    }
    inflater_ = std::make_unique<MessageInflater>(agreement.client_window_bits, agreement.client_context_takeover);
    deflater_ = std::make_unique<MessageDeflater>(agreement, options);
    std::get<Rfc6455Protocol>(wire_protocol_).enable_compression(inflater_.get());
}

void ConnectionStream::set_phase_locked(Phase phase) {
    phase_.store(phase, std::memory_order_release);
    deadline_.reset();
}

void ConnectionStream::arm_deadline_locked(StreamTime now) {
    if (deadline_) {
        return;
    }
    switch (phase_.load(std::memory_order_relaxed)) {
        case Phase::CLOSING:
            deadline_ = now + limits_.closing_wait;
            break;
        case Phase::FLUSHING:
            // A stopping server gives each step a second at most, so that a stop ends in time; else
            // the last bytes get as long as any write (a slow client that starts reading again finds
            // everything that was queued, then the closing frame).
            deadline_ = now + (cause_ == EndCause::GOING_AWAY ? std::min(limits_.final_wait, STOP_STEP_WAIT)
                                                              : std::max(limits_.final_wait, limits_.write_timeout));
            break;
        case Phase::DRAINING:
            // The client has our last frame and our TCP end; it gets a moment to end its side.
            deadline_ = now + std::min(limits_.final_wait, STOP_STEP_WAIT);
            break;
        case Phase::OPEN:
        case Phase::FINISHED:
            break;
    }
}

void ConnectionStream::queue_own_locked(const unsigned char* bytes, std::size_t size) {
    if (size == 0) {
        return;
    }
    // The protocol's own frames (pongs, closing frames) are small and always go in: a closing
    // frame must follow what is queued even on a connection that passed its limit.
    const bool was_empty = queue_head_ == queue_.size();
    queue_started_ = queue_started_ || was_empty;
    queue_.push_back(Piece{std::make_shared<const std::string>(reinterpret_cast<const char*>(bytes), size), 0});
    queued_ += size;
    if (was_empty && !transport_.may_write_here()) {
        transport_.wake();
    }
}

// Queues a frame for a plug-in or a sharer; past the limit the connection ends. started: the frame's
// first bytes are on the wire already, so its rest goes in whatever the limit says, lest the
// closing frame land inside it.
bool ConnectionStream::enqueue_locked(SharedFrame frame, bool started, std::size_t offset) {
    const std::size_t size = frame->size() - offset;
    const bool over = queued_ + size > limits_.send_limit;
    if (!over || started) {
        const bool was_empty = queue_head_ == queue_.size();
        queue_started_ = queue_started_ || was_empty;
        queue_.push_back(Piece{std::move(frame), offset});
        queued_ += size;
        if (was_empty && !transport_.may_write_here()) {
            transport_.wake();
        }
    }
    if (over) {
        end_locked(EndCause::SEND_OVERFLOW, true);
        return false;
    }
    return true;
}

// Stops taking messages and queues the closing frame for the cause (unless send_frame is false,
// when ours went out already); the loop then flushes, ends our side and drains the client's.
void ConnectionStream::end_locked(EndCause cause, bool send_frame) {
    const Phase phase = phase_.load(std::memory_order_relaxed);
    if (phase == Phase::FLUSHING || phase == Phase::DRAINING || phase == Phase::FINISHED) {
        return;
    }
    cause_ = cause;
    if (send_frame && phase == Phase::OPEN) {
        const ClosingFrame frame = protocol_->closing_frame(cause);
        queue_own_locked(frame.bytes, frame.size);
    }
    set_phase_locked(Phase::FLUSHING);
    transport_.wake();
}

void ConnectionStream::restart_stall_clock_locked(StreamTime now) {
    if (queue_started_) {
        queue_started_ = false;
        last_output_ = now;
    }
}

void ConnectionStream::write_queue_locked(StreamTime now) {
    arm_deadline_locked(now);
    restart_stall_clock_locked(now);
    while (queue_head_ < queue_.size()) {
        iovec pieces[MAX_PIECES];
        int count = 0;
        for (std::size_t i = queue_head_; i < queue_.size() && count < MAX_PIECES; ++i, ++count) {
            const Piece& piece = queue_[i];
            pieces[count].iov_base = const_cast<char*>(piece.frame->data() + piece.offset);
            pieces[count].iov_len = piece.frame->size() - piece.offset;
        }
        const StreamTransport::Result result = transport_.write(pieces, count);
        if (result.status == StreamTransport::Status::FAILED) {
            queue_.clear();
            queue_head_ = 0;
            queued_ = 0;
            set_phase_locked(Phase::FINISHED);
            return;
        }
        std::size_t written = result.count;
        queued_ -= written;
        if (written != 0) {
            last_output_ = now;
        }
        while (written != 0) {
            Piece& piece = queue_[queue_head_];
            const std::size_t left = piece.frame->size() - piece.offset;
            if (written < left) {
                piece.offset += written;
                break;
            }
            written -= left;
            piece.frame.reset();
            ++queue_head_;
        }
        if (result.status == StreamTransport::Status::AGAIN) {
            break;
        }
    }
    if (queue_head_ == queue_.size()) {
        last_output_ = now;
        queue_.clear();
        queue_head_ = 0;
        if (queue_.capacity() > 64) {
            queue_.shrink_to_fit();
        }
    }
    if (transport_.holds_output() && transport_.push_held() == StreamTransport::Status::FAILED) {
        set_phase_locked(Phase::FINISHED);
        return;
    }
    if (phase_.load(std::memory_order_relaxed) == Phase::FLUSHING && queue_.empty() && !transport_.holds_output()) {
        transport_.end_output();
        set_phase_locked(Phase::DRAINING);
        arm_deadline_locked(now);
    }
}

bool ConnectionStream::stall_bounded_locked() const {
    const Phase phase = phase_.load(std::memory_order_relaxed);
    return limits_.write_timeout.count() > 0 && (phase == Phase::OPEN || phase == Phase::CLOSING) &&
           queue_head_ < queue_.size();
}

bool ConnectionStream::wants_read_locked() const {
    switch (phase_.load(std::memory_order_relaxed)) {
        case Phase::OPEN:
        case Phase::CLOSING:
            // A client that does not read what it asked for is not read either, until half the
            // limit has left: TCP holds it back instead of our memory.
            return queued_ <= limits_.send_limit / 2;
        case Phase::DRAINING:
            return true;
        case Phase::FLUSHING:
        case Phase::FINISHED:
            return false;
    }
    return false;
}

bool ConnectionStream::wants_read() const {
    std::lock_guard guard(lock_);
    return wants_read_locked();
}

bool ConnectionStream::wants_write() {
    std::lock_guard guard(lock_);
    return phase_.load(std::memory_order_relaxed) != Phase::FINISHED &&
           (queue_head_ < queue_.size() || transport_.holds_output());
}

std::size_t ConnectionStream::queued_bytes() {
    std::lock_guard guard(lock_);
    return queued_;
}

std::optional<StreamTime> ConnectionStream::next_deadline() const {
    std::lock_guard guard(lock_);
    std::optional<StreamTime> next = deadline_;
    if (stall_bounded_locked()) {
        const StreamTime stall_end = last_output_ + limits_.write_timeout;
        if (!next || stall_end < *next) {
            next = stall_end;
        }
    }
    if (phase_.load(std::memory_order_relaxed) == Phase::OPEN && rfc6455_ &&
        limits_.ping_interval.count() > 0) {
        const StreamTime ping_due = (ping_sent_ ? *ping_sent_ : last_input_) + limits_.ping_interval;
        if (!next || ping_due < *next) {
            next = ping_due;
        }
    }
    return next;
}

bool ConnectionStream::on_readable(StreamTime now, char* scratch, std::size_t scratch_size) {
    ProtocolEvents events(*this);
    const std::size_t read_size = std::min(scratch_size, protocol_->read_size());
    // A client that sends without pause must not keep the loop (and its other connections, and this
    // connection's own deadlines) waiting: after a few reads the turn ends, and the driver comes back.
    bool more = false;
    for (int reads = 0;; ++reads) {
        if (reads == READS_PER_TURN) {
            more = true;
            break;
        }
        Phase phase;
        {
            std::lock_guard guard(lock_);
            if (!wants_read_locked()) {
                break;
            }
            phase = phase_.load(std::memory_order_relaxed);
        }
        const StreamTransport::Result result = transport_.read(scratch, read_size);
        if (result.status == StreamTransport::Status::AGAIN) {
            break;
        }
        if (result.status == StreamTransport::Status::FAILED || result.count == 0) {
            std::lock_guard guard(lock_);
            if (result.status == StreamTransport::Status::FAILED || phase_.load() == Phase::DRAINING) {
                set_phase_locked(Phase::FINISHED);
            } else {
                // The client ended its side: what is queued still leaves, then ours ends too.
                end_locked(EndCause::INPUT_ENDED, true);
            }
            break;
        }
        {
            std::lock_guard guard(lock_);
            last_input_ = now;
            ping_sent_.reset();
        }
        if (phase == Phase::DRAINING || protocol_->stopped()) {
            continue;  // read and dropped, so that our close sends no reset over unread bytes
        }
        protocol_->feed(scratch, result.count, events);
        if (protocol_->stopped()) {
            std::lock_guard guard(lock_);
            const EndCause cause = protocol_->stop_cause();
            if (phase_.load(std::memory_order_relaxed) == Phase::CLOSING) {
                // The client's Close answers ours: nothing more to send.
                end_locked(cause, false);
            } else {
                end_locked(cause, true);
            }
        }
    }
    std::lock_guard guard(lock_);
    if (phase_.load(std::memory_order_relaxed) != Phase::FINISHED) {
        write_queue_locked(now);
    }
    return more && wants_read_locked();
}

void ConnectionStream::on_writable(StreamTime now) {
    std::lock_guard guard(lock_);
    if (phase_.load(std::memory_order_relaxed) != Phase::FINISHED) {
        write_queue_locked(now);
    }
}

void ConnectionStream::on_timer(StreamTime now) {
    std::lock_guard guard(lock_);
    const Phase phase = phase_.load(std::memory_order_relaxed);
    if (phase == Phase::FINISHED) {
        return;
    }
    if (deadline_ && now >= *deadline_) {
        switch (phase) {
            case Phase::CLOSING:
                // The client did not answer our Close in time: our side ends now.
                end_locked(cause_, false);
                break;
            case Phase::FLUSHING:
                // A client that is still taking the last bytes, however slowly, gets them: only one
                // that took nothing for the write timeout is dropped (a stop does not wait).
                if (cause_ != EndCause::GOING_AWAY && limits_.write_timeout.count() > 0 &&
                    now - last_output_ < limits_.write_timeout) {
                    deadline_ = last_output_ + limits_.write_timeout;
                    break;
                }
                [[fallthrough]];
            case Phase::DRAINING:
                // The last bytes did not leave, or the client did not end its side, in time.
                queue_.clear();
                queue_head_ = 0;
                queued_ = 0;
                set_phase_locked(Phase::FINISHED);
                return;
            case Phase::OPEN:
            case Phase::FINISHED:
                break;
        }
    }
    restart_stall_clock_locked(now);
    if (stall_bounded_locked() && now - last_output_ >= limits_.write_timeout) {
        end_locked(EndCause::SEND_OVERFLOW, true);  // nothing left for the whole write timeout
    }
    if (phase == Phase::OPEN && rfc6455_ && limits_.ping_interval.count() > 0) {
        if (ping_sent_ && now - *ping_sent_ >= limits_.ping_interval) {
            end_locked(EndCause::PEER_SILENT, false);
        } else if (!ping_sent_ && now - last_input_ >= limits_.ping_interval) {
            unsigned char ping[2];
            encode_frame_head(OPCODE_PING, 0, ping);
            queue_own_locked(ping, sizeof ping);
            ping_sent_ = now;
        }
    }
    write_queue_locked(now);
}

int ConnectionStream::send_message(int type, const char* data, std::size_t size) {
    FramePlan plan = protocol_->plan_message(type, data, size);
    if (!plan.sendable) {
        return 0;
    }
    // Compressed outside the stream's lock, so that the loop is not held up by zlib; the deflate
    // stream comes from the calling thread's pool and goes back before the frame is queued. The
    // deflater's own lock is kept until the frame is queued, so that frames leave in the order they
    // were compressed (which a compressor keeping its window between messages needs).
    std::string compressed;
    std::unique_lock<std::mutex> sending;
    if (deflater_ && plan.payload && phase() == Phase::OPEN) {
        sending = std::unique_lock<std::mutex>(deflate_lock_);
        if (deflater_->compress(data, size, compressed) == MessageDeflater::Result::COMPRESSED) {
            plan.head_size = encode_frame_head(type < MESSAGE_TYPE_BINARY ? OPCODE_TEXT : OPCODE_BINARY,
                                               compressed.size(), plan.head, true);
            data = compressed.data();
            size = compressed.size();
        }
    }
    std::lock_guard guard(lock_);
    if (phase_.load(std::memory_order_relaxed) != Phase::OPEN) {
        return 0;
    }
    std::size_t written = 0;
    // An idle connection takes the frame straight from the caller's bytes, without a copy.
    if (queue_head_ == queue_.size() && transport_.may_write_here() && !transport_.holds_output()) {
        iovec pieces[3];
        int count = 0;
        pieces[count++] = {const_cast<unsigned char*>(plan.head), plan.head_size};
        if (plan.payload) {
            pieces[count++] = {const_cast<char*>(data), size};
        }
        char end = static_cast<char>(0xFF);
        if (plan.trailer) {
            pieces[count++] = {&end, 1};
        }
        const StreamTransport::Result result = transport_.write(pieces, count);
        if (result.status == StreamTransport::Status::FAILED) {
            cause_ = EndCause::INPUT_ENDED;
            set_phase_locked(Phase::FINISHED);
            transport_.wake();
            return 0;
        }
        written = result.count;
    }
    const std::size_t total = plan.head_size + (plan.payload ? size : 0) + (plan.trailer ? 1 : 0);
    if (written < total && !enqueue_locked(make_frame(plan, data, size, written), written != 0)) {
        return 0;
    }
    if (plan.closing) {
        // The draft-76 closing frame sent as a message ends the stream like close_connection.
        end_locked(EndCause::SERVER_CLOSE, false);
    } else {
        count_out_locked(plan.payload ? size : 0);
    }
    return plan.result;
}

bool ConnectionStream::send_shared(const SharedFrame& frame) {
    std::lock_guard guard(lock_);
    if (phase_.load(std::memory_order_relaxed) != Phase::OPEN || !frame || frame->empty()) {
        return false;
    }
    // Never written here: the publishing thread would make one system call per subscriber and
    // message, one subscriber after the other. Queued, the frame goes out on the connection's next
    // turn together with whatever else was queued since, in one write, and the loops of a process
    // write their own connections side by side.
    const bool was_empty = queue_head_ == queue_.size();
    if (!enqueue_locked(frame, false)) {
        return false;
    }
    if (was_empty && transport_.may_write_here()) {
        transport_.wake();  // enqueue_locked woke the connection already where this thread may not write
    }
    count_out_locked(frame->size());
    return true;
}

void ConnectionStream::count_out_locked(std::size_t bytes) {
    ++traffic_.messages_out;
    traffic_.bytes_out += bytes;
    if (counters_ != nullptr) {
        count_add(counters_->messages_out, 1);
        count_add(counters_->bytes_out, bytes);
    }
}

ConnectionTraffic ConnectionStream::traffic() const {
    std::lock_guard guard(lock_);
    return traffic_;
}

void ConnectionStream::close(EndCause cause, StreamTime now) {
    std::lock_guard guard(lock_);
    const Phase phase = phase_.load(std::memory_order_relaxed);
    if (phase == Phase::CLOSING && cause == EndCause::GOING_AWAY) {
        end_locked(cause, false);  // a stopping server does not wait for the client's Close
        return;
    }
    if (phase != Phase::OPEN) {
        return;
    }
    if (cause == EndCause::SERVER_CLOSE && protocol_->awaits_peer_closing()) {
        cause_ = cause;
        const ClosingFrame frame = protocol_->closing_frame(cause);
        queue_own_locked(frame.bytes, frame.size);
        set_phase_locked(Phase::CLOSING);
        deadline_ = now + limits_.closing_wait;
        transport_.wake();
        return;
    }
    end_locked(cause, true);
}

}  // namespace quenlo
