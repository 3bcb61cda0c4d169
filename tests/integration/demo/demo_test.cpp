// scripts/demo leaves no server behind, however it ends: each signal it can get, on a terminal of its own.
#include "httpd_fixture.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <ostream>
#include <regex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testsupport::port_accepts;

// Processes whose command line names `text` (the demo's server root is in every httpd's -f argument).
std::vector<pid_t> processes_naming(const std::string& text) {
    std::vector<pid_t> found;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) {
            continue;
        }
        std::string command = testsupport::read_file(entry.path().string() + "/cmdline");
        for (char& c : command) {
            c = c == '\0' ? ' ' : c;
        }
        if (command.find(text) != std::string::npos) {
            found.push_back(static_cast<pid_t>(std::stol(name)));
        }
    }
    return found;
}

// How the demo is ended: a signal to the script's process alone, or its terminal doing what it does.
enum class Ending { SIGNAL_TO_SCRIPT, CTRL_C_ON_TERMINAL, TERMINAL_CLOSED };

struct EndCase {
    const char* name;
    Ending ending;
    int signal;       // for SIGNAL_TO_SCRIPT
    int exit_status;  // of the script
};

// The demo script started on a pseudo-terminal whose session it leads, as in a terminal window.
class DemoRun {
public:
    explicit DemoRun(std::uint16_t port) : port_(port) {
        const std::string script = std::string(PROJECT_SOURCE) + "/scripts/demo";
        const std::string port_text = std::to_string(port);
        // The built tree as it is (no build from inside a test run), on the port given as the argument.
        std::vector<std::string> env = {"SKIP_BUILD=1", std::string("BUILD_DIR=") + PROJECT_BUILD};
        for (char** entry = environ; *entry != nullptr; ++entry) {
            const std::string text = *entry;
            if (text.rfind("SKIP_BUILD=", 0) != 0 && text.rfind("BUILD_DIR=", 0) != 0 && text.rfind("PORT=", 0) != 0) {
                env.push_back(text);
            }
        }
        std::vector<char*> env_pointers;
        for (auto& text : env) {
            env_pointers.push_back(text.data());
        }
        env_pointers.push_back(nullptr);
        std::vector<char*> argv = {const_cast<char*>("bash"), const_cast<char*>(script.c_str()),
                                   const_cast<char*>(port_text.c_str()), nullptr};
        pid_ = ::forkpty(&terminal_, nullptr, nullptr, nullptr);
        if (pid_ < 0) {
            // No pseudo-terminal here (a bare chroot has no /dev/pts): the script leads a session of its
            // own, writes into a pipe, and the terminal's signals go to its process group instead.
            int fds[2];
            if (::pipe(fds) != 0) {
                throw std::runtime_error("neither a pseudo-terminal nor a pipe");
            }
            pid_ = ::fork();
            if (pid_ < 0) {
                throw std::runtime_error("fork failed");
            }
            if (pid_ == 0) {
                ::setsid();
                ::dup2(fds[1], STDOUT_FILENO);
                ::dup2(fds[1], STDERR_FILENO);
                ::close(fds[0]);
                ::close(fds[1]);
            } else {
                ::close(fds[1]);
                terminal_ = fds[0];
                on_pty_ = false;
            }
        }
        if (pid_ == 0) {
            // What a shell in a terminal hands on: default signal handling, nothing blocked.
            sigset_t none;
            sigemptyset(&none);
            ::sigprocmask(SIG_SETMASK, &none, nullptr);
            for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE}) {
                ::signal(sig, SIG_DFL);
            }
            ::execve("/bin/bash", argv.data(), env_pointers.data());
            ::_exit(127);
        }
    }
    ~DemoRun() {
        // Whatever a failed case left: the script and any server of this run's root.
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        if (!root_.empty()) {
            for (pid_t pid : processes_naming(root_ + "/httpd.conf")) {
                ::kill(pid, SIGKILL);
            }
            testsupport::remove_tree(root_);
        }
        close_terminal();
    }
    DemoRun(const DemoRun&) = delete;
    DemoRun& operator=(const DemoRun&) = delete;

    // Reads the terminal until the demo names its server root and its server has started.
    bool wait_until_serving(Clock::time_point deadline) {
        static const std::regex ROOT(R"(\(server root (/[^)\s]+)\))");
        std::smatch match;
        while (Clock::now() < deadline && !std::regex_search(output_, match, ROOT)) {
            if (!read_terminal(100ms)) {
                std::this_thread::sleep_for(10ms);
            }
        }
        if (match.empty()) {
            return false;
        }
        root_ = match[1];
        // Ready once httpd accepts and has set up its signal handling, which it logs as it starts serving.
        while (Clock::now() < deadline) {
            read_terminal(0ms);
            if (port_accepts(port_) &&
                testsupport::read_file(root_ + "/logs/error.log").find("resuming normal operations") !=
                    std::string::npos) {
                return true;
            }
            std::this_thread::sleep_for(50ms);
        }
        return false;
    }

    void end(const EndCase& c) {
        switch (c.ending) {
            case Ending::SIGNAL_TO_SCRIPT:
                ::kill(pid_, c.signal);
                break;
            case Ending::CTRL_C_ON_TERMINAL:
                if (on_pty_) {
                    ASSERT_EQ(::write(terminal_, "\x03", 1), 1);
                } else {
                    ::kill(-pid_, SIGINT);
                }
                break;
            case Ending::TERMINAL_CLOSED:
                if (on_pty_) {
                    close_terminal();
                } else {
                    ::kill(-pid_, SIGHUP);
                }
                break;
        }
    }

    // The script's exit status (128 + signal when a signal ended it), or nothing by the deadline.
    std::optional<int> wait_for_exit(Clock::time_point deadline) {
        while (Clock::now() < deadline) {
            int status = 0;
            const pid_t done = ::waitpid(pid_, &status, WNOHANG);
            if (done == pid_) {
                pid_ = -1;
                return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            }
            if (!read_terminal(50ms)) {
                std::this_thread::sleep_for(20ms);
            }
        }
        return std::nullopt;
    }

    const std::string& root() const { return root_; }
    const std::string& output() const { return output_; }

