// Applying one rewrite rule to every line piece of a brigade: the bucket surgery shared by all rules.
#pragma once

#include <apr_buckets.h>
#include <apr_strmatch.h>

#include <cstddef>

namespace rewrite_filter {

// Rule flag bits as stored in a rule.
inline constexpr int RULE_REGEX = 1;
inline constexpr int RULE_ICASE = 8;
inline constexpr int RULE_MULTILINE = 16;
inline constexpr int RULE_EXPAND_ENV = 32;

// Flag bits from a VarnelRewriteRule flags argument: R, i, m and V anywhere, case-sensitive; all
// other characters are ignored. A null argument sets nothing.
int parse_rule_flags(const char* text);

// What one search of a piece found.
struct Match {
    enum class Insert {
        BY_REFERENCE,  // `text` outlives the response (configuration or request pool): no copy
        COPY,          // `text` is short-lived: the bucket gets its own copy
        NOTHING,       // leave the matched text as it is and search on after it
    };
    std::size_t start = 0;   // offset in the searched text
    std::size_t length = 0;  // may be 0
    const char* text = nullptr;
    std::size_t text_length = 0;
    Insert insert = Insert::BY_REFERENCE;
};

// One rule's search. The pass calls subject_length once per piece, then find on the rest of the
// subject after each match; every find is a fresh search whose start counts as the start of a subject.
class Finder {
public:
    virtual ~Finder() = default;
    // How many bytes of a piece the rule may look at (a NUL-terminated matcher stops at the first NUL).
    virtual std::size_t subject_length(const char* /*data*/, std::size_t length) { return length; }
    virtual bool find(const char* subject, std::size_t length, Match& match) = 0;
};

// A literal From-pattern found with APR's precompiled matcher; the To-pattern is inserted by reference.
class LiteralFinder final : public Finder {
public:
    LiteralFinder(const apr_strmatch_pattern* pattern, std::size_t pattern_length, const char* replacement,
                  std::size_t replacement_length)
        : pattern_(pattern), pattern_length_(pattern_length), replacement_(replacement),
          replacement_length_(replacement_length) {}
    bool find(const char* subject, std::size_t length, Match& match) override;

private:
    const apr_strmatch_pattern* pattern_;
    std::size_t pattern_length_;
    const char* replacement_;
    std::size_t replacement_length_;
};

// Runs one rule over every data bucket of `lines`, left to right, replacing all non-overlapping
// matches in each piece. Text the rule inserts is never searched again by it. An empty match
// inserts the replacement and the search moves on by one byte, so nothing loops.
void apply_rule(apr_bucket_brigade* lines, Finder& finder);

}  // namespace rewrite_filter
