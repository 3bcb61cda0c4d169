// Literal search: a SIMD filter on the first and last byte of the pattern, then a full comparison.
#include "literal_search.h"

#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace rewrite_filter {
namespace {

// Folds only A to Z and leaves every other byte as it is, bytes 128 and up included. The pattern
// and each compared text byte pass through this same fold.
unsigned char lower(unsigned char c) { return c >= 'A' && c <= 'Z' ? static_cast<unsigned char>(c - 'A' + 'a') : c; }
// True for A to Z and a to z alone: the bytes whose two cases differ only in the 0x20 bit.
bool is_letter(unsigned char c) { return lower(c) >= 'a' && lower(c) <= 'z'; }

}  // namespace

// Under ignore_case the pattern is stored already lowered, so equal_at has to lower only the text
// side. pattern() hands out this lowered copy.
LiteralSearch::LiteralSearch(const char* pattern, std::size_t length, bool ignore_case)
    : pattern_(pattern, length), ignore_case_(ignore_case) {
    if (ignore_case_) {
        for (char& c : pattern_) {
            c = static_cast<char>(lower(static_cast<unsigned char>(c)));
        }
    }
#if defined(__x86_64__)
    // Checked at run time once per object, so a build for plain x86-64 still takes the 32-byte
    // loop on a processor with AVX2.
    wide_ = __builtin_cpu_supports("avx2") != 0;
#endif
    // An empty pattern leaves these at 0. find and find_all both return before reading them.
    first_ = pattern_.empty() ? 0 : static_cast<unsigned char>(pattern_.front());
    last_ = pattern_.empty() ? 0 : static_cast<unsigned char>(pattern_.back());
    // Example: pattern "Xy" under ignore_case is stored as "xy", so first_ is 0x78 and first_fold_
    // is 0x20, and text bytes 'X' (0x58) and 'x' both become 0x78 after the OR. A non-letter gets
    // no fold, since ORing 0x20 into other bytes could make them equal to it.
    first_fold_ = ignore_case_ && is_letter(first_) ? 0x20 : 0;
    last_fold_ = ignore_case_ && is_letter(last_) ? 0x20 : 0;
}

// Precondition: text holds at least m readable bytes; every caller passes only starts with i + m
// <= length. Under ignore_case all m bytes are compared, because the filters check only the folded
// first and last byte.
inline __attribute__((always_inline)) bool LiteralSearch::equal_at(const char* text) const {
    const std::size_t m = pattern_.size();
    if (!ignore_case_) {
        // Short patterns are compared in place: a library call would cost more than the bytes.
        if (m <= 16) {
            // For a one-byte pattern this loop is empty and the final test compares text[0] alone.
            for (std::size_t i = 1; i + 1 < m; ++i) {
                if (text[i] != pattern_[i]) {
                    return false;
                }
            }
            return text[0] == pattern_[0] && text[m - 1] == pattern_[m - 1];
        }
        return std::memcmp(text, pattern_.data(), m) == 0;
    }
    for (std::size_t i = 0; i < m; ++i) {
        if (lower(static_cast<unsigned char>(text[i])) != static_cast<unsigned char>(pattern_[i])) {
            return false;
        }
    }
    return true;
}

// Tries each start from `from` while the whole pattern still fits. The folded first byte screens a
// start before equal_at runs. Returns length when no start matches.
std::size_t LiteralSearch::find_scalar(const char* text, std::size_t from, std::size_t length) const {
    const std::size_t m = pattern_.size();
    for (std::size_t i = from; i + m <= length; ++i) {
        if ((static_cast<unsigned char>(text[i]) | first_fold_) == first_ && equal_at(text + i)) {
            return i;
        }
    }
    return length;
}

std::size_t LiteralSearch::find(const char* text, std::size_t length) const {
    const std::size_t m = pattern_.size();
    if (m == 0) {
        return 0;
    }
    if (m > length) {
        return length;
    }
    // A single byte without a fold is left to memchr. A single letter under ignore_case has two
    // spellings, so it goes through the filter instead.
    if (m == 1 && first_fold_ == 0) {
        const void* hit = std::memchr(text, first_, length);
        return hit == nullptr ? length : static_cast<std::size_t>(static_cast<const char*>(hit) - text);
    }
    std::size_t i = 0;
#if defined(__SSE2__)
    const __m128i first = _mm_set1_epi8(static_cast<char>(first_));
    const __m128i last = _mm_set1_epi8(static_cast<char>(last_));
    const __m128i first_fold = _mm_set1_epi8(static_cast<char>(first_fold_));
    const __m128i last_fold = _mm_set1_epi8(static_cast<char>(last_fold_));
    // Block i covers the candidate starts i to i + 15; their last bytes lie at i + m - 1 to i + m + 14.
    for (; i + m + 15 <= length; i += 16) {
        const __m128i head = _mm_or_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(text + i)), first_fold);
        const __m128i tail =
            _mm_or_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(text + i + m - 1)), last_fold);
        unsigned mask = static_cast<unsigned>(
            _mm_movemask_epi8(_mm_and_si128(_mm_cmpeq_epi8(head, first), _mm_cmpeq_epi8(tail, last))));
        // Bit k stands for start i + k, and ctz takes the lowest, so the first start that passes
        // equal_at is the leftmost occurrence in this block.
        while (mask != 0) {
            const std::size_t at = i + static_cast<std::size_t>(__builtin_ctz(mask));
            if (equal_at(text + at)) {
                return at;
            }
            mask &= mask - 1;
        }
    }
