// The drafts' and RFC 6455's answers to the connection loop's questions.
#include "wire_protocol.h"

#include <climits>

namespace quenlo {

void DraftProtocol::feed(char* data, std::size_t size, Events& events) {
    parser_.feed(
        data, size,
        [](void* context, int type, const char* bytes, std::size_t length) {
            static_cast<Events*>(context)->message(type, bytes, length);
        },
        &events);
}

EndCause DraftProtocol::stop_cause() const {
    return parser_.stop_reason() == StopReason::CLOSING_FRAME ? EndCause::PEER_CLOSED : EndCause::PEER_FAULT;
}

FramePlan DraftProtocol::plan_message(int type, const char* data, std::size_t size) const {
    FramePlan plan = plan_frame(type, data, size);
    // Draft 75 has no closing handshake: 0xFF 0x00 is an empty frame there and ends nothing.
    plan.closing = plan.closing && draft76_;
    return plan;
}

ClosingFrame DraftProtocol::closing_frame(EndCause cause) const {
    ClosingFrame frame;
    // A client that takes no data or answers nothing is only told by the TCP end.
    if (cause == EndCause::SEND_OVERFLOW || cause == EndCause::PEER_SILENT) {
        return frame;
    }
    // close_connection on draft 75 closes without a frame; every other end sends 0xFF 0x00.
    if (!draft76_ && (cause == EndCause::SERVER_CLOSE || cause == EndCause::GOING_AWAY)) {
        return frame;
    }
    frame.bytes[0] = 0xFF;
    frame.bytes[1] = 0x00;
    frame.size = 2;
    frame.final = draft76_;
    return frame;
}

void Rfc6455Protocol::feed(char* data, std::size_t size, Events& events) {
    // The protocol-neutral events serve the parser as they are.
    class Forward final : public Rfc6455Parser::Events {
    public:
        explicit Forward(WireProtocol::Events& to) : to_(to) {}
        void message(int type, const char* bytes, std::size_t length) override { to_.message(type, bytes, length); }
        void reply(const char* frame, std::size_t length) override { to_.reply(frame, length); }

    private:
        WireProtocol::Events& to_;
    } forward(events);
    parser_.feed(data, size, forward);
}

EndCause Rfc6455Protocol::stop_cause() const {
    return parser_.end() == Rfc6455Parser::End::PEER_CLOSE ? EndCause::PEER_CLOSED : EndCause::PEER_FAULT;
}

FramePlan Rfc6455Protocol::plan_message(int type, const char* data, std::size_t size) const {
    FramePlan plan;
    const std::size_t length = data != nullptr ? size : 0;
    if (length > static_cast<std::size_t>(INT_MAX)) {
        return plan;
    }
    const bool text = type < MESSAGE_TYPE_BINARY;
    // A client must fail the connection on invalid text, so such a text is not sent at all.
    if (text && length != 0 && !is_valid_utf8(data, length)) {
        return plan;
    }
    plan.sendable = true;
    plan.head_size = encode_frame_head(text ? OPCODE_TEXT : OPCODE_BINARY, length, plan.head);
    plan.payload = length != 0;
    plan.result = static_cast<int>(length);
    return plan;
}

ClosingFrame Rfc6455Protocol::closing_frame(EndCause cause) const {
    ClosingFrame frame;
    std::uint16_t code = 0;
    switch (cause) {
        case EndCause::PEER_CLOSED:
            code = parser_.close_code();  // the client's code echoed; an empty Close gets an empty one
            break;
        case EndCause::PEER_FAULT:
            code = parser_.close_code();
            break;
        case EndCause::INPUT_ENDED:
            return frame;  // the client is gone or went silent mid-stream: there is no one to tell
        case EndCause::SERVER_CLOSE:
            code = CLOSE_NORMAL;
            break;
        case EndCause::GOING_AWAY:
            code = CLOSE_GOING_AWAY;
            break;
        case EndCause::SEND_OVERFLOW:
            code = CLOSE_POLICY_VIOLATION;
            break;
        case EndCause::PEER_SILENT:
            return frame;  // it answers nothing, so it would read nothing either
    }
    frame.size = encode_close_frame(code, frame.bytes);
    frame.final = true;
    return frame;
}

std::uint16_t Rfc6455Protocol::end_code(EndCause cause) const {
    switch (cause) {
        case EndCause::PEER_CLOSED:
            return parser_.close_code() != 0 ? parser_.close_code() : CLOSE_NO_STATUS;
        case EndCause::INPUT_ENDED:
        case EndCause::PEER_SILENT:
            return CLOSE_ABNORMAL;
        case EndCause::PEER_FAULT:
        case EndCause::SERVER_CLOSE:
        case EndCause::GOING_AWAY:
        case EndCause::SEND_OVERFLOW:
            break;
    }
    const ClosingFrame frame = closing_frame(cause);
    return frame.size >= 4 ? static_cast<std::uint16_t>(frame.bytes[2] << 8 | frame.bytes[3]) : CLOSE_NO_STATUS;
}

}  // namespace quenlo
