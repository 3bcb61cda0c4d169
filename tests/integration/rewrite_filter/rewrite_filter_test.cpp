// mod_varnel through a real httpd: rules, flags, the Varnel gate, headers, merging and directive errors.
#include "httpd_fixture.h"
#include "socket_client.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace {

using testsupport::Httpd;
using testsupport::HttpdOptions;

// mod_bucketeer's control bytes: a bucket boundary, a flush, and a pass of the brigade so far.
const std::string BUCKET = "\x02";
const std::string FLUSH = "\x06";
const std::string PASS = "\x10";

// One httpd serves every Location below for the whole suite. The /nest/ and /runs/ sub-Locations
// add no SetOutputFilter of their own: they take the filter, rules and line end from the enclosing
// block and change one thing. So editing an outer block also changes what its nested cases expect.
const char* const SERVER_CONFIG = R"CONF(
<Location /plain/>
  SetOutputFilter varnel
</Location>
<Location /literal/>
  SetOutputFilter varnel
  VarnelRewriteRule foo bar
  VarnelRewriteRule HELLO bye i
</Location>
<Location /regex/>
  SetOutputFilter varnel
  VarnelRewriteRule "(\w+)@(\w+)" "$2 at $1" R
  VarnelRewriteRule "^a" "b" R
  VarnelRewriteRule "\r(\n)" "$1" R
</Location>
<Location /icase/>
  SetOutputFilter varnel
  VarnelRewriteRule "hello" "bye" Ri
  VarnelRewriteRule "world" "x" R
</Location>
<Location /multi/>
  SetOutputFilter varnel
  VarnelLineEnd none
  VarnelRewriteRule "^b[a-z]*$" "X" Rm
</Location>
<Location /nomulti/>
  SetOutputFilter varnel
  VarnelLineEnd none
  VarnelRewriteRule "^b[a-z]*$" "X" R
</Location>
<Location /empty-match/>
  SetOutputFilter varnel
  VarnelRewriteRule "x*" "-" R
</Location>
<Location /too-long/>
  SetOutputFilter varnel
  VarnelLineEnd unix
  VarnelRewriteRule "^.+$" "$0$0$0$0$0$0$0$0$0" R
</Location>
<Location /env/>
  SetOutputFilter varnel
  SetEnv WHO world
  VarnelRewriteRule NAME "${WHO}!" V
  VarnelRewriteRule "(x)" "[${WHO}$1]" RV
  VarnelRewriteRule "keep" "${WHO}"
</Location>
<Location /envif/>
  SetOutputFilter varnel
  SetEnvIf User-Agent "^probe$" WHO=probe
  VarnelRewriteRule NAME "<${WHO}>" V
</Location>
<Location /gate/>
  SetOutputFilter BUCKETEER;varnel
  SetEnv Varnel "text/html text/plain"
  AddType image/png .png
  AddType text/css .css
  VarnelRewriteRule foo bar
</Location>
<Files "upper.htm">
  ForceType "Text/HTML; charset=UTF-8"
</Files>
<Location /nogate/>
  SetOutputFilter varnel
  AddType image/png .png
  VarnelRewriteRule foo bar
</Location>
<Location /headers/>
  SetOutputFilter varnel
  AddHandler send-as-is .asis
  VarnelRewriteRule foo bar
</Location>
<Location /bucketeer/>
  SetOutputFilter BUCKETEER;varnel
  VarnelRewriteRule "^.+$" "[$0]" R
</Location>
<Location /nest/>
  SetOutputFilter varnel
  VarnelLineEnd dos
  VarnelRewriteRule "^.+$" "[$0]" R
  VarnelRewriteRule 1 2
  VarnelRewriteRule 2 3
</Location>
<Location /nest/inner/>
  VarnelRewriteRule 3 4
</Location>
<Location /nest/unix/>
  VarnelLineEnd unix
</Location>
<Location /custom/>
  SetOutputFilter varnel
  VarnelLineEnd custom ;x
  VarnelRewriteRule "^.+$" "[$0]" R
