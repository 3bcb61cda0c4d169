// The fast paths of the rule pass against the plain reference: literal search against apr_strmatch,
// the shape check of regular expressions, and whole bodies through the line cutter and the rewriter
// (runs of lines searched at once, PCRE2's JIT, cached occurrences and replacements) against
// reference_rewrite.h, line by line with PCRE2's interpreter as httpd calls it.
#include "brigade_helpers.h"
#include "line_assembly.h"
#include "literal_search.h"
#include "reference_rewrite.h"
#include "regex_finder.h"
#include "regex_shape.h"
#include "rule_pass.h"

#include <apr_strmatch.h>

#include <gtest/gtest.h>

#include <deque>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace {

using namespace rewrite_filter;
namespace ref = rewrite_filter_reference;

// Characters are drawn uniformly from the alphabet, which must not be empty, because size() - 1
// would wrap around.
std::string random_text(std::mt19937& random, const std::string& alphabet, std::size_t length) {
    std::string text;
    std::uniform_int_distribution<std::size_t> pick(0, alphabet.size() - 1);
    for (std::size_t i = 0; i < length; ++i) {
        text += alphabet[pick(random)];
    }
    return text;
}

class LiteralSearchTest : public rewrite_filter_test::BrigadeTest {};

TEST_F(LiteralSearchTest, FindsWhatAprStrmatchFinds) {
    std::mt19937 random(7);
    // The alphabet holds a NUL, CR and LF, two high bytes, and @ ` [ {, the characters just
    // outside the ASCII letter ranges. Caseless matching must not fold these.
    const std::string alphabet = std::string("abAB;\n\r", 7) + std::string(1, '\0') + "\xe4\xc4@`[{";
    for (int round = 0; round < 20000; ++round) {
        const std::string text = random_text(random, alphabet, random() % 80);
        std::string pattern = random_text(random, alphabet, 1 + random() % 5);
        if (random() % 3 == 0 && text.size() > 4) {
            // About one round in three takes its pattern from the text itself, so hits are tested
            // as well as misses.
            pattern = text.substr(random() % (text.size() - 3), 1 + random() % 3);  // one that occurs
        }
        pattern = pattern.c_str();  // a configuration string ends at its first NUL
        if (pattern.empty()) {
            continue;
        }
        for (const bool ignore_case : {false, true}) {
            // The last argument of apr_strmatch_precompile is case sensitivity, so it is the
            // inverse of ignore_case.
            const apr_strmatch_pattern* apr = apr_strmatch_precompile(pool_, pattern.c_str(), ignore_case ? 0 : 1);
            const char* hit = apr_strmatch(apr, text.data(), text.size());
            // apr_strmatch returns null on a miss, whereas LiteralSearch::find returns the text
            // length, so a miss is mapped to text.size().
            const std::size_t expected = hit == nullptr ? text.size() : static_cast<std::size_t>(hit - text.data());
            const LiteralSearch search(pattern.data(), pattern.size(), ignore_case);
            ASSERT_EQ(search.find(text.data(), text.size()), expected)
                << "pattern '" << pattern << "' in '" << text << "', ignore case " << ignore_case;
        }
    }
}

