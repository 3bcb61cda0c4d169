// mod_tessik through a real httpd: the query table, handler names, HEAD, errors, pieces and follow mode.
#include "httpd_fixture.h"
#include "package_version.h"
#include "follow_client.h"
#include "socket_client.h"

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <stdexcept>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using testsupport::Httpd;
using testsupport::HttpdOptions;
using Clock = std::chrono::steady_clock;
using viewer_test::FollowClient;

// The access log format "%r %>s" writes each request line with its final status, which
// request_finished and the HTTP/2 test search for. The folders differ only in settings. logs turns
// viewing on and plain turns it off. configured names a view- handler without ViewEnable, and
// configured/enabled adds it. notviewer names a handler outside the view- prefix. byfile allows
// FileInfo overrides, while limited allows only Indexes, so its .htaccess ViewEnable is refused.
constexpr const char* VIEWER_CONFIG = R"(
CustomLog "@ROOT@/logs/access.log" "%r %>s"
<Directory "@DOCROOT@/logs">
  ViewEnable On
</Directory>
<Directory "@DOCROOT@/plain">
  ViewEnable Off
</Directory>
<Directory "@DOCROOT@/configured">
  SetHandler view-tail
</Directory>
<Directory "@DOCROOT@/configured/other">
  SetHandler view-something
</Directory>
<Directory "@DOCROOT@/configured/enabled">
  SetHandler view-tail
  ViewEnable yes
</Directory>
<Directory "@DOCROOT@/notviewer">
  SetHandler viewer-x
</Directory>
<Directory "@DOCROOT@/byfile">
  AllowOverride FileInfo
</Directory>
<Directory "@DOCROOT@/limited">
  AllowOverride Indexes
</Directory>
)";

// Shared by the suite fixture, the restart test and the HTTP/2 test, so each server loads
// mod_tessik with the same folders and log format.
HttpdOptions viewer_options() {
    HttpdOptions options;
    options.our_modules = {"mod_tessik"};
    options.config = VIEWER_CONFIG;
    return options;
}

// "L001\n" ... for the numbered lines first..last.
std::string numbered(int first, int last) {
    std::string text;
    char line[16];
    for (int i = first; i <= last; ++i) {
        std::snprintf(line, sizeof line, "L%03d\n", i);
        text += line;
    }
    return text;
}

// 511 'a's and 89 'b's make a 600-character line. The expectations show the viewer cuts it after
// 511 characters: head=2 yields "first\n" plus the a's, and the b's with the newline count as a
// line of their own, which is what pattern=^b matches.
const std::string LONG_LINE = std::string(511, 'a') + std::string(89, 'b') + "\n";
// The explicit length 9 keeps the embedded NUL and everything after it; the C-string constructor
// would stop at "ab". The table expects view=0 to give "abxy\n".
const std::string NUL_FILE = std::string("ab\0cd\nxy\n", 9);

// One httpd is started per test suite and shared by all its tests, so the files written in
// SetUpTestSuite stay in place for every case.
class ViewerTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        server_ = std::make_unique<Httpd>(viewer_options());
        // The same numbers.log goes into every folder, so one query can be compared across the
        // configurations of VIEWER_CONFIG.
        for (const char* folder : {"logs", "plain", "configured", "configured/other", "configured/enabled", "notviewer",
                                   "byfile", "limited"}) {
            server_->write_doc(std::string(folder) + "/numbers.log", numbered(1, 120));
        }
        server_->write_doc("logs/plus.log", "a+b\naab\na b\nxyz\n");
        server_->write_doc("logs/long.log", "first\n" + LONG_LINE);
        server_->write_doc("logs/crlf.log", "one\r\ntwo\r\nthree\r\n");
        server_->write_doc("logs/nul.log", NUL_FILE);
        server_->write_doc("logs/empty.log", "");
        // byfile allows FileInfo overrides, so this ViewEnable takes effect. The same line under
        // limited makes requests there fail, and it produces the single error that
        // TearDownTestSuite accepts.
        server_->write_doc("byfile/.htaccess", "ViewEnable On\n");
        server_->write_doc("limited/.htaccess", "ViewEnable On\n");
    }
    static void TearDownTestSuite() {
        // The one error expected: ViewEnable in an .htaccess file that may not hold it.
        for (const auto& line : server_->error_lines()) {
            // Every error line must carry this message, so any other error fails the suite; a log
            // with no error lines passes.
            EXPECT_NE(line.find("limited/.htaccess: ViewEnable not allowed here"), std::string::npos) << line;
        }
        // The server is stopped only after its error log has been checked.
        server_.reset();
    }

    static testsupport::HttpResponse get(const std::string& target) {
        return testsupport::http_get(server_->port(), target);
    }

    // ViewerFollowTest inherits these statics, so its own suite runs SetUpTestSuite again and gets
    // a fresh server with the same files.
    static std::unique_ptr<Httpd> server_;
};

