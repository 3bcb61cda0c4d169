// Frame parser state machine; the one heap buffer of a connection lives here.
#include "frame_parser.h"

#include <cstdlib>
#include <cstring>

namespace quenlo {

FrameParser::FrameParser(bool draft76, std::uint64_t max_length) : draft76_(draft76), max_length_(max_length) {}

FrameParser::~FrameParser() { std::free(message_); }

void FrameParser::stop(StopReason reason) {
    state_ = STOPPED;
    stop_reason_ = reason;
    // Nothing more is parsed, so a buffer held for an unfinished frame is of no further use.
    std::free(message_);
    message_ = nullptr;
    capacity_ = 0;
    buffered_ = 0;
}

// Grows the message buffer in fixed steps; a connection reuses it for every frame.
bool FrameParser::grow_to(std::size_t needed) {
    if (needed <= capacity_) {
        return true;
    }
    std::size_t capacity = capacity_;
    while (capacity < needed) {
        capacity += MESSAGE_GROWTH;
    }
    char* bigger = static_cast<char*>(std::realloc(message_, capacity));
    if (bigger == nullptr) {
        return false;
    }
    message_ = bigger;
    capacity_ = capacity;
    return true;
}

std::size_t FrameParser::feed(const char* data, std::size_t count, Deliver deliver, void* context) {
    std::size_t position = 0;
    // A frame carried over from the previous read continues at the first byte of this one.
    std::size_t payload_start = 0;
    while (position < count && state_ != STOPPED) {
        switch (state_) {
            case FRAME_TYPE: {
                const unsigned char b = static_cast<unsigned char>(data[position++]);
                frame_type_ = b;
                length_ = 0;
                payload_start = position;
                state_ = b < 0x80 ? TEXT_PAYLOAD : SIZE_BYTES;
                break;
            }
            case TEXT_PAYLOAD: {
                const void* end = std::memchr(data + position, 0xFF, count - position);
                if (end != nullptr) {
                    const std::size_t end_at = static_cast<std::size_t>(static_cast<const char*>(end) - data);
                    const std::size_t piece = end_at - payload_start;
                    const std::uint64_t total = length_ + piece;
                    if (total > max_length_) {
                        stop(StopReason::TOO_LONG);
                        break;
                    }
                    if (buffered_ != 0) {
                        if (!grow_to(buffered_ + piece)) {
                            stop(StopReason::NO_MEMORY);
                            break;
                        }
                        std::memcpy(message_ + buffered_, data + payload_start, piece);
                        buffered_ = 0;
                        deliver(context, frame_type_, message_, static_cast<std::size_t>(total));
                    } else {
                        // The whole frame lies in this read: hand it over without a copy.
                        deliver(context, frame_type_, data + payload_start, static_cast<std::size_t>(total));
                    }
                    position = end_at + 1;
                    frame_type_ = -1;
                    length_ = 0;
                    state_ = FRAME_TYPE;
                } else {
                    const std::size_t piece = count - payload_start;
                    length_ += piece;
                    position = count;
                    // A frame that never ends must not grow the buffer without bound.
                    if (length_ > max_length_) {
                        stop(StopReason::TOO_LONG);
                        break;
                    }
                    // Keep a whole read's worth of room, so that the piece ending the frame fits.
                    if (buffered_ + piece + READ_SIZE > capacity_ && !grow_to(buffered_ + piece + READ_SIZE)) {
                        stop(StopReason::NO_MEMORY);
                        break;
                    }
                    std::memcpy(message_ + buffered_, data + payload_start, piece);
                    buffered_ += piece;
                }
                break;
            }
            case SIZE_BYTES: {
                const unsigned char b = static_cast<unsigned char>(data[position++]);
                length_ = length_ * 128 + (b & 0x7F);
                // Tested after every length byte, so an over-long length stops before its last byte.
                if (length_ > max_length_) {
                    stop(StopReason::TOO_LONG);
                } else if ((b & 0x80) != 0) {
                    // More length bytes follow.
                } else if (length_ == 0) {
                    if (frame_type_ == 0xFF && draft76_) {
                        stop(StopReason::CLOSING_FRAME);
                    } else {
                        frame_type_ = -1;
                        state_ = FRAME_TYPE;
                    }
                } else {
                    buffered_ = 0;
                    state_ = SIZED_PAYLOAD;
                }
                break;
            }
            case SIZED_PAYLOAD: {
                // Length-prefixed frames are never delivered, so their payload is skipped, not kept.
                const std::uint64_t left = count - position;
                const std::size_t n = static_cast<std::size_t>(length_ < left ? length_ : left);
                position += n;
                length_ -= n;
                if (length_ == 0) {
                    frame_type_ = -1;
                    state_ = FRAME_TYPE;
                }
                break;
            }
            case STOPPED:
                break;
        }
    }
    return position;
}

}  // namespace quenlo
