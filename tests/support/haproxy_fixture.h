// A real HAProxy for integration tests: generated configuration, free loopback port, clean stop.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>

namespace testsupport {

class HaProxy {
public:
    // Writes `config` (placeholders @PORT@ and @PORT2@: free loopback ports for its frontends) to a
    // temporary folder, checks it with `haproxy -c`, starts haproxy in the foreground and waits until the port
    // accepts. Throws std::runtime_error (with haproxy's output) on failure.
    explicit HaProxy(const std::string& config);
    ~HaProxy();
    HaProxy(const HaProxy&) = delete;
    HaProxy& operator=(const HaProxy&) = delete;

    std::uint16_t port() const { return port_; }
    std::uint16_t second_port() const { return second_port_; }
    // What haproxy wrote so far (its own messages and warnings).
    std::string output() const;
    // Stops haproxy (SIGTERM, then SIGKILL after a grace period). Idempotent.
    void stop();

private:
    std::string dir_;
    std::uint16_t port_ = 0;
    std::uint16_t second_port_ = 0;
    pid_t pid_ = -1;
};

// The haproxy program, found in PATH or /usr/sbin.
std::string haproxy_binary();

}  // namespace testsupport