</Location>
<Location /split/>
  SetOutputFilter BUCKETEER;varnel
  VarnelLineEnd unix
  VarnelRewriteRule foo bar
  VarnelRewriteRule "ba+r" "<$0>" R
</Location>
<Location /runs/>
  SetOutputFilter varnel
  VarnelLineEnd unix
  VarnelRewriteRule "fo+" "F" R
  VarnelRewriteRule "[0-9]+" "<$0>" R
  VarnelRewriteRule aa a
  VarnelRewriteRule "aba" "X" R
</Location>
<Location /runs/unmapped/>
  EnableMMAP off
</Location>
<Location /custom-in-rule/>
  SetOutputFilter varnel
  VarnelLineEnd custom ;
  VarnelRewriteRule "a;b" "X"
  VarnelRewriteRule "c" "d;"
  VarnelRewriteRule "e[;]f" "Y" R
</Location>
<Location /line-end-in-regex/>
  SetOutputFilter varnel
  VarnelLineEnd unix
  VarnelRewriteRule "x\n" "y" R
  VarnelRewriteRule "b\s+a" "Z" R
</Location>
<Location /multi-lines/>
  SetOutputFilter varnel
  VarnelLineEnd unix
  VarnelRewriteRule "^b" "X" Rm
  VarnelRewriteRule "2$" "E" Rm
  VarnelRewriteRule "AB" "ab" i
</Location>
<Location /env-chain/>
  SetOutputFilter varnel
  SetEnvIf User-Agent "^(.*)$" WHO=$1
  VarnelRewriteRule NAME "<${WHO}>" V
  VarnelRewriteRule "probe" "P"
  VarnelRewriteRule "o+" "0" R
</Location>
)CONF";

// One request per case. `path` is both the URL requested and, without its leading slash, the file
// written under the document root at suite setup. `content` is what that file holds, `expected` is
// the exact body the client must receive, and `request_headers` is used by the environment cases
// to set User-Agent.
struct BodyCase {
    const char* name;
    std::string path;
    std::string content;
    std::string expected;
    std::vector<std::string> request_headers = {};
};

// gtest prints a parameter through this operator, so a failing case is named rather than dumping
// bodies that reach hundreds of kilobytes.
std::ostream& operator<<(std::ostream& out, const BodyCase& c) { return out << c.name; }

std::string long_line(char c, std::size_t n) { return std::string(n, c); }

// One line of `size` bytes with "foo" and a number every 1000 bytes, as served (`input`) or as the
// /runs/ rules rewrite it: "foo" to "F", numbers in angle brackets.
std::string long_text(std::size_t size, bool input) {
    // "foo" plus n and "F<" plus n plus ">" have the same length, so both variants run the same
    // number of iterations and line up segment for segment. For n = 0 each segment is "foo0" or
    // "F<0>" followed by 990 dots, 994 bytes.
    std::string text;
    for (std::size_t n = 0; text.size() < size; ++n) {
        const std::string number = std::to_string(n);
        text += (input ? "foo" : "F") + (input ? number : "<" + number + ">") + std::string(990, '.');
    }
    // The single trailing newline makes the whole text one line under the unix line end of /runs/.
    return text + "\n";
}

// A long line and then 30,000 short ones, as served or as rewritten by the /runs/ rules.
std::string long_then_short(bool input) {
    std::string text = long_text(300000, input);
    for (int i = 0; i < 30000; ++i) {
        // Under the /runs/ rules "foo1 aaaaa" becomes "F<1> aaa". "fo+" gives F, the number gets
        // brackets, and the literal "aa" rule replaces aa, aa and keeps the last a, so each
        // 11-byte line comes out as 9 bytes.
        text += input ? "foo1 aaaaa\n" : "F<1> aaa\n";
    }
    return text;
}