std::unique_ptr<Httpd> ViewerTest::server_;

struct QueryCase {
    const char* target;
    std::string body;
};

// The rows show the query rules. An empty or unknown query serves the last 100 lines (21 to 120).
// view=N gives the first N lines, view=-N the last N, and view=0 the whole file. A later key
// overrides an earlier one, as in tail=1&tail=2 giving the last two. Keys are matched
// case-insensitively after percent-decoding, and a pair with a bad escape is dropped. Limits out
// of range give the whole file.
TEST_F(ViewerTest, QueriesGiveExactBodies) {
    const std::string all = numbered(1, 120);
    // same shape as tests/integration/viewer/viewer_test.cpp (its rows): a table, one query a row.
    const QueryCase cases[] = {
        {"/logs/numbers.log", all},  // no query: not a viewer request
        {"/logs/numbers.log?", numbered(21, 120)},
        {"/logs/numbers.log?a=b", numbered(21, 120)},
        {"/logs/numbers.log?head=3", numbered(1, 3)},
        {"/logs/numbers.log?tail=3", numbered(118, 120)},
        {"/logs/numbers.log?view=0", all},
        {"/logs/numbers.log?view=00", ""},
        {"/logs/numbers.log?view=", ""},
        {"/logs/numbers.log?view=-", ""},
        {"/logs/numbers.log?view=2", numbered(1, 2)},
        {"/logs/numbers.log?view=-2", numbered(119, 120)},
        {"/logs/numbers.log?head=-3", numbered(1, 3)},
        {"/logs/numbers.log?head=abc", ""},
        {"/logs/numbers.log?head=2abc", numbered(1, 2)},
        {"/logs/numbers.log?tail=-2147483648", all},
        {"/logs/numbers.log?head=99999999999", all},
        {"/logs/numbers.log?head=20&tail=5", numbered(116, 120)},
        {"/logs/numbers.log?tail=5&view=0", all},
        {"/logs/numbers.log?tail=1&tail=2", numbered(119, 120)},
        {"/logs/numbers.log?TAIL=2", numbered(119, 120)},
        {"/logs/numbers.log?Head=2", numbered(1, 2)},
        {"/logs/numbers.log?tail%20=2", numbered(21, 120)},
        {"/logs/numbers.log?h%65ad=%32", numbered(1, 2)},
        {"/logs/numbers.log?head=%3&tail=1", numbered(120, 120)},
        {"/logs/numbers.log?he%zzad=2&tail=1", numbered(120, 120)},
        {"/logs/numbers.log?tail=10&pattern=5", "L115\n"},
        {"/logs/numbers.log?head=10&pattern=5", "L005\n"},
        {"/logs/numbers.log?view=0&pattern=^L11", numbered(110, 119)},
        {"/logs/numbers.log?head=2&pattern=", numbered(1, 2)},
        {"/logs/numbers.log?head=2&stream=0", numbered(1, 2)},
        {"/logs/numbers.log?head=2&stream=maybe", numbered(1, 2)},
        {"/logs/numbers.log?head=2&stream", numbered(1, 2)},
        {"/logs/plus.log?view=0&pattern=a+b", "aab\n"},
        {"/logs/plus.log?view=0&pattern=a%2Bb", "aab\n"},
        {"/logs/plus.log?view=0&pattern=a%5C%2Bb", "a+b\n"},
        {"/logs/empty.log?tail=5", ""},
        {"/logs/empty.log?view=0", ""},
        {"/logs/long.log?head=1", "first\n"},
        {"/logs/long.log?head=2", "first\n" + LONG_LINE.substr(0, 511)},
        {"/logs/long.log?head=3", "first\n" + LONG_LINE},
        {"/logs/long.log?tail=1", LONG_LINE.substr(0, 511)},
        {"/logs/long.log?view=0&pattern=^b", LONG_LINE.substr(511)},
        {"/logs/crlf.log?tail=1", "three\r\n"},
        {"/logs/crlf.log?view=0&pattern=o%0D", "two\r\n"},
        {"/logs/nul.log?view=0", "abxy\n"},
        {"/plain/numbers.log?tail=1", all},
        // A viewer handler named by the configuration is not one of the fix-up's constants:
        // without a query it serves the first 100 lines, whatever follows "view-".
        {"/configured/numbers.log", numbered(1, 100)},
        {"/configured/numbers.log?tail=1", numbered(1, 100)},
        {"/configured/other/numbers.log", numbered(1, 100)},
        {"/configured/enabled/numbers.log", numbered(1, 100)},
        {"/configured/enabled/numbers.log?tail=1", "L120\n"},
    };
    // SCOPED_TRACE tags each failure with the row's target, since every row is checked by the same
    // three expectations.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        const auto response = get(c.target);
        // Every row, including those served unfiltered from plain or without a query, must answer
        // 200 with text/plain.
        EXPECT_EQ(response.status, 200) << response.raw;
        EXPECT_EQ(response.body, c.body);
        EXPECT_EQ(response.header("Content-Type"), "text/plain");
    }
}

