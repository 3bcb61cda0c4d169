// Tavrin's command line, texts and probe, run in-process against loopback listeners.
#include "port_probe.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

struct ProbeRun {
    int status;
    std::string out;
};

// The arguments are given the program name as argv[0] and a terminating null pointer. Output goes
// to an in-memory stream, and its text is copied out before the buffer is freed.
ProbeRun run_tavrin(std::vector<std::string> args) {
    args.insert(args.begin(), "Tavrin");
    std::vector<const char*> argv;
    for (const auto& arg : args) {
        argv.push_back(arg.c_str());
    }
    argv.push_back(nullptr);
    char* buffer = nullptr;
    std::size_t size = 0;
    std::FILE* out = open_memstream(&buffer, &size);
    const int status = port_probe::run(static_cast<int>(args.size()), argv.data(), out);
    // The buffer and size from open_memstream hold the output only once the stream is flushed, so
    // fclose must come before they are read.
    std::fclose(out);
    ProbeRun result{status, std::string(buffer, size)};
    std::free(buffer);
    return result;
}

const std::string BANNER = "----- Tavrin V1.0 -----\n";
const std::string VERSION_BLOCK = BANNER +
                                  "Tavrin is a software that allows you to know if a TCP/IP port is used\n"
                                  "Tavrin sources can be compiled for WIN32 (VC++, GCC CYGWIN, MINGW) or for\n"
                                  "Unix/Linux (GCC)\n"
                                  "\n";
const std::string USAGE_LINES =
    "Usage: Tavrin params [options]\n"
    "Params:\n"
    "  -s Host                Server to test\n"
    "  -p Port                Port to test\n"
    "Options:\n"
    "  -v                     Print version and help information\n"
    "  -help                  Print version and help information\n"
    "\n";

struct UsageCase {
    const char* name;
    std::vector<std::string> args;
    std::string expected;
};

class UsageTest : public ::testing::TestWithParam<UsageCase> {};

// Each case checks the whole printed text and the usage exit status, so any change in which blocks
// appear or in their order fails here.
TEST_P(UsageTest, PrintsTheBlocksAndExitsWithMinusOne) {
    const ProbeRun run = run_tavrin(GetParam().args);
    EXPECT_EQ(run.out, GetParam().expected);
    EXPECT_EQ(run.status, port_probe::EXIT_USAGE);
}

// This is one byte longer than the 255-character host that the command-line test accepts.
const std::string LONG_HOST(256, 'a');

// With no valid port, the full version block is printed before the usage lines. A port without a
// host echoes the Port and Host lines first. A bad option after a valid port prints only the short
// banner. A bad option without a port prints both.
INSTANTIATE_TEST_SUITE_P(
    CommandLines, UsageTest,
    ::testing::Values(
        UsageCase{"NoArguments", {}, VERSION_BLOCK + USAGE_LINES},
        UsageCase{"PortWithoutHost", {"-p", "80"}, "Port=80\nHost=\n" + BANNER + USAGE_LINES},
        UsageCase{"VersionSwallowsPort", {"-v", "-p", "80", "-s", "127.0.0.1"}, VERSION_BLOCK + USAGE_LINES},
        UsageCase{"UnknownOptionWithPort", {"-p", "80", "-s", "127.0.0.1", "-x"}, BANNER + USAGE_LINES},
        UsageCase{"UnknownOptionWithoutPort", {"-x", "y"}, VERSION_BLOCK + BANNER + USAGE_LINES},
        UsageCase{"LoneDashSwallowsNext", {"-p", "80", "-", "-s", "127.0.0.1"}, BANNER + USAGE_LINES},
        UsageCase{"LoneSlashIsBadOption", {"-p80", "/"}, BANNER + USAGE_LINES},
        UsageCase{"ZeroPort", {"-p", "0", "-s", "127.0.0.1"}, VERSION_BLOCK + USAGE_LINES},
        UsageCase{"NegativePort", {"-p-5", "-s", "127.0.0.1"}, VERSION_BLOCK + USAGE_LINES},
        UsageCase{"PortWithoutDigits", {"-p", "http", "-s", "127.0.0.1"}, VERSION_BLOCK + USAGE_LINES},
        UsageCase{"PortAsLastArgument", {"-s", "127.0.0.1", "-p"}, VERSION_BLOCK + USAGE_LINES},
        UsageCase{"HostAsLastArgument", {"-p", "80", "-s"}, "Port=80\nHost=\n" + BANNER + USAGE_LINES},
        UsageCase{"HostTooLong", {"-p", "80", "-s", LONG_HOST}, BANNER + USAGE_LINES},
        UsageCase{"PortOptionWithLetters", {"-port", "-s", "127.0.0.1"}, VERSION_BLOCK + USAGE_LINES},
        UsageCase{"PlainArgumentsSkipped", {"80", "127.0.0.1"}, VERSION_BLOCK + USAGE_LINES}),
    [](const auto& info) { return std::string(info.param.name); });