// find_all lists exactly the starts at which find, searching from there, finds an occurrence at once.
TEST_F(LiteralSearchTest, FindAllListsEveryOccurrenceInOrder) {
    std::mt19937 random(9);
    const std::string alphabet = std::string("abAB;\n", 6) + std::string(1, '\0') + "\xe4@`";
    // The output buffer holds FIND_ALL_SPAN entries of 16 bits each, enough for every start
    // find_all may list.
    std::vector<std::uint16_t> found(LiteralSearch::FIND_ALL_SPAN);
    for (int round = 0; round < 20000; ++round) {
        // Every tenth round uses a text of up to 9000 bytes, so matches can start near the cap on
        // starts and run on past it.
        const std::string text = random_text(random, alphabet, random() % (round % 10 == 0 ? 9000 : 90));
        std::string pattern = random_text(random, alphabet, 1 + random() % 5).c_str();
        if (pattern.empty()) {
            continue;
        }
        // The count of starts runs from 0 to text.size() + 1, capped at FIND_ALL_SPAN. Only starts
        // below it are listed, but a match may run on to the end of the text.
        const std::size_t starts = std::min<std::size_t>(random() % (text.size() + 2), LiteralSearch::FIND_ALL_SPAN);
        for (const bool ignore_case : {false, true}) {
            const LiteralSearch search(pattern.data(), pattern.size(), ignore_case);
            std::vector<std::uint16_t> expected;
            // The expected list is brute force: each start at which find, from that point, reports
            // a match at offset 0.
            for (std::size_t at = 0; at < starts && at < text.size(); ++at) {
                if (search.find(text.data() + at, text.size() - at) == 0) {
                    expected.push_back(static_cast<std::uint16_t>(at));
                }
            }
            const std::size_t count = search.find_all(text.data(), starts, text.size(), found.data());
            ASSERT_EQ(std::vector<std::uint16_t>(found.begin(), found.begin() + count), expected)
                << "pattern '" << pattern << "' in '" << text << "', starts " << starts << ", ignore case " << ignore_case;
        }
    }
}

struct ShapeCase {
    const char* pattern;
    bool ignore_case;
    int scheme;
    char custom;
    bool line_safe;
    bool multiline_lf = false;
};

TEST(RegexShape, OnlyPatternsThatCannotTellLinesApartAreLineSafe) {
    const ShapeCase cases[] = {
        {"fo+", false, LINE_END_UNIX, 0, true},
        {"(b[a-z]+)n (f)", false, LINE_END_ANY, 0, true},
        {"(?:ab|c{2,3})+?x", false, LINE_END_DOS, 0, true},
        {"[^\\n]+", false, LINE_END_UNIX, 0, true},
        {"[^\\n]+", false, LINE_END_ANY, 0, false},  // may hold a CR
        {"\\w+\\d*", false, LINE_END_MAC, 0, true},
        {"\\s", false, LINE_END_UNIX, 0, false},
        {"\\s", false, LINE_END_CUSTOM, ';', true},
        {"a;b", false, LINE_END_CUSTOM, ';', false},
        {"X", true, LINE_END_CUSTOM, 'x', false},  // caseless: X matches the line-end x
        {"[W-Y]", true, LINE_END_CUSTOM, 'x', false},
        {"[^a]", true, LINE_END_CUSTOM, 'A', true},  // caseless negation leaves out both cases
        {"\\.\\[", false, LINE_END_UNIX, 0, true},
        {"a\\n", false, LINE_END_UNIX, 0, false},
        {".+", false, LINE_END_UNIX, 0, false},  // dot-all is httpd's default
        {"^a", false, LINE_END_UNIX, 0, false},
        {"a$", false, LINE_END_UNIX, 0, false},
        // Multi-line with LF as newline: $ is where lines end under every scheme, ^ where they start
        // under unix and dos.
        {"^a", false, LINE_END_UNIX, 0, true, true},
        {"it$", false, LINE_END_DOS, 0, true, true},
        {"^(a|b)$", false, LINE_END_UNIX, 0, true, true},
        {"^a", false, LINE_END_ANY, 0, false, true},  // a line may end with a lone CR
        {"a$", false, LINE_END_MAC, 0, true, true},  // a line alone ends after its CR, which a cannot match
        {"it$", false, LINE_END_ANY, 0, true, true},
        {"\\r$", false, LINE_END_ANY, 0, false, true},
        {"^a", false, LINE_END_CUSTOM, ';', false, true},
        {"^a", false, LINE_END_NONE, 0, false, true},
        {"^", false, LINE_END_UNIX, 0, false, true},  // matches empty
        {"a\n$", false, LINE_END_UNIX, 0, false, true},
        {"x*", false, LINE_END_UNIX, 0, false},  // can match empty
        {"a|", false, LINE_END_UNIX, 0, false},
        {"(a)?", false, LINE_END_UNIX, 0, false},
        {"\\bfoo", false, LINE_END_UNIX, 0, false},
        {"(?=a)a", false, LINE_END_UNIX, 0, false},
        {"(?i)a", false, LINE_END_UNIX, 0, false},
        {"a\\Kb", false, LINE_END_UNIX, 0, false},
        {"(a)\\1", false, LINE_END_UNIX, 0, false},
        {"a++", false, LINE_END_UNIX, 0, false},
        {"(?>a+)", false, LINE_END_UNIX, 0, false},
        {"(*COMMIT)a", false, LINE_END_UNIX, 0, false},
        {"a{,3}", false, LINE_END_UNIX, 0, false},
        {"[[:alpha:]]", false, LINE_END_UNIX, 0, false},
        {"\\x41", false, LINE_END_UNIX, 0, false},
        {"(ab", false, LINE_END_UNIX, 0, false},
        {"ab)", false, LINE_END_UNIX, 0, false},
    };
    for (const auto& c : cases) {
        // The custom line-end character goes in as unsigned char, so a byte above 127 is not taken
        // as negative.
        EXPECT_EQ(regex_is_line_safe(c.pattern, c.ignore_case, {c.scheme, static_cast<unsigned char>(c.custom)},
                                     c.multiline_lf),
                  c.line_safe)
            << c.pattern;
    }
}

