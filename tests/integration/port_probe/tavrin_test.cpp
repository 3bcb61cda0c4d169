// The Tavrin executable as a user runs it: its standard output and exit status.
#include "httpd_fixture.h"

#include <sys/wait.h>

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <string>

namespace {

struct Outcome {
    int status;
    std::string out;
};

// Builds a shell command from TAVRIN_BINARY with stderr sent to /dev/null, reads all of stdout
// through popen in 4 KB reads until fread returns 0, then turns pclose's wait status into an exit
// code, or -1 when the process did not exit normally (for example, killed by a signal).
Outcome run(const std::string& arguments) {
    const std::string command = std::string(TAVRIN_BINARY) + " " + arguments + " 2>/dev/null";
    std::FILE* pipe = ::popen(command.c_str(), "r");
    std::string out;
    std::array<char, 4096> chunk;
    for (std::size_t n; (n = std::fread(chunk.data(), 1, chunk.size(), pipe)) > 0;) {
        out.append(chunk.data(), n);
    }
    const int status = ::pclose(pipe);
    // WEXITSTATUS keeps only the low 8 bits of the exit value, so exit(-1) is seen here as 255.
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
}

TEST(TavrinExecutable, UsageExitsWith255) {
    const Outcome outcome = run("");
    EXPECT_EQ(outcome.status, 255);
    // rfind with position 0 can only match at the start, so a result of 0 means the output begins
    // with the banner.
    EXPECT_EQ(outcome.out.rfind("----- Tavrin V1.0 -----\n", 0), 0u) << outcome.out;
}

TEST(TavrinExecutable, ProbesARealHttpd) {
    testsupport::Httpd httpd({});
    const std::string port = std::to_string(httpd.port());
    // With the fixture's server listening, the connect succeeds and the whole trace is compared
    // exactly, including the address printed in hex.
    const Outcome open = run("-s 127.0.0.1 -p " + port);
    EXPECT_EQ(open.status, 0);
    EXPECT_EQ(open.out, "Port=" + port +
                            "\nHost=127.0.0.1\n"
                            "Create socket: socket(PF_INET,SOCK_STREAM)\n"
                            "Resolve IP address for: 127.0.0.1\n"
                            "Connect socket to: 0100007F\n"
                            "Connected !\n"
                            "Return code = 0\n");
    // Once the server is stopped nothing listens on the port, so the same command must fail to
    // connect and exit with 7.
    httpd.stop();
    const Outcome closed = run("-s 127.0.0.1 -p " + port);
    EXPECT_EQ(closed.status, 7);
    EXPECT_NE(closed.out.find("Failed to connect !\nReturn code = 7\n"), std::string::npos) << closed.out;
}

TEST(TavrinExecutable, UnresolvableHostExitsWith5) {
    // Octets above 255 cannot form an IPv4 address, so resolution fails before any connect.
    const Outcome outcome = run("-s 999.999.999.999 -p 80");
    EXPECT_EQ(outcome.status, 5);
}

}  // namespace