// Refresh carries the last refresh value that decodes. A streaming value (on, YES, 1, enable)
// suppresses the header, while off, 0 or any other word leaves it in place.
TEST_F(ViewerTest, RefreshHeaderUnlessStreaming) {
    struct RefreshCase {
        const char* query;
        const char* refresh;  // "": no header
    };
    const RefreshCase cases[] = {
        {"?refresh=10", "10"},
        {"?refresh=10&stream=off", "10"},
        {"?refresh=1&refresh=5%3B%20url%3Dx", "5; url=x"},
        {"?refresh=1&refresh=5%3B%20url%3D%2Fx", "1"},  // %2F does not decode: that pair is dropped
        {"?refresh=10&stream=on", ""},
        {"?stream=on&refresh=10", ""},
        {"?refresh=10&stream=YES", ""},
        {"?refresh=10&stream=1", ""},
        {"?refresh=10&stream=enable", ""},
        {"?tail=1", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.query);
        // HEAD takes the fix-up path of a GET but never enters follow mode.
        const auto response =
            testsupport::http_request(server_->port(), "HEAD", std::string("/logs/numbers.log") + c.query);
        EXPECT_EQ(response.status, 200);
        // An empty refresh in the table means no header is expected, so both presence and value
        // are checked.
        EXPECT_EQ(response.has_header("Refresh"), *c.refresh != '\0') << response.raw;
        EXPECT_EQ(response.header("Refresh"), c.refresh);
    }
    // A GET must set the same header; under plain viewing is off, so no header is added.
    EXPECT_EQ(get("/logs/numbers.log?tail=1&refresh=7").header("Refresh"), "7");
    EXPECT_FALSE(get("/plain/numbers.log?refresh=7").has_header("Refresh"));
}

// HEAD answers 200 with text/plain and no body even where a GET would report a bad pattern or fail
// with 500 for a missing file.
TEST_F(ViewerTest, HeadRequestsGetTextPlainAndNoBody) {
    for (const char* target : {"/logs/numbers.log?tail=5", "/logs/numbers.log?pattern=(", "/logs/missing.log?tail=5",
                               "/configured/numbers.log"}) {
        SCOPED_TRACE(target);
        const auto response = testsupport::http_request(server_->port(), "HEAD", target);
        EXPECT_EQ(response.status, 200) << response.raw;
        EXPECT_EQ(response.header("Content-Type"), "text/plain");
        EXPECT_EQ(response.body, "");
    }
}

// The pattern is compiled before the file is opened, so a missing file still gets the 200 message
// rather than a 500.
TEST_F(ViewerTest, BadPatternGetsTheMessageEvenForAMissingFile) {
    for (const char* file : {"numbers.log", "missing.log"}) {
        const auto response = get(std::string("/logs/") + file + "?tail=5&pattern=a(b");
        EXPECT_EQ(response.status, 200) << file;
        EXPECT_EQ(response.header("Content-Type"), "text/plain");
        EXPECT_EQ(response.body, "Cannot compile regular expression:\n\n\t\"a(b\"\n");
    }
}

