// The incremental UTF-8 check: Unicode's well-formed table, and the same verdict however the text is cut.
#include "test_bytes.h"
#include "utf8_checker.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using quenlo::Utf8Checker;
using websocket_test::bytes;

struct Utf8Case {
    const char* name;
    std::string text;
    bool valid;
    // For invalid texts: the length of the longest prefix that is still acceptable (the checker must
    // fail on the byte right after it, not later); npos when only the end makes it invalid.
    std::size_t fails_after = std::string::npos;
};

std::vector<Utf8Case> utf8_cases() {
    return {
        {"Empty", "", true},
        {"Ascii", "Hello, world! 0123456789 ~", true},
        {"TwoByte", "\xC2\x80 \xDF\xBF caf\xC3\xA9", true},
        {"ThreeByte", "\xE0\xA0\x80 \xEF\xBF\xBF \xE2\x82\xAC", true},
        {"ThreeByteBelowSurrogates", "\xED\x9F\xBF", true},
        {"FourByte", "\xF0\x90\x80\x80 \xF4\x8F\xBF\xBF \xF0\x9F\x98\x80", true},
        {"NulIsValid", std::string("a\0b", 3), true},
        {"LongAsciiThenMultiByte", std::string(40, 'a') + "\xCE\xBA\xE1\xBD\xB9\xCF\x83\xCE\xBC\xCE\xB5", true},
        {"LoneContinuation", "ab\x80", false, 2},
        {"OverlongC0", "\xC0\x80", false, 0},
        {"OverlongC1", "\xC1\xBF", false, 0},
        {"OverlongThreeByte", "\xE0\x9F\xBF", false, 1},
        {"OverlongFourByte", "\xF0\x8F\xBF\xBF", false, 1},
        {"SurrogateHigh", "\xED\xA0\x80", false, 1},
        {"SurrogateLow", "\xED\xBF\xBF", false, 1},
        {"AboveMaxF4", "\xF4\x90\x80\x80", false, 1},
        {"LeadF5", "\xF5\x80\x80\x80", false, 0},
        {"LeadFF", "x\xFF", false, 1},
        {"TruncatedTwoByteAtEnd", "ok\xC3", false},
        {"TruncatedFourByteAtEnd", "\xF0\x9F\x98", false},
        {"MissingContinuationMidText", "\xE2\x82" "abc", false, 2},
        {"InvalidInTheMiddleOfLongText", std::string(100, 'a') + "\xFF" + std::string(100, 'b'), false, 100},
    };
}

class Utf8 : public ::testing::TestWithParam<Utf8Case> {};

TEST_P(Utf8, WholeAndAtEverySplit) {
    const Utf8Case& c = GetParam();
    EXPECT_EQ(quenlo::is_valid_utf8(c.text.data(), c.text.size()), c.valid);
    for (std::size_t cut = 0; cut <= c.text.size(); ++cut) {
        Utf8Checker checker;
        const bool first = checker.feed(c.text.data(), cut);
        const bool second = checker.feed(c.text.data() + cut, c.text.size() - cut);
        EXPECT_EQ(first && second && checker.complete(), c.valid) << "cut at " << cut;
        if (c.fails_after != std::string::npos) {
            // Strict: the first piece fails exactly when it holds the first bad byte.
            EXPECT_EQ(first, cut <= c.fails_after) << "cut at " << cut;
        }
    }
    // Byte by byte, the failure shows at its byte.
    Utf8Checker checker;
    for (std::size_t i = 0; i < c.text.size(); ++i) {
        const bool ok = checker.feed(c.text.data() + i, 1);
        if (c.fails_after != std::string::npos) {
            EXPECT_EQ(ok, i < c.fails_after) << "byte " << i;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Texts, Utf8, ::testing::ValuesIn(utf8_cases()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Utf8, StaysFailedAndResets) {
    Utf8Checker checker;
    EXPECT_FALSE(checker.feed("\xFF", 1));
    EXPECT_FALSE(checker.feed("abc", 3));
    EXPECT_FALSE(checker.complete());
    checker.reset();
    EXPECT_TRUE(checker.feed("abc", 3));
    EXPECT_TRUE(checker.complete());
}

}  // namespace
