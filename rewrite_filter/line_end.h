// Line-end schemes of the rewrite filter and the search for the end of a line within one bucket's data.
#pragma once

#include <apr.h>

#include <cstddef>
#include <optional>

namespace rewrite_filter {

// Codes as stored in the per-directory configuration; 0 means "no VarnelLineEnd in this section".
// same shape as websocket/core/rfc6455_frames.h: both are enums of stored codes, one name and value a
// line; the values are each module's own and share nothing but the layout.
enum LineEndScheme : int {
    LINE_END_UNSET = 0,
    LINE_END_ANY = 1,
    LINE_END_UNIX = 2,
    LINE_END_MAC = 3,
    LINE_END_DOS = 4,
    LINE_END_CUSTOM = 5,
    LINE_END_NONE = 6,
};

struct LineEnd {
    int scheme = LINE_END_UNSET;
    unsigned char custom_char = 0;  // the line-end byte under LINE_END_CUSTOM
};

// Offset of the last byte of the first line in data[0, length), or nothing when no line ends there.
// Only these bytes are looked at: bytes held over from earlier buckets never count (so under DOS a
// CR at the end of one bucket and an LF at the start of the next are no line end).
std::optional<std::size_t> find_line_end(const LineEnd& rule, const char* data, std::size_t length);

// Offset of the last byte of the last line that ends in data[0, length), or nothing. Searching forward
// line by line from offset 0 meets exactly this line end, so the bytes before it are whole lines.
std::optional<std::size_t> find_last_line_end(const LineEnd& rule, const char* data, std::size_t length);

// True when a line end of the scheme can lie inside `text`: the bytes that may end a line (letters
// compared without regard to case, for patterns that ignore case).
bool may_hold_line_end(const LineEnd& rule, const char* text, std::size_t length);

// The scheme code for a VarnelLineEnd keyword (ASCII case ignored), or LINE_END_UNSET for an unknown word.
int scheme_from_word(const char* word);

}  // namespace rewrite_filter
