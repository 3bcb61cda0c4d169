// The rule pass over real brigades: literal rules, empty matches, and the buckets the output is made of.
#include "brigade_helpers.h"
#include "line_assembly.h"
#include "rule_pass.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

using namespace rewrite_filter;
using rewrite_filter_test::EOS_MARK;

// Passed to every LineRewriter in this file. The long-pieces test expects a replacement of exactly
// this many bytes to appear by reference. The short-pieces test expects 4-byte pieces to be
// gathered into one buffer.
constexpr std::size_t SMALL = 64;

struct LiteralRule {
    std::string from;
    std::string to;
    bool ignore_case = false;
};

class RulePassTest : public rewrite_filter_test::BrigadeTest {
protected:
    // Each replacement is stored as a heap string owned through unique_ptr, so its c_str() keeps
    // its address when texts_ grows; the finder points at it for the whole test.
    Finder* literal(const LiteralRule& rule) {
        // The replacement is inserted by reference, as httpd's configuration pool keeps it.
        texts_.push_back(std::make_unique<std::string>(rule.to));
        // finders_ owns the finder, so the returned raw pointer stays valid until the fixture is
        // torn down.
        finders_.push_back(std::make_unique<LiteralFinder>(rule.from.data(), rule.from.size(), rule.ignore_case,
                                                           texts_.back()->c_str(), texts_.back()->size()));
        return finders_.back().get();
    }

    // Cuts `body` (one heap bucket, then end of stream) into lines under UNIX and rewrites them.
    apr_bucket_brigade* rewrite(const std::string& body, const std::vector<Finder*>& rules) {
        apr_bucket_brigade* input = brigade_of({body, EOS_MARK});
        apr_bucket_brigade* pending = brigade();
        apr_bucket_brigade* output = brigade();
        LineRewriter rewriter(output, SMALL);
        // The rules are set before assemble_lines feeds the rewriter, so every assembled line
        // passes through them in vector order.
        rewriter.set_rules(rules.data(), rules.size(), {LINE_END_UNIX, 0});
        // The last argument is the largest apr_size_t, as -1 converted to an unsigned type.
        assemble_lines({LINE_END_UNIX, 0}, input, pending, rewriter, static_cast<apr_size_t>(-1));
        return output;
    }

    // Both vectors live as long as the fixture, because the output brigade may still refer to
    // their bytes when a test checks it.
    std::vector<std::unique_ptr<std::string>> texts_;
    std::vector<std::unique_ptr<Finder>> finders_;
};

struct LiteralCase {
    const char* name;
    std::string body;
    std::vector<LiteralRule> rules;  // applied in order
    std::string expected;
};

std::ostream& operator<<(std::ostream& out, const LiteralCase& c) { return out << c.name; }

// In "no_overlap_and_no_rescan", "aaaa" matches "aa" at 0 and 2, giving "a"+"a"; the inserted text
// is not searched again. In "earlier_rule_splits_for_later_rule", "a"→"b" leaves "b" and "d" as
// separate pieces, so "bd" never matches across them.
const LiteralCase LITERAL_CASES[] = {
    {"every_occurrence", "foofoo\n", {{"foo", "bar"}}, "barbar\n"},
    {"no_overlap_and_no_rescan", "aaaa", {{"aa", "a"}}, "aa"},
    {"ignore_case", "FOO foo Foo fOx\n", {{"foo", "bar", true}}, "bar bar bar fOx\n"},
    {"case_sensitive_by_default", "FOO foo\n", {{"foo", "bar"}}, "FOO bar\n"},
    {"match_at_line_edges", "foo\nxfoo\nfoox\n", {{"foo", "<>"}}, "<>\nx<>\n<>x\n"},
    {"empty_replacement_deletes", "a-b-c\n", {{"-", ""}}, "abc\n"},
    {"never_across_lines", "a\nd\n", {{"a\nd", "X"}}, "a\nd\n"},
    {"earlier_rule_splits_for_later_rule", "ad\n", {{"a", "b"}, {"bd", "X"}}, "bd\n"},
    {"later_rule_sees_earlier_replacement", "1\n", {{"1", "2"}, {"2", "3"}}, "3\n"},
    {"line_end_is_part_of_the_line", "a\nb\n", {{"\n", "\r\n"}}, "a\r\nb\r\n"},
    {"nul_byte_is_searched_through", std::string("a\0foo\n", 6), {{"foo", "bar"}}, std::string("a\0bar\n", 6)},
    {"unterminated_last_line", "x\nfoo", {{"foo", "bar"}}, "x\nbar"},
    {"no_rules", "foo\n", {}, "foo\n"},
};

