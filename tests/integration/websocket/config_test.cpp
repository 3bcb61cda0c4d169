// WebSocketHandler and SupportDraft75 as httpd reads them: refusals with their exact messages,
// plug-in validation, relative paths, override files, one release for every load; and the sample
// plug-ins under each MPM.
#include <stdlib.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <cstring>
#include <string>
#include <vector>

#include "websocket_server.h"

namespace {

using testsupport::Httpd;
using testsupport::HttpdOptions;
using namespace std::chrono_literals;

HttpdOptions with_location(const std::string& body) {
    HttpdOptions options;
    options.our_modules = {"mod_quenlo"};
    options.config = "<Location /ws>\n  SetHandler websocket-handler\n" + body + "\n</Location>\n";
    return options;
}

// The module folder as a path relative to a check's server root (a folder right below the temp
// folder), so that only resolving it under the server root finds the plug-in.
std::string modules_relative_to_server_root() {
    std::string up = "..";
    for (const auto& part : std::filesystem::temp_directory_path().relative_path()) {
        if (!part.empty()) {
            up += "/..";
        }
    }
    return up + testsupport::our_module_dir();
}

struct DirectiveCase {
    const char* name;
    std::string config;    // placed inside <Location /ws>, or whole when it starts with '!'
    const char* message;   // null: the configuration is accepted
};

class Directive : public ::testing::TestWithParam<DirectiveCase> {};

TEST_P(Directive, AcceptedOrRefusedWithItsMessage) {
    const DirectiveCase& c = GetParam();
    HttpdOptions options = with_location(c.config);
    if (c.config.front() == '!') {
        options.config = c.config.substr(1);
    }
    const auto check = Httpd::check_config(options);
    if (c.message == nullptr) {
        EXPECT_EQ(check.exit_status, 0) << check.output;
        return;
    }
    EXPECT_NE(check.exit_status, 0);
    // httpd reports the line, then the message on a line of its own: the module's own messages start
    // with their number and go on with what they are about (the path, the loader's reason).
    const std::size_t at = check.output.find("httpd.conf:\n");
    ASSERT_NE(at, std::string::npos) << check.output;
    std::string line = check.output.substr(at + 12, check.output.find('\n', at + 12) - (at + 12));
    if (line.rfind("QNL", 0) == 0 && line.size() > 10 && line.compare(8, 2, ": ") == 0) {
        line = line.substr(10);
    }
    EXPECT_EQ(line.substr(0, std::strlen(c.message)), c.message) << check.output;
    if (line != c.message) {
        EXPECT_EQ(line.compare(std::strlen(c.message), 1, " "), 0) << "more than the message: " << line;
    }
}

const std::string PROBE = "  WebSocketHandler @MODULES@/quenlo_probe.so ";
const std::string TAKES_TWO =
    "WebSocketHandler takes two arguments, Shared library containing WebSocket implementation followed by function "
    "initialization function name";
const std::string INVALID = "Invalid response from initialization function";

INSTANTIATE_TEST_SUITE_P(
    Configurations, Directive,
    ::testing::Values(
        DirectiveCase{"Echo", "  WebSocketHandler @MODULES@/mod_brisel.so echo_init", nullptr},
        DirectiveCase{"Counter", "  WebSocketHandler @MODULES@/mod_pellix.so dumb_increment_init", nullptr},
        DirectiveCase{"ExactRecordSize", PROBE + "exact_size_init", nullptr},
        DirectiveCase{"RelativePathUnderServerRoot",
                      "  WebSocketHandler " + modules_relative_to_server_root() + "/mod_brisel.so echo_init", nullptr},
        DirectiveCase{"Draft75Flag", "  SupportDraft75 On", nullptr},
        DirectiveCase{"MissingLibrary", "  WebSocketHandler @MODULES@/no_such_plugin.so echo_init",
                      "Could not open WebSocket handler module"},
        DirectiveCase{"RelativePathNotUnderServerRoot", "  WebSocketHandler mod_brisel.so echo_init",
                      "Could not open WebSocket handler module"},
        DirectiveCase{"MissingInitFunction", "  WebSocketHandler @MODULES@/mod_brisel.so no_such_init",
                      "Could not find initialization function in module"},
        DirectiveCase{"NullDescriptor", PROBE + "null_init", INVALID.c_str()},
        DirectiveCase{"RecordSizeOneShort", PROBE + "short_size_init", INVALID.c_str()},
        DirectiveCase{"InterfaceVersionTwo", PROBE + "bad_version_init", INVALID.c_str()},
        DirectiveCase{"VersionOneWithTheShortRecord", PROBE + "short_version_one_init", INVALID.c_str()},
        DirectiveCase{"NoOnData", PROBE + "no_data_init", INVALID.c_str()},
        DirectiveCase{"OneArgument", "  WebSocketHandler @MODULES@/mod_brisel.so", TAKES_TWO.c_str()},
        DirectiveCase{"ThreeArguments", "  WebSocketHandler @MODULES@/mod_brisel.so echo_init extra", TAKES_TWO.c_str()},
        DirectiveCase{"FlagNotOnOrOff", "  SupportDraft75 maybe", "SupportDraft75 must be On or Off"},
        DirectiveCase{"HandlerAtServerLevel", "!WebSocketHandler @MODULES@/mod_brisel.so echo_init\n",
                      "WebSocketHandler not allowed here"},
        DirectiveCase{"FlagAtServerLevel", "!SupportDraft75 On\n", "SupportDraft75 not allowed here"},
        DirectiveCase{"AllowedOrigins",
                      "  WebSocketAllowedOrigins https://a.example http://b.example:8080 null\n"
                      "  WebSocketAllowedOrigins chrome-extension://abcdef",
                      nullptr},
        DirectiveCase{"AnyOrigin", "  WebSocketAllowedOrigins *", nullptr},
        DirectiveCase{"OriginWithoutScheme", "  WebSocketAllowedOrigins https://a.example a.example",
                      "WebSocketAllowedOrigins: 'a.example' is not an origin (scheme://host[:port] as browsers send "
                      "it, 'null' or '*')"},
        DirectiveCase{"OriginWithPath", "  WebSocketAllowedOrigins https://a.example/",
                      "WebSocketAllowedOrigins: 'https://a.example/' is not an origin (scheme://host[:port] as "
                      "browsers send it, 'null' or '*')"},
        DirectiveCase{"OriginsAtServerLevel", "!WebSocketAllowedOrigins https://a.example\n",
                      "WebSocketAllowedOrigins not allowed here"}),
    [](const auto& info) { return std::string(info.param.name); });

// A file the counted probe plug-ins log "init x" and "release x" to; httpd inherits the variable.
class ReleaseLog : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = testsupport::make_temp_dir("quenlo-release");
        ::chmod(dir_.c_str(), 0777);
        path_ = dir_ + "/release.log";
        ::setenv("QUENLO_PROBE_RELEASE_LOG", path_.c_str(), 1);
    }
    void TearDown() override {
        ::unsetenv("QUENLO_PROBE_RELEASE_LOG");
        testsupport::remove_tree(dir_);
    }

    std::vector<std::string> lines() const {
        std::vector<std::string> out;
        const std::string text = testsupport::read_file(path_);
        std::size_t from = 0;
        for (std::size_t end; (end = text.find('\n', from)) != std::string::npos; from = end + 1) {
            out.push_back(text.substr(from, end - from));
        }
        return out;
    }

    long count(const std::string& line) const {
        const auto all = lines();
        return std::count(all.begin(), all.end(), line);
    }

    std::string dir_;
    std::string path_;
};

