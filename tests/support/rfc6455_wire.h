// RFC 6455 frames as a client writes them, byte by byte, for the tests; written apart from the module's encoder.
#pragma once

#include <cstdint>
#include <string>

namespace testsupport {

// A frame's head without its masking key: first_byte (FIN, RSV bits and opcode), then the mask bit and
// the payload length in its shortest form, or in the 2- or 8-byte form that length_form (2 or 8) forces.
inline std::string rfc6455_frame_head(int first_byte, std::uint64_t length, bool masked, int length_form = 0) {
    std::string out(1, static_cast<char>(first_byte));
    const char mask_bit = masked ? static_cast<char>(0x80) : 0;
    if (length < 126 && length_form == 0) {
        out += static_cast<char>(mask_bit | static_cast<char>(length));
    } else if (length <= 0xFFFF && length_form != 8) {
        out += static_cast<char>(mask_bit | 126);
        out += static_cast<char>(length >> 8);
        out += static_cast<char>(length & 0xFF);
    } else {
        out += static_cast<char>(mask_bit | 127);
        for (int i = 7; i >= 0; --i) {
            out += static_cast<char>((length >> (8 * i)) & 0xFF);
        }
    }
    return out;
}

// A whole frame, masked with the four bytes of `key`, or unmasked when `key` is empty.
inline std::string rfc6455_frame(int first_byte, const std::string& payload, const std::string& key,
                                 int length_form = 0) {
    std::string out = rfc6455_frame_head(first_byte, payload.size(), !key.empty(), length_form);
    out += key;
    for (std::size_t i = 0; i < payload.size(); ++i) {
        out += key.empty() ? payload[i] : static_cast<char>(payload[i] ^ key[i % 4]);
    }
    return out;
}

}  // namespace testsupport
