// Line-end search per scheme: memchr-based so long lines cost one pass over their bytes.
#include "line_end.h"

#include <algorithm>
#include <cstring>

namespace rewrite_filter {
namespace {

constexpr char LF = '\n';
constexpr char CR = '\r';

std::optional<std::size_t> find_byte(const char* data, std::size_t length, char byte) {
    const void* hit = std::memchr(data, byte, length);
    if (hit == nullptr) {
        return std::nullopt;
    }
    return static_cast<std::size_t>(static_cast<const char*>(hit) - data);
}

// An LF whose preceding byte (within this data) is a CR; an LF at offset 0 never counts.
std::optional<std::size_t> find_dos(const char* data, std::size_t length) {
    std::size_t from = 1;
    while (from < length) {
        const auto lf = find_byte(data + from, length - from, LF);
        if (!lf) {
            return std::nullopt;
        }
        const std::size_t at = from + *lf;
        if (data[at - 1] == CR) {
            return at;
        }
        from = at + 1;
    }
    return std::nullopt;
}

// First of LF and CR; a CR directly followed by an LF ends the line after the pair. The search goes
// window by window: a body of CR-only lines would otherwise be scanned to its end for an LF once per
// line, and the CR search is bounded by the LF found, so each byte is looked at about once.
std::optional<std::size_t> find_any(const char* data, std::size_t length) {
    constexpr std::size_t WINDOW = 256;
    for (std::size_t start = 0; start < length; start += WINDOW) {
        const std::size_t size = std::min(WINDOW, length - start);
        const auto lf = find_byte(data + start, size, LF);
        const auto cr = find_byte(data + start, lf ? *lf : size, CR);
        if (cr) {
            const std::size_t at = start + *cr;
            return at + 1 < length && data[at + 1] == LF ? at + 1 : at;
        }
        if (lf) {
            return start + *lf;
        }
    }
    return std::nullopt;
}

std::optional<std::size_t> find_last_byte(const char* data, std::size_t length, char byte) {
    const void* hit = ::memrchr(data, byte, length);
    if (hit == nullptr) {
        return std::nullopt;
    }
    return static_cast<std::size_t>(static_cast<const char*>(hit) - data);
}

// Every LF at offset 1 or later that follows a CR is a line end, so the last such LF is the last one.
std::optional<std::size_t> find_last_dos(const char* data, std::size_t length) {
    std::size_t limit = length;
    while (limit > 1) {
        const auto lf = find_last_byte(data + 1, limit - 1, LF);
        if (!lf) {
            return std::nullopt;
        }
        const std::size_t at = 1 + *lf;
        if (data[at - 1] == CR) {
            return at;
        }
        limit = at;
    }
    return std::nullopt;
}

// Under ANY every LF ends a line, and so does every CR that no LF follows directly; the later of the
// last LF and the last CR is therefore the last line end (a CR after the last LF has no LF after it).
std::optional<std::size_t> find_last_any(const char* data, std::size_t length) {
    const auto lf = find_last_byte(data, length, LF);
    const std::size_t from = lf ? *lf + 1 : 0;
    const auto cr = find_last_byte(data + from, length - from, CR);
    if (cr) {
        return from + *cr;
    }
    return lf;
}

}  // namespace

std::optional<std::size_t> find_last_line_end(const LineEnd& rule, const char* data, std::size_t length) {
    switch (rule.scheme) {
    case LINE_END_UNIX:
        return find_last_byte(data, length, LF);
    case LINE_END_MAC:
        return find_last_byte(data, length, CR);
    case LINE_END_CUSTOM:
        return find_last_byte(data, length, static_cast<char>(rule.custom_char));
    case LINE_END_NONE:
        return std::nullopt;
    case LINE_END_DOS:
        return find_last_dos(data, length);
    default:
        return find_last_any(data, length);
    }
}

bool may_hold_line_end(const LineEnd& rule, const char* text, std::size_t length) {
    const auto lower = [](unsigned char c) { return c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c; };
    for (std::size_t i = 0; i < length; ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        switch (rule.scheme) {
        case LINE_END_NONE:
            break;
        case LINE_END_UNIX:
        case LINE_END_DOS:
            if (c == LF) {
                return true;
            }
            break;
        case LINE_END_MAC:
            if (c == CR) {
                return true;
            }
            break;
        case LINE_END_CUSTOM:
            if (lower(c) == lower(rule.custom_char)) {
                return true;
            }
            break;
        default:
            if (c == LF || c == CR) {
                return true;
            }
            break;
        }
    }
    return false;
}

// same shape as rewrite_filter/line_end.cpp (find_last_line_end): the same choice of scheme, searching
// forwards here and backwards there; one switch a direction keeps each search a direct call.
std::optional<std::size_t> find_line_end(const LineEnd& rule, const char* data, std::size_t length) {
    switch (rule.scheme) {
    case LINE_END_UNIX:
        return find_byte(data, length, LF);
    case LINE_END_MAC:
        return find_byte(data, length, CR);
    case LINE_END_CUSTOM:
        return find_byte(data, length, static_cast<char>(rule.custom_char));
    case LINE_END_NONE:
        return std::nullopt;
    case LINE_END_DOS:
        return find_dos(data, length);
    default:
        return find_any(data, length);
    }
}

namespace {

bool equals_ignoring_ascii_case(const char* a, const char* b) {
    const auto lower = [](unsigned char c) { return c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c; };
    for (; *a != '\0' && *b != '\0'; ++a, ++b) {
        if (lower(static_cast<unsigned char>(*a)) != lower(static_cast<unsigned char>(*b))) {
            return false;
        }
    }
    return *a == *b;
}

}  // namespace

int scheme_from_word(const char* word) {
    static constexpr struct {
        const char* word;
        int scheme;
    } WORDS[] = {
        {"unix", LINE_END_UNIX}, {"dos", LINE_END_DOS},   {"mac", LINE_END_MAC},
        {"any", LINE_END_ANY},   {"none", LINE_END_NONE}, {"custom", LINE_END_CUSTOM},
    };
    for (const auto& entry : WORDS) {
        if (equals_ignoring_ascii_case(word, entry.word)) {
            return entry.scheme;
        }
    }
    return LINE_END_UNSET;
}

}  // namespace rewrite_filter