// The replacement texts a test's expansions made, kept as long as the output refers to them.
struct Expansions {
    std::deque<std::string> texts;
};

// The groups are turned into start and end pairs for the reference expander, and the result is
// stored in the shared deque. A deque keeps the addresses of its existing elements when it grows
// at the back, so earlier results stay valid while the output points at them.
bool expand_for_test(void* context, const char* replacement, const char* subject, const RegexGroup* groups,
                     const char** text, std::size_t* length) {
    std::pair<int, int> pairs[REGEX_GROUPS];
    for (std::size_t i = 0; i < REGEX_GROUPS; ++i) {
        pairs[i] = {groups[i].start, groups[i].end};
    }
    auto& expansions = *static_cast<Expansions*>(context);
    // The slot is made before expansion so the reference writes straight into storage that
    // outlives this call. On failure the empty slot stays and nothing is returned.
    expansions.texts.emplace_back();
    if (!ref::expand(replacement, subject, pairs, expansions.texts.back())) {
        return false;
    }
    *text = expansions.texts.back().data();
    *length = expansions.texts.back().size();
    return true;
}

struct RuleCase {
    bool regex;
    std::string from;
    std::string to;
    bool ignore_case = false;
    bool multiline = false;
};

// Records the lines that the cutter hands over, so the reference rewrites the very same lines.
class Recorder final : public LineSink {
public:
    Recorder(const LineEnd& scheme, LineSink& next) : scheme_(scheme), next_(next) {}
    // A single line is recorded as given and passed on unchanged.
    void line(apr_bucket* source, const char* data, apr_size_t length) override {
        cut.emplace_back(data, length);
        next_.line(source, data, length);
    }
    // A run of lines is split with the same line-end search, so the reference rewrites exactly the
    // lines the rewriter sees. The whole run is still passed on as one call.
    void lines(apr_bucket* source, const char* data, apr_size_t length) override {
        for (apr_size_t at = 0; at < length;) {
            const auto end = find_line_end(scheme_, data + at, length - at);
            // Under unix line ends, "a\nbc" gives "a\n" (end at 1, size 2), then "bc", which has
            // no end and runs to the end of the data.
            const apr_size_t size = end ? *end + 1 : length - at;
            cut.emplace_back(data + at, size);
            at += size;
        }
        next_.lines(source, data, length);
    }
    // End of stream is passed on but not recorded, since it carries no line.
    void end_of_stream(apr_bucket* eos) override { next_.end_of_stream(eos); }
    std::vector<std::string> cut;

private:
    LineEnd scheme_;
    LineSink& next_;
};