class LiteralRuleTest : public RulePassTest, public ::testing::WithParamInterface<LiteralCase> {};

TEST_P(LiteralRuleTest, RewritesTheLines) {
    const auto& c = GetParam();
    std::vector<Finder*> rules;
    for (const auto& rule : c.rules) {
        rules.push_back(literal(rule));
    }
    apr_bucket_brigade* output = rewrite(c.body, rules);
    EXPECT_EQ(rewrite_filter_test::flatten(output), c.expected);
    // The rewritten text alone is not enough: the end-of-stream bucket must still close the
    // brigade after all data buckets.
    EXPECT_TRUE(APR_BUCKET_IS_EOS(APR_BRIGADE_LAST(output))) << "end of stream comes last";
}

INSTANTIATE_TEST_SUITE_P(Literal, LiteralRuleTest, ::testing::ValuesIn(LITERAL_CASES),
                         [](const auto& info) { return std::string(info.param.name); });

// Data start of every data bucket of a brigade.
std::vector<const char*> bucket_starts(apr_bucket_brigade* brigade) {
    std::vector<const char*> starts;
    for (apr_bucket* b = APR_BRIGADE_FIRST(brigade); b != APR_BRIGADE_SENTINEL(brigade); b = APR_BUCKET_NEXT(b)) {
        // Metadata buckets such as end of stream are skipped, so the list lines up with the data
        // buckets only.
        if (!APR_BUCKET_IS_METADATA(b)) {
            const char* data = nullptr;
            apr_size_t length = 0;
            // The pointer is compared by address, not by content, to tell borrowed bytes from
            // copies.
            apr_bucket_read(b, &data, &length, APR_BLOCK_READ);
            starts.push_back(data);
        }
    }
    return starts;
}

TEST_F(RulePassTest, LongPiecesGoOnWithoutCopiesAndReplacementsByReference) {
    const std::string head(100, 'a');
    const std::string tail = std::string(100, 'b') + "\n";
    apr_bucket_brigade* input = brigade_of({head + "foo" + tail, EOS_MARK});
    const char* base = nullptr;
    apr_size_t size = 0;
    apr_bucket_read(APR_BRIGADE_FIRST(input), &base, &size, APR_BLOCK_READ);
    Finder* rule = literal({"foo", std::string(SMALL, 'R')});
    apr_bucket_brigade* pending = brigade();
    apr_bucket_brigade* output = brigade();
    LineRewriter rewriter(output, SMALL);
    rewriter.set_rules(&rule, 1, {LINE_END_UNIX, 0});
    assemble_lines({LINE_END_UNIX, 0}, input, pending, rewriter, static_cast<apr_size_t>(-1));

    EXPECT_EQ(rewrite_filter_test::bucket_texts(output),
              (std::vector<std::string>{head, std::string(SMALL, 'R'), tail, EOS_MARK}));
    // The tail starts at base + 103, after the 100 'a' bytes and the 3 bytes of "foo". Matching
    // addresses show that both untouched pieces point into the input bucket and the replacement
    // points into texts_.
    EXPECT_EQ(bucket_starts(output), (std::vector<const char*>{base, texts_.back()->c_str(), base + 103}));
}

TEST_F(RulePassTest, ShortPiecesAreGatheredIntoFewBuckets) {
    std::string body;
    std::string expected;
    // Each output line is "bar ", the number and "\n": 10×6 + 90×7 + 900×8 + 1000×9 = 16,890 bytes
    // in all.
    for (int i = 0; i < 2000; ++i) {
        body += "foo " + std::to_string(i) + "\n";
        expected += "bar " + std::to_string(i) + "\n";
    }
    apr_bucket_brigade* output = rewrite(body, {literal({"foo", "bar"})});
    const auto texts = rewrite_filter_test::bucket_texts(output);
    EXPECT_EQ(rewrite_filter_test::flatten(output), expected);
    // About 15 KB of output: one shared buffer and the end of stream, not thousands of pieces.
    EXPECT_EQ(texts.size(), 2u);
}

