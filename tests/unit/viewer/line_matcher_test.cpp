// LineMatcher and WorkBudget: the answers of httpd's matcher for ordinary patterns, bounded work for
// patterns that backtrack without end.
#include "line_matcher.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <string>

namespace {

using viewer::Verdict;

// The options httpd's regex compilation uses by default (RegexDefaultOptions DOTALL DOLLAR_ENDONLY).
pcre2_code* compile(const char* pattern) {
    // The error code and offset are not read; a failed compile gives null, which the table test
    // asserts.
    int error = 0;
    PCRE2_SIZE offset = 0;
    // These flags make '.' match a newline and let '$' match only at the very end, as the table's
    // DOTALL and DOLLAR_ENDONLY rows check.
    return pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern), PCRE2_ZERO_TERMINATED,
                         PCRE2_DUPNAMES | PCRE2_DOTALL | PCRE2_DOLLAR_ENDONLY, &error, &offset, nullptr);
}

// Owns one compiled pattern and frees it when a loop iteration or test ends.
struct Code {
    explicit Code(const char* pattern) : code(compile(pattern)) {}
    ~Code() { pcre2_code_free(code); }
    pcre2_code* code;
};

struct MatchCase {
    const char* pattern;
    const char* subject;
    bool matches;
};

TEST(ViewerLineMatcher, OrdinaryPatternsMatchAsBefore) {
    // The line is 480 x's then " GET /index.html 404 1234\n". So "^(?:[^ ]+ ){3}404" matches after
    // the fields x…, GET and /index.html, while {4} needs a fourth field before 404 and fails.
    const std::string long_line = std::string(480, 'x') + " GET /index.html 404 1234\n";
    const MatchCase cases[] = {
        {"404", "GET / 404 12\n", true},
        {"^ERROR", "ERROR disk\n", true},
        {"^ERROR", "an ERROR\n", false},
        {"done$", "done\n", false},  // DOLLAR_ENDONLY: '$' is not before a final newline
        {"done\n$", "done\n", true},
        {"a.b", "a\nb\n", true},  // DOTALL
        {" (GET|POST) /app/item/[0-9]*7 ", "1 POST /app/item/17 x\n", true},
        {"(?i)error", "Error\n", true},
        {"[0-9]{3} [0-9]+$", "GET / 200 5123", true},
        {"^(?:[^ ]+ ){3}404", long_line.c_str(), true},
        {"^(?:[^ ]+ ){4}404", long_line.c_str(), false},
        {" 404 [0-9]+\n$", long_line.c_str(), true},
        {"", "anything\n", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pattern);
        Code code(c.pattern);
        ASSERT_NE(code.code, nullptr);
        viewer::LineMatcher matcher(code.code);
        ASSERT_TRUE(matcher.ready());
        // The subject length is passed explicitly, so the final newline in most subjects is part
        // of what is matched.
        EXPECT_EQ(matcher.test(c.subject, std::strlen(c.subject)), c.matches ? Verdict::MATCH : Verdict::NO_MATCH);
        // None of these patterns goes over the quick limit, so no check is requested.
        EXPECT_FALSE(matcher.check_due()) << "an ordinary pattern is never costly";
    }
}

TEST(ViewerLineMatcher, NestedRepetitionOnANearMatchIsStoppedQuickly) {
    // 28 a's then a b: the nested repetition tries every split of the a's before failing, about
    // 2^28 steps for "^(a+)+$".
    const std::string near = std::string(28, 'a') + "b";
    for (const char* pattern : {"^(a+)+$", "^(a|a)*$", "^(a|aa)+$", "^(a|a?)+$"}) {
        SCOPED_TRACE(pattern);
        Code code(pattern);
        viewer::LineMatcher matcher(code.code);
        const auto start = std::chrono::steady_clock::now();
        // The matcher must give up with TOO_COSTLY, and the 2 s bound shows it does so long before
        // the full search would end.
        EXPECT_EQ(matcher.test(near.data(), near.size()), Verdict::TOO_COSTLY);
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
    }
}

TEST(ViewerLineMatcher, APieceOverTheQuickLimitAsksForACheck) {
    Code code("^(a+)+$");
    // A quick limit of 1,000 and a line limit of 100,000,000: 2^14 is 16,384 steps, which passes
    // the first and stays under the second.
    viewer::LineMatcher matcher(code.code, 1'000, 100'000'000);
    const std::string near = std::string(14, 'a') + "b";  // 2^14 steps: costly, under the line limit
    // The subject does not match, so the result is NO_MATCH, not TOO_COSTLY, while the cost is
    // recorded separately.
    EXPECT_EQ(matcher.test(near.data(), near.size()), Verdict::NO_MATCH);
    EXPECT_TRUE(matcher.check_due());
    // checked() clears the request, and the matcher keeps working for later lines.
    matcher.checked();
    EXPECT_FALSE(matcher.check_due());
    EXPECT_EQ(matcher.test("aaa", 3), Verdict::MATCH);
}

TEST(ViewerWorkBudget, SpentWhenTheWorkOutgrowsTheAllowance) {
    // The first argument is 20,000,000, which the comment reads as 20 ms, so in nanoseconds; the
    // second argument, the per-byte part, is zero.
    viewer::WorkBudget budget(20'000'000, 0);  // 20 ms
    budget.start();
    EXPECT_TRUE(budget.within());
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    // The loop is capped at 5 s of wall time, so a budget that never runs out ends the test
    // instead of hanging.
    while (budget.within() && std::chrono::steady_clock::now() < until) {
    }
    EXPECT_FALSE(budget.within()) << "20 ms of CPU time are used up in a busy loop";

    viewer::WorkBudget paused(20'000'000, 0);
    paused.start();
    // stop() ends the stretch before the 100 ms busy wait, so that CPU time is not charged.
    paused.stop();
    const auto later = std::chrono::steady_clock::now() + std::chrono::milliseconds(100);
    while (std::chrono::steady_clock::now() < later) {
    }
    EXPECT_TRUE(paused.within()) << "time outside a stretch is not charged";
    // No base allowance: within() holds only because the one byte added 1,000,000,000 to it.
    viewer::WorkBudget per_byte(0, 1'000'000'000);
    per_byte.add_bytes(1);
    EXPECT_TRUE(per_byte.within()) << "each byte read adds to the allowance";
}

}  // namespace
