// mod_varnel through a real httpd: encoded bodies, the line-length limit, and what it logs.
#include "httpd_fixture.h"
#include "socket_client.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace {

using testsupport::Httpd;
using testsupport::HttpdOptions;

// mod_bucketeer's control byte that passes the brigade so far on: the response's head goes out then.
const std::string PASS = "\x10";
// Its control byte that only starts a new bucket.
const std::string BUCKET = "\x02";

// Each Location exercises one guard. /gz/ runs varnel straight on stored gzip files, /gz-chain/
// puts INFLATE before it and DEFLATE after it so it sees text, the two limit locations split
// bodies with BUCKETEER under a 100-byte limit, /default-limit/ sets no limit, and /gated/ limits
// the content types through the Varnel variable.
const char* const GUARDS_CONFIG = R"CONF(
AddEncoding gzip .gz
<Location /gz/>
  SetOutputFilter varnel
  # Gzip's own first bytes: a rule that would corrupt every gzip body it touched.
  VarnelRewriteRule "\x1f\x8b\x08" "XYZ" R
  VarnelRewriteRule foo bar
</Location>
<Location /gz-chain/>
  SetOutputFilter INFLATE;varnel;DEFLATE
  VarnelRewriteRule foo bar
</Location>
<Location /limit/>
  SetOutputFilter BUCKETEER;varnel
  VarnelLineEnd unix
  VarnelMaxLineLength 100
  VarnelRewriteRule "o" "0" R
</Location>
<Location /limit-none/>
  SetOutputFilter BUCKETEER;varnel
  VarnelLineEnd none
  VarnelMaxLineLength 100
  VarnelRewriteRule o 0
</Location>
<Location /default-limit/>
  SetOutputFilter varnel
  VarnelRewriteRule o 0
</Location>
<Location /gated/>
  SetOutputFilter varnel
  SetEnv Varnel text/html
  VarnelRewriteRule o 0
</Location>
)CONF";

// What `gzip FLAG -c` writes for a file FILE_NAME holding `input` (gzip -d wants the .gz ending).
std::string through_gzip(const char* flag, const char* file_name, const std::string& input) {
    // The directory is removed before the exit status is checked, so a failing gzip still leaves
    // nothing behind; PATH is narrowed to the system bin directories.
    const std::string dir = testsupport::make_temp_dir("varnel-gzip");
    testsupport::write_file(dir + "/" + file_name, input);
    const auto result = testsupport::run_capture({"gzip", flag, "-c", dir + "/" + file_name}, {"PATH=/usr/bin:/bin"});
    testsupport::remove_tree(dir);
    EXPECT_EQ(result.exit_status, 0) << result.output;
    return result.output;
}

// The bytes gzip makes of `text` (no name or time stamp in the header).
std::string gzip(const std::string& text) {
    return through_gzip("-n", "in", text);
}

std::string gunzip(const std::string& bytes) {
    return through_gzip("-d", "in.gz", bytes);
}

// The largest peak resident size (VmHWM, kB) among the server's children.
long largest_child_peak_kb(const Httpd& server) {
    // Stays 0 when the server has no children.
    long largest = 0;
    for (pid_t child : server.children()) {
        std::istringstream status(testsupport::read_file("/proc/" + std::to_string(child) + "/status"));
        for (std::string line; std::getline(status, line);) {
            if (line.rfind("VmHWM:", 0) == 0) {
                // The line reads like "VmHWM:   5120 kB"; stol skips the leading blanks and stops
                // at the space before "kB", giving 5120.
                largest = std::max(largest, std::stol(line.substr(6)));
            }
        }
    }
    return largest;
}