// Without a pattern error, a missing file fails with 500 whether a tail or the whole file is asked
// for.
TEST_F(ViewerTest, MissingFileGives500) {
    EXPECT_EQ(get("/logs/missing.log?tail=5").status, 500);
    EXPECT_EQ(get("/logs/missing.log?view=0").status, 500);
}

// Both folders hold the same ViewEnable On line in .htaccess; only the AllowOverride setting
// differs.
TEST_F(ViewerTest, ViewEnableInHtaccessNeedsFileInfo) {
    EXPECT_EQ(get("/byfile/numbers.log?tail=1").body, "L120\n");
    EXPECT_EQ(get("/limited/numbers.log?tail=1").status, 500) << "ViewEnable is not allowed by AllowOverride Indexes";
}

// Only GET and HEAD are handled: the POST gets the whole file, query and all.
TEST_F(ViewerTest, OtherMethodsAndOtherHandlersAreLeftAlone) {
    const auto post = testsupport::http_request(server_->port(), "POST", "/logs/numbers.log?tail=1", {}, "x=y");
    EXPECT_EQ(post.body, numbered(1, 120)) << "served by httpd's default handler";
    const auto other = get("/notviewer/numbers.log");
    EXPECT_EQ(other.body, numbered(1, 120)) << "a name that does not start with view- is declined";
}

TEST_F(ViewerTest, ServerVersionCarriesTheToken) {
    // QUENLO_PACKAGE_VERSION is joined to "mod_tessik/" by literal concatenation, so it must
    // expand to a string literal.
    EXPECT_NE(get("/logs/numbers.log?tail=1").header("Server").find("mod_tessik/" QUENLO_PACKAGE_VERSION), std::string::npos);
}

class ViewerFollowTest : public ViewerTest {
protected:
    // Binary append mode adds the text exactly at the end with no newline translation. The stream
    // closes when the function returns, so the bytes are flushed before the client waits for them.
    void append(const std::string& path, const std::string& text) {
        std::ofstream out(path, std::ios::binary | std::ios::app);
        out << text;
    }

    // True once the access log shows the request line that carries `marker`: httpd logs a
    // request when it has finished with it.
    static bool request_finished(const std::string& marker, std::chrono::seconds timeout = 15s) {
        // Reads the whole access log every 50 ms until the marker shows up or the timeout passes.
        // The id= values are unique per test, so the marker identifies one request line.
        const auto deadline = Clock::now() + timeout;
        while (Clock::now() < deadline) {
            if (testsupport::read_file(server_->root() + "/logs/access.log").find(marker) != std::string::npos) {
                return true;
            }
            std::this_thread::sleep_for(50ms);
        }
        return false;
    }
};

// With stream=on, head=1 does not stop after one line: the rest of the file (b and c) follows,
// then each append. The Refresh header is left out despite refresh=5.
TEST_F(ViewerFollowTest, AfterHeadTheRestFollowsThenAppendedLines) {
    const std::string path = server_->write_doc("logs/follow-head.log", "a\nb\nc\n");
    FollowClient client(server_->port(), "/logs/follow-head.log?head=1&stream=on&refresh=5&id=fh");
    EXPECT_NE(client.head().find("200 OK"), std::string::npos) << client.head();
    EXPECT_EQ(client.head().find("Refresh"), std::string::npos) << client.head();
    EXPECT_EQ(client.body_until("c\n"), "a\nb\nc\n");
    append(path, "d\n");
    EXPECT_EQ(client.body_until("d\n"), "a\nb\nc\nd\n");
    append(path, "partial");
    EXPECT_EQ(client.body_until("partial"), "a\nb\nc\nd\npartial") << "unterminated text is sent as it comes";
    append(path, " end\n");
    EXPECT_EQ(client.body_until("end\n"), "a\nb\nc\nd\npartial end\n");

    // An access-log entry appears only after httpd is done with the request, so finding id=fh
    // proves the follow loop noticed the departed client.
    client.abort();
    EXPECT_TRUE(request_finished("id=fh")) << "the request must end once its client has gone";
}

