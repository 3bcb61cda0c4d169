// The rule pass: split a piece around each match, drop the matched bytes, insert the replacement.
#include "rule_pass.h"

namespace rewrite_filter {
namespace {

apr_bucket* replacement_bucket(const Match& match, apr_bucket_alloc_t* allocator) {
    if (match.insert == Match::Insert::COPY) {
        return apr_bucket_heap_create(match.text, match.text_length, nullptr, allocator);
    }
    return apr_bucket_immortal_create(match.text, match.text_length, allocator);
}

// Rewrites one piece; returns the bucket after everything this piece became.
apr_bucket* rewrite_piece(apr_bucket* piece, const char* data, std::size_t length, Finder& finder) {
    apr_bucket_alloc_t* allocator = piece->list;
    apr_bucket* current = piece;  // holds data[0, length): the unsearched rest of the piece
    apr_bucket* last = piece;     // last bucket that belongs to this piece's output
    std::size_t subject = finder.subject_length(data, length);
    std::size_t from = 0;         // where the next search starts within `current`
    Match match;
    while (current != nullptr && from <= subject && finder.find(data + from, subject - from, match)) {
        const std::size_t start = from + match.start;
        if (match.insert == Match::Insert::NOTHING) {
            from = start + (match.length == 0 ? 1 : match.length);
            continue;
        }
        apr_bucket* replacement = match.text_length == 0 ? nullptr : replacement_bucket(match, allocator);
        if (start == length) {
            // An empty match at the very end of the piece: the replacement closes it.
            if (replacement != nullptr) {
                APR_BUCKET_INSERT_AFTER(current, replacement);
                last = replacement;
            }
            break;
        }
        if (start > 0) {
            apr_bucket_split(current, start);
            current = APR_BUCKET_NEXT(current);
            data += start;
            length -= start;
            subject -= start;
        }
        // `current` now begins with the match.
        if (match.length == 0) {
            if (replacement != nullptr) {
                APR_BUCKET_INSERT_BEFORE(current, replacement);
            }
            last = current;
            from = 1;
            continue;
        }
        apr_bucket* after = nullptr;
        if (match.length < length) {
            apr_bucket_split(current, match.length);
            after = APR_BUCKET_NEXT(current);
        }
        if (replacement != nullptr) {
            APR_BUCKET_INSERT_AFTER(current, replacement);
        }
        last = replacement != nullptr ? replacement : APR_BUCKET_PREV(current);
        apr_bucket_delete(current);
        current = after;
        data += match.length;
        length -= match.length;
        subject -= match.length;
        from = 0;
        if (current != nullptr) {
            last = current;
        }
    }
    return APR_BUCKET_NEXT(last);
}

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

void apply_rule(apr_bucket_brigade* lines, Finder& finder) {
    apr_bucket* bucket = APR_BRIGADE_FIRST(lines);
    while (bucket != APR_BRIGADE_SENTINEL(lines)) {
        const char* data = nullptr;
        apr_size_t length = 0;
        if (APR_BUCKET_IS_METADATA(bucket) || apr_bucket_read(bucket, &data, &length, APR_BLOCK_READ) != APR_SUCCESS ||
            length == 0) {
            bucket = APR_BUCKET_NEXT(bucket);
            continue;
        }
        bucket = rewrite_piece(bucket, data, length, finder);
    }
}

}  // namespace rewrite_filter
