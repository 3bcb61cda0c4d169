// The httpd that the WebSocket integration tests share: one location per plug-in behaviour.
#pragma once

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "httpd_fixture.h"
#include "websocket_client.h"

namespace wstest {

using namespace std::chrono_literals;

// Worker threads for a few hundred long-lived connections, and mod_reqtimeout with timeouts
// short enough that an idle connection would be cut within a test.
inline testsupport::HttpdOptions websocket_server_options() {
    testsupport::HttpdOptions options;
    options.stock_modules = {"reqtimeout"};
    options.our_modules = {"mod_quenlo"};
    options.global_config = R"(
StartServers 2
ServerLimit 4
ThreadLimit 128
ThreadsPerChild 128
MaxRequestWorkers 512
MinSpareThreads 16
MaxSpareThreads 512
RequestReadTimeout header=2 body=1
)";
    // path, plug-in library, init function, SupportDraft75
    const struct {
        const char* path;
        const char* library;
        const char* init;
        bool draft75;
    } locations[] = {
        {"/echo", "mod_brisel", "echo_init", false},
        {"/echo75", "mod_brisel", "echo_init", true},
        {"/counter", "mod_pellix", "dumb_increment_init", false},
        {"/probe", "quenlo_probe", "probe_init", true},
        {"/closer", "quenlo_probe", "closer_init", true},
        {"/sender", "quenlo_probe", "sender_init", false},
        {"/refuse", "quenlo_probe", "refuse_init", false},
        {"/pick", "quenlo_probe", "pick_last_init", false},
        {"/header", "quenlo_probe", "header_init", true},
        {"/unoffered", "quenlo_probe", "pick_unoffered_init", false},
    };
    for (const auto& l : locations) {
        options.config += std::string("<Location ") + l.path + ">\n  SetHandler websocket-handler\n" +
                          "  WebSocketHandler @MODULES@/" + l.library + ".so " + l.init + "\n" +
                          (l.draft75 ? "  SupportDraft75 On\n" : "") + "</Location>\n";
    }
    // A nested section with a directive of the module but no plug-in: nothing is served there.
    options.config += "<Location /echo75/inner>\n  SupportDraft75 On\n</Location>\n";
    // Origins: a list for the section, inherited by a nested section that names another plug-in, and
    // reopened to any origin by a nested "*".
    options.config += "<Location /origins>\n  SetHandler websocket-handler\n"
                      "  WebSocketHandler @MODULES@/mod_brisel.so echo_init\n  SupportDraft75 On\n"
                      "  WebSocketAllowedOrigins https://good.example HTTP://Also.Example:8080\n</Location>\n"
                      "<Location /origins/probe>\n"
                      "  WebSocketHandler @MODULES@/quenlo_probe.so probe_init\n</Location>\n"
                      "<Location /origins/any>\n"
                      "  WebSocketHandler @MODULES@/mod_brisel.so echo_init\n  WebSocketAllowedOrigins *\n</Location>\n";
    return options;
}

// Where the probe plug-ins write what the module called: one file per connection id, in a folder
// the server user can write to.
class ProbeLog {
public:
    ProbeLog() : dir_(testsupport::make_temp_dir("quenlo-probe")) { ::chmod(dir_.c_str(), 0777); }
    ~ProbeLog() { testsupport::remove_tree(dir_); }
    ProbeLog(const ProbeLog&) = delete;
    ProbeLog& operator=(const ProbeLog&) = delete;

    // A fresh connection id, so that repeated runs of a test never share a file.
    std::string unique_id(const std::string& prefix) const { return prefix + "-" + std::to_string(++issued_); }

    // The request headers that make a probe connection log under this id.
    std::vector<std::string> headers(const std::string& id) const {
        return {"X-Probe-Log: " + path(id), "X-Probe-Id: " + id};
    }

    std::vector<std::string> lines(const std::string& id) const {
        std::vector<std::string> out;
        const std::string text = testsupport::read_file(path(id));
        std::size_t from = 0;
        for (std::size_t end; (end = text.find('\n', from)) != std::string::npos; from = end + 1) {
            out.push_back(text.substr(from, end - from));
        }
        return out;
    }

    // Waits until the line has been logged (the module may still be finishing the connection).
    bool wait_for(const std::string& id, const std::string& line, std::chrono::milliseconds timeout = 5s) const {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            for (const auto& logged : lines(id)) {
                if (logged == line) {
                    return true;
                }
            }
            if (std::chrono::steady_clock::now() > deadline) {
                return false;
            }
            std::this_thread::sleep_for(20ms);
        }
    }

private:
    std::string path(const std::string& id) const { return dir_ + "/" + id + ".log"; }
    std::string dir_;
    mutable int issued_ = 0;
};

// A request for this server, with Host naming it as clients do.
inline testsupport::HandshakeRequest request_for(std::uint16_t port, testsupport::HandshakeRequest request) {
    request.host = "127.0.0.1:" + std::to_string(port);
    return request;
}

// One server and one probe folder per test binary, started before the first test and stopped after
// the last. Register it once per binary with ::testing::AddGlobalTestEnvironment.
class SharedServer : public ::testing::Environment {
public:
    void SetUp() override {
        probe_log_ = std::make_unique<ProbeLog>();
        httpd_ = std::make_unique<testsupport::Httpd>(websocket_server_options());
    }
    void TearDown() override {
        // Nothing the tests do may make httpd log an error or lose a child to a signal.
        EXPECT_EQ(httpd_->error_lines(), std::vector<std::string>{});
        EXPECT_EQ(httpd_->error_log().find("exit signal"), std::string::npos) << httpd_->error_log();
        httpd_.reset();
        probe_log_.reset();
    }

    static testsupport::Httpd& httpd() { return *httpd_; }
    static std::uint16_t port() { return httpd_->port(); }
    static const ProbeLog& probe_log() { return *probe_log_; }

private:
    static inline std::unique_ptr<testsupport::Httpd> httpd_;
    static inline std::unique_ptr<ProbeLog> probe_log_;
};

}  // namespace wstest