const std::vector<BodyCase>& body_cases() {
    // Built on first call and kept, so the suite setup that writes the files and the parameter
    // list read the same vector. In /nest/inner/, "1" passes through the inherited rules 1→2 and
    // 2→3 and then the appended 3→4. Under the inherited dos line end a lone "\n" does not end a
    // line, so "1\nx\r\n" is one bracketed line, "[4\nx\r\n]". In /bucketeer/, "a\r" at a bucket
    // end closes the line "[a\r]", and the LF opening the next bucket becomes a line of its own.
    static const std::vector<BodyCase> cases = {
        {"no_rules_pass_lines_unchanged", "/plain/a.txt", "a\r\nb\rc\n\nlast", "a\r\nb\rc\n\nlast"},
        {"literal_rules_in_order", "/literal/a.txt", "foofoo hello Hello\nFOO\n", "barbar bye bye\nFOO\n"},
        {"literal_searches_past_nul", "/literal/nul.txt", std::string("foo\0foo\n", 8), std::string("bar\0bar\n", 8)},
        {"regex_groups_and_fresh_subjects", "/regex/a.txt", "joe@home\naaa\n", "home at joe\nbbb\n"},
        {"regex_removes_cr_of_line_end", "/regex/crlf.txt", "x\r\ny\r\n", "x\ny\n"},
        {"regex_stops_at_nul", "/regex/nul.txt", std::string("x@y\0x@y\n", 8), std::string("y at x\0x@y\n", 11)},
        {"regex_ignore_case_flag", "/icase/a.txt", "Hello HELLO World world\n", "bye bye World x\n"},
        {"multiline_flag_anchors_at_newlines", "/multi/a.txt", "a\nbcd\ne\n", "a\nX\ne\n"},
        {"without_multiline_anchors_at_subject", "/nomulti/a.txt", "a\nbcd\ne\n", "a\nbcd\ne\n"},
        {"empty_matches_progress", "/empty-match/a.txt", "abc\naxxb", "-a-b-c-\n--a--b-"},
        {"empty_match_after_match_at_end", "/empty-match/b.txt", "axx", "-a--"},
        {"failed_expansion_keeps_match", "/too-long/a.txt", "ab\n" + long_line('y', 10000) + "\n",
         "ab\nab\nab\nab\nab\nab\nab\nab\nab\n" + long_line('y', 10000) + "\n"},
        {"setenv_expands_v_rules", "/env/a.txt", "NAME x ${WHO} keep\n", "world! [worldx] ${WHO} ${WHO}\n"},
        {"setenvif_value", "/envif/a.txt", "NAME\n", "<probe>\n", {"User-Agent: probe"}},
        {"absent_variable_is_dropped", "/envif/b.txt", "NAME\n", "<>\n", {"User-Agent: other"}},
        {"gate_passes_listed_type", "/gate/a.txt", "foo\n", "bar\n"},
        {"gate_lowers_type_and_cuts_parameters", "/gate/upper.htm", "foo\n", "bar\n"},
        {"gate_passes_response_without_type", "/gate/untyped", "foo\n", "bar\n"},
        {"gate_removes_filter_for_other_types", "/gate/a.png", "foo\n", "foo\n"},
        {"gate_removed_filter_skips_later_brigades", "/gate/a.css", "foo" + PASS + "foo\n" + PASS + "foo\n",
         "foofoo\nfoo\n"},
        {"no_gate_without_variable", "/nogate/a.png", "foo\n", "bar\n"},
        {"any_cr_at_brigade_end_then_lf", "/bucketeer/a.txt", "a\r" + PASS + "\nb\n", "[a\r][\n][b\n]"},
        {"any_cr_at_bucket_end_then_lf", "/bucketeer/b.txt", "a\r" + BUCKET + "\nb", "[a\r][\n][b]"},
        {"lines_joined_over_buckets_and_flushes", "/bucketeer/c.txt",
         "a" + BUCKET + "b\nc" + FLUSH + "d" + PASS + "e\n", "[ab\n][cde\n]"},
        {"nested_rules_appended_after_inherited", "/nest/inner/a.txt", "1\nx\r\n", "[4\nx\r\n]"},
        {"enclosing_rules_and_line_end_inherited", "/nest/a.txt", "1\nx\r\n", "[3\nx\r\n]"},
        {"nested_line_end_overrides", "/nest/unix/a.txt", "1\nx\r\n", "[3\n][x\r\n]"},
        {"custom_line_end_uses_first_byte", "/custom/a.txt", "a;bx;c", "[a;][bx;][c]"},
        {"match_across_buckets_and_passes", "/split/a.txt", "xfo" + BUCKET + "o\nf" + PASS + "oo\nfoo" + FLUSH + "foo",
         "x<bar>\n<bar>\n<bar><bar>"},
        {"runs_of_lines_overlapping_matches", "/runs/a.txt", "foo1 aaaaa\nababa 22\nfoofoo\n",
         "F<1> aaa\nXba <22>\nFF\n"},
        {"line_longer_than_any_buffer", "/runs/long.txt", long_text(300000, true), long_text(300000, false)},
        // A line longer than a read portion makes the rest of the file mapped, or read in large portions.
        {"lines_after_a_long_line_mapped", "/runs/long-then-short.txt", long_then_short(true),
         long_then_short(false)},
        {"lines_after_a_long_line_unmapped", "/runs/unmapped/long-then-short.txt", long_then_short(true),
         long_then_short(false)},
        {"rule_holds_custom_line_end", "/custom-in-rule/a.txt", "a;b;c;e;f;a;b", "a;b;d;;e;f;a;b"},
        {"regex_holds_line_end", "/line-end-in-regex/a.txt", "ax\nbx\nb\na\n", "ayby" "b\na\n"},
        {"multiline_flag_on_runs_of_lines", "/multi-lines/a.txt", "b1\nab\nb2\nAb\n", "X1\nab\nXE\nab\n"},
        {"v_replacement_searched_by_later_rules", "/env-chain/a.txt", "NAME, NAME\n", "<P>, <P>\n",
         {"User-Agent: probe"}},
        {"v_replacement_changes_between_requests", "/env-chain/b.txt", "NAME, NAME\n", "<0ther>, <0ther>\n",
         {"User-Agent: oooother"}},
    };
    return cases;
}