// Option letters match in either case and behind either - or /. Values are taken attached or from
// the next argument. A later option overwrites an earlier one.
TEST(CommandLine, OptionLettersFoldCaseAndTakeAttachedOrNextValues) {
    const char* attached[] = {"Tavrin", "-P8080", "-Shost.example", nullptr};
    auto options = port_probe::read_command_line(3, attached);
    EXPECT_EQ(options.port, 8080);
    EXPECT_EQ(options.host, "host.example");
    EXPECT_FALSE(options.bad_option);

    const char* slashed[] = {"Tavrin", "/P", "80", "/S", "10.1.2.3", nullptr};
    options = port_probe::read_command_line(5, slashed);
    EXPECT_EQ(options.port, 80);
    EXPECT_EQ(options.host, "10.1.2.3");

    // The value " +22x" reads as 22, so leading blanks and a plus sign are skipped and the number
    // stops at the first non-digit.
    const char* later_wins[] = {"Tavrin", "-p", "1", "-p", " +22x", "-s", "a", "-sb", nullptr};
    options = port_probe::read_command_line(8, later_wins);
    EXPECT_EQ(options.port, 22);
    EXPECT_EQ(options.host, "b");

    // Help options and their stray arguments leave bad_option unset and do not stop the port from
    // being read.
    const char* help[] = {"Tavrin", "-help", "-p", "80", "-?", "x", "-h", "y", nullptr};
    options = port_probe::read_command_line(8, help);
    EXPECT_EQ(options.port, 80);
    EXPECT_FALSE(options.bad_option);

    const std::string longest(255, 'h');
    const char* fits[] = {"Tavrin", "-s", longest.c_str(), nullptr};
    options = port_probe::read_command_line(3, fits);
    EXPECT_EQ(options.host, longest);
    EXPECT_FALSE(options.bad_option);
}

// A listening socket on an ephemeral loopback port, closed at the end of the test.
class Listener {
public:
    // A zeroed address with port 0 lets the kernel pick a free loopback port, and getsockname then
    // reads that port back for the test to use.
    Listener() {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
        ::listen(fd_, 4);
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
    }
    ~Listener() { close(); }
    // Setting fd_ to -1 makes a second call, including the one from the destructor, do nothing.
    void close() {
        if (fd_ >= 0) {
            ::close(fd_);
            fd_ = -1;
        }
    }
    int port() const { return port_; }

private:
    int fd_ = -1;
    int port_ = 0;
};

const std::string PROBE_HEAD =
    "Create socket: socket(PF_INET,SOCK_STREAM)\n"
    "Resolve IP address for: 127.0.0.1\n"
    "Connect socket to: 0100007F\n";

TEST(Probe, OpenPortConnects) {
    Listener listener;
    const std::string port = std::to_string(listener.port());
    const ProbeRun run = run_tavrin({"-p", port, "-s", "127.0.0.1"});
    EXPECT_EQ(run.out, "Port=" + port + "\nHost=127.0.0.1\n" + PROBE_HEAD + "Connected !\nReturn code = 0\n");
    EXPECT_EQ(run.status, port_probe::EXIT_CONNECTED);
}

// The port is printed as given, but only its low 16 bits reach the connect, so 65536 + p reaches
// the listener on p.
TEST(Probe, PortAbove65535IsPrintedWholeAndProbedModulo65536) {
    Listener listener;
    const std::string port = std::to_string(65536 + listener.port());
    const ProbeRun run = run_tavrin({"-p" + port, "-s127.0.0.1"});
    EXPECT_EQ(run.out, "Port=" + port + "\nHost=127.0.0.1\n" + PROBE_HEAD + "Connected !\nReturn code = 0\n");
    EXPECT_EQ(run.status, 0);
}

TEST(Probe, ClosedPortFails) {
    Listener listener;
    const std::string port = std::to_string(listener.port());
    // Closing the listener before the probe leaves the port refusing connections, which gives
    // return code 7.
    listener.close();
    const ProbeRun run = run_tavrin({"-p", port, "-s", "127.0.0.1"});
    EXPECT_EQ(run.out, "Port=" + port + "\nHost=127.0.0.1\n" + PROBE_HEAD +
                           "Failed to connect !\nReturn code = 7\n");
    EXPECT_EQ(run.status, port_probe::EXIT_CONNECT_FAILED);
}

TEST(Probe, AddressTextShowsTheBytesInReverseOrder) {
    Listener listener;
    // 127.1.2.3 is loopback too; nothing listens there on this port, so only the text matters.
    const ProbeRun run = run_tavrin({"-p", std::to_string(listener.port()), "-s", "127.1.2.3"});
    EXPECT_NE(run.out.find("Connect socket to: 0302017F\n"), std::string::npos) << run.out;
}

// A failed resolve stops before the connect line and returns 5.
TEST(Probe, UnresolvableHostReturnsFive) {
    // A dotted quad with octets above 255 is refused by the resolver library without any query.
    const ProbeRun run = run_tavrin({"-p", "80", "-s", "999.999.999.999"});
    EXPECT_EQ(run.out,
              "Port=80\nHost=999.999.999.999\n"
              "Create socket: socket(PF_INET,SOCK_STREAM)\n"
              "Resolve IP address for: 999.999.999.999\n"
              "Return code = 5\n");
    EXPECT_EQ(run.status, port_probe::EXIT_UNRESOLVED);
}

}  // namespace
