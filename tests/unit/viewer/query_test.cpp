// The viewer's query walk, word tests, percent decoding and count reading.
#include "apr_pool_test.h"
#include "viewer_core.h"

#include <gtest/gtest.h>

#include <climits>
#include <string>

namespace {

using PoolTest = unit_test::AprPoolTest;

// One word and what is_on_word and is_off_word are expected to answer for it.
struct WordCase {
    const char* word;
    bool on;
    bool off;
};

// The cases show the match is exact apart from letter case. Leading or trailing spaces, wildcard
// characters, prefixes such as "of", longer words such as "enabled", and "00" are neither on nor
// off.
TEST(ViewerWords, OnAndOffWordsAreWholeWordsIgnoringCase) {
    const WordCase cases[] = {
        {"on", true, false},     {"On", true, false},       {"YES", true, false},     {"True", true, false},
        {"enable", true, false}, {"ENABLE", true, false},   {"1", true, false},       {"off", false, true},
        {"Off", false, true},    {"NO", false, true},       {"false", false, true},   {"Disable", false, true},
        {"0", false, true},      {"onn", false, false},     {" on", false, false},    {"on ", false, false},
        {"o*", false, false},    {"?n", false, false},      {"", false, false},       {"2", false, false},
        {"enabled", false, false}, {"of", false, false},    {"yes!", false, false},   {"00", false, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(viewer::is_on_word(c.word), c.on) << '"' << c.word << '"';
        EXPECT_EQ(viewer::is_off_word(c.word), c.off) << '"' << c.word << '"';
    }
    // A null word is neither on nor off.
    EXPECT_FALSE(viewer::is_on_word(nullptr));
    EXPECT_FALSE(viewer::is_off_word(nullptr));
}

// One input for percent_decode and, if decoding succeeds, the text it should leave in place.
struct DecodeCase {
    const char* input;
    bool ok;
    const char* output;  // checked when ok
};

// '+' stays a plus sign. "%25%32%35" is decoded once, to "%25". Failures are a truncated or
// non-hex escape, an escaped slash in either letter case, and an escaped zero byte.
TEST(ViewerDecode, PercentEscapesAndTheirFailures) {
    const DecodeCase cases[] = {
        {"plain", true, "plain"},  {"a+b", true, "a+b"},     {"a%2Bb", true, "a+b"},  {"%41%62c", true, "Abc"},
        {"%7e%7E", true, "~~"},    {"%20", true, " "},       {"", true, ""},          {"%25%32%35", true, "%25"},
        {"%", false, ""},          {"a%2", false, ""},       {"%zz", false, ""},      {"%g1", false, ""},
        {"%2F", false, ""},        {"%2f", false, ""},       {"x%00y", false, ""},    {"ok%", false, ""},
    };
    for (const auto& c : cases) {
        // A writable copy, because percent_decode rewrites its argument in place and the result
        // can only be as long or shorter.
        std::string text = c.input;
        const bool ok = viewer::percent_decode(text.data());
        EXPECT_EQ(ok, c.ok) << c.input;
        if (c.ok) {
            EXPECT_STREQ(text.c_str(), c.output) << c.input;
        }
    }
}

// The constants are compared by address: the handler recognises only the walk's own strings.
enum class Handler { HEAD, TAIL, ALL };
// ABSENT stands for a null stream field; ON and OFF for the walk's two constants.
enum class Stream { ABSENT, ON, OFF };

// One query string and the fields walk_query should produce from it; lines is compared as text.
struct QueryCase {
    const char* args;
    Handler handler;
    const char* lines;
    const char* pattern;  // null: absent
    Stream stream;
    const char* refresh;  // null: absent
};

// Maps the enum to the viewer's own constant strings, so that EXPECT_EQ compares pointers.
const char* handler_constant(Handler handler) {
    switch (handler) {
        case Handler::HEAD: return viewer::VIEW_HEAD;
        case Handler::TAIL: return viewer::VIEW_TAIL;
        case Handler::ALL: return viewer::VIEW_ALL;
    }
    // Reached only for a value outside the enumerators.
    return nullptr;
}

const char* stream_constant(Stream stream) {
    switch (stream) {
        case Stream::ABSENT: return nullptr;
        case Stream::ON: return viewer::STREAM_TRUE;
        case Stream::OFF: return viewer::STREAM_FALSE;
    }
    return nullptr;
}

using ViewerQuery = PoolTest;

TEST_F(ViewerQuery, WalkTable) {
    // TAIL with "100" is the default. view chooses the handler from its value: "0" gives ALL, a
    // leading '-' gives TAIL, anything else HEAD, including "00" and an empty or missing value. A
    // later parameter overrides an earlier one. Names ignore case and are matched after decoding,
    // but "tail%20" names nothing. A pair whose name or value fails to decode is skipped. Only the
    // first '=' splits, and empty pairs are ignored. Any stream value that is not an on word,
    // including none, gives OFF.
    const QueryCase cases[] = {
        {"", Handler::TAIL, "100", nullptr, Stream::ABSENT, nullptr},
        {"a=b", Handler::TAIL, "100", nullptr, Stream::ABSENT, nullptr},
        {"head=5", Handler::HEAD, "5", nullptr, Stream::ABSENT, nullptr},
        {"tail=7", Handler::TAIL, "7", nullptr, Stream::ABSENT, nullptr},
        {"view=0", Handler::ALL, "0", nullptr, Stream::ABSENT, nullptr},
        {"view=00", Handler::HEAD, "00", nullptr, Stream::ABSENT, nullptr},
        {"view=-", Handler::TAIL, "-", nullptr, Stream::ABSENT, nullptr},
        {"view=", Handler::HEAD, "", nullptr, Stream::ABSENT, nullptr},
        {"view", Handler::HEAD, "", nullptr, Stream::ABSENT, nullptr},
        {"view=-5", Handler::TAIL, "-5", nullptr, Stream::ABSENT, nullptr},
        {"view=5", Handler::HEAD, "5", nullptr, Stream::ABSENT, nullptr},
        {"head=20&tail=5", Handler::TAIL, "5", nullptr, Stream::ABSENT, nullptr},
        {"tail=5&view=0", Handler::ALL, "0", nullptr, Stream::ABSENT, nullptr},
        {"TAIL=5", Handler::TAIL, "5", nullptr, Stream::ABSENT, nullptr},
        {"Head=5", Handler::HEAD, "5", nullptr, Stream::ABSENT, nullptr},
        {"tail%20=5", Handler::TAIL, "100", nullptr, Stream::ABSENT, nullptr},
        {"h%65ad=%33", Handler::HEAD, "3", nullptr, Stream::ABSENT, nullptr},
        {"head=%3&tail=2", Handler::TAIL, "2", nullptr, Stream::ABSENT, nullptr},
        {"tail=2&he%zzad=9", Handler::TAIL, "2", nullptr, Stream::ABSENT, nullptr},
        {"head=a%2Fb", Handler::TAIL, "100", nullptr, Stream::ABSENT, nullptr},
        {"head==4", Handler::HEAD, "4", nullptr, Stream::ABSENT, nullptr},
        {"head=4=5", Handler::HEAD, "4=5", nullptr, Stream::ABSENT, nullptr},
        {"&&head=4&&", Handler::HEAD, "4", nullptr, Stream::ABSENT, nullptr},
        {"pattern=a+b", Handler::TAIL, "100", "a+b", Stream::ABSENT, nullptr},
        {"pattern=a%2Bb", Handler::TAIL, "100", "a+b", Stream::ABSENT, nullptr},
        {"pattern=", Handler::TAIL, "100", "", Stream::ABSENT, nullptr},
        {"pattern=x&PATTERN=y", Handler::TAIL, "100", "y", Stream::ABSENT, nullptr},
        {"stream=YES", Handler::TAIL, "100", nullptr, Stream::ON, nullptr},
        {"stream=1", Handler::TAIL, "100", nullptr, Stream::ON, nullptr},
        {"stream=enable", Handler::TAIL, "100", nullptr, Stream::ON, nullptr},
        {"stream=0", Handler::TAIL, "100", nullptr, Stream::OFF, nullptr},
        {"stream=maybe", Handler::TAIL, "100", nullptr, Stream::OFF, nullptr},
        {"stream", Handler::TAIL, "100", nullptr, Stream::OFF, nullptr},
        {"stream=on&stream=off", Handler::TAIL, "100", nullptr, Stream::OFF, nullptr},
        {"refresh=10", Handler::TAIL, "100", nullptr, Stream::ABSENT, "10"},
        {"refresh=1&refresh=2", Handler::TAIL, "100", nullptr, Stream::ABSENT, "2"},
        {"refresh=5%3B%20url%3Dx", Handler::TAIL, "100", nullptr, Stream::ABSENT, "5; url=x"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args);
        // The text is kept before the walk, because walk_query receives the case's own string and
        // must not decode it in place.
        const std::string original = c.args;
        const viewer::QueryView view = viewer::walk_query(pool_, c.args);
        // On failure the handler string itself is printed.
        EXPECT_EQ(view.handler, handler_constant(c.handler)) << view.handler;
        EXPECT_STREQ(view.lines, c.lines);
        if (c.pattern == nullptr) {
            EXPECT_EQ(view.pattern, nullptr);
        } else {
            EXPECT_STREQ(view.pattern, c.pattern);
        }
        EXPECT_EQ(view.stream, stream_constant(c.stream));
        if (c.refresh == nullptr) {
            EXPECT_EQ(view.refresh, nullptr);
        } else {
            EXPECT_STREQ(view.refresh, c.refresh);
        }
        EXPECT_EQ(original, c.args) << "the request's own query string must stay as it was";
    }
}

// Without a count, lines is the DEFAULT_LINES pointer itself. An explicit "100" is a copy with
// equal text but a different address.
TEST_F(ViewerQuery, DefaultCountIsTheConstantAndCopiesAreNot) {
    EXPECT_EQ(viewer::walk_query(pool_, "").lines, viewer::DEFAULT_LINES);
    // A null query string gives the default TAIL handler.
    EXPECT_EQ(viewer::walk_query(pool_, nullptr).handler, viewer::VIEW_TAIL);
    const viewer::QueryView view = viewer::walk_query(pool_, "tail=100");
    EXPECT_STREQ(view.lines, "100");
    EXPECT_NE(view.lines, viewer::DEFAULT_LINES);
}

// A count as text and the number line_count should read from it.
struct CountCase {
    const char* text;
    std::int32_t count;
};

// Leading blanks and a sign are accepted, reading stops at the first non-digit ("12abc" gives 12,
// "1e3" gives 1), and no digits gives 0. A negative number counts by its magnitude. Past INT32_MAX
// the count is clamped, so "-2147483648", whose magnitude does not fit, gives INT32_MAX.
TEST(ViewerCount, ReadsLikeStrtolAndTakesTheMagnitude) {
    const CountCase cases[] = {
        {"100", 100},          {"0", 0},           {"", 0},
        {"abc", 0},            {"-", 0},           {"12abc", 12},
        {"-3", 3},             {"+5", 5},          {"  \t7", 7},
        {"00", 0},             {"007", 7},         {"2147483647", INT32_MAX},
        {"2147483648", INT32_MAX},                 {"99999999999999999999999", INT32_MAX},
        {"-2147483647", INT32_MAX},                {"-2147483648", INT32_MAX},
        {"-99999999999", INT32_MAX},               {"1e3", 1},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(viewer::line_count(c.text), c.count) << '"' << c.text << '"';
    }
    // A null text gives DEFAULT_COUNT, unlike "" which gives 0.
    EXPECT_EQ(viewer::line_count(nullptr), viewer::DEFAULT_COUNT);
}

}  // namespace