// Each gtest suite runs these static hooks separately. So the parameterized suite and the
// VarnelServer tests each start and stop their own httpd through the one static pointer, with the
// case files written again each time.
class VarnelServer : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        HttpdOptions options;
        // bucketeer supplies the BUCKETEER filter that splits bodies at the control bytes,
        // setenvif and env supply SetEnvIf and SetEnv, and asis serves the .asis files of
        // /headers/.
        options.stock_modules = {"bucketeer", "setenvif", "env", "asis"};
        options.our_modules = {"mod_varnel"};
        options.config = SERVER_CONFIG;
        server_ = std::make_unique<Httpd>(options);
        for (const auto& c : body_cases()) {
            // Every case path starts with "/", which is dropped to make it relative to the
            // document root.
            server_->write_doc(c.path.substr(1), c.content);
        }
    }
    static void TearDownTestSuite() {
        // The guard covers a constructor that threw in SetUpTestSuite and left the pointer empty.
        // Error-log lines are checked once here, so they fail the suite, not the request that
        // logged them.
        if (server_) {
            EXPECT_TRUE(server_->error_lines().empty()) << server_->error_log();
        }
        server_.reset();
    }
    static testsupport::HttpResponse get(const std::string& path, const std::vector<std::string>& headers = {}) {
        return testsupport::http_get(server_->port(), path, headers);
    }
    static std::unique_ptr<Httpd> server_;
};

std::unique_ptr<Httpd> VarnelServer::server_;

// The parameterized fixture inherits the shared server and its get helper, and takes one BodyCase
// per test.
class BodyTest : public VarnelServer, public ::testing::WithParamInterface<BodyCase> {};

TEST_P(BodyTest, ClientReceivesTheRewrittenBody) {
    const auto& c = GetParam();
    const auto response = get(c.path, c.request_headers);
    // ASSERT stops the test on a wrong status, so a body comparison against an error page never
    // runs.
    ASSERT_EQ(response.status, 200) << response.raw;
    EXPECT_EQ(response.body, c.expected);
    // A length that httpd computes after the filter must describe the new body, never the file.
    if (response.has_header("Content-Length")) {
        EXPECT_EQ(response.header("Content-Length"), std::to_string(response.body.size()));
    }
}

