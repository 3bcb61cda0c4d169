// Applying the rewrite rules to each line and writing the result into an output brigade.
#pragma once

#include "line_assembly.h"
#include "literal_search.h"

#include <apr_buckets.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <utility>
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
    // Subjects from here on may lie within [start, end), the bytes of one run of lines or one line;
    // a finder may keep what it learnt about them until the next window.
    virtual void begin_window(const char* /*start*/, const char* /*end*/) {}
    // Strict: the searches span several lines, and a search that cannot give a sure answer must say
    // so through search_failed (reset by begin_window) instead of answering.
    virtual void set_strict(bool /*strict*/) {}
    virtual bool search_failed() const { return false; }
    // The rule as a literal rule, whose occurrences the rewriter may look up itself.
    virtual class LiteralFinder* as_literal() { return nullptr; }
};

// A literal From-pattern, found as apr_strmatch finds it; the To-pattern is inserted by reference.
class LiteralFinder final : public Finder {
public:
    LiteralFinder(const char* pattern, std::size_t pattern_length, bool ignore_case, const char* replacement,
                  std::size_t replacement_length)
        : search_(pattern, pattern_length, ignore_case), replacement_(replacement),
          replacement_length_(replacement_length) {}
    bool find(const char* subject, std::size_t length, Match& match) override;
    std::size_t shortest_match() const override { return search_.size(); }
    bool needs_single_lines(const LineEnd& rule) const override;
    LiteralFinder* as_literal() override { return this; }

    // Every occurrence that starts in text[0, starts): see LiteralSearch::find_all.
    std::size_t find_all(const char* text, std::size_t starts, std::size_t length, std::uint16_t* out) const {
        return search_.find_all(text, starts, length, out);
    }
    std::size_t pattern_length() const { return search_.size(); }
    const char* replacement() const { return replacement_; }
    std::size_t replacement_length() const { return replacement_length_; }

private:
    LiteralSearch search_;
    const char* replacement_;
    std::size_t replacement_length_;
};

// Copies the few bytes of a short piece with fixed-size moves: a call into the C library costs more
// than the bytes when a line has a match every few bytes.
inline void copy_piece(char* to, const char* from, std::size_t length) {
    if (length >= 8 && length <= 16) {
        std::memcpy(to, from, 8);
        std::memcpy(to + length - 8, from + length - 8, 8);
    } else if (length >= 4 && length < 8) {
        std::memcpy(to, from, 4);
        std::memcpy(to + length - 4, from + length - 4, 4);
    } else if (length < 4) {
        for (std::size_t i = 0; i < length; ++i) {
            to[i] = from[i];
        }
    } else {
        std::memcpy(to, from, length);
    }
}

// Rewrites every line it receives with the rules, in order, and appends the result to `output`.
//
// Each rule goes through the pieces of a line left to right and replaces every non-overlapping match
// in each piece on its own; a replacement splits a piece into the text before the match, the
// replacement and the text after it, so a later rule never matches across such a border and a rule
// never searches its own replacement again. An empty match inserts the replacement and the search
// moves on by one byte, so nothing loops.
//
// The rules run as a cascade rather than one after the other: a rule hands each stretch between its
// matches straight to the next rule, so a line is walked once, and what the last rule passes on goes
// straight to the output. A literal rule lists its occurrences in the window of input a stretch at
// a time and takes them from that list, piece after piece: the window is scanned once per rule,
// whatever the number of pieces and occurrences.
// A rule's fixed replacement is rewritten by the later rules once per response and then reused.
// When no rule can tell (see Finder::needs_single_lines), a run of lines is one piece.
//
// Output: pieces of at least `small_piece` bytes (capped at the 32000-byte shared buffer size) become
// buckets of their own without a copy (a reference into the line's source bucket, or an immortal
// bucket over a lasting replacement); shorter pieces are copied together into shared heap buffers. For
// the filters behind this one and for the socket write a bucket costs far more than copying a short
// piece, and a response cut into lines and matches would otherwise reach them as millions of tiny
// buckets.
class LineRewriter final : public LineSink {
public:
    LineRewriter(apr_bucket_brigade* output, std::size_t small_piece);

