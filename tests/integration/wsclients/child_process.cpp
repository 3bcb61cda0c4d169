// Runs client programs for the tests with a deadline, in their own process groups.
#include "child_process.h"

#include "httpd_fixture.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <stdexcept>
#include <thread>

namespace wsclients {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Runs argv in a process group of its own (so that everything it starts can be ended together), output
// on `output_fd`.
pid_t spawn(const std::vector<std::string>& argv, int output_fd) {
    // Orphans of the program (a browser's helpers outliving their parent) become ours, so that we reap
    // them instead of leaving zombies behind.
    ::prctl(PR_SET_CHILD_SUBREAPER, 1);
    return testsupport::spawn_in_group(argv, output_fd);
}

int decode_status(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status); }

// Kills what is left of the group (the leader has been reaped) and reaps those members, bounded in time.
void reap_group(pid_t group) {
    ::kill(-group, SIGKILL);
    const auto deadline = Clock::now() + 5s;
    while (Clock::now() < deadline) {
        const pid_t done = ::waitpid(-group, nullptr, WNOHANG);
        if (done < 0) {
            return;  // no member left that is our child
        }
        if (done == 0) {
            std::this_thread::sleep_for(10ms);
        }
    }
}

// Ends the group (SIGTERM, SIGKILL after a grace period) and reaps it; returns the leader's exit status.
int end_group(pid_t pid) {
    ::kill(-pid, SIGTERM);
    const auto deadline = Clock::now() + 5s;
    int status = 0;
    bool reaped = false;
    while (!reaped && Clock::now() < deadline) {
        reaped = ::waitpid(pid, &status, WNOHANG) == pid;
        if (!reaped) {
            std::this_thread::sleep_for(20ms);
        }
    }
    if (!reaped) {
        ::kill(-pid, SIGKILL);
        ::waitpid(pid, &status, 0);
    }
    reap_group(pid);
    return decode_status(status);
}

}  // namespace

ProgramResult run_program(const std::vector<std::string>& argv, std::chrono::milliseconds limit) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        throw std::runtime_error("pipe failed");
    }
    const pid_t pid = spawn(argv, fds[1]);
    ::close(fds[1]);
    ProgramResult result;
    const auto deadline = Clock::now() + limit;
    std::array<char, 4096> chunk;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left <= 0ms) {
            result.timed_out = true;
            break;
        }
        pollfd p{fds[0], POLLIN, 0};
        const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR) {
            continue;
        }
        if (ready <= 0) {
            continue;  // the deadline check above ends the loop
        }
        const ssize_t n = ::read(fds[0], chunk.data(), chunk.size());
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            break;  // every writer has closed: the program (and what it started) is done
        }
        result.output.append(chunk.data(), static_cast<std::size_t>(n));
    }
    ::close(fds[0]);
    if (result.timed_out) {
        result.exit_status = end_group(pid);
        result.output += "\n[killed after " + std::to_string(limit.count()) + " ms]\n";
    } else {
        int status = 0;
        ::waitpid(pid, &status, 0);
        reap_group(pid);  // nothing of it may outlive the test
        result.exit_status = decode_status(status);
    }
    return result;
}

BackgroundProgram::BackgroundProgram(const std::vector<std::string>& argv, const std::string& output_file) {
    const int fd = ::open(output_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        throw std::runtime_error("cannot write " + output_file);
    }
    pid_ = spawn(argv, fd);
    ::close(fd);
}

bool BackgroundProgram::running() {
    if (pid_ < 0 || reaped_) {
        return false;
    }
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        reaped_ = true;
        reap_group(pid_);
        return false;
    }
    return true;
}

void BackgroundProgram::stop() {
    if (pid_ < 0) {
        return;
    }
    if (!reaped_) {
        end_group(pid_);
    }
    pid_ = -1;
}

std::string source_dir() { return WSCLIENTS_SOURCE_DIR; }
std::string demo_dir() { return WSCLIENTS_DEMO_DIR; }
std::string node_dir() { return WSCLIENTS_NODE_DIR; }
std::string python_binary() { return "/usr/bin/python3"; }
std::string node_binary() { return WSCLIENTS_NODE_BINARY; }
std::string chromium_binary() { return "/usr/bin/chromium"; }

}  // namespace wsclients
