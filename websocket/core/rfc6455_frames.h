// RFC 6455 framing: the parser of client frames (fed bytes, reports messages, pings and how the
// stream ended as a close code) and the encoder of server frames. Never touches a socket.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "utf8_checker.h"

namespace quenlo {

class MessageInflater;

// Opcodes of the wire.
enum Opcode : unsigned char {
    OPCODE_CONTINUATION = 0x0,
    OPCODE_TEXT = 0x1,
    OPCODE_BINARY = 0x2,
    OPCODE_CLOSE = 0x8,
    OPCODE_PING = 0x9,
    OPCODE_PONG = 0xA,
};

// Close codes the server sends or echoes.
// same shape as websocket/core/rfc6455_frames.h (Opcode): each enum names the wire's own numbers for one
// field, one a line; they share only the layout.
enum CloseCode : std::uint16_t {
    CLOSE_NORMAL = 1000,
    CLOSE_GOING_AWAY = 1001,
    CLOSE_PROTOCOL_ERROR = 1002,
    CLOSE_INVALID_DATA = 1007,
    CLOSE_POLICY_VIOLATION = 1008,
    CLOSE_TOO_BIG = 1009,
    CLOSE_INTERNAL_ERROR = 1011,
};

// The type values a plug-in sees: text messages 0 (the draft text range is 0-127), binary 128.
constexpr int MESSAGE_TYPE_TEXT = 0;
constexpr int MESSAGE_TYPE_BINARY = 128;

// Largest message accepted, whole or joined from fragments: the drafts' frame bound.
constexpr std::uint64_t RFC6455_MAX_MESSAGE = 0x2000000;  // 33,554,432
// Largest control frame payload.
constexpr std::size_t MAX_CONTROL_PAYLOAD = 125;
// Largest frame head: two bytes, a 64-bit length, a masking key.
constexpr std::size_t MAX_FRAME_HEAD = 14;
// Largest frame the server sends on its own: a control frame with a full payload.
constexpr std::size_t MAX_CONTROL_FRAME = 2 + MAX_CONTROL_PAYLOAD;

// Whether a code may appear in a Close frame on the wire.
bool close_code_sendable(std::uint32_t code);

// XORs data with the 4-byte masking key, starting at key byte `phase` (0-3). Works a 64-bit word at
// a time where it can.
void unmask(char* data, std::size_t size, const unsigned char key[4], std::size_t phase);

// Writes the head of an unmasked server frame with FIN set, the shortest length form; returns its
// size (2, 4 or 10). rsv1 marks the first frame of a compressed message.
std::size_t encode_frame_head(unsigned char opcode, std::uint64_t length, unsigned char* out, bool rsv1 = false);

// A whole Close frame: with code 0 an empty one, else the two code bytes. Returns its size.
std::size_t encode_close_frame(std::uint16_t code, unsigned char* out);

class Rfc6455Parser {
public:
    enum class End {
        NONE,            // still parsing
        PEER_CLOSE,      // the client's Close arrived: close_code() is its code, 0 for an empty Close
        PROTOCOL_ERROR,  // the client broke the protocol: close_code() is what to answer with
    };

    // What the parser reports while it reads.
    class Events {
    public:
        virtual ~Events() = default;
        // One whole message: type MESSAGE_TYPE_TEXT or MESSAGE_TYPE_BINARY. data lives only during
        // the call.
        virtual void message(int type, const char* data, std::size_t size) = 0;
        // A ping arrived: send this ready-made Pong frame.
        virtual void reply(const char* frame, std::size_t size) = 0;
    };

    // max_message: message bound; tests lower it to reach it cheaply.
    explicit Rfc6455Parser(std::uint64_t max_message = RFC6455_MAX_MESSAGE);
    ~Rfc6455Parser();
    Rfc6455Parser(const Rfc6455Parser&) = delete;
    Rfc6455Parser& operator=(const Rfc6455Parser&) = delete;

    // Once permessage-deflate was agreed: messages whose first frame has RSV1 set are inflated by
    // `inflater` (owned by the caller, outliving the parser's use) and delivered inflated, with the
    // message bound and the UTF-8 check applied to the inflated bytes. Without it, RSV1 is an error.
    void enable_compression(MessageInflater* inflater) { inflater_ = inflater; }

    // Parses the next bytes of the stream. Payload bytes are unmasked in place, so `data` is changed.
    // Returns how many bytes were examined: all of them, unless the stream ended within them.
    std::size_t feed(char* data, std::size_t size, Events& events);

    End end() const { return end_; }
    std::uint16_t close_code() const { return close_code_; }
    // The reason text of the client's Close (valid UTF-8, at most 123 bytes); empty otherwise.
    std::string_view close_reason() const { return {control_ + 2, reason_size_}; }
    // Bytes held for a message that spans frames or reads.
    std::size_t capacity() const { return capacity_; }

private:
    bool check_first_bytes();
    bool check_length();
    void fail(std::uint16_t code);
    void release_message();
    bool append(const char* data, std::size_t size);
    bool store(const char* data, std::size_t size);
    void finish_data(Events& events, const char* data, std::size_t size);
    void finish_control(Events& events);
    bool inflate(const char* data, std::size_t size, bool last);

    std::uint64_t max_message_;
    End end_ = End::NONE;
    std::uint16_t close_code_ = 0;

    // The frame head being gathered; once complete, the frame's fields below.
    unsigned char head_[MAX_FRAME_HEAD] = {};
    std::size_t head_size_ = 0;
    bool length_known_ = false;  // the head's length has been read and checked
    bool in_payload_ = false;
    bool fin_ = false;
    unsigned char opcode_ = 0;
    unsigned char key_[4] = {};
    std::uint64_t length_ = 0;     // payload bytes of this frame
    std::uint64_t remaining_ = 0;  // payload bytes of this frame still due
    std::size_t phase_ = 0;        // masking key byte of the next payload byte

    // The message under way (its first frame had no FIN): its type and the bytes so far.
    bool in_message_ = false;
    int message_type_ = 0;
    char* message_ = nullptr;
    std::size_t message_size_ = 0;
    std::size_t capacity_ = 0;
    Utf8Checker text_check_;
    // permessage-deflate: the inflater when agreed, whether the message under way is compressed,
    // and its payload bytes as they came on the wire (the bound applies to those too).
    MessageInflater* inflater_ = nullptr;
    bool compressed_ = false;
    std::uint64_t wire_size_ = 0;

    // A control frame's payload, gathered across reads.
    char control_[MAX_CONTROL_PAYLOAD] = {};
    std::size_t control_size_ = 0;
    std::size_t reason_size_ = 0;  // of the client's Close, kept in control_ after the code
};

}  // namespace quenlo