TEST_F(ReleaseLog, SecondHandlerInASectionReleasesTheFirstAtOnce) {
    const auto check = Httpd::check_config(with_location(PROBE + "counted_a_init\n" + PROBE + "counted_b_init"));
    ASSERT_EQ(check.exit_status, 0) << check.output;
    // a is released when b replaces it, before the configuration is torn down and b released.
    EXPECT_EQ(lines(), (std::vector<std::string>{"init a", "init b", "release a", "release b"}));
}

TEST_F(ReleaseLog, EveryLoadIsReleasedOnceByShutdown) {
    {
        Httpd httpd(with_location(PROBE + "counted_b_init"));
        // A served connection shows that httpd has finished reading its configuration (it reads it
        // more than once while starting), so the stop below is an orderly shutdown.
        testsupport::WebSocketClient client(httpd.port());
        const auto response = client.handshake(wstest::request_for(httpd.port(), testsupport::draft76_request("/ws")));
        ASSERT_EQ(response.status, 101) << response.raw;
        client.send_text("up");
        ASSERT_TRUE(client.read_frame().has_value());
    }
    EXPECT_GE(count("init b"), 1);
    EXPECT_EQ(count("release b"), count("init b")) << testsupport::read_file(path_);
}

// Where AuthConfig overrides are allowed, an override file may name the plug-in; it is loaded for
// the request that reads the file and released when that request ends.
TEST_F(ReleaseLog, OverrideFileLoadsAndReleasesPerRequest) {
    HttpdOptions options;
    options.our_modules = {"mod_quenlo"};
    options.config =
        "<Directory @DOCROOT@/ws>\n  AllowOverride AuthConfig\n  SetHandler websocket-handler\n</Directory>\n"
        "<Directory @DOCROOT@/fileinfo>\n  AllowOverride FileInfo\n  SetHandler websocket-handler\n</Directory>\n";
    Httpd httpd(options);
    // The override file is read by a child running as the server user, which may not be able to enter
    // the build tree (a checkout under /root, say): it loads a copy inside the server root.
    const std::string plugin = httpd.root() + "/quenlo_probe.so";
    testsupport::write_file(plugin, testsupport::read_file(testsupport::our_module("quenlo_probe")));
    const std::string directive = "WebSocketHandler " + plugin + " counted_a_init\n";
    httpd.write_doc("ws/.htaccess", directive);
    httpd.write_doc("fileinfo/.htaccess", directive);

    {
        testsupport::WebSocketClient client(httpd.port());
        const auto response =
            client.handshake(wstest::request_for(httpd.port(), testsupport::draft76_request("/ws/")));
        ASSERT_EQ(response.status, 101) << response.raw;
        client.send_text("through an override file");
        const auto frame = client.read_frame();
        ASSERT_TRUE(frame.has_value());
        EXPECT_EQ(frame->payload, "through an override file");
        client.socket().send(testsupport::CLOSING_FRAME);
        client.socket().read_to_close(5s);
    }
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (count("release a") < 1 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(20ms);
    }
    EXPECT_EQ(lines(), (std::vector<std::string>{"init a", "release a"}));

    // Where only FileInfo overrides are allowed, the directive is refused.
    testsupport::WebSocketClient refused(httpd.port());
    const auto response =
        refused.handshake(wstest::request_for(httpd.port(), testsupport::draft76_request("/fileinfo/")));
    EXPECT_EQ(response.status, 500) << response.raw;
    EXPECT_NE(httpd.error_log().find("WebSocketHandler not allowed here"), std::string::npos);
}

