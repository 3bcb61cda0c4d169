// A real browser: headless Chromium opens a page served by the test httpd whose JavaScript talks to the echo
// and the counter with `new WebSocket(...)` over ws:// and wss://, and reports every step back to the server.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "child_process.h"
#include "test_servers.h"

namespace {

using namespace std::chrono_literals;

// The whole page normally takes a few seconds; this only catches a browser that hangs.
constexpr auto PAGE_LIMIT = 120s;

// The steps browser_page.html reports, in order, for each scheme.
const std::vector<std::string> STEPS = {
    "echo open",    "echo no sub-protocol", "echo no extension", "echo text",       "echo utf-8",
    "echo 70000 bytes", "echo binary",      "echo close",        "counter open",    "counter sub-protocol",
    "counter from 0",   "counter reset",    "counter close",
};

std::string url_decode(const std::string& text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '+') {
            out += ' ';
        } else if (text[i] == '%' && i + 2 < text.size()) {
            out += static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16));
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

struct Report {
    std::string result;
    std::string detail;
};

// Lines of the report log are query strings: ?step=...&result=...&detail=...
std::map<std::string, Report> read_reports(const std::string& log) {
    std::map<std::string, Report> reports;
    std::istringstream lines(log);
    for (std::string line; std::getline(lines, line);) {
        std::map<std::string, std::string> fields;
        std::istringstream pairs(line.substr(line.rfind('?', 0) == 0 ? 1 : 0));
        for (std::string pair; std::getline(pairs, pair, '&');) {
            const auto eq = pair.find('=');
            if (eq != std::string::npos) {
                fields[url_decode(pair.substr(0, eq))] = url_decode(pair.substr(eq + 1));
            }
        }
        if (fields.count("step") != 0) {
            reports[fields["step"]] = Report{fields["result"], fields["detail"]};
        }
    }
    return reports;
}

std::vector<std::string> chromium_arguments(const std::string& profile, const std::string& url) {
    return {
        wsclients::chromium_binary(),
        "--headless",
        "--no-sandbox",  // tests run as root, where Chromium's sandbox cannot start
        "--user-data-dir=" + profile,
        "--ignore-certificate-errors",  // the test's self-signed certificate on the wss:// port
        "--disable-gpu",
        "--no-first-run",
        "--no-default-browser-check",
        "--disable-extensions",
        "--disable-background-networking",
        "--disable-component-update",
        "--disable-sync",
        "--disable-breakpad",
        "--no-pings",
        // Tests talk to loopback only: no name is ever looked up.
        "--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE 127.0.0.1",
        url,
    };
}

// Opens url in a headless Chromium and waits (bounded) until the page has reported "done"; returns the
// reports. The browser's own output goes to *browser_output.
std::map<std::string, Report> run_page(const testsupport::Httpd& httpd, const std::string& url,
                                       std::string* browser_output) {
    const std::string report_log = httpd.root() + "/logs/report.log";
    const std::string profile = testsupport::make_temp_dir("quenlo-chromium");
    const std::string output = profile + ".out";
    {
        wsclients::BackgroundProgram chromium(chromium_arguments(profile, url), output);
        const auto deadline = std::chrono::steady_clock::now() + PAGE_LIMIT;
        while (read_reports(testsupport::read_file(report_log)).count("done") == 0 &&
               std::chrono::steady_clock::now() < deadline && chromium.running()) {
            std::this_thread::sleep_for(100ms);
        }
    }
    *browser_output = testsupport::read_file(output);
    testsupport::remove_tree(profile);
    testsupport::remove_tree(output);
    return read_reports(testsupport::read_file(report_log));
}

// Every expected step reported "ok", and nothing else reported but "done".
void expect_steps(const std::map<std::string, Report>& reports, const std::vector<std::string>& steps,
                  const std::string& browser_output) {
    ASSERT_EQ(reports.count("done"), 1U) << "the page did not finish; the browser said:\n" << browser_output;
    for (const auto& step : steps) {
        const auto found = reports.find(step);
        if (found == reports.end()) {
            ADD_FAILURE() << step << ": not reached";
        } else {
            EXPECT_EQ(found->second.result, "ok") << step << ": " << found->second.detail;
        }
    }
    EXPECT_EQ(reports.size(), steps.size() + 1) << "a step the test does not know, or a failure outside a step";
}

// The page's reports: one query string a line.
const std::string REPORT_LOG = "CustomLog \"@ROOT@/logs/report.log\" \"%q\" \"expr=%{REQUEST_URI} == '/report'\"\n";

