// The rule pass over real brigades: literal rules, and the bucket surgery for any finder.
#include "brigade_helpers.h"
#include "rule_pass.h"

#include <apr_strmatch.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

using namespace rewrite_filter;
using rewrite_filter_test::EOS_MARK;

struct LiteralRule {
    std::string from;
    std::string to;
    bool ignore_case = false;
};

struct LiteralCase {
    const char* name;
    std::vector<std::string> pieces;  // the brigade before the rules
    std::vector<LiteralRule> rules;   // applied in order
    std::string expected;
};

std::ostream& operator<<(std::ostream& out, const LiteralCase& c) { return out << c.name; }

const LiteralCase LITERAL_CASES[] = {
    {"every_occurrence", {"foofoo\n"}, {{"foo", "bar"}}, "barbar\n"},
    {"no_overlap_and_no_rescan", {"aaaa"}, {{"aa", "a"}}, "aa"},
    {"ignore_case", {"FOO foo Foo fOx\n"}, {{"foo", "bar", true}}, "bar bar bar fOx\n"},
    {"case_sensitive_by_default", {"FOO foo\n"}, {{"foo", "bar"}}, "FOO bar\n"},
    {"whole_piece_and_edges", {"foo", "xfoo", "foox", "\n"}, {{"foo", "<>"}}, "<>x<><>x\n"},
    {"empty_replacement_deletes", {"a-b-c\n"}, {{"-", ""}}, "abc\n"},
    {"never_across_pieces", {"a", "d\n"}, {{"ad", "X"}}, "ad\n"},
    {"earlier_rule_splits_for_later_rule", {"ad\n"}, {{"a", "b"}, {"bd", "X"}}, "bd\n"},
    {"later_rule_sees_earlier_replacement", {"1\n"}, {{"1", "2"}, {"2", "3"}}, "3\n"},
    {"line_end_is_part_of_the_line", {"a\r\n", "b\r\n"}, {{"\r\n", "\n"}}, "a\nb\n"},
    {"nul_byte_is_searched_through", {std::string("a\0foo\n", 6)}, {{"foo", "bar"}}, std::string("a\0bar\n", 6)},
    {"metadata_is_skipped", {"foo", EOS_MARK}, {{"foo", "bar"}}, "bar"},
    {"no_rules", {"foo\n"}, {}, "foo\n"},
};

class RulePassTest : public rewrite_filter_test::BrigadeTest {
protected:
    void apply_literal(apr_bucket_brigade* lines, const LiteralRule& rule) {
        const apr_strmatch_pattern* pattern = apr_strmatch_precompile(pool_, rule.from.c_str(), rule.ignore_case ? 0 : 1);
        LiteralFinder finder(pattern, rule.from.size(), rule.to.c_str(), rule.to.size());
        apply_rule(lines, finder);
    }
};

class LiteralRuleTest : public RulePassTest, public ::testing::WithParamInterface<LiteralCase> {};

TEST_P(LiteralRuleTest, RewritesTheLines) {
    const auto& c = GetParam();
    apr_bucket_brigade* lines = brigade_of(c.pieces);
    for (const auto& rule : c.rules) {
        apply_literal(lines, rule);
    }
    EXPECT_EQ(rewrite_filter_test::flatten(lines), c.expected);
}

