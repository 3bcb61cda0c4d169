// The httpd fixture itself: start, serve, refuse a bad configuration, stop.
#include "httpd_fixture.h"
#include "socket_client.h"

#include <signal.h>

#include <gtest/gtest.h>

namespace {

using testsupport::Httpd;
using testsupport::HttpdOptions;

// Each instance runs the same check under the MPM given as its parameter: event, worker or
// prefork.
class HarnessTest : public ::testing::TestWithParam<std::string> {};

TEST_P(HarnessTest, ServesAStaticFileUnderEachMpm) {
    HttpdOptions options;
    options.mpm = GetParam();
    Httpd httpd(options);
    // The file is written below the server's document root, so the request path /dir/hello.txt
    // reaches it.
    httpd.write_doc("dir/hello.txt", "hello, world\n");

    const auto response = testsupport::http_get(httpd.port(), "/dir/hello.txt");
    EXPECT_EQ(response.status, 200) << response.raw;
    EXPECT_EQ(response.body, "hello, world\n");
    EXPECT_EQ(response.header("Content-Type"), "text/plain");
    EXPECT_EQ(testsupport::http_get(httpd.port(), "/missing.txt").status, 404);

    // The pid is read before stop(). kill with signal 0 only checks that the process exists, so a
    // nonzero result means the server process is gone.
    const pid_t pid = httpd.pid();
    httpd.stop();
    EXPECT_FALSE(httpd.running());
    EXPECT_NE(::kill(pid, 0), 0) << "the server process must be gone after stop()";
    // A clean start, two requests and a stop must leave no line that error_lines() counts as a
    // fault.
    EXPECT_TRUE(httpd.error_lines().empty());
}

// The instance names are the MPM names, so a failure shows which MPM it came from.
INSTANTIATE_TEST_SUITE_P(Mpms, HarnessTest, ::testing::Values("event", "worker", "prefork"));

TEST(Harness, RefusedConfigurationReportsTheLine) {
    HttpdOptions options;
    options.config = "<Location /x>\n  NoSuchDirective here\n</Location>\n";
    // The check must fail, and its output must name both the unknown directive and the
    // configuration file that holds it.
    const auto check = Httpd::check_config(options);
    EXPECT_NE(check.exit_status, 0);
    EXPECT_NE(check.output.find("Invalid command 'NoSuchDirective'"), std::string::npos) << check.output;
    EXPECT_NE(check.output.find("httpd.conf"), std::string::npos) << check.output;
}

TEST(Harness, ConstructorThrowsOnARefusedConfiguration) {
    HttpdOptions options;
    options.config = "Bogus\n";
    // A refused configuration makes the constructor throw, so no Httpd object exists to use or
    // stop.
    EXPECT_THROW(Httpd{options}, std::runtime_error);
}

// A test fails on what the code or configuration under test may cause, not on errors httpd logs about
// its own connection handling.
TEST(Harness, ErrorLinesAreFaultsOfWhatIsUnderTest) {
    // counts says whether error_lines() must return the line. Only lines that the code or
    // configuration under test may cause count.
    struct LogLine {
        const char* text;
        bool counts;
    };
    const LogLine lines[] = {
        {"[Sun Dec 13 07:20:46.526099 2026] [mpm_event:notice] [pid 27164:tid 27164] AH00489: Apache/2.4.68 "
         "(Debian) configured -- resuming normal operations",
         false},
        {"[Sun Dec 13 07:20:46.618783 2026] [mpm_event:error] [pid 27166:tid 27174] (9)Bad file descriptor: "
         "AH03092: process_lingering_close: apr_pollset_add failure",
         false},
        {"[Sun Dec 13 07:20:47.001000 2026] [mpm_worker:error] [pid 27166:tid 27174] AH03092: a message number "
         "is httpd's own only where its module logs it",
         true},
        {"[Sun Dec 13 07:20:47.101000 2026] [core:error] [pid 27166:tid 27175] [client 127.0.0.1:40000] "
         "AH00124: Request exceeded the limit of 10 internal redirects",
         true},
        {"[Sun Dec 13 07:20:47.201000 2026] [authz_core:error] [pid 27166:tid 27176] [client 127.0.0.1:40002] "
         "AH01630: client denied by server configuration: /x",
         true},
        {"[Sun Dec 13 07:20:47.301000 2026] [core:alert] [pid 27166:tid 27177] [client 127.0.0.1:40004] "
         "/x/.htaccess: Invalid command 'Bogus'",
         true},
        {"[Sun Dec 13 07:20:47.401000 2026] [core:notice] [pid 27164:tid 27164] AH00052: child pid 27166 exit "
         "signal Segmentation fault (11)",
         true},
        {"[Sun Dec 13 07:20:47.501000 2026] [mpm_event:notice] [pid 27164:tid 27164] AH00491: caught SIGTERM, "
         "shutting down",
         false},
    };
    // Started with defaults and stopped at once. After stop the server no longer writes to its
    // log, so the file written below is all that error_lines() reads.
    Httpd httpd({});
    httpd.stop();
    std::string log;
    std::vector<std::string> faults;
    for (const auto& line : lines) {
        log += std::string(line.text) + "\n";
        if (line.counts) {
            faults.emplace_back(line.text);
        }
    }
    // The whole log is replaced, so the expected faults are exactly the lines marked counts, in
    // their order.
    testsupport::write_file(httpd.root() + "/logs/error.log", log);
    EXPECT_EQ(httpd.error_lines(), faults);
}

TEST(Harness, RawClientReadsWithDeadlines) {
    Httpd httpd({});
    testsupport::RawClient client(httpd.port());
    // The request is sent in pieces with 20 ms pauses, as set by {3, 10}, so the head reaches the
    // server over several reads.
    client.send_split("GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", {3, 10}, std::chrono::milliseconds(20));
    const std::string head = client.read_until("\r\n\r\n");
    // rfind(text, 0) == 0 means the head starts with the status line's protocol.
    EXPECT_EQ(head.rfind("HTTP/1.1 ", 0), 0u) << head;
    bool closed = false;
    // Connection: close makes the server end the connection after its answer, and the flag must
    // report that close.
    client.read_to_close(std::chrono::seconds(5), &closed);
    EXPECT_TRUE(closed);
}

}  // namespace
