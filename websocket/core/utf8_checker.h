// Incremental UTF-8 validation for RFC 6455 text: fed piece by piece, it fails at the first byte that
// cannot continue a well-formed sequence, even when a code point straddles frames and reads.
#pragma once

#include <cstddef>

namespace quenlo {

class Utf8Checker {
public:
    // Checks the next bytes of the text; false once any byte so far was invalid (it stays false).
    bool feed(const char* data, std::size_t size);
    // True when everything fed is valid and no sequence is left open: a text may end here.
    bool complete() const { return !failed_ && needed_ == 0; }
    bool failed() const { return failed_; }
    void reset() { *this = Utf8Checker{}; }

private:
    bool failed_ = false;
    // Continuation bytes still due, and the range the next one must fall in (tighter than 80-BF
    // only right after E0, ED, F0 and F4, which rules out overlongs, surrogates and > U+10FFFF).
    unsigned char needed_ = 0;
    unsigned char low_ = 0x80;
    unsigned char high_ = 0xBF;
};

// Whole-text check, for texts the server sends and close reasons.
bool is_valid_utf8(const char* data, std::size_t size);

}  // namespace quenlo