// Stands in for the regular expression x* (leftmost match, as long as possible, possibly empty).
// Matches reported as Insert::NOTHING model a replacement that could not be made.
class XStarFinder final : public Finder {
public:
    // find always reports a match at offset 0 whose length is the run of leading 'x' bytes, so an
    // empty match is reported wherever the subject does not start with 'x'. The count in searches
    // lets a test bound the number of calls.
    XStarFinder(std::string replacement, bool keep_matches, bool stop_at_nul)
        : replacement_(std::move(replacement)), keep_(keep_matches), stop_at_nul_(stop_at_nul) {}
    bool stops_at_nul() const override { return stop_at_nul_; }
    bool find(const char* subject, std::size_t length, Match& match) override {
        ++searches;
        std::size_t end = 0;
        while (end < length && subject[end] == 'x') {
            ++end;
        }
        match.start = 0;
        match.length = end;
        match.text = replacement_.c_str();
        match.text_length = replacement_.size();
        // NOTHING when keep_matches is set, so the pass must leave the matched text in place and
        // still move on.
        match.insert = keep_ ? Match::Insert::NOTHING : Match::Insert::COPY;
        return true;
    }
    int searches = 0;

private:
    std::string replacement_;
    bool keep_;
    bool stop_at_nul_;
};

struct EmptyMatchCase {
    const char* name;
    std::string body;
    bool keep_matches;
    bool stop_at_nul;
    std::string expected;
};

std::ostream& operator<<(std::ostream& out, const EmptyMatchCase& c) { return out << c.name; }

// Tracing "axxb": an empty match at 0 inserts "-" and steps over 'a'. "xx" is replaced by "-". An
// empty match before 'b' inserts "-" and steps over it. The empty subject at the end gives a last
// "-", so the result is "-a--b-". With stop_at_nul, "ab\0c" is searched only up to the NUL, and
// "\0c" is copied unchanged.
const EmptyMatchCase EMPTY_MATCH_CASES[] = {
    {"empty_match_at_every_position", "abc", false, false, "-a-b-c-"},
    {"empty_match_after_a_real_one", "axxb", false, false, "-a--b-"},
    {"empty_match_at_end_after_a_real_one", "axx", false, false, "-a--"},
    {"each_line_on_its_own", "a\nb", false, false, "-a-\n--b-"},
    {"kept_matches_search_on_after_them", "axxb", true, false, "axxb"},
    {"subject_ends_at_nul", std::string("ab\0c", 4), false, true, std::string("-a-b-\0c", 7)},
};

class EmptyMatchTest : public RulePassTest, public ::testing::WithParamInterface<EmptyMatchCase> {};

TEST_P(EmptyMatchTest, ProgressesOneByteAfterAnEmptyMatch) {
    const auto& c = GetParam();
    XStarFinder finder("-", c.keep_matches, c.stop_at_nul);
    EXPECT_EQ(rewrite_filter_test::flatten(rewrite(c.body, {&finder})), c.expected);
    // Without the one-byte step, an empty match would be found at the same place over and over.
    EXPECT_LE(finder.searches, 20) << "the pass must not loop on an empty match";
}

INSTANTIATE_TEST_SUITE_P(EmptyMatches, EmptyMatchTest, ::testing::ValuesIn(EMPTY_MATCH_CASES),
                         [](const auto& info) { return std::string(info.param.name); });

// The finder is destroyed inside the inner scope before the output is read, so a COPY insert must
// copy its text. One replacement is shorter than SMALL and one is longer, so both sizes are
// covered.
TEST_F(RulePassTest, CopiedReplacementsOutliveTheirText) {
    for (const std::string& replacement : {std::string("<x>"), std::string(SMALL + 10, 'L')}) {
        apr_bucket_brigade* output = nullptr;
        {
            XStarFinder finder(replacement, false, false);
            output = rewrite("axb", {&finder});
        }  // the finder and its replacement text are gone
        // For "axb": "R" from the empty match before 'a', then 'a', then "R" for the 'x', then "R"
        // from the empty match before 'b', then 'b', then the final "R" at the end.
        EXPECT_EQ(rewrite_filter_test::flatten(output), replacement + "a" + replacement + replacement + "b" + replacement);
    }
}

struct FlagCase {
    const char* text;
    int flags;
};

TEST(RuleFlags, LettersAnywhereCaseSensitiveOthersIgnored) {
    // Only the exact letters R, i, m and V count, in any position and any number of times. Other
    // case forms such as "r" or "I" give no flag. A null text or an empty text gives 0.
    const FlagCase cases[] = {
        {nullptr, 0},
        {"", 0},
        {"r", 0},
        {"IMv", 0},
        {"R", RULE_REGEX},
        {"Ri", RULE_REGEX | RULE_ICASE},
        {"im", RULE_ICASE | RULE_MULTILINE},
        {"xxVxx", RULE_EXPAND_ENV},
        {"RRimVm", RULE_REGEX | RULE_ICASE | RULE_MULTILINE | RULE_EXPAND_ENV},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(parse_rule_flags(c.text), c.flags) << (c.text ? c.text : "(none)");
    }
}

}  // namespace
