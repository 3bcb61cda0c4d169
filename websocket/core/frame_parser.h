// Incremental parser of draft-75/76 WebSocket frames: fed one read at a time, it calls back with
// every complete text message and never touches a socket.
#pragma once

#include <cstddef>
#include <cstdint>

namespace quenlo {

enum ParserState : int {
    FRAME_TYPE = 0,     // between frames: the next byte is a type byte
    TEXT_PAYLOAD = 1,   // inside a text frame, looking for its 0xFF
    SIZED_PAYLOAD = 2,  // inside the payload of a length-prefixed frame
    SIZE_BYTES = 3,     // reading the length bytes of a length-prefixed frame
    STOPPED = 4,        // no more input is examined; the connection ends
};

enum class StopReason { NONE, CLOSING_FRAME, TOO_LONG, NO_MEMORY };

// Default bound on payloads, for text frames and for declared lengths of length-prefixed frames
// (WebSocketMaxMessageSize changes it per location).
constexpr std::uint64_t MAX_FRAME_LENGTH = 0x2000000;  // 33,554,432
// Largest read the connection stream feeds a draft parser at once.
constexpr std::size_t READ_SIZE = 4096;
// Step by which the message buffer grows while a text frame spans reads.
constexpr std::size_t MESSAGE_GROWTH = 0x4000;

class FrameParser {
public:
    // Called for every complete text frame. data points into the fed bytes when the frame lay
    // within one feed, else into the parser's message buffer; valid only during the call.
    using Deliver = void (*)(void* context, int type, const char* data, std::size_t size);

    // draft76: 0xFF 0x00 is the closing frame (on draft 75 it is an ignored empty frame).
    // max_length: payload bound; tests lower it to reach it cheaply.
    explicit FrameParser(bool draft76, std::uint64_t max_length = MAX_FRAME_LENGTH);
    ~FrameParser();
    FrameParser(const FrameParser&) = delete;
    FrameParser& operator=(const FrameParser&) = delete;

    // Parses one read; returns how many bytes were examined (bytes after a stop are not).
    std::size_t feed(const char* data, std::size_t count, Deliver deliver, void* context);

    // The parser with a callable, for callers that have one at hand.
    template <typename F>
    std::size_t feed(const char* data, std::size_t count, F& on_message) {
        return feed(
            data, count,
            [](void* context, int type, const char* bytes, std::size_t size) {
                (*static_cast<F*>(context))(type, bytes, size);
            },
            &on_message);
    }

    ParserState state() const { return state_; }
    StopReason stop_reason() const { return stop_reason_; }
    std::size_t capacity() const { return capacity_; }

private:
    void stop(StopReason reason);
    bool grow_to(std::size_t needed);

    bool draft76_;
    std::uint64_t max_length_;
    ParserState state_ = FRAME_TYPE;
    StopReason stop_reason_ = StopReason::NONE;
    int frame_type_ = -1;
    // TEXT_PAYLOAD: payload bytes taken from earlier reads; SIZE_BYTES: the length so far;
    // SIZED_PAYLOAD: payload bytes still due. 64 bits wide so that no declared length wraps.
    std::uint64_t length_ = 0;
    char* message_ = nullptr;
    std::size_t capacity_ = 0;
    std::size_t buffered_ = 0;
};

}  // namespace quenlo
