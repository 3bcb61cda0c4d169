// The rule pass over the pieces of one line, and the output of the pieces as few buckets.
#include "rule_pass.h"

#include <algorithm>
#include <cstring>

namespace rewrite_filter {
namespace {

// Shared buffers for short pieces; large enough that the next filters see few buckets.
constexpr std::size_t BUFFER_SIZE = 4 * APR_BUCKET_BUFF_SIZE;

}  // namespace

int parse_rule_flags(const char* text) {
    int flags = 0;
    for (const char* c = text; c != nullptr && *c != '\0'; ++c) {
        switch (*c) {
        case 'R':
            flags |= RULE_REGEX;
            break;
        case 'i':
            flags |= RULE_ICASE;
            break;
        case 'm':
            flags |= RULE_MULTILINE;
            break;
        case 'V':
            flags |= RULE_EXPAND_ENV;
            break;
        default:
            break;
        }
    }
    return flags;
}

bool LiteralFinder::find(const char* subject, std::size_t length, Match& match) {
    const std::size_t at = search_.find(subject, length);
    if (at == length) {
        return false;
    }
    match.start = at;
    match.length = search_.size();
    match.text = replacement_;
    match.text_length = replacement_length_;
    match.insert = Match::Insert::BY_REFERENCE;
    return true;
}

bool LiteralFinder::needs_single_lines(const LineEnd& rule) const {
    return may_hold_line_end(rule, search_.pattern().data(), search_.size());
}

LineRewriter::LineRewriter(apr_bucket_brigade* output, std::size_t small_piece)
    : output_(output), small_piece_(small_piece < BUFFER_SIZE ? small_piece : BUFFER_SIZE) {}

void LineRewriter::set_rules(Finder* const* finders, std::size_t count, const LineEnd& line_end) {
    finders_ = finders;
    finder_count_ = count;
    line_end_ = line_end;
    states_.assign(count, RuleState{});
    runs_as_one_ = true;
    any_stops_at_nul_ = false;
    for (std::size_t i = 0; i < count; ++i) {
        states_[i].literal = finders[i]->as_literal();
        if (states_[i].literal != nullptr) {
            states_[i].found.resize(LiteralSearch::FIND_ALL_SPAN);
        }
        states_[i].shortest = finders[i]->shortest_match();
        states_[i].stops_at_nul = finders[i]->stops_at_nul();
        runs_as_one_ = runs_as_one_ && !finders[i]->needs_single_lines(line_end);
        any_stops_at_nul_ = any_stops_at_nul_ || finders[i]->stops_at_nul();
    }
}

void LineRewriter::open_window(apr_bucket* source, const char* data, std::size_t length) {
    source_ = source;
    apr_size_t size = 0;
    apr_bucket_read(source, &source_base_, &size, APR_BLOCK_READ);
    window_start_ = data;
    window_end_ = data + length;
    for (std::size_t i = 0; i < finder_count_; ++i) {
        states_[i].asked = nullptr;
        finders_[i]->begin_window(window_start_, window_end_);
    }
}

void LineRewriter::set_strict(bool strict) {
    strict_ = strict;
    for (std::size_t i = 0; i < finder_count_; ++i) {
        finders_[i]->set_strict(strict);
    }
}

void LineRewriter::line(apr_bucket* source, const char* data, apr_size_t length) {
    open_window(source, data, length);
    line_holds_nul_ = any_stops_at_nul_ && std::memchr(data, '\0', length) != nullptr;
    cascade(0, data, length, Origin::SOURCE);
}

void LineRewriter::lines(apr_bucket* source, const char* data, apr_size_t length) {
    // One look for NUL bytes in the whole run spares one per line in the usual case.
    const bool may_hold_nul = any_stops_at_nul_ && std::memchr(data, '\0', length) != nullptr;
    if (runs_as_one_ && !may_hold_nul) {
        // Where the output stands, to take back a run whose search gave no sure answer.
        apr_bucket* mark = APR_BRIGADE_EMPTY(output_) ? nullptr : APR_BRIGADE_LAST(output_);
        apr_bucket* const mark_open = open_;
        char* const mark_cursor = cursor_;
        const std::size_t mark_room = room_;
        const apr_size_t mark_length = open_ != nullptr ? open_->length : 0;
        open_window(source, data, length);
        line_holds_nul_ = false;
        set_strict(true);
        cascade(0, data, length, Origin::SOURCE);
        set_strict(false);
        bool failed = false;
        for (std::size_t i = 0; i < finder_count_; ++i) {
            failed = failed || finders_[i]->search_failed();
        }
        if (!failed) {
            return;
        }
        while (!APR_BRIGADE_EMPTY(output_) && APR_BRIGADE_LAST(output_) != mark) {
            apr_bucket_delete(APR_BRIGADE_LAST(output_));
        }
        open_ = mark_open;
        cursor_ = mark_cursor;
        room_ = mark_room;
        if (open_ != nullptr) {
            open_->length = mark_length;
        }
    }
    open_window(source, data, length);
    while (length > 0) {
        const auto end = find_line_end(line_end_, data, length);
        const std::size_t line_length = end ? *end + 1 : length;
        line_holds_nul_ = may_hold_nul && std::memchr(data, '\0', line_length) != nullptr;
        cascade(0, data, line_length, Origin::SOURCE);
        data += line_length;
        length -= line_length;
    }
}

// The next match of a rule in data[from, limit): a fresh search of that subject.
bool LineRewriter::next_match(std::size_t rule, const char* data, std::size_t from, std::size_t limit, Match& match) {
    return finders_[rule]->find(data + from, limit - from, match);
}

// Finds the occurrences of a literal rule from `at` on, a stretch of the window at a time, and
// returns the first one (or the window's end). The searches of one window go left to right, so each
// stretch is scanned once; a search that starts further left begins afresh.
const char* LineRewriter::scan_ahead(RuleState& state, const char* at) {
    if (state.asked == nullptr || at < state.asked) {
        state.found_base = at;
        state.scanned_to = at;
        state.next = 0;
        state.count = 0;
    }
    state.asked = at;
    const std::size_t pattern_length = state.literal->pattern_length();
    for (;;) {
        while (state.next < state.count && state.found_base + state.found[state.next] < at) {
            ++state.next;
        }
        if (state.next < state.count) {
            return state.found_base + state.found[state.next];
        }
        const char* const from = at > state.scanned_to ? at : state.scanned_to;
        const auto rest = static_cast<std::size_t>(window_end_ - from);
        if (rest < pattern_length) {
            return window_end_;
        }
        const std::size_t span = std::min(rest, LiteralSearch::FIND_ALL_SPAN);
        state.count = state.literal->find_all(from, span, rest, state.found.data());
        state.next = 0;
        state.found_base = from;
        state.scanned_to = from + span;
    }
}

// Applies the rules from `rule` on to one piece, left to right; what the last rule passes on is output.
void LineRewriter::cascade(std::size_t rule, const char* data, std::size_t length, Origin origin) {
    while (length > 0) {
        if (rule == finder_count_) {
            emit(data, length, origin);
            return;
        }
        if (origin == Origin::SOURCE && states_[rule].literal != nullptr) {
            if (rule + 1 == finder_count_) {
                last_literal(rule, data, length);
                return;
            }
            const char* const rest = literal_rule(rule, data, length);
            length -= static_cast<std::size_t>(rest - data);
            data = rest;
            ++rule;
            continue;
        }
        const RuleState& state = states_[rule];
        if (length < state.shortest) {
            ++rule;
            continue;
        }
        std::size_t subject = length;
        if (line_holds_nul_ && origin == Origin::SOURCE && state.stops_at_nul) {
            const void* nul = std::memchr(data, '\0', length);
            subject = nul == nullptr ? length : static_cast<std::size_t>(static_cast<const char*>(nul) - data);
        }
        std::size_t from = 0;  // where the next search starts
        std::size_t kept = 0;  // bytes of data already handed on
        Match match;
        while (from <= subject && next_match(rule, data, from, subject, match)) {
            const std::size_t start = from + match.start;
            const std::size_t end = start + match.length;
            if (match.insert == Match::Insert::NOTHING) {
                from = match.length == 0 ? start + 1 : end;
                continue;
            }
            if (start > kept) {
                cascade(rule + 1, data + kept, start - kept, origin);
            }
            replacement(rule, match);
            kept = end;
            // After an empty match the byte at the match stays and the search steps over it.
            from = match.length == 0 ? end + 1 : end;
        }
        // The rest after the last match goes on to the next rule.
        data += kept;
        length -= kept;
        ++rule;
    }
}

// A literal rule that is not the last over a piece of the window: the stretches between its
// occurrences go on to the next rule, each occurrence becomes the rule's rewritten replacement.
// Returns where the rest after the last occurrence starts.
const char* LineRewriter::literal_rule(std::size_t rule, const char* data, std::size_t length) {
    RuleState& state = states_[rule];
    const LiteralFinder& literal = *state.literal;
    const std::size_t pattern_length = literal.pattern_length();
    const char* at = data;
    const char* const end = data + length;
    for (;;) {
        const char* const found = occurrence_from(state, at);
        if (found > end || static_cast<std::size_t>(end - found) < pattern_length) {
            return at;
        }
        if (found > at) {
            cascade(rule + 1, at, static_cast<std::size_t>(found - at), Origin::SOURCE);
        }
        if (state.tail_known && state.tail_lasting) {
            for (const Segment& segment : state.tail) {
                emit(segment.data, segment.length, segment.origin);
            }
        } else {
            Match match;
            match.length = pattern_length;
            match.text = literal.replacement();
            match.text_length = literal.replacement_length();
            replacement(rule, match);
        }
        at = found + pattern_length;
    }
}

// The last rule, a literal one, over a piece of the window. This is the innermost loop of the usual
// configuration: no match record, and no piece handed on any further.
// same shape as rewrite_filter/rule_pass.cpp (literal_rule): the same search for occurrences, but here
// each piece and the fixed replacement are emitted directly, where literal_rule hands pieces to the next
// rule; kept apart so that the innermost loop carries none of that.
void LineRewriter::last_literal(std::size_t rule, const char* data, std::size_t length) {
    RuleState& state = states_[rule];
    const LiteralFinder& literal = *state.literal;
    const std::size_t pattern_length = literal.pattern_length();
    const char* const text = literal.replacement();
    const std::size_t text_length = literal.replacement_length();
    const char* at = data;
    const char* const end = data + length;
    for (;;) {
        const char* const found = occurrence_from(state, at);
        if (found > end || static_cast<std::size_t>(end - found) < pattern_length) {
            break;
        }
        emit(at, static_cast<std::size_t>(found - at), Origin::SOURCE);
        if (text_length > 0) {
            emit(text, text_length, Origin::LASTING);
        }
        at = found + pattern_length;
    }
    emit(at, static_cast<std::size_t>(end - at), Origin::SOURCE);
}

// A replacement is a piece of its own for the later rules. A fixed one comes out of them the same
// way every time, so that result is worked out once and reused while every part of it lasts.
void LineRewriter::replacement(std::size_t rule, const Match& match) {
    if (match.text_length == 0) {
        return;
    }
    const Origin origin = match.insert == Match::Insert::COPY ? Origin::PASSING : Origin::LASTING;
    if (rule + 1 == finder_count_ || origin == Origin::PASSING) {
        cascade(rule + 1, match.text, match.text_length, origin);
        return;
    }
    RuleState& state = states_[rule];
    if (state.tail_known && state.tail_lasting) {
        for (const Segment& segment : state.tail) {
            emit(segment.data, segment.length, segment.origin);
        }
        return;
    }
    std::vector<Segment> tail;
    std::vector<Segment>* const outer = capture_;
    const bool outer_lasting = capture_lasting_;
    capture_ = &tail;
    capture_lasting_ = true;
    // One fixed text is one piece, searched the same way whatever window it came from.
    const bool strict = strict_;
    set_strict(false);
    cascade(rule + 1, match.text, match.text_length, origin);
    set_strict(strict);
    const bool lasting = capture_lasting_;
    capture_ = outer;
    capture_lasting_ = outer_lasting;
    for (const Segment& segment : tail) {
        emit(segment.data, segment.length, segment.origin);
    }
    state.tail = std::move(tail);
    state.tail_lasting = lasting;
    state.tail_known = true;
}

void LineRewriter::emit_slowly(const char* data, std::size_t length, Origin origin) {
    if (length == 0) {
        return;
    }
    if (capture_ != nullptr) {
        capture_->push_back(Segment{data, length, origin});
        capture_lasting_ = capture_lasting_ && origin == Origin::LASTING;
        return;
    }
    if (length >= small_piece_) {
        emit_bucket(data, length, origin);
        return;
    }
    if (open_ == nullptr || room_ < length) {
        apr_bucket_alloc_t* allocator = output_->bucket_alloc;
        char* buffer = static_cast<char*>(apr_bucket_alloc(BUFFER_SIZE, allocator));
        // Made with its full size so the heap bucket records its capacity, then emptied, as
        // apr_brigade_write does.
        open_ = apr_bucket_heap_create(buffer, BUFFER_SIZE, apr_bucket_free, allocator);
        open_->length = 0;
        cursor_ = buffer;
        room_ = BUFFER_SIZE;
        APR_BRIGADE_INSERT_TAIL(output_, open_);
    }
    std::memcpy(cursor_, data, length);
    cursor_ += length;
    room_ -= length;
    open_->length += length;
}

void LineRewriter::emit_bucket(const char* data, std::size_t length, Origin origin) {
    if (length == 0) {
        return;
    }
    apr_bucket_alloc_t* allocator = output_->bucket_alloc;
    apr_bucket* bucket = nullptr;
    if (origin == Origin::SOURCE) {
        // The bytes stay where they are: a reference into the source, as a split would make.
        apr_bucket_copy(source_, &bucket);
        bucket->start += static_cast<apr_off_t>(data - source_base_);
        bucket->length = length;
    } else if (origin == Origin::LASTING) {
        bucket = apr_bucket_immortal_create(data, length, allocator);
    } else {
        bucket = apr_bucket_heap_create(data, length, nullptr, allocator);
    }
    APR_BRIGADE_INSERT_TAIL(output_, bucket);
    open_ = nullptr;
    room_ = 0;
}

void LineRewriter::end_of_stream(apr_bucket* eos) {
    APR_BRIGADE_INSERT_TAIL(output_, eos);
    open_ = nullptr;
    room_ = 0;
}

}  // namespace rewrite_filter
