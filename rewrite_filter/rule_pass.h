// Applying the rewrite rules to each line and writing the result into an output brigade.
#pragma once

#include "line_assembly.h"

#include <apr_buckets.h>
#include <apr_strmatch.h>

#include <cstddef>
#include <memory>
#include <utility>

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

// One rule's search. For each piece the rewriter calls find on the piece's subject, then on the rest
// of the subject after each match; every find is a fresh search whose start counts as the start of
// a subject.
class Finder {
public:
    virtual ~Finder() = default;
    // True for a matcher of NUL-terminated strings: a piece's subject then ends at its first NUL.
    virtual bool stops_at_nul() const { return false; }
    virtual bool find(const char* subject, std::size_t length, Match& match) = 0;
    // No match is shorter than this, so shorter pieces need no search at all.
    virtual std::size_t shortest_match() const { return 0; }
    // False when a match can neither hold a line end nor depend on where a line starts, so that the
    // rule gives the same result on a run of lines as on each line alone.
    virtual bool needs_single_lines(const LineEnd& /*rule*/) const { return true; }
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
    bool needs_single_lines(const LineEnd& rule) const override;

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

    // The rules for the lines that follow, in order, and the scheme that cut them; the finders must
    // outlive those calls.
    void set_rules(Finder* const* finders, std::size_t count, const LineEnd& line_end);

    void line(apr_bucket* source, const char* data, apr_size_t length) override { rewrite(source, data, length, true); }
    // A run of lines is rewritten as one piece when no rule can tell the difference (a literal
    // From-pattern holds no line-end byte, so no match can span two lines), else line by line.
    void lines(apr_bucket* source, const char* data, apr_size_t length) override;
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
    // A growable array of pieces, reused from line to line; appending is the innermost operation of
    // the rule pass and stays inline.
    class PieceList {
    public:
        std::size_t size() const { return size_; }
        const Piece& operator[](std::size_t i) const { return items_[i]; }
        void clear() { size_ = 0; }
        void push(const char* data, std::size_t length, Origin origin) {
            if (size_ == capacity_) {
                grow();
            }
            items_[size_++] = Piece{data, length, origin};
        }
        // Inserts the first `count` pieces of `other` in front of this list's pieces.
        void prepend(const PieceList& other, std::size_t count);
        void swap(PieceList& other) noexcept {
            std::swap(items_, other.items_);
            std::swap(size_, other.size_);
            std::swap(capacity_, other.capacity_);
        }

    private:
        void grow();
        std::unique_ptr<Piece[]> items_;
        std::size_t size_ = 0;
        std::size_t capacity_ = 0;
    };

    // `may_hold_nul`: false when the line is known to hold no NUL byte (replacements never do).
    void rewrite(apr_bucket* source, const char* data, std::size_t length, bool may_hold_nul);
    bool apply(Finder& finder, const Piece& piece, bool first_change);
    void emit(apr_bucket* source, const Piece& piece);

    apr_bucket_brigade* output_;
    std::size_t small_piece_;
    Finder* const* finders_ = nullptr;
    std::size_t finder_count_ = 0;
    LineEnd line_end_{};
    bool runs_as_one_ = true;
    bool any_stops_at_nul_ = false;
    bool line_holds_nul_ = false;
    PieceList pieces_;
    PieceList next_;
    apr_bucket* open_ = nullptr;  // heap bucket at the tail of the output that short pieces fill
    std::size_t room_ = 0;
};

}  // namespace rewrite_filter
