// Applying the rewrite rules to each line and writing the result into an output brigade.
#pragma once

#include "line_assembly.h"

#include <apr_buckets.h>
#include <apr_strmatch.h>

#include <cstddef>
#include <vector>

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
        COPY,          // `text` lives until the output has been written out: copied into the output
        NOTHING,       // leave the matched text as it is and search on after it
    };
    std::size_t start = 0;   // offset in the searched text
    std::size_t length = 0;  // may be 0
    const char* text = nullptr;
    std::size_t text_length = 0;
    Insert insert = Insert::BY_REFERENCE;
};

// One rule's search. For each piece the rewriter calls subject_length once, then find on the rest
// of the subject after each match; every find is a fresh search whose start counts as the start of
// a subject.
class Finder {
public:
    virtual ~Finder() = default;
    // How many bytes of a piece the rule may look at (a NUL-terminated matcher stops at the first NUL).
    virtual std::size_t subject_length(const char* /*data*/, std::size_t length) { return length; }
    virtual bool find(const char* subject, std::size_t length, Match& match) = 0;
    // No match is shorter than this, so shorter pieces need no search at all.
    virtual std::size_t shortest_match() const { return 0; }
};

// A literal From-pattern found with APR's precompiled matcher; the To-pattern is inserted by reference.
class LiteralFinder final : public Finder {
public:
    LiteralFinder(const apr_strmatch_pattern* pattern, std::size_t pattern_length, const char* replacement,
                  std::size_t replacement_length)
        : pattern_(pattern), pattern_length_(pattern_length), replacement_(replacement),
          replacement_length_(replacement_length) {}
    bool find(const char* subject, std::size_t length, Match& match) override;
    std::size_t shortest_match() const override { return pattern_length_; }

private:
    const apr_strmatch_pattern* pattern_;
    std::size_t pattern_length_;
    const char* replacement_;
    std::size_t replacement_length_;
};

// Rewrites every line it receives with the rules, in order, and appends the result to `output`.
//
// Each rule goes through the pieces of a line left to right and replaces every non-overlapping match
// in each piece on its own; a replacement splits a piece into the text before the match, the
// replacement and the text after it, so a later rule never matches across such a border and a rule
// never searches its own replacement again. An empty match inserts the replacement and the search
// moves on by one byte, so nothing loops.
//
// Output: pieces of at least `small_piece` bytes (capped at the 32000-byte shared buffer size) become
// buckets of their own without a copy (a reference into the line's source bucket, or an immortal
// bucket over a lasting replacement); shorter pieces are copied together into shared heap buffers. For the filters behind this one and for the
// socket write a bucket costs far more than copying a short piece, and a response cut into lines and
// matches would otherwise reach them as millions of tiny buckets.
class LineRewriter final : public LineSink {
public:
    LineRewriter(apr_bucket_brigade* output, std::size_t small_piece);

    // The rules for the lines that follow, in order; the finders must outlive those calls.
    void set_rules(Finder* const* finders, std::size_t count);

    void line(apr_bucket* source, const char* data, apr_size_t length) override;
    void end_of_stream(apr_bucket* eos) override;

    // Starts a fresh shared buffer for the next short piece (call after the output was passed on).
    void reset_output() { open_ = nullptr; }

private:
    enum class Origin { SOURCE, LASTING, PASSING };
    struct Piece {
        const char* data;
        std::size_t length;
        Origin origin;
    };

    bool apply(Finder& finder, const Piece& piece, bool first_change);
    void emit(apr_bucket* source, const Piece& piece);

    apr_bucket_brigade* output_;
    std::size_t small_piece_;
    Finder* const* finders_ = nullptr;
    std::size_t finder_count_ = 0;
    std::vector<Piece> pieces_;
    std::vector<Piece> next_;
    apr_bucket* open_ = nullptr;  // heap bucket at the tail of the output that short pieces fill
    std::size_t room_ = 0;
};

}  // namespace rewrite_filter
