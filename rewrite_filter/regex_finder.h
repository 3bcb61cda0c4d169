// A regular-expression rule searched with PCRE2 directly, compiled to machine code where possible.
#pragma once

#include "literal_search.h"
#include "rule_pass.h"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace rewrite_filter {

// The whole match and up to nine groups, as httpd's matcher reports them: offsets in the subject,
// -1 for a group that took no part in the match.
inline constexpr std::size_t REGEX_GROUPS = 10;
struct RegexGroup {
    int start;
    int end;
};

// Expands a To-pattern with the groups of one match. Returns false when no text can be made (the
// matched text then stays as it is). The text must stay valid until the output has been passed on.
using RegexExpander = bool (*)(void* context, const char* replacement, const char* subject,
                               const RegexGroup* groups, const char** text, std::size_t* length);

// Makes the private copy of a compiled pattern that a PcreFinder searches with: the same compiled
// pattern (so the same options and tables), plus its JIT code where PCRE2 can make it. Null when the
// copy cannot be made. The caller frees it with pcre2_code_free.
pcre2_code* copy_for_matching(const pcre2_code* code);

// Searches as httpd's ap_regexec_len does (pcre2_match over the subject with its length, no options;
// an error counts as no match), but with the JIT code when there is one; a JIT search that fails
// with an error is repeated by the interpreter, whose answer counts. A subject's search is skipped
// when the byte that PCRE2 reports every match must contain (its last, else its first, code unit)
// is not in the subject, found with one scan per window rather than one per line.
class PcreFinder final : public Finder {
public:
    // `code` comes from copy_for_matching and outlives the finder; `pattern` is its source text.
    // A To-pattern without "$", "&" or "\" comes out of the expansion unchanged and is inserted by
    // reference; any other is expanded per match, as `expander` would expand it (which is called for
    // a To-pattern with "&", and for an expansion past httpd's length limit, to fail as httpd's does).
    // An expansion of `expansion_limit` bytes or more fails, as httpd's (AP_PREGSUB_MAXLEN) does.
    static constexpr std::size_t EXPANSION_LIMIT = 65536;
    PcreFinder(const pcre2_code* code, const char* pattern, const char* replacement, RegexExpander expander,
               void* context, std::size_t expansion_limit = EXPANSION_LIMIT);
    ~PcreFinder() override;
    PcreFinder(const PcreFinder&) = delete;
    PcreFinder& operator=(const PcreFinder&) = delete;

    bool stops_at_nul() const override { return true; }
    bool find(const char* subject, std::size_t length, Match& match) override;
    bool needs_single_lines(const LineEnd& rule) const override;
    void begin_window(const char* start, const char* end) override;
    void set_strict(bool strict) override { strict_ = strict; }
    bool search_failed() const override { return failed_; }

private:
    // One piece of a To-pattern: literal text (group < 0) or the text of a group.
    struct Part {
        int group;
        std::size_t start;   // literal: offset in literals_
        std::size_t length;  // literal: its length
    };
    int run(const char* subject, std::size_t length);
    bool expand(const char* subject, std::size_t filled, Match& match);


    const pcre2_code* code_;
    const char* pattern_;
    const char* replacement_;
    std::size_t replacement_length_;
    bool plain_;
    RegexExpander expander_;
    void* context_;
    // The To-pattern read once, as httpd's ap_pregsub reads it on every call: "$" and a digit is a
    // group, "\" takes the next byte as it is. Expanded here into expanded_, reused from match to
    // match; the expander only serves what this reading does not cover (see the constructor).
    bool own_expansion_ = false;
    std::size_t expansion_limit_;
    std::vector<Part> parts_;
    std::string literals_;
    std::vector<char> expanded_;
    pcre2_match_data* match_data_;
    bool jit_;
    bool options_known_;  // compiled with no options beyond those the shape check understands
    bool ignore_case_;
    bool multiline_lf_;  // compiled multi-line, with LF as the only newline
    std::optional<LiteralSearch> required_;
    const char* window_start_ = nullptr;
    const char* window_end_ = nullptr;
    const char* required_from_ = nullptr;  // the last scan for the required byte started here
    const char* required_at_ = nullptr;    // and found it here (window_end_ when not at all)
    bool strict_ = false;
    bool failed_ = false;
};

}  // namespace rewrite_filter