// tail=2 starts at "keep 3" and takes in the unterminated "keep-partial"; "drop 2" lies before it
// and the pattern would drop it anyway.
TEST_F(ViewerFollowTest, AfterTailTheUnterminatedEndAndAppendsFollowThroughThePattern) {
    const std::string path = server_->write_doc("logs/follow-tail.log", "keep 1\ndrop 2\nkeep 3\nkeep-partial");
    FollowClient client(server_->port(), "/logs/follow-tail.log?tail=2&stream=true&pattern=keep&id=ft");
    EXPECT_EQ(client.body_until("keep-partial"), "keep 3\nkeep-partial");
    // The newline that completes the partial line arrives as a piece of its own and, not
    // matching, is dropped: each piece is tested by itself.
    append(path, "\ndrop 5\nkeep 6\n");
    EXPECT_EQ(client.body_until("keep 6\n"), "keep 3\nkeep-partialkeep 6\n");

    client.close();
    EXPECT_TRUE(request_finished("id=ft"));
}

// view=- asks for zero lines, so following starts at the end of the file: the old lines never
// appear, only what is appended.
TEST_F(ViewerFollowTest, TailZeroStartsAfterTheLastNewline) {
    const std::string path = server_->write_doc("logs/follow-zero.log", "old 1\nold 2\n");
    FollowClient client(server_->port(), "/logs/follow-zero.log?view=-&stream=on&id=fz");
    EXPECT_EQ(client.body_after(300ms), "");
    append(path, "new 3\n");
    EXPECT_EQ(client.body_until("new 3\n"), "new 3\n");
    client.abort();
    EXPECT_TRUE(request_finished("id=fz"));
}

class ViewerRestart : public ::testing::TestWithParam<std::string> {};

// Each MPM needs its own server, so this test builds one rather than using the suite's. SIGUSR1
// asks httpd for a graceful restart. The final GET checks that the server serves again after the
// restart.
TEST_P(ViewerRestart, FollowRequestsEndWhenTheServerRestartsGracefully) {
    HttpdOptions options = viewer_options();
    options.mpm = GetParam();
    Httpd server(options);
    server.write_doc("logs/quiet.log", "quiet\n");
    FollowClient client(server.port(), "/logs/quiet.log?stream=on");
    EXPECT_EQ(client.body_until("quiet\n"), "quiet\n");
    ASSERT_EQ(::kill(server.pid(), SIGUSR1), 0);
    EXPECT_TRUE(client.ends_within(20s)) << "a follow request must not hold a graceful restart up";
    EXPECT_EQ(testsupport::http_get(server.port(), "/logs/quiet.log?tail=1").body, "quiet\n");
}

INSTANTIATE_TEST_SUITE_P(Mpms, ViewerRestart, ::testing::Values("event", "worker", "prefork"));

// A client program whose standard output is read while it runs.
class RunningCommand {
public:
    explicit RunningCommand(const std::vector<std::string>& argv) {
        int fds[2];
        // The parent keeps the read end and the child's standard output becomes the write end.
        if (::pipe(fds) != 0) {
            throw std::runtime_error("pipe failed");
        }
        pid_ = ::fork();
        // In the child, both pipe ends are closed after dup2 and exit status 127 follows a failed
        // exec, so the child never returns into the test.
        if (pid_ == 0) {
            ::dup2(fds[1], STDOUT_FILENO);
            ::close(fds[0]);
            ::close(fds[1]);
            std::vector<char*> args;
            for (const auto& arg : argv) {
                // execvp takes non-const char pointers. The strings live in argv, which outlives
                // the exec call in the child.
                args.push_back(const_cast<char*>(arg.c_str()));
            }
            args.push_back(nullptr);
            ::execvp(args[0], args.data());
            ::_exit(127);
        }
        ::close(fds[1]);
        // The write end is already closed in the parent, so read returns 0 once the child exits
        // rather than blocking forever.
        fd_ = fds[0];
    }
    ~RunningCommand() {
        kill();
        ::close(fd_);
    }
    // Copies are deleted because the destructor kills the child and closes fd_: two owners would
    // do both twice.
    RunningCommand(const RunningCommand&) = delete;
    RunningCommand& operator=(const RunningCommand&) = delete;