class UnderMpm : public ::testing::TestWithParam<std::string> {};

// The handler keeps its request thread for the whole connection and the counter adds a thread of
// its own; both must work whether httpd serves with processes or threads.
TEST_P(UnderMpm, EchoAndCounterWork) {
    HttpdOptions options;
    options.mpm = GetParam();
    options.our_modules = {"mod_quenlo"};
    options.config =
        "<Location /echo>\n  SetHandler websocket-handler\n  WebSocketHandler @MODULES@/mod_brisel.so echo_init\n"
        "</Location>\n<Location /counter>\n  SetHandler websocket-handler\n"
        "  WebSocketHandler @MODULES@/mod_pellix.so dumb_increment_init\n</Location>\n";
    Httpd httpd(options);

    testsupport::WebSocketClient echo(httpd.port());
    ASSERT_EQ(echo.handshake(wstest::request_for(httpd.port(), testsupport::draft76_request("/echo"))).status, 101);
    testsupport::WebSocketClient counter(httpd.port());
    auto request = wstest::request_for(httpd.port(), testsupport::draft76_request("/counter"));
    request.protocol = "dumb-increment-protocol";
    ASSERT_EQ(counter.handshake(request).status, 101);

    echo.send_text("under " + GetParam());
    const auto echoed = echo.read_frame();
    ASSERT_TRUE(echoed.has_value());
    EXPECT_EQ(echoed->payload, "under " + GetParam());
    for (const char* expected : {"0", "1", "2"}) {
        const auto frame = counter.read_frame();
        ASSERT_TRUE(frame.has_value());
        EXPECT_EQ(frame->payload, expected);
    }
    echo.socket().send(testsupport::CLOSING_FRAME);
    EXPECT_EQ(echo.socket().read_to_close(5s), testsupport::CLOSING_FRAME);
    counter.socket().send(testsupport::CLOSING_FRAME);
    const std::string rest = counter.socket().read_to_close(5s);
    ASSERT_GE(rest.size(), 2u);
    EXPECT_EQ(rest.substr(rest.size() - 2), testsupport::CLOSING_FRAME) << "the closing frame ends the stream";
    EXPECT_EQ(httpd.error_lines(), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(Mpms, UnderMpm, ::testing::Values("event", "worker", "prefork"));

}  // namespace