private:
    // Appends what the terminal shows; false when nothing came (or the terminal is gone).
    bool read_terminal(std::chrono::milliseconds timeout) {
        if (terminal_ < 0) {
            return false;
        }
        pollfd pfd{terminal_, POLLIN, 0};
        if (::poll(&pfd, 1, static_cast<int>(timeout.count())) <= 0) {
            return false;
        }
        char chunk[4096];
        const ssize_t n = ::read(terminal_, chunk, sizeof chunk);
        if (n <= 0) {
            return false;  // EIO once the script and everything on the terminal has closed it
        }
        output_.append(chunk, static_cast<std::size_t>(n));
        return true;
    }
    void close_terminal() {
        if (terminal_ >= 0) {
            ::close(terminal_);
            terminal_ = -1;
        }
    }

    std::uint16_t port_;
    pid_t pid_ = -1;
    int terminal_ = -1;
    bool on_pty_ = true;
    std::string root_;
    std::string output_;
};

void PrintTo(const EndCase& c, std::ostream* out) { *out << c.name; }

class DemoEnding : public ::testing::TestWithParam<EndCase> {};

TEST_P(DemoEnding, StopsItsServerAndFreesThePort) {
    if (!testsupport::sanitizers().empty()) {
        GTEST_SKIP() << "the demo loads the modules into httpd without the sanitizer runtime";
    }
    const EndCase& c = GetParam();
    const std::uint16_t port = testsupport::free_port();
    DemoRun demo(port);
    ASSERT_TRUE(demo.wait_until_serving(Clock::now() + 60s)) << "the demo did not start:\n" << demo.output();

    demo.end(c);
    // The script waits for its server, and gives it 10 s before it kills it; more is a hang.
    const std::optional<int> status = demo.wait_for_exit(Clock::now() + 30s);
    ASSERT_TRUE(status.has_value()) << "the script is still running:\n" << demo.output();
    EXPECT_EQ(*status, c.exit_status) << demo.output();

    // Once the script has ended, nothing of its server is left.
    EXPECT_FALSE(port_accepts(port)) << "port " << port << " still accepts after the script ended";
    EXPECT_EQ(processes_naming(demo.root() + "/httpd.conf"), std::vector<pid_t>{}) << "httpd processes left";
    EXPECT_FALSE(std::filesystem::exists(demo.root())) << "server root left: " << demo.root();
}

INSTANTIATE_TEST_SUITE_P(
    Endings, DemoEnding,
    ::testing::Values(EndCase{"SigtermToTheScript", Ending::SIGNAL_TO_SCRIPT, SIGTERM, 128 + SIGTERM},
                      EndCase{"SighupToTheScript", Ending::SIGNAL_TO_SCRIPT, SIGHUP, 128 + SIGHUP},
                      EndCase{"SigintToTheScript", Ending::SIGNAL_TO_SCRIPT, SIGINT, 0},
                      EndCase{"CtrlCOnItsTerminal", Ending::CTRL_C_ON_TERMINAL, 0, 0},
                      EndCase{"ItsTerminalClosed", Ending::TERMINAL_CLOSED, 0, 128 + SIGHUP}),
    [](const ::testing::TestParamInfo<EndCase>& info) { return std::string(info.param.name); });

}  // namespace