class VarnelGuards : public ::testing::Test {
protected:
    // One server serves every test of the suite. Debug logging is enabled only for varnel, so its
    // decision lines appear while other modules log at warn.
    static void SetUpTestSuite() {
        HttpdOptions options;
        options.stock_modules = {"bucketeer", "deflate", "env"};
        options.our_modules = {"mod_varnel"};
        options.log_level = "warn varnel:debug";
        options.config = GUARDS_CONFIG;
        server_ = std::make_unique<Httpd>(options);
    }
    static void TearDownTestSuite() {
        // The log is checked before reset, while the server object can still be read; every error
        // line must be a QNL02006 cut message.
        if (server_) {
            // The only errors are the cut responses' own.
            for (const auto& line : server_->error_lines()) {
                EXPECT_NE(line.find("QNL02006:"), std::string::npos) << line;
            }
        }
        server_.reset();
    }
    static testsupport::HttpResponse get(const std::string& path, const std::vector<std::string>& headers = {}) {
        // Uses a 30-second timeout, long enough for the large bodies in these tests.
        return testsupport::http_request(server_->port(), "GET", path, headers, "", std::chrono::seconds(30));
    }
    // Error-log lines written since `from` (a size of the log taken before) that hold `needle`.
    static std::vector<std::string> log_lines_with(std::size_t from, const std::string& needle) {
        std::vector<std::string> found;
        // `from` is a byte offset into the log as a whole; taking it before a request limits the
        // search to the lines that request wrote.
        std::istringstream log(server_->error_log().substr(from));
        for (std::string line; std::getline(log, line);) {
            if (line.find(needle) != std::string::npos) {
                found.push_back(line);
            }
        }
        return found;
    }
    static std::unique_ptr<Httpd> server_;
};

// Defines the static member that every test in the suite shares.
std::unique_ptr<Httpd> VarnelGuards::server_;

std::string numbered_lines(const std::string& word, int count) {
    // For example, ("foo", 2) gives "foo 0\nfoo 1\n".
    std::string text;
    for (int i = 0; i < count; ++i) {
        text += word + " " + std::to_string(i) + "\n";
    }
    return text;
}

TEST_F(VarnelGuards, GzipBodyWithoutInflatePassesByteForByte) {
    const std::string compressed = gzip(numbered_lines("foo", 2000));
    // The gzip magic bytes must really be in the body, or the corrupting rule would have nothing
    // to act on and the test would prove nothing.
    ASSERT_NE(compressed.find("\x1f\x8b\x08"), std::string::npos);
    server_->write_doc("gz/a.txt.gz", compressed);
    const std::size_t log_start = server_->error_log().size();
    // Two requests, one without and one with Accept-Encoding. Because of AddEncoding both get the
    // stored gzip bytes unchanged.
    for (const std::vector<std::string>& headers :
         {std::vector<std::string>{}, std::vector<std::string>{"Accept-Encoding: gzip"}}) {
        const auto response = get("/gz/a.txt.gz", headers);
        ASSERT_EQ(response.status, 200) << response.raw.substr(0, 400);
        EXPECT_EQ(response.header("Content-Encoding"), "gzip");
        EXPECT_TRUE(response.body == compressed) << "the compressed body was changed";
        // The filter left the response alone, headers included.
        EXPECT_EQ(response.header("Content-Length"), std::to_string(compressed.size()));
        EXPECT_TRUE(gunzip(response.body) == numbered_lines("foo", 2000)) << "the body does not decompress to the file";
    }
    // The QNL02002 debug line is the filter's reason for leaving the response alone, and it must
    // name gzip.
    const auto decisions = log_lines_with(log_start, "QNL02002:");
    ASSERT_FALSE(decisions.empty()) << server_->error_log().substr(log_start);
    EXPECT_NE(decisions[0].find("[varnel:debug]"), std::string::npos) << decisions[0];
    EXPECT_NE(decisions[0].find("gzip"), std::string::npos) << decisions[0];
}

TEST_F(VarnelGuards, InflateVarnelDeflateRewritesTheDecodedText) {
    // Large enough that the body leaves the filters in several portions.
    const std::string text = numbered_lines("foo", 60000);
    const std::string expected = numbered_lines("bar", 60000);
    server_->write_doc("gz-chain/a.txt.gz", gzip(text));

    // INFLATE gives varnel plain text. DEFLATE compresses again only for a client that accepts
    // gzip, so the second request must get the rewritten text with no Content-Encoding.
    const auto compressed = get("/gz-chain/a.txt.gz", {"Accept-Encoding: gzip"});
    ASSERT_EQ(compressed.status, 200) << compressed.raw.substr(0, 400);
    EXPECT_EQ(compressed.header("Content-Encoding"), "gzip");
    EXPECT_TRUE(gunzip(compressed.body) == expected) << "the decompressed body is not the rewritten text";

    const auto plain = get("/gz-chain/a.txt.gz");
    ASSERT_EQ(plain.status, 200) << plain.raw.substr(0, 400);
    EXPECT_FALSE(plain.has_header("Content-Encoding")) << plain.raw.substr(0, 400);
    EXPECT_TRUE(plain.body == expected) << "the body is not the rewritten text";
}

