// Outgoing frame layout for both drafts.
#include "frame_encoding.h"

#include <climits>

namespace quenlo {

std::size_t encode_length(std::uint64_t length, unsigned char* out) {
    unsigned char digits[MAX_LENGTH_BYTES];
    std::size_t n = 0;
    // The do-while emits at least one digit, so a length of 0 becomes the single byte 0x00.
    // Example: 300 collects 0xAC (44 with the high bit), then 0x82 (2); clearing the first digit's
    // bit and reversing gives 0x82 0x2C.
    do {
        digits[n++] = static_cast<unsigned char>(0x80 | (length & 0x7F));
        length >>= 7;
    } while (length != 0);
    digits[0] &= 0x7F;  // the least significant digit goes last on the wire and ends the length
    for (std::size_t i = 0; i < n; ++i) {
        out[i] = digits[n - 1 - i];
    }
    return n;
}

FramePlan plan_frame(int type, const char* data, std::size_t size) {
    FramePlan plan;
    // With data above INT_MAX the plan stays unsendable, and head_size and result stay 0.
    if (data != nullptr && size > static_cast<std::size_t>(INT_MAX)) {
        return plan;
    }
    plan.sendable = true;
    plan.head[0] = static_cast<unsigned char>(type & 0xFF);
    plan.head_size = 1;
    // Negative types also take this text path: payload, then the 0xFF trailer.
    if (type < 128) {
        plan.payload = data != nullptr && size != 0;
        plan.result = data != nullptr ? static_cast<int>(size) : 0;
        plan.trailer = true;
        return plan;
    }
    const std::size_t length = data != nullptr ? size : 0;
    plan.head_size += encode_length(length, plan.head + 1);
    plan.payload = length != 0;
    plan.result = static_cast<int>(length);
    // Only 0xFF with no data and size 0 is the closing frame 0xFF 0x00.
    plan.closing = type == 0xFF && data == nullptr && size == 0;
    return plan;
}

}  // namespace quenlo
