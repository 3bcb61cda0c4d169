// Reading a Content-Encoding value.
#include "content_coding.h"

#include <cstddef>

namespace rewrite_filter {
namespace {

bool is_space(char c) { return c == ' ' || c == '\t'; }

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// True for text[0, length) equal to "identity" without regard to ASCII case.
bool is_identity(const char* text, std::size_t length) {
    static constexpr char IDENTITY[] = "identity";
    // sizeof counts the terminating NUL, so only texts of exactly 8 bytes can match.
    if (length != sizeof(IDENTITY) - 1) {
        return false;
    }
    for (std::size_t i = 0; i < length; ++i) {
        if (lower(text[i]) != IDENTITY[i]) {
            return false;
        }
    }
    return true;
}

}  // namespace

bool is_identity_coding(const char* value) {
    // A null value is treated like an empty one, that is as identity.
    if (value == nullptr) {
        return true;
    }
    const char* at = value;
    for (;;) {
        while (is_space(*at)) {
            ++at;
        }
        const char* const start = at;
        // An entry runs to the next comma or the end; leading spaces were skipped above, and
        // trailing ones are cut below.
        while (*at != '\0' && *at != ',') {
            ++at;
        }
        const char* end = at;
        while (end > start && is_space(end[-1])) {
            --end;
        }
        // Empty entries are skipped: for "identity, ,gzip" the middle entry passes and "gzip"
        // returns false.
        if (end > start && !is_identity(start, static_cast<std::size_t>(end - start))) {
            return false;
        }
        // Reached only after every entry has passed.
        if (*at == '\0') {
            return true;
        }
        ++at;
    }
}

}  // namespace rewrite_filter