struct LimitCase {
    const char* name;
    std::string path;
    std::string content;
    std::string expected;  // the whole body; for a cut one, what came before the cut
    bool cut;
    // 500 is used when the cut comes before the response head has gone out, so an error status can
    // still be sent.
    int status = 200;
};

// Lets gtest print a failing parameter by its name.
std::ostream& operator<<(std::ostream& out, const LimitCase& c) { return out << c.name; }

// 99 bytes plus "\n" is exactly the 100-byte limit; one more 'o' makes a line of 101 bytes.
const std::string O99 = std::string(99, 'o');
const std::string Z99 = std::string(99, '0');

// Limit 100 bytes, line end included.
const LimitCase LIMIT_CASES[] = {
    {"line_at_limit_rewritten", "/limit/a.txt", "one\n" + O99 + "\nlast", "0ne\n" + Z99 + "\nlast", false},
    {"line_at_limit_over_buckets_rewritten", "/limit/b.txt", "one\n" + O99.substr(0, 60) + BUCKET + O99.substr(60) + "\n",
     "0ne\n" + Z99 + "\n", false},
    {"line_over_limit_after_head_cuts_body", "/limit/c.txt", "one\n" + PASS + O99 + "o\nafter\n", "0ne\n", true},
    {"line_over_limit_over_buckets_cuts_body", "/limit/d.txt",
     "one\n" + PASS + O99.substr(0, 60) + BUCKET + O99.substr(60) + "o\nafter\n", "0ne\n", true},
    {"unfinished_line_over_limit_cuts_body", "/limit/e.txt", "one\n" + PASS + O99 + BUCKET + "oo", "0ne\n", true},
    {"line_over_limit_before_head_is_an_error", "/limit/f.txt", O99 + "o\nafter\n", "", true, 500},
    {"none_body_at_limit_rewritten", "/limit-none/a.txt", O99 + "\n", Z99 + "\n", false},
    {"none_body_over_limit_cuts", "/limit-none/b.txt", O99 + BUCKET + "oo", "", true, 500},
};

// LimitTest is a separate test suite, so the inherited SetUpTestSuite and TearDownTestSuite start
// and stop a server of its own.
class LimitTest : public VarnelGuards, public ::testing::WithParamInterface<LimitCase> {};

TEST_P(LimitTest, LongerLineCutsTheResponseVisibly) {
    const auto& c = GetParam();
    // Documents are stored by path without the leading slash.
    server_->write_doc(c.path.substr(1), c.content);
    const std::size_t log_start = server_->error_log().size();
    testsupport::RawClient client(server_->port());
    // A cut response must end the connection by itself; the others are read to the end of theirs.
    ASSERT_TRUE(client.send("GET " + c.path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" +
                            (c.cut ? "" : "Connection: close\r\n") + "\r\n"));
    bool closed = false;
    const std::string raw = client.read_to_close(std::chrono::seconds(10), &closed);
    ASSERT_EQ(raw.rfind("HTTP/1.1 " + std::to_string(c.status), 0), 0u) << raw;
    const auto cut_lines = log_lines_with(log_start, "QNL02006:");
    if (!c.cut) {
        const auto response = testsupport::parse_http_response(raw);
        EXPECT_EQ(response.body, c.expected);
        // The message is built only when the expectation fails, and then cut_lines is not empty,
        // so indexing [0] is in range.
        EXPECT_TRUE(cut_lines.empty()) << cut_lines[0];
        return;
    }
    // The server closes the connection after a cut body, and the chunked body has no last chunk.
    EXPECT_TRUE(closed) << raw;
    if (c.status == 200) {
        // "\r\n0\r\n\r\n" would be the chunked body's last chunk; a cut response must not have
        // one.
        EXPECT_EQ(raw.find("\r\n0\r\n\r\n"), std::string::npos) << raw;
        const std::size_t body = raw.find("\r\n\r\n");
        // The search starts at the end of the head, so only the body can match the text sent
        // before the cut.
        EXPECT_NE(raw.find(c.expected, body), std::string::npos) << raw;
    }
    EXPECT_EQ(raw.find("after"), std::string::npos) << raw;
    // Rewritten text holds '0's, so any run of 'o's would come from the long line that was over
    // the limit.
    EXPECT_EQ(raw.find("ooo"), std::string::npos) << "part of the long line went out: " << raw;
    ASSERT_EQ(cut_lines.size(), 1u) << server_->error_log().substr(log_start);
    EXPECT_NE(cut_lines[0].find("[varnel:error]"), std::string::npos) << cut_lines[0];
    EXPECT_NE(cut_lines[0].find(c.path), std::string::npos) << cut_lines[0];
    EXPECT_NE(cut_lines[0].find("VarnelMaxLineLength (100 bytes)"), std::string::npos) << cut_lines[0];
}

