// Line ends per scheme and line assembly over real APR brigades, cut at every boundary and over calls.
#include "brigade_helpers.h"
#include "line_assembly.h"

#include <apr_file_io.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <utility>
#include <string>
#include <vector>

namespace {

using namespace rewrite_filter;
using rewrite_filter_test::EOS_MARK;
using rewrite_filter_test::FLUSH_MARK;

// Casting -1 to the unsigned apr_size_t gives its largest value, so passing this as the limit lets
// one assemble_lines call run through the whole input.
constexpr apr_size_t NO_LIMIT = static_cast<apr_size_t>(-1);

// One table row: a body and the lines it must split into under the rule. The tests add the EOS
// mark to the expected lines themselves.
struct SchemeCase {
    const char* name;
    LineEnd rule;
    std::string body;
    std::vector<std::string> lines;  // the last one may lack a line end: it comes out at end of stream
};

std::ostream& operator<<(std::ostream& out, const SchemeCase& c) { return out << c.name; }

// In the "dos" row a lone LF is ordinary, so "a\nb\r\n" is one line and the bare "\r\n" is an
// empty line. In "any_lf_then_cr", LF then CR is two line ends, not one pair.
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
    // UNSET is included because the "unset_cuts_as_any" row shows it cutting exactly as ANY does.
    const bool pair_matters = rule.scheme == LINE_END_ANY || rule.scheme == LINE_END_UNSET || rule.scheme == LINE_END_DOS;
    // Example: body "a\r\nb" with cut 2 has body[1] '\r' and body[2] '\n', so the result is true
    // and that cut is skipped. A cut at 0 or at body.size() splits nothing.
    return pair_matters && cut > 0 && cut < body.size() && body[cut - 1] == '\r' && body[cut] == '\n';
}