    // The rules for the lines that follow, in order, and the scheme that cut them; the finders must
    // outlive those calls.
    void set_rules(Finder* const* finders, std::size_t count, const LineEnd& line_end);

    void line(apr_bucket* source, const char* data, apr_size_t length) override;
    void lines(apr_bucket* source, const char* data, apr_size_t length) override;
    void end_of_stream(apr_bucket* eos) override;

    // Starts a fresh shared buffer for the next short piece (call after the output was passed on).
    void reset_output() {
        open_ = nullptr;
        room_ = 0;
    }

private:
    enum class Origin { SOURCE, LASTING, PASSING };
    struct Segment {
        const char* data;
        std::size_t length;
        Origin origin;
    };
    // Per rule: the next occurrence of a literal rule in the window, and the rewritten replacement.
    struct RuleState {
        LiteralFinder* literal = nullptr;
        std::size_t shortest = 0;             // Finder::shortest_match
        bool stops_at_nul = false;            // Finder::stops_at_nul
        // A literal rule's occurrences ahead in the window, found a stretch at a time and taken
        // left to right: found[next, count), counted from found_base, are all those that start
        // in [asked, scanned_to).
        const char* asked = nullptr;  // the latest search start; null: nothing found in this window yet
        const char* found_base = nullptr;
        const char* scanned_to = nullptr;
        std::size_t next = 0;
        std::size_t count = 0;
        std::vector<std::uint16_t> found;
        bool tail_known = false;              // `tail` holds the replacement after the later rules
        bool tail_lasting = false;            // and it can be reused (every segment lasts)
        std::vector<Segment> tail;
    };

    void open_window(apr_bucket* source, const char* data, std::size_t length);
    void set_strict(bool strict);
    void cascade(std::size_t rule, const char* data, std::size_t length, Origin origin);
    bool next_match(std::size_t rule, const char* data, std::size_t from, std::size_t limit, Match& match);
    const char* literal_rule(std::size_t rule, const char* data, std::size_t length);
    // The first occurrence of a literal rule at or after `at` in the window, or the window's end.
    const char* occurrence_from(RuleState& state, const char* at) {
        if (state.asked != nullptr && at >= state.asked) {
            state.asked = at;
            while (state.next < state.count) {
                const char* const occurrence = state.found_base + state.found[state.next];
                if (occurrence >= at) {
                    return occurrence;
                }
                ++state.next;
            }
        }
        return scan_ahead(state, at);
    }
    const char* scan_ahead(RuleState& state, const char* at);
    void last_literal(std::size_t rule, const char* data, std::size_t length);
    void replacement(std::size_t rule, const Match& match);
    // The usual case inline: a short piece that fits into the open buffer (room_ is 0 without one;
    // an empty piece wraps around to the slow path, which drops it).
    void emit(const char* data, std::size_t length, Origin origin) {
        if (length - 1 < room_ && length < small_piece_ && capture_ == nullptr) {
            copy_piece(cursor_, data, length);
            cursor_ += length;
            room_ -= length;
            open_->length += length;
            return;
        }
        emit_slowly(data, length, origin);
    }
    void emit_slowly(const char* data, std::size_t length, Origin origin);
    void emit_bucket(const char* data, std::size_t length, Origin origin);

    apr_bucket_brigade* output_;
    std::size_t small_piece_;
    Finder* const* finders_ = nullptr;
    std::size_t finder_count_ = 0;
    std::vector<RuleState> states_;
    LineEnd line_end_{};
    bool runs_as_one_ = true;
    bool any_stops_at_nul_ = false;
    bool line_holds_nul_ = false;
    bool strict_ = false;
    apr_bucket* source_ = nullptr;  // the bucket that holds the window's bytes
    const char* source_base_ = nullptr;  // where that bucket's data start
    const char* window_start_ = nullptr;
    const char* window_end_ = nullptr;
    std::vector<Segment>* capture_ = nullptr;  // while a replacement's tail is worked out
    bool capture_lasting_ = true;
    apr_bucket* open_ = nullptr;  // heap bucket at the tail of the output that short pieces fill
    char* cursor_ = nullptr;      // its first free byte
    std::size_t room_ = 0;
};

}  // namespace rewrite_filter