// Case names become test names, so each must be unique and made only of letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(Responses, BodyTest, ::testing::ValuesIn(body_cases()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(VarnelServer, ProcessedResponseLosesLengthDigestAndRanges) {
    // The as-is file brings all three headers with it, as a script or a proxied backend would.
    // A small body reaches httpd's length filter whole, which then states the new length; a body
    // passed on in several portions goes out chunked without one.
    struct Size {
        std::size_t lines;
        bool length_expected;
    };
    // One line (9 bytes) is small enough to reach the length filter whole; 40000 lines (360000
    // bytes) are passed on in several portions.
    for (const Size size : {Size{1, true}, Size{40000, false}}) {
        std::string content;
        for (std::size_t i = 0; i < size.lines; ++i) {
            content += "foo line\n";
        }
        // The as-is format is header lines, a blank line, then the body. Its Content-Length states
        // the file's length, which the filter must not let through unchanged.
        server_->write_doc("headers/a.asis", "Content-Type: text/plain\nContent-Length: " +
                                                 std::to_string(content.size()) +
                                                 "\nContent-MD5: abc\nAccept-Ranges: bytes\n\n" + content);
        const auto response = get("/headers/a.asis");
        ASSERT_EQ(response.status, 200) << response.raw;
        // "foo" and "bar" have the same length, so the rewritten body keeps the file's size even
        // though its bytes differ.
        EXPECT_EQ(response.body.size(), content.size());
        EXPECT_EQ(response.body.substr(0, 9), "bar line\n");
        EXPECT_FALSE(response.has_header("Content-MD5")) << response.raw.substr(0, 400);
        EXPECT_FALSE(response.has_header("Accept-Ranges")) << response.raw.substr(0, 400);
        EXPECT_EQ(response.has_header("Content-Length"), size.length_expected) << response.raw.substr(0, 400);
    }
    // A static file's handler puts Accept-Ranges among the regular response headers.
    server_->write_doc("headers/static.txt", "foo\n");
    const auto response = get("/headers/static.txt");
    EXPECT_EQ(response.body, "bar\n");
    EXPECT_FALSE(response.has_header("Accept-Ranges")) << response.raw;
}

TEST_F(VarnelServer, GatedOutResponseKeepsItsHeaders) {
    // a.png was written at suite setup from body_cases with "foo\n". image/png is not in the
    // Varnel list, so the file passes untouched and keeps its 4-byte length and range support.
    const auto response = get("/gate/a.png");
    ASSERT_EQ(response.status, 200) << response.raw;
    EXPECT_EQ(response.header("Content-Length"), "4");
    EXPECT_EQ(response.header("Accept-Ranges"), "bytes");
    EXPECT_EQ(response.header("Content-Type"), "image/png");
}

TEST_F(VarnelServer, ResponseWithoutContentTypeHasNone) {
    // The file has no extension and /gate/ maps none to a type, so no Content-Type may be
    // invented.
    const auto response = get("/gate/untyped");
    EXPECT_FALSE(response.has_header("Content-Type")) << response.raw;
}

TEST_F(VarnelServer, ServerVersionCarriesTheToken) {
    const auto response = get("/plain/a.txt");
    EXPECT_NE(response.header("Server").find("Varnel/1.0.0"), std::string::npos) << response.header("Server");
}

TEST_F(VarnelServer, LargeBodyIsRewrittenAcrossManyPasses) {
    std::string content;
    std::string expected;
    // Lines are added until the body passes 3 MiB. Every 1000th line, starting with i = 0, also
    // adds a 70002-byte run of f's ending in "oo". Only its last f starts a "foo", so 69999 f's
    // followed by "bar" are expected.
    for (int i = 0; content.size() < 3 * 1024 * 1024; ++i) {
        const std::string n = std::to_string(i);
        content += "foo " + n + " foofoo\n";
        expected += "bar " + n + " barbar\n";
        if (i % 1000 == 0) {
            content += long_line('f', 70000) + "oo\n";
            expected += long_line('f', 69999) + "bar\n";
        }
    }
    server_->write_doc("literal/large.txt", content);
    // The long timeout leaves room for a multi-megabyte body rewritten in many passes.
    const auto response = testsupport::http_request(server_->port(), "GET", "/literal/large.txt", {}, "",
                                                    std::chrono::seconds(60));
    ASSERT_EQ(response.status, 200);
    EXPECT_EQ(response.body.size(), expected.size());
    // Comparing with == keeps megabytes out of a failure message; the size check above shows how
    // far the bodies differ.
    EXPECT_TRUE(response.body == expected) << "the rewritten body differs";
}