class RewriteAgainstReference : public rewrite_filter_test::BrigadeTest {
protected:
    // Cuts `body` into buckets of the given sizes (cycled), runs it through the cutter and the
    // rewriter, and checks the output against the reference rewrite of the lines cut.
    void check(const std::string& body, const std::vector<RuleCase>& rule_cases, const LineEnd& scheme,
               const std::vector<std::size_t>& sizes, apr_size_t limit, std::size_t small_piece) {
        // The emplace_back further down must never reallocate, or the string behind a finder's
        // pointer would move.
        std::vector<ref::Rule> rules;
        rules.reserve(rule_cases.size());  // a finder keeps a pointer to its pattern text
        std::vector<std::unique_ptr<Finder>> finders;
        std::vector<Finder*> list;
        std::vector<ref::Code> copies;
        Expansions expansions;
        for (const auto& wanted : rule_cases) {
            ref::Rule rule{wanted.regex, wanted.from, wanted.to, wanted.ignore_case, wanted.multiline, nullptr};
            if (wanted.regex) {
                rule.code.reset(ref::compile_like_httpd(wanted.from, wanted.ignore_case, wanted.multiline));
                ASSERT_NE(rule.code, nullptr) << wanted.from;
                // The finder matches with a copy of the compiled code, while the reference rule
                // keeps the original.
                copies.emplace_back(copy_for_matching(rule.code.get()));
                finders.push_back(std::make_unique<PcreFinder>(copies.back().get(), rules.emplace_back(std::move(rule)).from.c_str(),
                                                               wanted.to.c_str(), expand_for_test, &expansions,
                                                               ref::EXPANSION_LIMIT + 1));
            } else {
                rules.push_back(std::move(rule));
                // The literal finder points into the strings of rule_cases, which outlive this
                // call.
                finders.push_back(std::make_unique<LiteralFinder>(wanted.from.data(), wanted.from.size(), wanted.ignore_case,
                                                                  wanted.to.data(), wanted.to.size()));
            }
            list.push_back(finders.back().get());
        }
        std::vector<std::string> pieces;
        // The body is cut into pieces by cycling the sizes, and the last piece is cut short. With
        // sizes {3, 1, 7}, a 10-byte body gives pieces of 3, 1 and 6.
        for (std::size_t at = 0, i = 0; at < body.size(); ++i) {
            const std::size_t size = std::min(sizes[i % sizes.size()], body.size() - at);
            pieces.push_back(body.substr(at, size));
            at += size;
        }
        pieces.push_back(rewrite_filter_test::EOS_MARK);
        apr_bucket_brigade* input = brigade_of(pieces);
        apr_bucket_brigade* pending = brigade();
        apr_bucket_brigade* output = brigade();
        LineRewriter rewriter(output, small_piece);
        rewriter.set_rules(list.data(), list.size(), scheme);
        Recorder recorder(scheme, rewriter);
        // assemble_lines returns LIMIT_REACHED after handing over at most `limit` bytes, so it is
        // called again until it stops for another reason. Each call resumes from what it left in
        // `pending`.
        while (assemble_lines(scheme, input, pending, recorder, limit) == AssemblyStop::LIMIT_REACHED) {
        }
        std::string expected;
        // The expected text is built from the lines the recorder saw, so the check does not depend
        // on how the cutter grouped them into runs.
        for (const auto& line : recorder.cut) {
            expected += ref::rewrite_line(line, rules);
        }
        ASSERT_EQ(rewrite_filter_test::flatten(output), expected) << describe(body, rule_cases, scheme);
    }

    static std::string describe(const std::string& body, const std::vector<RuleCase>& rule_cases, const LineEnd& scheme) {
        std::string text = "scheme " + std::to_string(scheme.scheme) + ", rules:";
        for (const auto& wanted : rule_cases) {
            text += std::string(" [") + (wanted.regex ? "R " : "") + wanted.from + " -> " + wanted.to +
                    (wanted.ignore_case ? " i" : "") + (wanted.multiline ? " m" : "") + "]";
        }
        std::string shown;
        for (const char c : body) {
            // CR, LF and NUL are written as escapes so failure messages stay on one line and stay
            // readable.
            shown += c == '\n' ? std::string("\\n") : c == '\r' ? std::string("\\r") : c == '\0' ? std::string("\\0") : std::string(1, c);
        }
        return text + ", body '" + shown + "'";
    }
};

