// Line ends per scheme and line assembly over real APR brigades, cut at every boundary and over calls.
#include "brigade_helpers.h"
#include "line_assembly.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

namespace {

using namespace rewrite_filter;
using rewrite_filter_test::EOS_MARK;
using rewrite_filter_test::FLUSH_MARK;

constexpr apr_size_t NO_LIMIT = static_cast<apr_size_t>(-1);

struct SchemeCase {
    const char* name;
    LineEnd rule;
    std::string body;
    std::vector<std::string> lines;  // the last one may lack a line end: it comes out at end of stream
};

std::ostream& operator<<(std::ostream& out, const SchemeCase& c) { return out << c.name; }

const SchemeCase SCHEME_CASES[] = {
    {"unix", {LINE_END_UNIX, 0}, "x\ny\nz", {"x\n", "y\n", "z"}},
    {"unix_cr_is_ordinary", {LINE_END_UNIX, 0}, "a\r\nb\rc\n", {"a\r\n", "b\rc\n"}},
    {"mac", {LINE_END_MAC, 0}, "a\rb\nc\r", {"a\r", "b\nc\r"}},
    {"any", {LINE_END_ANY, 0}, "a\rb\r\nc\nd", {"a\r", "b\r\n", "c\n", "d"}},
    {"any_lf_then_cr", {LINE_END_ANY, 0}, "a\n\rb", {"a\n", "\r", "b"}},
    {"unset_cuts_as_any", {LINE_END_UNSET, 0}, "a\r\nb\nc\rd", {"a\r\n", "b\n", "c\r", "d"}},
    {"dos", {LINE_END_DOS, 0}, "a\nb\r\nc\r\n\r\nd", {"a\nb\r\n", "c\r\n", "\r\n", "d"}},
    {"dos_leading_lf", {LINE_END_DOS, 0}, "\nx\r\n", {"\nx\r\n"}},
    {"custom", {LINE_END_CUSTOM, ';'}, "a;b;;c\n", {"a;", "b;", ";", "c\n"}},
    {"none", {LINE_END_NONE, 0}, "a\nb\r\nc", {"a\nb\r\nc"}},
};

// Under ANY and DOS a CR LF pair cut in two is no longer one line end (tested on its own below).
bool cut_splits_cr_lf(const LineEnd& rule, const std::string& body, std::size_t cut) {
    const bool pair_matters = rule.scheme == LINE_END_ANY || rule.scheme == LINE_END_UNSET || rule.scheme == LINE_END_DOS;
    return pair_matters && cut > 0 && cut < body.size() && body[cut - 1] == '\r' && body[cut] == '\n';
}

// Records the lines it receives, checking that each lies inside the bucket it names as its source.
// Runs of lines are cut as the scheme says, searching forward from the start of the run.
class RecordingSink final : public LineSink {
public:
    explicit RecordingSink(const LineEnd& rule) : rule_(rule) {}
    void lines(apr_bucket* source, const char* data, apr_size_t length) override {
        while (length > 0) {
            const auto end = find_line_end(rule_, data, length);
            EXPECT_TRUE(end.has_value()) << "a run must end with a line end";
            const apr_size_t line_length = end ? *end + 1 : length;
            line(source, data, line_length);
            data += line_length;
            length -= line_length;
        }
    }
    void line(apr_bucket* source, const char* data, apr_size_t length) override {
        const char* base = nullptr;
        apr_size_t size = 0;
        EXPECT_EQ(apr_bucket_read(source, &base, &size, APR_BLOCK_READ), APR_SUCCESS);
        EXPECT_TRUE(data >= base && data + length <= base + size) << "line outside its source bucket";
        recorded.emplace_back(data, length);
        starts.push_back(data);
    }
    void end_of_stream(apr_bucket* eos) override {
        recorded.push_back(EOS_MARK);
        starts.push_back(nullptr);
        apr_bucket_destroy(eos);
    }
    std::vector<std::string> recorded;
    std::vector<const char*> starts;

private:
    LineEnd rule_;
};

class LineAssemblyTest : public rewrite_filter_test::BrigadeTest {
protected:
    // Feeds the calls one by one as the filter would: each call's input, the lines handed on, the
    // unfinished line held over. Call data comes in transient buckets whose bytes are overwritten after
    // the call, so anything held over without a copy shows up as corrupt.
    std::vector<std::vector<std::string>> run_calls(const LineEnd& rule, const std::vector<std::vector<std::string>>& calls,
                                                    apr_size_t limit = NO_LIMIT) {
        apr_bucket_brigade* pending = brigade();
        std::vector<std::vector<std::string>> outputs;
        for (const auto& call : calls) {
            std::vector<std::unique_ptr<std::string>> buffers;
            apr_bucket_brigade* input = brigade_of(call, [&](const std::string& text) {
                buffers.push_back(std::make_unique<std::string>(text));
                return apr_bucket_transient_create(buffers.back()->data(), text.size(), allocator_);
            });
            RecordingSink sink(rule);
            do {
                assemble_lines(rule, input, pending, sink, limit);
            } while (!APR_BRIGADE_EMPTY(input));
            hold_pending(pending, pool_);
            for (auto& buffer : buffers) {
                std::fill(buffer->begin(), buffer->end(), 'Z');
            }
            outputs.push_back(sink.recorded);
        }
        return outputs;
    }

