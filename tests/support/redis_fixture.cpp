// Starts and stops a real redis-server on a free loopback port.
#include "redis_fixture.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>
#include <thread>

#include "httpd_fixture.h"

namespace testsupport {
using namespace std::chrono_literals;

// Returns the first of the two fixed install paths that this process may execute; when neither is,
// it returns the bare name.
std::string redis_server_binary() {
    for (const char* candidate : {"/usr/bin/redis-server", "/usr/local/bin/redis-server"}) {
        if (::access(candidate, X_OK) == 0) {
            return candidate;
        }
    }
    return "redis-server";
}

// The folder is made before the port is chosen; a throw from start() leaves a half-built object
// whose destructor never runs, so the folder is removed here before rethrowing.
RedisServer::RedisServer() {
    dir_ = make_temp_dir("redis-test");
    port_ = free_port();
    try {
        start();
    } catch (...) {
        remove_tree(dir_);
        throw;
    }
}

RedisServer::~RedisServer() {
    stop();
    remove_tree(dir_);
}

// Does nothing while a child is recorded, so calling it twice is harmless; after stop() it starts
// a new server on the same port_ and in the same dir_.
void RedisServer::start() {
    if (pid_ > 0) {
        return;
    }
    pid_ = ::fork();
    if (pid_ < 0) {
        throw std::runtime_error("fork failed");
    }
    if (pid_ == 0) {
        ::setpgid(0, 0);
        const int null_fd = ::open("/dev/null", O_RDWR);
        ::dup2(null_fd, STDIN_FILENO);
        // O_APPEND keeps the output of earlier runs when start() is called again after stop(), so
        // output() shows the whole history.
        const int log_fd = ::open((dir_ + "/output.log").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        ::dup2(log_fd, STDOUT_FILENO);
        ::dup2(log_fd, STDERR_FILENO);
        const std::string binary = redis_server_binary();
        const std::string port = std::to_string(port_);
        // No snapshot, no append-only file: a restart starts empty, as pub/sub needs nothing stored.
        ::execl(binary.c_str(), binary.c_str(), "--port", port.c_str(), "--bind", "127.0.0.1", "--save", "",
                "--appendonly", "no", "--daemonize", "no", "--dir", dir_.c_str(), "--logfile", "",
                static_cast<char*>(nullptr));
        ::_exit(127);
    }
    // Polls every 20 ms for up to 10 s. A child that has already died is reaped with WNOHANG and
    // pid_ is cleared, so stop() will not signal a pid that is no longer ours.
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < deadline) {
        int status = 0;
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            throw std::runtime_error("redis-server exited at start:\n" + output());
        }
        // An accepting port is checked first so that redis-cli is only spawned once something
        // listens, and PING must also answer PONG.
        if (port_accepts(port_) && cli({"PING"}) == "PONG") {
            return;
        }
        std::this_thread::sleep_for(20ms);
    }
    // The output is read before stop(), which clears pid_.
    const std::string message = "redis-server did not start:\n" + output();
    stop();
    throw std::runtime_error(message);
}

void RedisServer::stop() {
    // A pid_ of zero or less means never started or already stopped.
    if (pid_ <= 0) {
        return;
    }
    stop_process_group(pid_, 5s);
    pid_ = -1;
}

std::string RedisServer::output() const { return read_file(dir_ + "/output.log"); }

std::string RedisServer::cli(const std::vector<std::string>& arguments) const {
    std::vector<std::string> argv = {"redis-cli", "-h", "127.0.0.1", "-p", std::to_string(port_)};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    // Only /usr/bin and /bin are searched for redis-cli; trailing newlines are then stripped, so
    // "PONG\n" becomes "PONG".
    std::string output = run_capture(argv, {"PATH=/usr/bin:/bin"}).output;
    while (!output.empty() && output.back() == '\n') {
        output.pop_back();
    }
    return output;
}

}  // namespace testsupport
