// Leftmost search for a literal byte string, at memory speed, with APR's matching rules.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace rewrite_filter {

// Finds the leftmost occurrence of a pattern, as apr_strmatch does: byte for byte, or with ASCII
// letters compared without regard to case (APR folds with tolower, and httpd runs in the C locale).
// Candidate positions are found 16 bytes at a time by the pattern's first and last byte, so text
// between occurrences costs a fraction of a cycle per byte; only candidates are compared in full.
class LiteralSearch {
public:
    LiteralSearch(const char* pattern, std::size_t length, bool ignore_case);

    // Offset of the first occurrence in text[0, length), or `length` when there is none.
    std::size_t find(const char* text, std::size_t length) const;

    // Every occurrence, overlapping ones included, that starts before `starts` and lies within
    // text[0, length): their offsets go to `out` in ascending order, and their number is returned.
    // `starts` may be at most FIND_ALL_SPAN, the room `out` must have. One call over a stretch with
    // many occurrences costs far less than one find per occurrence.
    static constexpr std::size_t FIND_ALL_SPAN = 4096;
    std::size_t find_all(const char* text, std::size_t starts, std::size_t length, std::uint16_t* out) const;

    std::size_t size() const { return pattern_.size(); }
    const std::string& pattern() const { return pattern_; }  // lowered when case is ignored

private:
    bool equal_at(const char* text) const;
    std::size_t find_scalar(const char* text, std::size_t from, std::size_t length) const;
    std::size_t find_all_wide(const char* text, std::size_t end, std::size_t length, std::uint16_t* out,
                              std::size_t& count) const;

    std::string pattern_;
    bool ignore_case_;
    // The first and last byte and the mask that folds a candidate byte before comparing: 0x20 for a
    // letter under ignore_case (A-Z and a-z are the only bytes that fold onto a lower-case letter).
    unsigned char first_;
    unsigned char last_;
    unsigned char first_fold_;
    unsigned char last_fold_;
    bool wide_ = false;  // find_all_wide can run here
};

}  // namespace rewrite_filter