    // Reads until the output holds `text`, the program ends or the deadline passes; returns the output so far.
    std::string output_until(const std::string& text, std::chrono::milliseconds timeout = 10s) {
        const auto deadline = Clock::now() + timeout;
        // output_ grows across calls, so a later call returns everything read so far. The HTTP/2
        // test therefore expects "one\ntwo\n" from its second call.
        while (output_.find(text) == std::string::npos) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            pollfd readable{fd_, POLLIN, 0};
            // The wait is bounded by the time left, so the deadline holds across reads. A timeout,
            // a poll error, end of file or a read error ends the loop and returns the partial
            // output.
            if (left.count() <= 0 || ::poll(&readable, 1, static_cast<int>(left.count())) <= 0) {
                break;
            }
            char chunk[4096];
            const ssize_t n = ::read(fd_, chunk, sizeof chunk);
            if (n <= 0) {
                break;
            }
            output_.append(chunk, static_cast<std::size_t>(n));
        }
        return output_;
    }

    // Ends the program at once, as a client that vanishes.
    void kill() {
        // SIGKILL gives no chance of an orderly close. waitpid reaps the child, and resetting pid_
        // makes the destructor's call do nothing.
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
            pid_ = -1;
        }
    }

private:
    pid_t pid_ = -1;
    int fd_ = -1;
    std::string output_;
};

// Over HTTP/2 a request runs on a secondary connection whose socket is not the client's: following
// must neither take that for a hung-up client nor outlive the client that goes.
TEST_F(ViewerFollowTest, FollowsOverHttp2AndEndsWhenTheClientGoes) {
    HttpdOptions options = viewer_options();
    options.stock_modules = {"http2"};
    options.global_config = "Protocols h2c http/1.1\n";
    // h2c with prior knowledge lets curl speak HTTP/2 over plain TCP without TLS or an upgrade.
    Httpd server(options);
    const std::string path = server.write_doc("logs/h2.log", "one\n");
    RunningCommand curl({"curl", "--http2-prior-knowledge", "--silent", "--no-buffer", "--max-time", "60",
                         "http://127.0.0.1:" + std::to_string(server.port()) + "/logs/h2.log?stream=on&id=h2"});
    ASSERT_EQ(curl.output_until("one\n"), "one\n") << "curl without HTTP/2, or the request failed";
    // The pause lets the follow request read to the end of the file first, so "two" can only
    // arrive by following.
    std::this_thread::sleep_for(300ms);
    append(path, "two\n");
    EXPECT_EQ(curl.output_until("two\n"), "one\ntwo\n") << "the follow request ended before the file grew";

    curl.kill();
    const auto deadline = Clock::now() + 15s;
    std::string log;
    // With the "%r %>s" format the finished request logs as "GET ... HTTP/2.0 200", so this waits
    // for the line that proves the request ended.
    while (log.find("id=h2 HTTP/2.0") == std::string::npos && Clock::now() < deadline) {
        std::this_thread::sleep_for(50ms);
        log = testsupport::read_file(server.root() + "/logs/access.log");
    }
    EXPECT_NE(log.find("GET /logs/h2.log?stream=on&id=h2 HTTP/2.0 200"), std::string::npos)
        << "the request must end once its client has gone:\n" << log;
}

struct EnableCase {
    const char* word;
    bool accepted;
};

TEST(ViewerEnable, DirectiveWords) {
    // Each word is only checked by httpd's configuration test, with no server started. Only the
    // two words outside the accepted set, "2" and "enabled", are expected to be refused.
    const EnableCase cases[] = {{"On", true},  {"ENABLE", true}, {"1", true},        {"Off", true},
                                {"0", true},   {"disable", true}, {"2", false},      {"enabled", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.word);
        HttpdOptions options;
        options.our_modules = {"mod_tessik"};
        options.config = std::string("<Directory \"@DOCROOT@\">\n  ViewEnable ") + c.word + "\n</Directory>\n";
        const auto check = Httpd::check_config(options);
        // Acceptance and httpd's boolean-word message must agree: an accepted word leaves no
        // message, and a refused one must carry it.
        EXPECT_EQ(check.exit_status == 0, c.accepted) << check.output;
        const bool has_message = check.output.find("Boolean word must be either true/false, on/off, yes/no, or 1/0") !=
                                 std::string::npos;
        EXPECT_EQ(has_message, !c.accepted) << check.output;
    }
}

}  // namespace
