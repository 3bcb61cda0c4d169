// Regular-expression search with PCRE2 and its JIT, giving the answers of httpd's own matcher.
#include "regex_finder.h"

#include "regex_shape.h"

#include <cstring>

namespace rewrite_filter {
namespace {

// Longer To-patterns go through the expander even without references: its result has a length limit.
constexpr std::size_t PLAIN_REPLACEMENT_LIMIT = 8192;

// The compile options whose effect the shape check of regex_is_line_safe knows.
constexpr std::uint32_t KNOWN_OPTIONS =
    PCRE2_CASELESS | PCRE2_MULTILINE | PCRE2_DOTALL | PCRE2_DOLLAR_ENDONLY | PCRE2_DUPNAMES;

std::uint32_t info(const pcre2_code* code, std::uint32_t what) {
    std::uint32_t value = 0;
    pcre2_pattern_info(code, what, &value);
    return value;
}

bool is_letter(std::uint32_t c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

}  // namespace

pcre2_code* copy_for_matching(const pcre2_code* code) {
    pcre2_code* copy = code == nullptr ? nullptr : pcre2_code_copy(code);
    if (copy != nullptr) {
        // Without JIT support (or executable memory) the interpreter serves; the answers are the same.
        pcre2_jit_compile(copy, PCRE2_JIT_COMPLETE);
    }
    return copy;
}

PcreFinder::PcreFinder(const pcre2_code* code, const char* pattern, const char* replacement, RegexExpander expander,
                       void* context, std::size_t expansion_limit)
    : code_(code), pattern_(pattern), replacement_(replacement), replacement_length_(std::strlen(replacement)),
      plain_(replacement_length_ < PLAIN_REPLACEMENT_LIMIT && std::strpbrk(replacement, "$&\\") == nullptr),
      expander_(expander), context_(context), expansion_limit_(expansion_limit),
      match_data_(pcre2_match_data_create_from_pattern(code, nullptr)) {
    // "&" is left to the expander: some httpd releases read it as the whole match.
    if (!plain_ && std::strchr(replacement, '&') == nullptr) {
        own_expansion_ = true;
        for (const char* at = replacement; *at != '\0';) {
            if (at[0] == '$' && at[1] >= '0' && at[1] <= '9') {
                parts_.push_back(Part{at[1] - '0', 0, 0});
                at += 2;
                continue;
            }
            if (at[0] == '\\' && at[1] != '\0') {
                ++at;
            }
            if (parts_.empty() || parts_.back().group >= 0) {
                parts_.push_back(Part{-1, literals_.size(), 0});
            }
            literals_ += *at;
            ++parts_.back().length;
            ++at;
        }
    }
    std::size_t jit_size = 0;
    jit_ = pcre2_pattern_info(code_, PCRE2_INFO_JITSIZE, &jit_size) == 0 && jit_size > 0;
    const std::uint32_t options = info(code_, PCRE2_INFO_ALLOPTIONS);
    options_known_ = (info(code_, PCRE2_INFO_ARGOPTIONS) & ~KNOWN_OPTIONS) == 0 && (options & ~KNOWN_OPTIONS) == 0;
    ignore_case_ = (options & PCRE2_CASELESS) != 0;
    multiline_lf_ = (options & PCRE2_MULTILINE) != 0 && info(code_, PCRE2_INFO_NEWLINE) == PCRE2_NEWLINE_LF;
    // In UTF mode a caseless character's other case can be another byte sequence: no byte test then.
    if ((options & PCRE2_UTF) == 0) {
        std::optional<std::uint32_t> unit;
        if (info(code_, PCRE2_INFO_LASTCODETYPE) == 1) {
            unit = info(code_, PCRE2_INFO_LASTCODEUNIT);
        } else if (info(code_, PCRE2_INFO_FIRSTCODETYPE) == 1) {
            unit = info(code_, PCRE2_INFO_FIRSTCODEUNIT);
        }
        if (unit && *unit < 256) {
            // Caseless parts, (?i) included, are not reported as such: a letter is looked for in both cases.
            const char byte = static_cast<char>(*unit);
            required_.emplace(&byte, 1, is_letter(*unit));
        }
    }
}

PcreFinder::~PcreFinder() { pcre2_match_data_free(match_data_); }

bool PcreFinder::needs_single_lines(const LineEnd& rule) const {
    return !options_known_ || !regex_is_line_safe(pattern_, ignore_case_, rule, multiline_lf_);
}

void PcreFinder::begin_window(const char* start, const char* end) {
    window_start_ = start;
    window_end_ = end;
    required_from_ = nullptr;
    required_at_ = nullptr;
    failed_ = false;
}

int PcreFinder::run(const char* subject, std::size_t length) {
    const auto* text = reinterpret_cast<PCRE2_SPTR>(subject);
    if (jit_) {
        const int rc = pcre2_jit_match(code_, text, length, 0, 0, match_data_, nullptr);
        if (rc >= 0 || rc == PCRE2_ERROR_NOMATCH) {
            return rc;
        }
        if (strict_) {
            // A search over several lines at once gave no answer; the caller redoes them line by line.
            failed_ = true;
            return PCRE2_ERROR_NOMATCH;
        }
    }
    return pcre2_match(code_, text, length, 0, jit_ ? PCRE2_NO_JIT : 0, match_data_, nullptr);
}

bool PcreFinder::find(const char* subject, std::size_t length, Match& match) {
    if (match_data_ == nullptr) {
        failed_ = strict_;
        return false;
    }
    if (required_ && subject >= window_start_ && subject + length <= window_end_ && window_start_ != nullptr) {
        if (required_from_ == nullptr || required_from_ > subject || required_at_ < subject) {
            required_from_ = subject;
            required_at_ = subject + required_->find(subject, static_cast<std::size_t>(window_end_ - subject));
        }
        if (required_at_ >= subject + length) {
            return false;
        }
    }
    const int rc = run(subject, length);
    if (rc < 0) {
        return false;
    }
    const PCRE2_SIZE* ovector = pcre2_get_ovector_pointer(match_data_);
    const int start = static_cast<int>(ovector[0]);
    const int end = static_cast<int>(ovector[1]);
    match.start = static_cast<std::size_t>(start);
    match.length = static_cast<std::size_t>(end - start);
    if (plain_) {
        match.text = replacement_;
        match.text_length = replacement_length_;
        match.insert = Match::Insert::BY_REFERENCE;
        return true;
    }
    const std::size_t filled = static_cast<std::size_t>(rc) < REGEX_GROUPS ? static_cast<std::size_t>(rc) : REGEX_GROUPS;
    if (own_expansion_ && expand(subject, filled, match)) {
        return true;
    }
    RegexGroup groups[REGEX_GROUPS];
    for (std::size_t i = 0; i < REGEX_GROUPS; ++i) {
        groups[i] = i < filled ? RegexGroup{static_cast<int>(ovector[2 * i]), static_cast<int>(ovector[2 * i + 1])}
                               : RegexGroup{-1, -1};
    }
    const char* text = nullptr;
    std::size_t text_length = 0;
    if (!expander_(context_, replacement_, subject, groups, &text, &text_length)) {
        match.insert = Match::Insert::NOTHING;
        return true;
    }
    match.text = text;
    match.text_length = text_length;
    match.insert = Match::Insert::COPY;
    return true;
}

// The To-pattern with the groups of the last match, into expanded_ (COPY: it changes with the next
// match). False for an expansion that httpd would refuse as too long.
bool PcreFinder::expand(const char* subject, std::size_t filled, Match& match) {
    const PCRE2_SIZE* ovector = pcre2_get_ovector_pointer(match_data_);
    std::size_t total = 0;
    for (const Part& part : parts_) {
        if (part.group < 0) {
            total += part.length;
        } else if (static_cast<std::size_t>(part.group) < filled) {
            const PCRE2_SIZE start = ovector[2 * part.group];
            const PCRE2_SIZE end = ovector[2 * part.group + 1];
            total += start != PCRE2_UNSET && start < end ? end - start : 0;
        }
    }
    if (total >= expansion_limit_) {
        return false;
    }
    if (expanded_.size() < total) {
        expanded_.resize(total < 256 ? 256 : total);
    }
    char* out = expanded_.data();
    for (const Part& part : parts_) {
        if (part.group < 0) {
            copy_piece(out, literals_.data() + part.start, part.length);
            out += part.length;
        } else if (static_cast<std::size_t>(part.group) < filled) {
            const PCRE2_SIZE start = ovector[2 * part.group];
            const PCRE2_SIZE end = ovector[2 * part.group + 1];
            if (start != PCRE2_UNSET && start < end) {
                copy_piece(out, subject + start, end - start);
                out += end - start;
            }
        }
    }
    match.text = expanded_.data();
    match.text_length = total;
    match.insert = Match::Insert::COPY;
    return true;
}

}  // namespace rewrite_filter