#endif
    // Example: m = 4, length = 40. The blocks at i = 0 and i = 16 run (19 and 35 are at most 40);
    // i = 32 does not (51), so find_scalar checks starts 32 to 36.
    return find_scalar(text, i, length);
}

#if defined(__x86_64__)
// find_all's loop 32 bytes at a time, for processors with AVX2: the candidate starts below `end`
// whose block lies within the text. Returns where it stopped; `count` holds the occurrences so far.
__attribute__((target("avx2"))) std::size_t LiteralSearch::find_all_wide(const char* text, std::size_t end,
                                                                        std::size_t length, std::uint16_t* out,
                                                                        std::size_t& count) const {
    const std::size_t m = pattern_.size();
    const __m256i first = _mm256_set1_epi8(static_cast<char>(first_));
    const __m256i last = _mm256_set1_epi8(static_cast<char>(last_));
    const __m256i first_fold = _mm256_set1_epi8(static_cast<char>(first_fold_));
    const __m256i last_fold = _mm256_set1_epi8(static_cast<char>(last_fold_));
    std::size_t i = 0;
    // Bounded by `end` and by the 32 bytes read at i + m - 1. Example: m = 3, length = 70 runs
    // blocks at 0 and 32, since 0 + 34 and 32 + 34 are at most 70.
    for (; i < end && i + m + 31 <= length; i += 32) {
        const __m256i head =
            _mm256_or_si256(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(text + i)), first_fold);
        const __m256i tail =
            _mm256_or_si256(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(text + i + m - 1)), last_fold);
        auto mask = static_cast<std::uint32_t>(
            _mm256_movemask_epi8(_mm256_and_si256(_mm256_cmpeq_epi8(head, first), _mm256_cmpeq_epi8(tail, last))));
        // Example: end - i = 5 keeps bits 0 to 4, the starts i to i + 4.
        if (end - i < 32) {
            mask &= (std::uint32_t{1} << (end - i)) - 1;
        }
        while (mask != 0) {
            const std::size_t at = i + static_cast<std::size_t>(__builtin_ctz(mask));
            if (m <= 2 || equal_at(text + at)) {
                // Every offset is below end, which is at most FIND_ALL_SPAN (4096), so it fits in
                // 16 bits.
                out[count++] = static_cast<std::uint16_t>(at);
            }
            mask &= mask - 1;
        }
    }
    // The SSE2 loop in find_all resumes from this i, so no start is examined twice and offsets
    // keep ascending.
    return i;
}
#endif

std::size_t LiteralSearch::find_all(const char* text, std::size_t starts, std::size_t length,
                                    std::uint16_t* out) const {
    const std::size_t m = pattern_.size();
    if (m == 0 || m > length) {
        return 0;
    }
    // length - m + 1 is how many starts leave room for the pattern. For length 10 and m 3 these
    // are 0 to 7, so end is 8 whenever starts is 8 or more.
    const std::size_t end = starts < length - m + 1 ? starts : length - m + 1;  // candidate starts below
    std::size_t count = 0;
    std::size_t i = 0;
#if defined(__x86_64__)
    if (wide_) {
        i = find_all_wide(text, end, length, out, count);
    }
#endif
#if defined(__SSE2__)
    const __m128i first = _mm_set1_epi8(static_cast<char>(first_));
    const __m128i last = _mm_set1_epi8(static_cast<char>(last_));
    const __m128i first_fold = _mm_set1_epi8(static_cast<char>(first_fold_));
    const __m128i last_fold = _mm_set1_epi8(static_cast<char>(last_fold_));
    // Continues where the AVX2 loop stopped: the last 16 to 31 bytes it could not load, or the
    // whole range when AVX2 is absent.
    for (; i < end && i + m + 15 <= length; i += 16) {
        const __m128i head = _mm_or_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(text + i)), first_fold);
        const __m128i tail =
            _mm_or_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(text + i + m - 1)), last_fold);
        unsigned mask = static_cast<unsigned>(
            _mm_movemask_epi8(_mm_and_si128(_mm_cmpeq_epi8(head, first), _mm_cmpeq_epi8(tail, last))));
        if (end - i < 16) {
            mask &= (1U << (end - i)) - 1;  // starts at or past `end` belong to the next call
        }
        while (mask != 0) {
            const std::size_t at = i + static_cast<std::size_t>(__builtin_ctz(mask));
            // Single bytes and pairs are fully compared by the filter itself (folding included).
            if (m <= 2 || equal_at(text + at)) {
                out[count++] = static_cast<std::uint16_t>(at);
            }
            mask &= mask - 1;
        }
    }
#endif
    // Scalar tail for starts too near the end for a 16-byte load. Since end <= length - m + 1,
    // each start here still leaves room for all m bytes.
    for (; i < end; ++i) {
        if ((static_cast<unsigned char>(text[i]) | first_fold_) == first_ && equal_at(text + i)) {
            out[count++] = static_cast<std::uint16_t>(i);
        }
    }
    return count;
}

}  // namespace rewrite_filter
