// What a regular expression's text says about where its matches can lie.
#pragma once

#include "line_end.h"

#include <cstddef>

namespace rewrite_filter {

// True when a pattern, compiled with PCRE2 (the options being at most caseless, multi-line, dot-all,
// dollar-end-only and duplicate names), can only ever match a non-empty stretch of bytes that holds
// no line-end byte of `line_end`, and nothing but the bytes it consumes decides whether it matches:
// no anchors, look-arounds, word boundaries, back references, atomic groups or possessive
// quantifiers, no option settings or verbs. For such a pattern a search of several whole lines at
// once finds, line by line, what a search of each line alone finds, and a match found in a longer
// text that ends within a shorter one is also the match of the shorter one.
//
// The check reads the pattern with a small grammar (literals, escapes of punctuation, \d \w \s and
// their negations, \t \n \r \f \e \a, bracket classes of those and of ranges, . , groups (...) and
// (?:...), alternation, and the quantifiers * + ? {n} {n,} {n,m} with an optional lazy ?) and
// answers false for anything else, so it errs only towards the slower, line by line search.
//
// With `multiline_lf` (compiled multi-line, LF its only newline) the anchor $ is allowed too: it
// matches before an LF and where a subject ends, the same places in a run of lines as in each line
// alone for a match that holds no line-end byte (a match that ends where a line alone ends would
// hold that line's last byte, its line end). ^ matches where a subject starts and after an LF, the
// places where lines start only when every line ends with an LF: it is allowed under UNIX and DOS.
bool regex_is_line_safe(const char* pattern, bool ignore_case, const LineEnd& line_end, bool multiline_lf = false);

}  // namespace rewrite_filter