TEST(Browser, WebSocketEchoAndCounterOverWsAndWss) {
    wsclients::TestCertificate certificate;
    testsupport::HttpdOptions options;
    options.stock_modules = {"ssl"};
    options.our_modules = {"mod_quenlo"};
    const std::uint16_t tls_port = testsupport::free_port();
    options.config = wsclients::websocket_locations() + certificate.tls_listener(tls_port) + REPORT_LOG;
    testsupport::Httpd httpd(options);
    httpd.write_doc("report", "");
    httpd.write_doc("steps.html", testsupport::read_file(wsclients::source_dir() + "/browser_page.html"));

    std::string browser_output;
    const auto reports = run_page(
        httpd, "http://127.0.0.1:" + std::to_string(httpd.port()) + "/steps.html?wss=" + std::to_string(tls_port),
        &browser_output);
    std::vector<std::string> steps;
    for (const std::string scheme : {"ws", "wss"}) {
        for (const auto& step : STEPS) {
            steps.push_back(scheme + " " + step);
        }
    }
    expect_steps(reports, steps, browser_output);
    EXPECT_EQ(httpd.error_lines(), std::vector<std::string>{});
}

// Chromium's own permessage-deflate offer is accepted (WebSocket.extensions shows it), and compressed
// messages of both kinds come back intact, in both connection models.
TEST(Browser, CompressedEchoInBothModels) {
    for (const char* mpm : {"event", "worker"}) {
        SCOPED_TRACE(mpm);
        testsupport::HttpdOptions options;
        options.mpm = mpm;
        options.our_modules = {"mod_quenlo"};
        options.config = "<Location /echo>\n  SetHandler websocket-handler\n"
                         "  WebSocketHandler @MODULES@/mod_brisel.so echo_init\n  WebSocketCompression On\n"
                         "</Location>\n" +
                         REPORT_LOG;
        testsupport::Httpd httpd(options);
        httpd.write_doc("report", "");
        httpd.write_doc("compressed.html", testsupport::read_file(wsclients::source_dir() + "/compression_page.html"));
        std::string browser_output;
        const auto reports = run_page(httpd, "http://127.0.0.1:" + std::to_string(httpd.port()) + "/compressed.html",
                                      &browser_output);
        expect_steps(reports, {"open", "extensions", "echo text", "echo binary", "echo short", "close"},
                     browser_output);
        EXPECT_EQ(httpd.error_lines(), std::vector<std::string>{});
    }
}

// The demo's own configuration snippets and documents, as scripts/demo serves them.
testsupport::HttpdOptions demo_options() {
    testsupport::HttpdOptions options;
    options.stock_modules = {"dir", "env"};
    options.config = "DirectoryIndex index.html\n" + REPORT_LOG;
    for (const auto& entry : std::filesystem::directory_iterator(wsclients::demo_dir())) {
        const std::string path = entry.path().string();
        if (entry.path().extension() == ".conf") {
            options.config += testsupport::read_file(path) + "\n";
        } else if (entry.path().extension() == ".htdocs") {
            options.document_trees.push_back(path);
        }
    }
    return options;
}

// The demo's start page works for a person: the echo box answers, the counter counts and resets, the
// rewrite panels and the follow view fill.
TEST(Browser, DemoStartPageWorks) {
    testsupport::Httpd httpd(demo_options());
    httpd.write_doc("report", "");
    httpd.write_doc("driver.html", testsupport::read_file(wsclients::source_dir() + "/demo_driver.html"));

    std::string browser_output;
    const auto reports =
        run_page(httpd, "http://127.0.0.1:" + std::to_string(httpd.port()) + "/driver.html", &browser_output);
    expect_steps(reports,
                 {"echo connected", "echo answer", "counter counts", "counter reset", "counter disconnect",
                  "rewrite panels", "follow started", "follow shows a new request", "follow stopped"},
                 browser_output);
    EXPECT_EQ(httpd.error_lines(), std::vector<std::string>{});
}

// same shape as tests/integration/wsclients/browser_test.cpp (DemoStartPageWorks): each test names its own
// page and the steps it must report; a shared helper would hide which page a test drives.
// The start page's chat, open twice as in two tabs: what one page sends, both show, once each.
TEST(Browser, DemoChatBetweenTwoPages) {
    testsupport::Httpd httpd(demo_options());
    httpd.write_doc("report", "");
    httpd.write_doc("chat.html", testsupport::read_file(wsclients::source_dir() + "/chat_driver.html"));

    std::string browser_output;
    const auto reports =
        run_page(httpd, "http://127.0.0.1:" + std::to_string(httpd.port()) + "/chat.html", &browser_output);
    expect_steps(reports,
                 {"chat both joined", "chat second sees first", "chat first sees its own", "chat first sees second",
                  "chat each message once"},
                 browser_output);
    EXPECT_EQ(httpd.error_lines(), std::vector<std::string>{});
}

}  // namespace
