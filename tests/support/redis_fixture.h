// A real redis-server for tests: free loopback port, nothing saved to disk, stop and start again on
// the same port (to lose and regain a broker in the middle of a test), clean stop at the end.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace testsupport {

class RedisServer {
public:
    // Starts redis-server on a free loopback port and waits until it answers PING.
    // Throws std::runtime_error (with the server's output) on failure.
    RedisServer();
    ~RedisServer();
    RedisServer(const RedisServer&) = delete;
    RedisServer& operator=(const RedisServer&) = delete;

    std::uint16_t port() const { return port_; }
    // Stops the server (SIGTERM, then SIGKILL after a grace period); its clients lose their
    // connections. Idempotent.
    void stop();
    // Starts it again on the same port (after stop()).
    void start();
    bool running() const { return pid_ > 0; }
    // What redis-server wrote so far.
    std::string output() const;
    // Runs redis-cli against the server with these arguments; its output, trimmed of the last newline.
    std::string cli(const std::vector<std::string>& arguments) const;

private:
    std::string dir_;
    std::uint16_t port_ = 0;
    pid_t pid_ = -1;
};

std::string redis_server_binary();

}  // namespace testsupport
