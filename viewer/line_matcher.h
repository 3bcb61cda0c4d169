// Viewer core: testing line pieces against a client's pattern with bounded work.
#pragma once

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <cstddef>
#include <cstdint>

namespace viewer {

// Per piece (at most 511 bytes), PCRE2's own limits. Ordinary patterns (literals, anchors, classes,
// alternations, bounded repetition) take a few thousand steps on such a piece; nested repetition
// that backtracks takes millions. A piece is first tried under the quick limit; one that needs more
// is tried again under the full limits and reported as costly.
inline constexpr std::uint32_t QUICK_MATCH_LIMIT = 20'000;
inline constexpr std::uint32_t LINE_MATCH_LIMIT = 1'000'000;
inline constexpr std::uint32_t LINE_DEPTH_LIMIT = 50'000;
inline constexpr std::uint32_t LINE_HEAP_LIMIT_KIB = 16 * 1024;

// Per request: CPU time for reading and matching of at most 2 s plus 100 ns for each byte read
// (0.1 s per MB), about fifty times what ordinary patterns need, whatever the size of the file.
inline constexpr std::int64_t BUDGET_BASE_NS = 2'000'000'000;
inline constexpr std::int64_t BUDGET_PER_BYTE_NS = 100;

// How often the request's budget and its client are looked at: after this many tested pieces, and
// after every costly one.
inline constexpr unsigned CHECK_EVERY_PIECES = 256;

enum class Verdict { MATCH, NO_MATCH, TOO_COSTLY };

// Matches as httpd's ap_regexec_len does (pcre2_match over the subject with its length, no options;
// an error counts as no match), with the JIT code when PCRE2 can make it, and with the limits above.
class LineMatcher {
public:
    // `code` (compiled by the caller, as httpd's regex functions compile) is JIT-compiled in place
    // and must outlive the matcher.
    explicit LineMatcher(pcre2_code* code, std::uint32_t quick_limit = QUICK_MATCH_LIMIT,
                         std::uint32_t line_limit = LINE_MATCH_LIMIT);
    ~LineMatcher();
    LineMatcher(const LineMatcher&) = delete;
    LineMatcher& operator=(const LineMatcher&) = delete;

    // False when PCRE2 could not allocate what matching needs.
    bool ready() const { return data_ != nullptr && quick_ != nullptr && full_ != nullptr; }

    Verdict test(const char* subject, std::size_t length);

    // True when the caller should look at the budget and the client (and then call checked()).
    bool check_due() const { return since_check_ >= CHECK_EVERY_PIECES || costly_; }
    void checked() {
        since_check_ = 0;
        costly_ = false;
    }

private:
    int run(const pcre2_match_context* context, const char* subject, std::size_t length);

    pcre2_code* code_;
    pcre2_match_data* data_ = nullptr;
    pcre2_match_context* quick_ = nullptr;
    pcre2_match_context* full_ = nullptr;
    bool jit_ = false;
    unsigned since_check_ = 0;
    bool costly_ = false;
};

// The CPU time a request spends reading and matching, in stretches that leave out its writes and
// waits, against an allowance that grows with the bytes read.
class WorkBudget {
public:
    explicit WorkBudget(std::int64_t base_ns = BUDGET_BASE_NS, std::int64_t per_byte_ns = BUDGET_PER_BYTE_NS)
        : base_ns_(base_ns), per_byte_ns_(per_byte_ns) {}

    void start();  // a stretch of work begins (no effect while one runs)
    void stop();   // and ends: its time is charged
    void add_bytes(std::size_t bytes) { bytes_ += static_cast<std::int64_t>(bytes); }
    // Charges the running stretch so far; false once more time was used than allowed.
    bool within();
    std::int64_t used_ns() const { return used_ns_; }

private:
    std::int64_t base_ns_;
    std::int64_t per_byte_ns_;
    std::int64_t used_ns_ = 0;
    std::int64_t bytes_ = 0;
    std::int64_t started_ns_ = -1;
};

}  // namespace viewer
