// Viewer core: testing line pieces against a client's pattern with bounded work.
#include "line_matcher.h"

#include <time.h>

namespace viewer {
namespace {

// Returns null if allocation fails, which ready() reports. Both contexts share the depth and heap
// limits and differ only in the match limit.
pcre2_match_context* limited_context(std::uint32_t match_limit) {
    pcre2_match_context* context = pcre2_match_context_create(nullptr);
    if (context != nullptr) {
        pcre2_set_match_limit(context, match_limit);
        pcre2_set_depth_limit(context, LINE_DEPTH_LIMIT);
        pcre2_set_heap_limit(context, LINE_HEAP_LIMIT_KIB);
    }
    return context;
}

bool limit_reached(int rc) {
    return rc == PCRE2_ERROR_MATCHLIMIT || rc == PCRE2_ERROR_DEPTHLIMIT || rc == PCRE2_ERROR_HEAPLIMIT;
}

// Counts only CPU time of this thread, so time blocked in writes or waits is not charged. For
// example, 2 s and 5 ns give 2'000'000'005.
std::int64_t thread_cpu_ns() {
    timespec now{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<std::int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

}  // namespace

// The match data is sized from the pattern. It is reused for every piece, so each test overwrites
// the last one's results.
LineMatcher::LineMatcher(pcre2_code* code, std::uint32_t quick_limit, std::uint32_t line_limit)
    : code_(code), data_(pcre2_match_data_create_from_pattern(code, nullptr)), quick_(limited_context(quick_limit)),
      full_(limited_context(line_limit)) {
    // Without JIT support (or executable memory) the interpreter serves; the answers are the same.
    jit_ = pcre2_jit_compile(code_, PCRE2_JIT_COMPLETE) == 0;
}

LineMatcher::~LineMatcher() {
    pcre2_match_context_free(full_);
    pcre2_match_context_free(quick_);
    pcre2_match_data_free(data_);
}

// Starts at offset 0 with no options on each call, so every piece is matched on its own.
int LineMatcher::run(const pcre2_match_context* context, const char* subject, std::size_t length) {
    const auto* text = reinterpret_cast<PCRE2_SPTR>(subject);
    if (jit_) {
        const int rc = pcre2_match(code_, text, length, 0, 0, data_, const_cast<pcre2_match_context*>(context));
        // Only a JIT stack too small for the pattern sends it to the interpreter, whose limits then apply.
        if (rc != PCRE2_ERROR_JIT_STACKLIMIT) {
            return rc;
        }
    }
    return pcre2_match(code_, text, length, 0, PCRE2_NO_JIT, data_, const_cast<pcre2_match_context*>(context));
}

// A piece that needs, say, 30,000 steps fails the 20,000 quick limit and is matched again under
// the full limit. It still gets its verdict, and costly_ forces a budget check right after it.
Verdict LineMatcher::test(const char* subject, std::size_t length) {
    ++since_check_;
    int rc = run(quick_, subject, length);
    if (limit_reached(rc)) {
        costly_ = true;
        rc = run(full_, subject, length);
        if (limit_reached(rc)) {
            return Verdict::TOO_COSTLY;
        }
    }
    return rc >= 0 ? Verdict::MATCH : Verdict::NO_MATCH;
}

// Keeps the start of a stretch already running, so a nested start does not drop time that was not
// yet charged.
void WorkBudget::start() {
    if (started_ns_ < 0) {
        started_ns_ = thread_cpu_ns();
    }
}

void WorkBudget::stop() {
    if (started_ns_ >= 0) {
        used_ns_ += thread_cpu_ns() - started_ns_;
        started_ns_ = -1;
    }
}

// Charges the stretch up to now and restarts it from now, so no time is counted twice. For
// example, with the defaults and 10'000'000 bytes read, the allowance is 2e9 + 100 × 1e7 = 3e9 ns.
bool WorkBudget::within() {
    if (started_ns_ >= 0) {
        const std::int64_t now = thread_cpu_ns();
        used_ns_ += now - started_ns_;
        started_ns_ = now;
    }
    return used_ns_ <= base_ns_ + per_byte_ns_ * bytes_;
}

}  // namespace viewer