// These schemes cover unset, unix, mac, dos, custom and none; the any scheme is tested separately
// with long bodies.
const LineEnd SCHEMES[] = {{LINE_END_UNSET, 0}, {LINE_END_UNIX, 0}, {LINE_END_MAC, 0},
                           {LINE_END_DOS, 0},   {LINE_END_CUSTOM, ';'}, {LINE_END_NONE, 0}};

struct NamedRules {
    const char* name;
    std::vector<RuleCase> rules;
};

// The sets cover literals, regular expressions, anchors in both modes, empty matches, failing
// expansions and cascades, where one rule's replacement feeds the next rule.
const std::vector<NamedRules>& rule_sets() {
    static const std::vector<NamedRules> sets = {
        {"one_literal", {{false, "ab", "X"}}},
        {"overlapping_literal", {{false, "aa", "a"}}},
        {"literal_ignoring_case", {{false, "aB", "<>", true}}},
        {"literal_holding_line_ends", {{false, "a\nb", "|"}, {false, ";", ";;"}, {false, "\r", "R"}}},
        {"five_literals_feeding_each_other", {{false, "a", "b"}, {false, "bb", "c"}, {false, "b", "a"}, {false, "c", ""}, {false, "x", "ab"}}},
        {"line_safe_regex", {{true, "a+b", "X"}}},
        {"line_safe_regex_with_groups", {{true, "(a+)(b|x)", "<$2$1>"}}},
        {"regex_ignoring_case", {{true, "A+B", "-", true}}},
        {"anchored_regex", {{true, "^a", "b"}}},
        {"anchored_regex_multiline", {{true, "b$", "E", false, true}, {true, "^a", "S", false, true}}},
        {"line_end_anchor_multiline", {{true, "b$", "E", false, true}, {true, "(a+)x$", "[$1]", false, true}}},
        {"multiline_anchors_groups_and_literal", {{true, "^(a+)(b?)$", "<$2$1>", false, true}, {false, "ab", "X"},
                                                  {true, "x$|^b", "-", false, true}}},
        {"regex_holding_line_ends", {{true, "a[\\n\\r;]", "+"}}},
        {"dot_regex", {{true, "a.b", "_"}}},
        {"empty_matches", {{true, "x*", "-"}}},
        {"empty_match_group", {{true, "(a)?", "[$1]"}}},
        {"expansion_that_fails", {{true, "(a+)", "$1$1$1$1$1$1$1$1"}}},
        {"word_boundary", {{true, "\\ba", "A"}}},
        {"mixed_cascade", {{false, "ab", "xab"}, {true, "x?a", "y"}, {false, "y", "yy"}, {true, "b+", "$0$0"}}},
        {"regex_then_literal_on_its_replacement", {{true, "a[ab]", "cab"}, {false, "ab", "Z"}}},
    };
    return sets;
}

// There are 40 rounds for each set and scheme. Rounds cycle through the bucket splits, every third
// round caps assembly at 5 bytes, and the small-piece size alternates between 0 and 4096.
TEST_F(RewriteAgainstReference, RandomBodiesEveryRuleSetEveryScheme) {
    std::mt19937 random(11);
    const std::string alphabet = std::string("aaabbx;\n\r", 9) + std::string(1, '\0');
    const std::vector<std::vector<std::size_t>> splits = {{1}, {3, 1, 7}, {64}, {100000}};
    for (const auto& set : rule_sets()) {
        for (const LineEnd& scheme : SCHEMES) {
            for (int round = 0; round < 40; ++round) {
                const std::string body = random_text(random, alphabet, random() % 120);
                const auto& sizes = splits[round % splits.size()];
                const apr_size_t limit = round % 3 == 0 ? 5 : 1 << 20;
                SCOPED_TRACE(set.name);
                check(body, set.rules, scheme, sizes, limit, round % 2 == 0 ? 0 : 4096);
                // The test stops at the first fatal failure, so one broken case does not flood the
                // log with thousands of repeats.
                if (HasFatalFailure()) {
                    return;
                }
            }
        }
    }
}