struct ConfigErrorCase {
    const char* name;
    std::string directives;
    std::string message;  // empty: the configuration must be accepted
};

std::ostream& operator<<(std::ostream& out, const ConfigErrorCase& c) { return out << c.name; }

// Each case is checked alone inside a Location /x/ with only mod_varnel loaded. A message is
// matched as a substring, so a prefix such as "VarnelMaxLineLength takes a number of bytes" covers
// the whole diagnostic.
const ConfigErrorCase CONFIG_CASES[] = {
    {"custom_without_character", "VarnelLineEnd custom", "You must specify the custom lineend character."},
    {"unknown_scheme", "VarnelLineEnd crlf", "Unknown lineend scheme"},
    {"regex_refused", "VarnelRewriteRule \"a(b\" x R",
     "VarnelRewriteRule: cannot compile the regular expression 'a(b'"},
    // httpd refuses an empty argument before the directive sees it, for literal and regex rules alike.
    {"empty_literal", "VarnelRewriteRule \"\" x", "VarnelRewriteRule takes two or three arguments"},
    {"empty_regex", "VarnelRewriteRule \"\" x R", "VarnelRewriteRule takes two or three arguments"},
    {"too_few_arguments", "VarnelRewriteRule a",
     "VarnelRewriteRule takes two or three arguments, Line-oriented text rewrite rule: From-pattern, To-pattern [, Flags]"},
    {"too_many_line_end_arguments", "VarnelLineEnd custom a b",
     "VarnelLineEnd takes 1-2 arguments, Use line ending: UNIX|MAC|DOS|ANY|NONE|CUSTOM [char]"},
    {"scheme_case_and_ignored_argument", "VarnelLineEnd Unix extra\nVarnelLineEnd DOS", ""},
    {"regex_that_matches_empty_accepted", "VarnelRewriteRule \"x*\" - R", ""},
    {"unknown_flags_ignored", "VarnelRewriteRule a b rIMvq", ""},
    {"max_line_length_not_a_number", "VarnelMaxLineLength 10x",
     "VarnelMaxLineLength takes a number of bytes from 1 to 1073741824, optionally followed by K, M or G (for "
     "example 4M), not '10x'"},
    {"max_line_length_zero", "VarnelMaxLineLength 0", "VarnelMaxLineLength takes a number of bytes"},
    {"max_line_length_past_range", "VarnelMaxLineLength 2G", "VarnelMaxLineLength takes a number of bytes"},
    {"max_line_length_with_suffix", "VarnelMaxLineLength 2M", ""},
};

class ConfigTest : public ::testing::TestWithParam<ConfigErrorCase> {};

TEST_P(ConfigTest, DirectiveIsCheckedWhenTheConfigurationIsRead) {
    const auto& c = GetParam();
    HttpdOptions options;
    options.our_modules = {"mod_varnel"};
    // Directives holding "\n" put several lines in one block, as the scheme_case case does to test
    // two VarnelLineEnd settings.
    options.config = "<Location /x/>\n" + c.directives + "\n</Location>\n";
    const auto check = Httpd::check_config(options);
    // An empty message means the configuration must pass the check with exit status zero;
    // otherwise it must fail and its output must name the message.
    if (c.message.empty()) {
        EXPECT_EQ(check.exit_status, 0) << check.output;
    } else {
        EXPECT_NE(check.exit_status, 0);
        EXPECT_NE(check.output.find(c.message), std::string::npos) << check.output;
    }
}

INSTANTIATE_TEST_SUITE_P(Directives, ConfigTest, ::testing::ValuesIn(CONFIG_CASES),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
