// A sanitizer report written inside httpd must reach the test: read on demand, and failing the test at stop.
#include "httpd_fixture.h"
#include "socket_client.h"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <thread>

namespace {

using namespace std::chrono_literals;
using testsupport::Httpd;
using testsupport::HttpdOptions;

struct FaultCase {
    const char* query;
    const char* sanitizer;    // the one that catches the fault
    const char* report_text;  // what its report says
};

const FaultCase FAULTS[] = {
    {"heap", "address", "heap-buffer-overflow"},
    {"overflow", "undefined", "signed integer overflow"},
    {"leak", "address", "detected memory leaks"},
    {"race", "thread", "data race"},
};

// Each connection gets a child of its own that exits after it, so a leak is reported at once.
HttpdOptions fault_server() {
    HttpdOptions options;
    options.mpm = "prefork";
    options.global_config = "MaxConnectionsPerChild 1\n";
    options.our_modules = {"mod_sanitizer_fault"};
    options.config = "<Location /fault>\n  SetHandler sanitizer-fault\n</Location>\n";
    return options;
}

// Asks for the fault; the child serving it may die, so there may be no answer at all.
void provoke(const Httpd& httpd, const std::string& query) {
    testsupport::RawClient client(httpd.port());
    client.send("GET /fault?" + query + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
    client.read_to_close(10s);
}

// Reports are written while the child dies, a moment after the connection drops: wait until the text is
// there and the report has stopped growing.
std::string wait_for_report(const Httpd& httpd, const std::string& text) {
    std::string reports;
    for (const auto deadline = std::chrono::steady_clock::now() + 20s; std::chrono::steady_clock::now() < deadline;
         std::this_thread::sleep_for(200ms)) {
        const std::string now = httpd.sanitizer_reports();
        if (now == reports && reports.find(text) != std::string::npos) {
            break;
        }
        reports = now;
    }
    return reports;
}

class SanitizerReportTest : public ::testing::TestWithParam<FaultCase> {
protected:
    void SetUp() override {
        if (!testsupport::sanitized_with(GetParam().sanitizer)) {
            GTEST_SKIP() << "built without the " << GetParam().sanitizer << " sanitizer";
        }
    }
};

TEST_P(SanitizerReportTest, ReportFromAServerChildReachesTheTest) {
    Httpd httpd(fault_server());
    EXPECT_EQ(testsupport::http_get(httpd.port(), "/fault?none").body, "survived\n");
    EXPECT_EQ(httpd.sanitizer_reports(), "");

    provoke(httpd, GetParam().query);
    const std::string reports = wait_for_report(httpd, GetParam().report_text);
    EXPECT_NE(reports.find(GetParam().report_text), std::string::npos) << reports;
    // With the build tree readable by the server user the frame is symbolized to the faulty line;
    // from a private checkout only the module and offset show. Either way it names the fault module.
    EXPECT_TRUE(reports.find("sanitizer_fault_module.cpp") != std::string::npos ||
                reports.find("mod_sanitizer_fault.so+") != std::string::npos)
        << "the report names the faulty module:\n" << reports;
    EXPECT_EQ(httpd.take_sanitizer_reports(), reports);
    EXPECT_EQ(httpd.sanitizer_reports(), "");

    // The server lives on (a new child takes over), and with the reports taken its stop is clean.
    EXPECT_EQ(testsupport::http_get(httpd.port(), "/fault?none").body, "survived\n");
}

// EXPECT_NONFATAL_FAILURE cannot name a local, so the server it stops is reached through this.
Httpd* server_under_test = nullptr;

TEST_P(SanitizerReportTest, StopFailsTheTestWhenAReportIsLeft) {
    Httpd httpd(fault_server());
    provoke(httpd, GetParam().query);
    wait_for_report(httpd, GetParam().report_text);
    server_under_test = &httpd;
    EXPECT_NONFATAL_FAILURE(server_under_test->stop(), GetParam().report_text);
    server_under_test = nullptr;
}

INSTANTIATE_TEST_SUITE_P(Faults, SanitizerReportTest, ::testing::ValuesIn(FAULTS),
                         [](const auto& info) { return std::string(info.param.query); });

}  // namespace
