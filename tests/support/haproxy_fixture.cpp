// Starts and stops a real HAProxy on a free loopback port with a generated configuration.
#include "haproxy_fixture.h"

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <thread>
#include <vector>

#include "httpd_fixture.h"

namespace testsupport {
using namespace std::chrono_literals;

// Returns the first of three fixed install paths that is executable; otherwise the bare name
// "haproxy".
std::string haproxy_binary() {
    for (const char* candidate : {"/usr/sbin/haproxy", "/usr/bin/haproxy", "/usr/local/sbin/haproxy"}) {
        if (::access(candidate, X_OK) == 0) {
            return candidate;
        }
    }
    return "haproxy";
}

HaProxy::HaProxy(const std::string& config) {
    dir_ = make_temp_dir("haproxy-test");
    port_ = free_port();
    // free_port closes its socket before returning, so two calls can yield the same port; retry
    // until the two differ.
    do {
        second_port_ = free_port();
    } while (second_port_ == port_);
    const std::string path = dir_ + "/haproxy.cfg";
    write_file(path, replace_all(replace_all(config, "@PORT2@", std::to_string(second_port_)), "@PORT@",
                                 std::to_string(port_)));
    // Checking first makes a bad configuration fail with haproxy's own message and the written
    // file, not a start-up timeout.
    const CommandResult check = run_capture({haproxy_binary(), "-c", "-f", path}, {"PATH=/usr/sbin:/usr/bin:/bin"});
    if (check.exit_status != 0) {
        const std::string message = "haproxy -c refused the configuration:\n" + check.output + "\n" + read_file(path);
        remove_tree(dir_);
        throw std::runtime_error(message);
    }
    // -1 tells the catch block whether a descriptor was opened and must be closed.
    int log_fd = -1;
    try {
        log_fd = open_output_file(dir_ + "/output.log");
        // -db: stay in the foreground, so that this process is haproxy's own.
        pid_ = spawn_in_group({haproxy_binary(), "-db", "-f", path}, log_fd);
    } catch (...) {
        if (log_fd >= 0) {
            ::close(log_fd);
        }
        remove_tree(dir_);
        throw;
    }
    ::close(log_fd);
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < deadline) {
        int status = 0;
        // An early exit is reaped here; pid_ = -1 keeps stop from signalling a reaped pid.
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            const std::string message = "haproxy exited at start:\n" + output();
            remove_tree(dir_);
            throw std::runtime_error(message);
        }
        // Only the first port is probed; second_port_ is not waited for.
        if (port_accepts(port_)) {
            return;
        }
        std::this_thread::sleep_for(20ms);
    }
    const std::string message = "haproxy did not start:\n" + output();
    // The constructor throws, so the destructor never runs; stop and clean up here.
    stop();
    remove_tree(dir_);
    throw std::runtime_error(message);
}

HaProxy::~HaProxy() {
    stop();
    remove_tree(dir_);
}

std::string HaProxy::output() const { return read_file(dir_ + "/output.log"); }

void HaProxy::stop() {
    // pid_ is -1 after a stop or an early exit, which makes repeat calls do nothing.
    if (pid_ <= 0) {
        return;
    }
    stop_process_group(pid_, 5s);
    pid_ = -1;
}

}  // namespace testsupport