INSTANTIATE_TEST_SUITE_P(Literal, LiteralRuleTest, ::testing::ValuesIn(LITERAL_CASES),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(RulePassTest, LiteralReplacementIsInsertedByReferenceAndTheRestStaysInPlace) {
    const std::string replacement = "bar";
    apr_bucket_brigade* lines = brigade_of({"xfooyfooz\n"});
    const char* original = nullptr;
    apr_size_t size = 0;
    apr_bucket_read(APR_BRIGADE_FIRST(lines), &original, &size, APR_BLOCK_READ);
    const apr_strmatch_pattern* pattern = apr_strmatch_precompile(pool_, "foo", 1);
    LiteralFinder finder(pattern, 3, replacement.c_str(), replacement.size());
    apply_rule(lines, finder);

    EXPECT_EQ(rewrite_filter_test::bucket_texts(lines), (std::vector<std::string>{"x", "bar", "y", "bar", "z\n"}));
    std::vector<const char*> starts;
    for (apr_bucket* b = APR_BRIGADE_FIRST(lines); b != APR_BRIGADE_SENTINEL(lines); b = APR_BUCKET_NEXT(b)) {
        const char* data = nullptr;
        apr_size_t length = 0;
        apr_bucket_read(b, &data, &length, APR_BLOCK_READ);
        starts.push_back(data);
    }
    EXPECT_EQ(starts, (std::vector<const char*>{original, replacement.c_str(), original + 4, replacement.c_str(),
                                                original + 8}));
}

// Stands in for the regular expression x* (leftmost match, as long as possible, possibly empty).
// Matches reported as Insert::NOTHING model a replacement that could not be made.
class XStarFinder final : public Finder {
public:
    explicit XStarFinder(std::string replacement, bool keep_matches = false, bool stop_at_nul = false)
        : replacement_(std::move(replacement)), keep_(keep_matches), stop_at_nul_(stop_at_nul) {}
    std::size_t subject_length(const char* data, std::size_t length) override {
        return stop_at_nul_ ? strnlen(data, length) : length;
    }
    bool find(const char* subject, std::size_t length, Match& match) override {
        ++searches;
        std::size_t start = 0;
        while (start < length && subject[start] != 'x') {
            // x* matches the empty string at the very start already.
            break;
        }
        std::size_t end = start;
        while (end < length && subject[end] == 'x') {
            ++end;
        }
        match.start = start;
        match.length = end - start;
        match.text = replacement_.c_str();
        match.text_length = replacement_.size();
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
    std::vector<std::string> pieces;
    bool keep_matches;
    bool stop_at_nul;
    std::string expected;
};

std::ostream& operator<<(std::ostream& out, const EmptyMatchCase& c) { return out << c.name; }

const EmptyMatchCase EMPTY_MATCH_CASES[] = {
    {"empty_match_at_every_position", {"abc"}, false, false, "-a-b-c-"},
    {"empty_match_after_a_real_one", {"axxb"}, false, false, "-a--b-"},
    {"whole_piece_matched", {"xx", "a"}, false, false, "--a-"},
    {"each_piece_on_its_own", {"a", "b"}, false, false, "-a--b-"},
    {"kept_matches_search_on_after_them", {"axxb"}, true, false, "axxb"},
    {"subject_ends_at_nul", {std::string("ab\0c", 4)}, false, true, std::string("-a-b-\0c", 7)},
};

class EmptyMatchTest : public RulePassTest, public ::testing::WithParamInterface<EmptyMatchCase> {};

TEST_P(EmptyMatchTest, ProgressesOneByteAfterAnEmptyMatch) {
    const auto& c = GetParam();
    apr_bucket_brigade* lines = brigade_of(c.pieces);
    XStarFinder finder("-", c.keep_matches, c.stop_at_nul);
    apply_rule(lines, finder);
    EXPECT_EQ(rewrite_filter_test::flatten(lines), c.expected);
    EXPECT_LE(finder.searches, 20) << "the pass must not loop on an empty match";
}

INSTANTIATE_TEST_SUITE_P(EmptyMatches, EmptyMatchTest, ::testing::ValuesIn(EMPTY_MATCH_CASES),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(RulePassTest, CopiedReplacementOutlivesItsSource) {
    apr_bucket_brigade* lines = brigade_of({"axb"});
    {
        XStarFinder finder("<x>");
        apply_rule(lines, finder);
    }  // the finder and its replacement text are gone
    EXPECT_EQ(rewrite_filter_test::flatten(lines), "<x>a<x><x>b<x>");
}

struct FlagCase {
    const char* text;
    int flags;
};

TEST(RuleFlags, LettersAnywhereCaseSensitiveOthersIgnored) {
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