// Names each instance after its case, for example
// Lines/LimitTest.LongerLineCutsTheResponseVisibly/line_at_limit_rewritten.
INSTANTIATE_TEST_SUITE_P(Lines, LimitTest, ::testing::ValuesIn(LIMIT_CASES),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(VarnelGuards, BodyWithoutLineEndsPastTheDefaultLimitIsRefusedInBoundedMemory) {
    // 32 MB without a line end: held whole, it would take the child 64 MB and more.
    std::string body;
    // 32u << 20 is 33554432 bytes, filled with a 27-byte phrase that has no line end.
    body.reserve(32u << 20);
    while (body.size() < (32u << 20)) {
        body += "abcdefghijklmnopqrstuvwxyz ";
    }
    server_->write_doc("default-limit/big.txt", body);
    // Frees the test process's own copy; the memory measured below belongs to the server's
    // children.
    body.clear();
    body.shrink_to_fit();
    const std::size_t log_start = server_->error_log().size();
    const auto response = get("/default-limit/big.txt");
    EXPECT_EQ(response.status, 500) << response.raw.substr(0, 400);
    EXPECT_EQ(response.body.find("abcdef"), std::string::npos);
    // A sanitizer's allocator keeps freed memory aside and its runtime adds its own: no bound to check there.
    if (testsupport::sanitizers().empty()) {
        // 40 * 1024 kB is 40 MB, below the 64 MB a child would need to hold the whole body.
        EXPECT_LT(largest_child_peak_kb(*server_), 40 * 1024) << "a child's peak memory is not bounded by the limit";
    }
    const auto cut_lines = log_lines_with(log_start, "QNL02006:");
    ASSERT_EQ(cut_lines.size(), 1u) << server_->error_log().substr(log_start);
    // 4194304 is 4 << 20, the default limit that applies when no VarnelMaxLineLength is set.
    EXPECT_NE(cut_lines[0].find("4194304 bytes"), std::string::npos) << cut_lines[0];
    // The server goes on serving.
    server_->write_doc("default-limit/small.txt", "foo\n");
    // The o→0 rule turns "foo\n" into "f00\n", showing that the next request after the refusal is
    // still served and rewritten.
    EXPECT_EQ(get("/default-limit/small.txt").body, "f00\n");
}

TEST_F(VarnelGuards, DebugLogShowsTheDecisionsForAResponse) {
    struct Decision {
        std::string path;
        std::string number;
        std::string says;
    };
    server_->write_doc("gated/a.txt", "foo\n");
    server_->write_doc("default-limit/d.txt", "foo\n");
    // Each path brings out one decision: /gated/ is refused by its content type, and
    // /default-limit/ reports its rules.
    const Decision decisions[] = {
        {"/gated/a.txt", "QNL02001:", "content type text/plain is not among Varnel=\"text/html\""},
        {"/default-limit/d.txt", "QNL02005:", "rules: 1, regular expressions among them: 0"},
    };
    for (const auto& d : decisions) {
        const std::size_t log_start = server_->error_log().size();
        ASSERT_EQ(get(d.path).status, 200);
        const auto lines = log_lines_with(log_start, d.number);
        ASSERT_EQ(lines.size(), 1u) << server_->error_log().substr(log_start);
        EXPECT_NE(lines[0].find("[varnel:debug]"), std::string::npos) << lines[0];
        EXPECT_NE(lines[0].find(d.says), std::string::npos) << lines[0];
    }
    // The read mode of files is among the decisions.
    const std::size_t log_start = server_->error_log().size();
    get("/default-limit/d.txt");
    const auto lines = log_lines_with(log_start, "QNL02005:");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("a file is read in 64 KB portions, and after a longer line mapped"), std::string::npos)
        << lines[0];
}

}  // namespace