    // Every call's lines joined, in order.
    std::vector<std::string> all_output(const LineEnd& rule, const std::vector<std::vector<std::string>>& calls,
                                        apr_size_t limit = NO_LIMIT) {
        std::vector<std::string> joined;
        for (const auto& output : run_calls(rule, calls, limit)) {
            joined.insert(joined.end(), output.begin(), output.end());
        }
        return joined;
    }
};

class SchemeTest : public LineAssemblyTest, public ::testing::WithParamInterface<SchemeCase> {};

TEST_P(SchemeTest, LinesWithinOneBucketAreHandedOverInPlace) {
    const auto& c = GetParam();
    apr_bucket_brigade* input = brigade();
    apr_bucket* body = heap_bucket(c.body);
    const char* base = nullptr;
    apr_size_t size = 0;
    apr_bucket_read(body, &base, &size, APR_BLOCK_READ);
    APR_BRIGADE_INSERT_TAIL(input, body);
    APR_BRIGADE_INSERT_TAIL(input, apr_bucket_eos_create(allocator_));
    apr_bucket_brigade* pending = brigade();
    RecordingSink sink(c.rule);

    EXPECT_EQ(assemble_lines(c.rule, input, pending, sink, NO_LIMIT), AssemblyStop::END_OF_STREAM);
    auto expected = c.lines;
    expected.push_back(EOS_MARK);
    EXPECT_EQ(sink.recorded, expected);
    EXPECT_TRUE(APR_BRIGADE_EMPTY(input));
    EXPECT_TRUE(APR_BRIGADE_EMPTY(pending));

    // Every terminated line is read where the body's own buffer holds it.
    std::size_t offset = 0;
    for (std::size_t i = 0; i + 1 < c.lines.size(); ++i) {
        EXPECT_EQ(sink.starts[i], base + offset) << "line " << i << " was copied";
        offset += c.lines[i].size();
    }
}

TEST_P(SchemeTest, EveryCutIntoTwoOrThreeBucketsGivesTheSameLines) {
    const auto& c = GetParam();
    auto expected = c.lines;
    expected.push_back(EOS_MARK);
    const std::size_t n = c.body.size();
    for (std::size_t i = 1; i < n; ++i) {
        for (std::size_t j = i; j < n; ++j) {
            if (cut_splits_cr_lf(c.rule, c.body, i) || cut_splits_cr_lf(c.rule, c.body, j)) {
                continue;
            }
            std::vector<std::string> pieces{c.body.substr(0, i)};
            if (j > i) {
                pieces.push_back(c.body.substr(i, j - i));
            }
            pieces.push_back(c.body.substr(j));
            auto one_call = pieces;
            one_call.push_back(EOS_MARK);
            EXPECT_EQ(all_output(c.rule, {one_call}), expected) << "cuts " << i << "," << j << " in one call";

            std::vector<std::vector<std::string>> calls;
            for (const auto& piece : pieces) {
                calls.push_back({piece});
            }
            calls.push_back({EOS_MARK});
            EXPECT_EQ(all_output(c.rule, calls), expected) << "cuts " << i << "," << j << " over several calls";
        }
    }
}

TEST_P(SchemeTest, AnyLimitHandsOverTheSameLinesInPortions) {
    const auto& c = GetParam();
    auto expected = c.lines;
    expected.push_back(EOS_MARK);
    for (apr_size_t limit = 1; limit <= c.body.size(); ++limit) {
        EXPECT_EQ(all_output(c.rule, {{c.body, EOS_MARK}}, limit), expected) << "limit " << limit;
    }
}

INSTANTIATE_TEST_SUITE_P(Schemes, SchemeTest, ::testing::ValuesIn(SCHEME_CASES),
                         [](const auto& info) { return std::string(info.param.name); });

struct CallsCase {
    const char* name;
    LineEnd rule;
    std::vector<std::vector<std::string>> calls;
    std::vector<std::vector<std::string>> passed;  // what each call passes on
};

std::ostream& operator<<(std::ostream& out, const CallsCase& c) { return out << c.name; }

const CallsCase CALLS_CASES[] = {
    {"any_cr_ends_bucket_then_lf_is_a_line", {LINE_END_ANY, 0}, {{"a\r", "\nb"}, {EOS_MARK}},
     {{"a\r", "\n"}, {"b", EOS_MARK}}},
    {"any_cr_ends_call_then_lf_is_a_line", {LINE_END_ANY, 0}, {{"a\r"}, {"\nb\n"}}, {{"a\r"}, {"\n", "b\n"}}},
    {"mac_lf_after_cr_starts_next_line", {LINE_END_MAC, 0}, {{"a\r", "\nb\r"}}, {{"a\r", "\nb\r"}}},
    {"unix_cr_lf_across_buckets_is_one_end", {LINE_END_UNIX, 0}, {{"a\r", "\nb"}, {EOS_MARK}},
     {{"a\r\n"}, {"b", EOS_MARK}}},
    {"dos_cr_lf_across_buckets_is_no_end", {LINE_END_DOS, 0}, {{"a\r", "\nb\r\n"}}, {{"a\r\nb\r\n"}}},
    {"dos_cr_lf_across_calls_is_no_end", {LINE_END_DOS, 0}, {{"a\r"}, {"\n"}, {EOS_MARK}},
     {{}, {}, {"a\r\n", EOS_MARK}}},
    {"none_holds_everything_until_eos", {LINE_END_NONE, 0}, {{"a\n", "b"}, {"c\r\n"}, {EOS_MARK}},
     {{}, {}, {"a\nbc\r\n", EOS_MARK}}},
    {"flushes_and_empty_buckets_are_dropped", {LINE_END_UNIX, 0}, {{"a", FLUSH_MARK, "", "b\n", FLUSH_MARK}},
     {{"ab\n"}}},
    {"call_without_line_end_passes_nothing", {LINE_END_UNIX, 0}, {{"abc"}, {"d\ne"}}, {{}, {"abcd\n"}}},
    {"line_over_many_calls_comes_out_as_one_bucket", {LINE_END_UNIX, 0}, {{"a"}, {"b", "c"}, {"d\n"}},
     {{}, {}, {"abcd\n"}}},
    {"eos_with_nothing_held", {LINE_END_UNIX, 0}, {{"a\n", EOS_MARK}}, {{"a\n", EOS_MARK}}},
};

class CallsTest : public LineAssemblyTest, public ::testing::WithParamInterface<CallsCase> {};

TEST_P(CallsTest, PassesTheseLinesPerCall) {
    const auto& c = GetParam();
    EXPECT_EQ(run_calls(c.rule, c.calls), c.passed);
}

INSTANTIATE_TEST_SUITE_P(Boundaries, CallsTest, ::testing::ValuesIn(CALLS_CASES),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(LineAssemblyTest, StopsAtTheLimitAndLeavesTheRestOfTheInput) {
    apr_bucket_brigade* input = brigade_of({"ab\ncd\nef\ngh\n", EOS_MARK});
    apr_bucket_brigade* pending = brigade();
    const LineEnd unix_rule{LINE_END_UNIX, 0};
    RecordingSink sink(unix_rule);

    EXPECT_EQ(assemble_lines(unix_rule, input, pending, sink, 4), AssemblyStop::LIMIT_REACHED);
    EXPECT_EQ(sink.recorded, (std::vector<std::string>{"ab\n", "cd\n"}));
    EXPECT_EQ(rewrite_filter_test::bucket_texts(input), (std::vector<std::string>{"ef\ngh\n", EOS_MARK}));
    EXPECT_EQ(assemble_lines(unix_rule, input, pending, sink, 4), AssemblyStop::LIMIT_REACHED);
    EXPECT_EQ(assemble_lines(unix_rule, input, pending, sink, 4), AssemblyStop::END_OF_STREAM);
    EXPECT_EQ(sink.recorded, (std::vector<std::string>{"ab\n", "cd\n", "ef\n", "gh\n", EOS_MARK}));
}

struct WordCase {
    const char* word;
    int scheme;
};

TEST(SchemeWords, MatchWithoutRegardToAsciiCase) {
    const WordCase cases[] = {
        {"unix", LINE_END_UNIX}, {"Unix", LINE_END_UNIX},   {"UNIX", LINE_END_UNIX}, {"dos", LINE_END_DOS},
        {"MAC", LINE_END_MAC},   {"Any", LINE_END_ANY},     {"nOnE", LINE_END_NONE}, {"CUSTOM", LINE_END_CUSTOM},
        {"crlf", LINE_END_UNSET}, {"unixx", LINE_END_UNSET}, {"", LINE_END_UNSET},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(scheme_from_word(c.word), c.scheme) << c.word;
    }
}

}  // namespace
