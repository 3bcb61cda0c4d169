// The well-formed byte sequences of Unicode's table, checked byte by byte with an ASCII fast path.
#include "utf8_checker.h"

#include <cstdint>
#include <cstring>

namespace quenlo {

bool Utf8Checker::feed(const char* data, std::size_t size) {
    if (failed_) {
        return false;
    }
    const auto* at = reinterpret_cast<const unsigned char*>(data);
    const unsigned char* const end = at + size;
    while (at < end) {
        if (needed_ == 0) {
            // Most text is ASCII: skip it eight bytes at a time.
            while (end - at >= 8) {
                std::uint64_t word;
                std::memcpy(&word, at, sizeof word);
                if ((word & 0x8080808080808080ULL) != 0) {
                    break;
                }
                at += 8;
            }
            if (at == end) {
                break;
            }
            const unsigned char b = *at++;
            if (b < 0x80) {
                continue;
            }
            low_ = 0x80;
            high_ = 0xBF;
            if (b >= 0xC2 && b <= 0xDF) {
                needed_ = 1;
            } else if (b == 0xE0) {
                needed_ = 2;
                low_ = 0xA0;
            } else if (b == 0xED) {
                needed_ = 2;
                high_ = 0x9F;
            } else if (b >= 0xE1 && b <= 0xEF) {
                needed_ = 2;
            } else if (b == 0xF0) {
                needed_ = 3;
                low_ = 0x90;
            } else if (b >= 0xF1 && b <= 0xF3) {
                needed_ = 3;
            } else if (b == 0xF4) {
                needed_ = 3;
                high_ = 0x8F;
            } else {
                // 80-C1 (a lone continuation or an overlong lead) and F5-FF never start a sequence.
                failed_ = true;
                return false;
            }
        } else {
            const unsigned char b = *at++;
            if (b < low_ || b > high_) {
                failed_ = true;
                return false;
            }
            --needed_;
            low_ = 0x80;
            high_ = 0xBF;
        }
    }
    return true;
}

bool is_valid_utf8(const char* data, std::size_t size) {
    Utf8Checker checker;
    return checker.feed(data, size) && checker.complete();
}

}  // namespace quenlo
