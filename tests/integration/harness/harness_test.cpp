// The httpd fixture itself: start, serve, refuse a bad configuration, stop.
#include "httpd_fixture.h"
#include "socket_client.h"

#include <signal.h>

#include <gtest/gtest.h>

namespace {

using testsupport::Httpd;
using testsupport::HttpdOptions;

class HarnessTest : public ::testing::TestWithParam<std::string> {};

TEST_P(HarnessTest, ServesAStaticFileUnderEachMpm) {
    HttpdOptions options;
    options.mpm = GetParam();
    Httpd httpd(options);
    httpd.write_doc("dir/hello.txt", "hello, world\n");

    const auto response = testsupport::http_get(httpd.port(), "/dir/hello.txt");
    EXPECT_EQ(response.status, 200) << response.raw;
    EXPECT_EQ(response.body, "hello, world\n");
    EXPECT_EQ(response.header("Content-Type"), "text/plain");
    EXPECT_EQ(testsupport::http_get(httpd.port(), "/missing.txt").status, 404);

    const pid_t pid = httpd.pid();
    httpd.stop();
    EXPECT_FALSE(httpd.running());
    EXPECT_NE(::kill(pid, 0), 0) << "the server process must be gone after stop()";
    EXPECT_TRUE(httpd.error_lines().empty());
}

INSTANTIATE_TEST_SUITE_P(Mpms, HarnessTest, ::testing::Values("event", "worker", "prefork"));

TEST(Harness, RefusedConfigurationReportsTheLine) {
    HttpdOptions options;
    options.config = "<Location /x>\n  NoSuchDirective here\n</Location>\n";
    const auto check = Httpd::check_config(options);
    EXPECT_NE(check.exit_status, 0);
    EXPECT_NE(check.output.find("Invalid command 'NoSuchDirective'"), std::string::npos) << check.output;
    EXPECT_NE(check.output.find("httpd.conf"), std::string::npos) << check.output;
}

TEST(Harness, ConstructorThrowsOnARefusedConfiguration) {
    HttpdOptions options;
    options.config = "Bogus\n";
    EXPECT_THROW(Httpd{options}, std::runtime_error);
}

TEST(Harness, RawClientReadsWithDeadlines) {
    Httpd httpd({});
    testsupport::RawClient client(httpd.port());
    client.send_split("GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", {3, 10}, std::chrono::milliseconds(20));
    const std::string head = client.read_until("\r\n\r\n");
    EXPECT_EQ(head.rfind("HTTP/1.1 ", 0), 0u) << head;
    bool closed = false;
    client.read_to_close(std::chrono::seconds(5), &closed);
    EXPECT_TRUE(closed);
}

}  // namespace