// Records the lines it receives, checking that each lies inside the bucket it names as its source.
// Runs of lines are cut as the scheme says, searching forward from the start of the run.
class RecordingSink final : public LineSink {
public:
    // The rule is kept so that runs handed to lines() can be split again here into single lines.
    explicit RecordingSink(const LineEnd& rule) : rule_(rule) {}
    // find_line_end gives the index of the last byte of the line end, so +1 is the line length. If
    // no end is found, the expectation fails but the rest is taken as one line, so the loop still
    // ends.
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
    // The source bucket is read again to learn its buffer bounds. A line the assembler copied
    // elsewhere without putting it into the named bucket would then fail the range check.
    void line(apr_bucket* source, const char* data, apr_size_t length) override {
        const char* base = nullptr;
        apr_size_t size = 0;
        EXPECT_EQ(apr_bucket_read(source, &base, &size, APR_BLOCK_READ), APR_SUCCESS);
        EXPECT_TRUE(data >= base && data + length <= base + size) << "line outside its source bucket";
        recorded.emplace_back(data, length);
        // The start pointers let the in-place test compare them with the body's own buffer.
        starts.push_back(data);
    }
    // The sink owns the EOS bucket and destroys it. The null entry keeps starts aligned index for
    // index with recorded.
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
        // One pending brigade lives across all calls and carries the unfinished line from one call
        // to the next.
        apr_bucket_brigade* pending = brigade();
        std::vector<std::vector<std::string>> outputs;
        for (const auto& call : calls) {
            // Each string sits behind a unique_ptr so its data stays put when the vector grows. A
            // short string stored inline would move with a reallocation and leave its bucket
            // pointing at stale memory.
            std::vector<std::unique_ptr<std::string>> buffers;
            apr_bucket_brigade* input = brigade_of(call, [&](const std::string& text) {
                buffers.push_back(std::make_unique<std::string>(text));
                return apr_bucket_transient_create(buffers.back()->data(), text.size(), allocator_);
            });
            // A fresh sink per call makes each output entry hold only that call's lines.
            RecordingSink sink(rule);
            // assemble_lines can return before the input is used up, for example at the limit, so
            // it is called again until the input brigade is empty.
            do {
                assemble_lines(rule, input, pending, sink, limit);
            } while (!APR_BRIGADE_EMPTY(input));
            // hold_pending runs before the buffers are overwritten. Any held bytes still pointing
            // into them would come out as 'Z' in a later call's lines.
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

// Runs each SchemeCase row through the fixture's helpers.
class SchemeTest : public LineAssemblyTest, public ::testing::WithParamInterface<SchemeCase> {};

TEST_P(SchemeTest, LinesWithinOneBucketAreHandedOverInPlace) {
    const auto& c = GetParam();
    apr_bucket_brigade* input = brigade();
    apr_bucket* body = heap_bucket(c.body);
    const char* base = nullptr;
    apr_size_t size = 0;
    // Reading a heap bucket gives its own buffer; base is the address terminated lines must start
    // from if they are not copied.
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
    // The last line is left out of the check because it may lack a line end.
    for (std::size_t i = 0; i + 1 < c.lines.size(); ++i) {
        EXPECT_EQ(sink.starts[i], base + offset) << "line " << i << " was copied";
        offset += c.lines[i].size();
    }
}

// Every pair of cuts 1 <= i <= j < n is tried. When j == i there are only two pieces. Each split
// is fed once as several buckets in one call, then as one call per piece plus a call with only
// EOS.
TEST_P(SchemeTest, EveryCutIntoTwoOrThreeBucketsGivesTheSameLines) {
    const auto& c = GetParam();
    auto expected = c.lines;
    expected.push_back(EOS_MARK);
    const std::size_t n = c.body.size();
    for (std::size_t i = 1; i < n; ++i) {
        for (std::size_t j = i; j < n; ++j) {
            // Cuts inside a CR LF pair under ANY, UNSET or DOS change the lines, so they are
            // skipped here.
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

// Every limit from 1 up to the body size must give the same lines; only how many come per
// assemble_lines call changes.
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

// One row: the calls with their buckets, and the lines each call hands on.
struct CallsCase {
    const char* name;
    LineEnd rule;
    std::vector<std::vector<std::string>> calls;
    std::vector<std::vector<std::string>> passed;  // what each call passes on
};

std::ostream& operator<<(std::ostream& out, const CallsCase& c) { return out << c.name; }

// In the first row a CR ending a bucket is already a full ANY line end, so the LF in the next
// bucket comes out as a line "\n" by itself. Under UNIX the CR is ordinary, so "a\r" is held and
// joined with the LF into "a\r\n". Under DOS a pair split across buckets or calls is no line end:
// nothing passes until a real pair or EOS.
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

// Compares the lines handed on in each call with the row's passed.
TEST_P(CallsTest, PassesTheseLinesPerCall) {
    const auto& c = GetParam();
    EXPECT_EQ(run_calls(c.rule, c.calls), c.passed);
}

INSTANTIATE_TEST_SUITE_P(Boundaries, CallsTest, ::testing::ValuesIn(CALLS_CASES),
                         [](const auto& info) { return std::string(info.param.name); });

// With limit 4 the first call hands on "ab\n" and "cd\n" (6 bytes) and leaves "ef\ngh\n" and EOS
// in the input. A second call reaches the limit again, and only a third sees the end of stream.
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

// A word paired with the scheme value scheme_from_word must return for it.
struct WordCase {
    const char* word;
    int scheme;
};

// A file in the body: read in portions, and what is done once a line outgrows a whole portion.
struct FileReadCase {
    const char* name;
    LongLineFiles long_lines;
    const apr_bucket_type_t* after_long_line;  // the kind of bucket the lines after the long one come in
    apr_size_t largest_after;                  // no bigger than this
};

std::ostream& operator<<(std::ostream& out, const FileReadCase& c) { return out << c.name; }

// Records each line with the kind and size of the bucket it came in.
class SourceRecorder final : public LineSink {
public:
    struct Seen {
        std::string text;
        const apr_bucket_type_t* type;
        apr_size_t source_length;
    };
    void lines(apr_bucket* source, const char* data, apr_size_t length) override { line(source, data, length); }
    void line(apr_bucket* source, const char* data, apr_size_t length) override {
        // Type and length are taken from the bucket as it stands at the time of the call.
        seen.push_back({std::string(data, length), source->type, source->length});
    }
    // The EOS bucket is owned by the sink and destroyed.
    void end_of_stream(apr_bucket* eos) override { apr_bucket_destroy(eos); }
    std::vector<Seen> seen;
};

class FileReadTest : public LineAssemblyTest, public ::testing::WithParamInterface<FileReadCase> {};

// The body has short lines until it reaches 3 * FILE_PORTION, then one line of 3 * FILE_PORTION
// 'x' plus LF, then "after N" lines for 8 MiB more.
TEST_P(FileReadTest, FileIsReadInPortionsUntilALineOutgrowsOne) {
    const auto& c = GetParam();
    std::string body;
    for (int i = 0; body.size() < 3 * FILE_PORTION; ++i) {
        body += "short line " + std::to_string(i) + "\n";
    }
    const std::size_t long_start = body.size();
    body += std::string(3 * FILE_PORTION, 'x') + "\n";
    const std::size_t after_long = body.size();
    for (int i = 0; body.size() < after_long + 2 * 4 * 1024 * 1024; ++i) {
        body += "after " + std::to_string(i) + "\n";
    }
    // apr_file_mktemp fills in the X's. With APR_FOPEN_DELONCLOSE the file is removed when it is
    // closed.
    char path[] = "/tmp/varnel-file-read-XXXXXX";
    apr_file_t* file = nullptr;
    ASSERT_EQ(apr_file_mktemp(&file, path, APR_FOPEN_CREATE | APR_FOPEN_READ | APR_FOPEN_WRITE | APR_FOPEN_EXCL |
                                               APR_FOPEN_DELONCLOSE,
                              pool_),
              APR_SUCCESS);
    apr_size_t written = body.size();
    ASSERT_EQ(apr_file_write_full(file, body.data(), body.size(), &written), APR_SUCCESS);
    apr_bucket_brigade* input = brigade();
    // The whole body goes into the input as file buckets, followed by EOS.
    apr_brigade_insert_file(input, file, 0, static_cast<apr_off_t>(body.size()), pool_);
    APR_BRIGADE_INSERT_TAIL(input, apr_bucket_eos_create(allocator_));

    // read_files_in_portions is applied to the input before any assembly.
    read_files_in_portions(input);
    apr_bucket_brigade* pending = brigade();
    SourceRecorder sink;
    // A 256 KiB limit makes several calls; the loop repeats until the end of stream is reached.
    while (assemble_lines({LINE_END_UNIX, 0}, input, pending, sink, 256 * 1024, c.long_lines) !=
           AssemblyStop::END_OF_STREAM) {
    }

    std::string joined;
    std::size_t at = 0;
    bool larger_than_a_portion = false;  // some line after the long one came in a larger piece of the file
    for (const auto& seen : sink.seen) {
        joined += seen.text;
        // The size test leaves out buckets that hold exactly the recorded text, such as a line
        // joined from two buckets.
        larger_than_a_portion = larger_than_a_portion || (at >= after_long && seen.source_length > FILE_PORTION &&
                                                          seen.source_length != seen.text.size());
        // Before the long line, each piece must be a heap bucket of at most FILE_PORTION bytes.
        if (at < long_start) {
            EXPECT_EQ(seen.type, &apr_bucket_type_heap) << "at " << at;
            EXPECT_LE(seen.source_length, FILE_PORTION) << "at " << at;
        } else if (at >= after_long + 4 * 1024 * 1024 + 64 * 1024 && seen.source_length != seen.text.size()) {
            // (A line cut by a bucket border comes joined, in a bucket of its own.)
            EXPECT_EQ(seen.type, c.after_long_line) << "at " << at << ": " << seen.type->name << " of " << seen.source_length;
            // From 4 MiB + 64 KiB past the long line on, each bucket that holds more than its line
            // must be of the row's type and no larger than largest_after.
            EXPECT_LE(seen.source_length, c.largest_after) << "at " << at;
        }
        at += seen.text.size();
        if (HasFailure()) {
            break;
        }
    }
    // EXPECT_TRUE is used so a mismatch does not print both multi-megabyte strings.
    EXPECT_TRUE(joined == body) << "the lines differ from the file";
    // Only AS_GIVEN keeps every later piece at FILE_PORTION or less; the other two modes must
    // deliver at least one larger piece.
    EXPECT_EQ(larger_than_a_portion, c.long_lines != LongLineFiles::AS_GIVEN);
}

// The three long-line modes, each with the bucket type and largest size expected after the long
// line.
INSTANTIATE_TEST_SUITE_P(
    LongLines, FileReadTest,
    ::testing::Values(FileReadCase{"as_given", LongLineFiles::AS_GIVEN, &apr_bucket_type_heap, FILE_PORTION},
                      FileReadCase{"map", LongLineFiles::MAP, &apr_bucket_type_mmap, 4 * 1024 * 1024},
                      FileReadCase{"read_large", LongLineFiles::READ_LARGE, &apr_bucket_type_heap, 4 * 1024 * 1024}),
    ::testing::PrintToStringParamName());

// Words match whatever their ASCII case. Unknown words, "crlf", near misses such as "unixx", and
// the empty string all give LINE_END_UNSET.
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


// The ANY search goes through the data in windows; line ends on either side of a window border, and
// CR LF pairs cut by it, must be found exactly as a plain first-of-LF-and-CR search finds them.
TEST(AnyLineEnd, AgreesWithAPlainSearchAcrossWindowBorders) {
    // The reference takes the first LF or CR. If a CR comes first and an LF follows at once, the
    // pair ends at the LF. Example: "a\r\nb" has cr 1 and data[2] '\n', giving 2. "a\n\rb" has lf
    // 1 before cr 2, giving 1.
    const auto reference = [](const std::string& data) -> std::optional<std::size_t> {
        const std::size_t lf = data.find('\n');
        const std::size_t cr = data.find('\r');
        if (cr == std::string::npos || (lf != std::string::npos && lf < cr)) {
            return lf == std::string::npos ? std::nullopt : std::optional<std::size_t>(lf);
        }
        return cr + 1 < data.size() && data[cr + 1] == '\n' ? cr + 1 : cr;
    };
    // Each ending is placed at every offset of 1100 bytes, so it falls on both sides of every
    // window border.
    for (const std::string ending : {"\n", "\r", "\r\n", "\n\r"}) {
        for (std::size_t at = 0; at < 1100; ++at) {
            std::string data(1100, 'x');
            data.replace(at, ending.size(), ending);
            // Placing a two-byte ending at 1099 grows the string to 1101. Resizing back to 1100
            // leaves a lone first byte, "\r" or "\n", at the very end.
            data.resize(1100);
            EXPECT_EQ(find_line_end({LINE_END_ANY, 0}, data.data(), data.size()), reference(data))
                << "ending " << (ending == "\n" ? "LF" : ending == "\r" ? "CR" : ending == "\r\n" ? "CRLF" : "LFCR")
                << " at " << at;
        }
    }
    // Data with no LF or CR at all must give nullopt.
    const std::string none(1000, 'y');
    EXPECT_EQ(find_line_end({LINE_END_ANY, 0}, none.data(), none.size()), std::nullopt);
}

}  // namespace

namespace {

// A line-length limit of 5 bytes, line end included, over calls as the filter makes them.
struct LineLimitCase {
    const char* name;
    LineEnd rule;
    std::vector<std::vector<std::string>> calls;
    std::vector<std::string> lines;  // handed to the sink before the assembly stopped
    bool too_long;
};

std::ostream& operator<<(std::ostream& out, const LineLimitCase& c) { return out << c.name; }

const LineEnd UNIX{LINE_END_UNIX, 0};

// "abcd\n" is exactly 5 bytes and passes, but "abcde\n" is 6 and stops the assembly after the two
// lines before it. In the ANY row "abcd\r\n" is 6 bytes, so only "abc\r\n" passes. Under NONE the
// held body counts: "abcde" is 5 and passes at EOS, while "abcdef" is 6 and passes nothing.
const LineLimitCase LINE_LIMIT_CASES[] = {
    {"lines_at_limit_pass", UNIX, {{"abcd\nab\nabcd\n", EOS_MARK}}, {"abcd\n", "ab\n", "abcd\n", EOS_MARK}, false},
    {"line_over_limit_in_a_run_stops_after_the_lines_before", UNIX, {{"ab\nab\nabcde\nab\n", EOS_MARK}},
     {"ab\n", "ab\n"}, true},
    {"line_at_limit_over_buckets_and_calls", UNIX, {{"ab", "c"}, {"d\nx", EOS_MARK}}, {"abcd\n", "x", EOS_MARK}, false},
    {"line_over_limit_over_buckets", UNIX, {{"x\nab", "c"}, {"de\n", EOS_MARK}}, {"x\n"}, true},
    {"unfinished_line_over_limit_stops_before_the_end", UNIX, {{"x\n", "abcdef"}}, {"x\n"}, true},
    {"held_line_at_limit_ends_the_body", UNIX, {{"abc", "de"}, {EOS_MARK}}, {"abcde", EOS_MARK}, false},
    {"none_at_limit", {LINE_END_NONE, 0}, {{"ab", "cd"}, {"e", EOS_MARK}}, {"abcde", EOS_MARK}, false},
    {"none_over_limit", {LINE_END_NONE, 0}, {{"ab", "cd"}, {"ef", EOS_MARK}}, {}, true},
    {"any_cr_lf_at_limit", {LINE_END_ANY, 0}, {{"abc\r\nabcd\r\n", EOS_MARK}}, {"abc\r\n"}, true},
};

class LineLimitTest : public LineAssemblyTest, public ::testing::WithParamInterface<LineLimitCase> {};

// Each row is run as the filter makes its calls, with a 5-byte line limit.
TEST_P(LineLimitTest, LongerLineStopsTheAssemblyAndNothingHeldPassesTheLimit) {
    const auto& c = GetParam();
    apr_bucket_brigade* pending = brigade();
    RecordingSink sink(c.rule);
    LineLimit limit;
    limit.max_length = 5;
    bool stopped = false;
    for (const auto& call : c.calls) {
        apr_bucket_brigade* input = brigade_of(call);
        // Starting at LIMIT_REACHED makes the loop call at least once. The loop goes on while the
        // limit stopped the call or input is left; it ends on LINE_TOO_LONG, END_OF_STREAM or
        // empty input.
        AssemblyStop stop = AssemblyStop::LIMIT_REACHED;
        while (stop == AssemblyStop::LIMIT_REACHED || (stop == AssemblyStop::INPUT_EMPTY && !APR_BRIGADE_EMPTY(input))) {
            stop = assemble_lines(c.rule, input, pending, sink, 4096, LongLineFiles::AS_GIVEN, &limit);
        }
        // The held count must stay within the maximum even in a call that stops as too long.
        EXPECT_LE(limit.held, limit.max_length);
        if (stop == AssemblyStop::LINE_TOO_LONG) {
            stopped = true;
            break;
        }
        // Held data is made to outlive the call only when assembly goes on to another call.
        hold_pending(pending, pool_);
    }
    EXPECT_EQ(stopped, c.too_long);
    EXPECT_EQ(sink.recorded, c.lines);
}

INSTANTIATE_TEST_SUITE_P(Limits, LineLimitTest, ::testing::ValuesIn(LINE_LIMIT_CASES),
                         [](const auto& info) { return std::string(info.param.name); });

// same shape as tests/unit/rewrite_filter/line_assembly_test.cpp (its own rows): a table of cases, one
// value and its expected result a row.
TEST(LineLimitValue, NumbersWithSuffixesWithinRange) {
    // A k, m or G suffix in either case multiplies by 2^10, 2^20 or 2^30. Accepted values run from
    // 1 to 2^30: "1073741824" passes and "1073741825" does not. Spaces, fractions, signs, a
    // trailing B or a bare suffix are all refused.
    const std::pair<const char*, std::optional<apr_size_t>> cases[] = {
        {"100", 100},
        {"1", 1},
        {"4k", 4096},
        {"4K", 4096},
        {"2m", 2u << 20},
        {"1G", 1u << 30},
        {"1073741824", 1u << 30},
        {"0", std::nullopt},
        {"0K", std::nullopt},
        {"2G", std::nullopt},
        {"1073741825", std::nullopt},
        {"99999999999999999999999", std::nullopt},
        {"", std::nullopt},
        {"-1", std::nullopt},
        {"1.5M", std::nullopt},
        {"10 K", std::nullopt},
        {"10KB", std::nullopt},
        {"M", std::nullopt},
        {"12x", std::nullopt},
    };
    for (const auto& [text, expected] : cases) {
        EXPECT_EQ(parse_line_limit(text), expected) << text;
    }
}

}  // namespace
