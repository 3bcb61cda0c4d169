// Wire form of outgoing frames: what send_message writes before and after a payload.
#pragma once

#include <cstddef>
#include <cstdint>

namespace quenlo {

// Base-128 digits of a 64-bit length.
constexpr std::size_t MAX_LENGTH_BYTES = 10;

// Writes length as base-128 digits, most significant first, high bit set on all but the last;
// returns the number of bytes (1 to MAX_LENGTH_BYTES). 0 is the single byte 0x00.
std::size_t encode_length(std::uint64_t length, unsigned char* out);

struct FramePlan {
    bool sendable = false;   // false: nothing is written and the result is 0
    unsigned char head[1 + MAX_LENGTH_BYTES] = {};
    std::size_t head_size = 0;  // type byte, plus the length bytes of a length-prefixed frame
    bool payload = false;       // write the caller's bytes after the head
    bool trailer = false;       // write 0xFF after the payload (text frame)
    int result = 0;             // what send_message returns
    bool closing = false;       // this is the closing frame 0xFF 0x00 (it ends a draft-76 stream)
};

// Lays out one frame: type below 128 (signed) gives a text frame, else a length-prefixed one whose
// length is size when data is set and 0 otherwise. A message longer than INT_MAX bytes is not
// sendable, as its byte count could not be returned.
FramePlan plan_frame(int type, const char* data, std::size_t size);

}  // namespace quenlo
