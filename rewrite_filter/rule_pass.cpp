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
    const char* hit = apr_strmatch(pattern_, subject, length);
    if (hit == nullptr) {
        return false;
    }
    match.start = static_cast<std::size_t>(hit - subject);
    match.length = pattern_length_;
    match.text = replacement_;
    match.text_length = replacement_length_;
    match.insert = Match::Insert::BY_REFERENCE;
    return true;
}

void LineRewriter::PieceList::grow() {
    const std::size_t capacity = capacity_ == 0 ? 16 : 2 * capacity_;
    auto items = std::make_unique<Piece[]>(capacity);
    std::copy(items_.get(), items_.get() + size_, items.get());
    items_ = std::move(items);
    capacity_ = capacity;
}

void LineRewriter::PieceList::prepend(const PieceList& other, std::size_t count) {
    while (capacity_ < size_ + count) {
        grow();
    }
    std::copy_backward(items_.get(), items_.get() + size_, items_.get() + size_ + count);
    std::copy(other.items_.get(), other.items_.get() + count, items_.get());
    size_ += count;
}

LineRewriter::LineRewriter(apr_bucket_brigade* output, std::size_t small_piece)
    : output_(output), small_piece_(small_piece < BUFFER_SIZE ? small_piece : BUFFER_SIZE) {}

bool LiteralFinder::needs_single_lines(const LineEnd& rule) const {
    return may_hold_line_end(rule, pattern_->pattern, pattern_length_);
}

void LineRewriter::set_rules(Finder* const* finders, std::size_t count, const LineEnd& line_end) {
    finders_ = finders;
    finder_count_ = count;
    line_end_ = line_end;
    runs_as_one_ = true;
    any_stops_at_nul_ = false;
    for (std::size_t i = 0; i < count; ++i) {
        runs_as_one_ = runs_as_one_ && !finders[i]->needs_single_lines(line_end);
        any_stops_at_nul_ = any_stops_at_nul_ || finders[i]->stops_at_nul();
    }
}

void LineRewriter::lines(apr_bucket* source, const char* data, apr_size_t length) {
    if (runs_as_one_) {
        rewrite(source, data, length, true);
        return;
    }
    // One look for NUL bytes in the whole run spares one per line in the usual case.
    const bool may_hold_nul = any_stops_at_nul_ && std::memchr(data, '\0', length) != nullptr;
    while (length > 0) {
        const auto end = find_line_end(line_end_, data, length);
        const std::size_t line_length = end ? *end + 1 : length;
        rewrite(source, data, line_length, may_hold_nul);
        data += line_length;
        length -= line_length;
    }
}

// Rewrites one piece with one rule, appending the resulting pieces to next_. Until the first change
// of a line (`first_change` true) next_ is left alone and unchanged pieces are not copied; the caller
// copies the pieces before the first changed one when this returns true.
bool LineRewriter::apply(Finder& finder, const Piece& piece, bool first_change) {
    const char* data = piece.data;
    const std::size_t length = piece.length;
    if (length < finder.shortest_match()) {
        if (!first_change) {
            next_.push(piece.data, piece.length, piece.origin);
        }
        return false;
    }
    std::size_t subject = length;
    if (line_holds_nul_ && piece.origin == Origin::SOURCE && finder.stops_at_nul()) {
        const void* nul = std::memchr(data, '\0', length);
        subject = nul == nullptr ? length : static_cast<std::size_t>(static_cast<const char*>(nul) - data);
    }
    std::size_t from = 0;  // where the next search starts
    std::size_t kept = 0;  // bytes of data already behind us in next_
    bool changed = false;
    Match match;
    while (from <= subject && finder.find(data + from, subject - from, match)) {
        const std::size_t start = from + match.start;
        const std::size_t end = start + match.length;
        if (match.insert == Match::Insert::NOTHING) {
            from = match.length == 0 ? start + 1 : end;
            continue;
        }
        changed = true;
        if (start > kept) {
            next_.push(data + kept, start - kept, piece.origin);
        }
        if (match.text_length > 0) {
            next_.push(match.text, match.text_length,
                       match.insert == Match::Insert::COPY ? Origin::PASSING : Origin::LASTING);
        }
        kept = end;
        // After an empty match the byte at the match stays and the search steps over it.
        from = match.length == 0 ? end + 1 : end;
    }
    if (kept < length && (changed || !first_change)) {
        next_.push(data + kept, length - kept, piece.origin);
    }
    return changed;
}

void LineRewriter::rewrite(apr_bucket* source, const char* data, std::size_t length, bool may_hold_nul) {
    line_holds_nul_ = may_hold_nul && any_stops_at_nul_ && std::memchr(data, '\0', length) != nullptr;
    pieces_.clear();
    pieces_.push(data, length, Origin::SOURCE);
    for (std::size_t r = 0; r < finder_count_; ++r) {
        // Most rules leave most lines alone: the piece list is only rebuilt once a rule changes it.
        next_.clear();
        bool changed = false;
        for (std::size_t i = 0; i < pieces_.size(); ++i) {
            if (changed) {
                apply(*finders_[r], pieces_[i], false);
                continue;
            }
            if (apply(*finders_[r], pieces_[i], true)) {
                // The pieces this rule passed over so far come first, unchanged.
                next_.prepend(pieces_, i);
                changed = true;
            }
        }
        if (changed) {
            pieces_.swap(next_);
        }
    }
    for (std::size_t i = 0; i < pieces_.size(); ++i) {
        emit(source, pieces_[i]);
    }
}

void LineRewriter::emit(apr_bucket* source, const Piece& piece) {
    apr_bucket_alloc_t* allocator = output_->bucket_alloc;
    if (piece.length >= small_piece_) {
        apr_bucket* bucket = nullptr;
        if (piece.origin == Origin::SOURCE) {
            // The bytes stay where they are: a reference into the source, as a split would make.
            const char* base = nullptr;
            apr_size_t size = 0;
            apr_bucket_read(source, &base, &size, APR_BLOCK_READ);
            apr_bucket_copy(source, &bucket);
            bucket->start += static_cast<apr_off_t>(piece.data - base);
            bucket->length = piece.length;
        } else if (piece.origin == Origin::LASTING) {
            bucket = apr_bucket_immortal_create(piece.data, piece.length, allocator);
        } else {
            bucket = apr_bucket_heap_create(piece.data, piece.length, nullptr, allocator);
        }
        APR_BRIGADE_INSERT_TAIL(output_, bucket);
        open_ = nullptr;
        return;
    }
    if (open_ == nullptr || room_ < piece.length) {
        char* buffer = static_cast<char*>(apr_bucket_alloc(BUFFER_SIZE, allocator));
        // Made with its full size so the heap bucket records its capacity, then emptied, as
        // apr_brigade_write does.
        open_ = apr_bucket_heap_create(buffer, BUFFER_SIZE, apr_bucket_free, allocator);
        open_->length = 0;
        room_ = BUFFER_SIZE;
        APR_BRIGADE_INSERT_TAIL(output_, open_);
    }
    auto* heap = static_cast<apr_bucket_heap*>(open_->data);
    std::memcpy(heap->base + open_->length, piece.data, piece.length);
    open_->length += piece.length;
    room_ -= piece.length;
}

void LineRewriter::end_of_stream(apr_bucket* eos) {
    APR_BRIGADE_INSERT_TAIL(output_, eos);
    open_ = nullptr;
}

}  // namespace rewrite_filter