TEST_F(RewriteAgainstReference, LongLinesAndBodiesWithoutNul) {
    std::mt19937 random(5);
    for (const auto& set : rule_sets()) {
        SCOPED_TRACE(set.name);
        // Lines far longer than the shared output buffers, and a body of many short lines.
        std::string body = random_text(random, "aab x", 70000) + "\n" + random_text(random, "ab\n", 50000);
        check(body, set.rules, {LINE_END_UNIX, 0}, {8000}, 256 * 1024, 4096);
        // Buckets of 70001 and 3 bytes with a 1000-byte limit make the long line span several
        // assembly calls under the any scheme.
        check(body, set.rules, {LINE_END_ANY, 0}, {70001, 3}, 1000, 64);
        if (HasFatalFailure()) {
            return;
        }
    }
}

TEST_F(RewriteAgainstReference, MatchAcrossBucketsAndReadsIsFound) {
    for (const std::vector<std::size_t>& sizes : std::vector<std::vector<std::size_t>>{{1}, {2}, {5, 1}}) {
        // With buckets of 1, 2 or 5 and 1 bytes, each "foo" is split across buckets. The regex run
        // uses a 3-byte limit, so a match is also split across assembly calls.
        check("xfoo\nfoofoo\n", {{false, "foo", "bar"}}, {LINE_END_UNIX, 0}, sizes, 1 << 20, 0);
        check("xfoo\nfoofoo\n", {{true, "fo+", "bar"}}, {LINE_END_UNIX, 0}, sizes, 3, 4096);
    }
}

// A search that PCRE2 gives up (its match limit) over a run of lines is redone line by line, where
// the interpreter's answer counts; the output of the run so far is taken back first.
// A literal rule scans its window a stretch at a time: occurrences that start just before, at and
// after a stretch's end, overlapping ones and ones that run into the next line, are all found.
TEST_F(RewriteAgainstReference, OccurrencesAtTheEndsOfScanStretchesAreFound) {
    // The padding puts the tail from span - 4 to span + 1 bytes in, so occurrences straddle a
    // stretch boundary. The span-long run of y then puts the final "foo" in a later stretch.
    const std::size_t span = LiteralSearch::FIND_ALL_SPAN;
    for (std::size_t before = span - 4; before <= span + 1; ++before) {
        for (const char* tail : {"foofoo\n", "ffoo\nfoo\n", "fo\no\nfoo"}) {
            SCOPED_TRACE(before);
            const std::string body = std::string(before, 'x') + tail + std::string(span, 'y') + "foo\n";
            check(body, {{false, "foo", "bar"}}, {LINE_END_UNIX, 0}, {1 << 20}, 1 << 20, 4096);
            // Under no line ends the whole body is one window. "xf" straddles the padding and the
            // tail, and "oo" overlaps itself in "foofoo".
            check(body, {{false, "oo", "0"}, {false, "xf", "F"}}, {LINE_END_NONE, 0}, {1 << 20}, 1 << 20, 0);
            if (HasFatalFailure()) {
                return;
            }
        }
    }
}

TEST_F(RewriteAgainstReference, RunWhoseSearchGivesUpIsRedoneLineByLine) {
    // The middle line of 26 a's has no b, so the nested quantifier in (a+)+b tries a number of
    // splits that grows with each a. The "ab" lines around it do match.
    const std::string body = "ab\n" + std::string(26, 'a') + "\nab\n";
    check(body, {{true, "(a+)+b", "X"}}, {LINE_END_UNIX, 0}, {1 << 20}, 1 << 20, 0);
}

}  // namespace
