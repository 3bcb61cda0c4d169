// Soak clients: loopback sockets, non-blocking sends and abrupt ends shared by both clients.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>

namespace soak {

using Clock = std::chrono::steady_clock;

// A blocking connect to 127.0.0.1 (bounded by a send timeout), then non-blocking; -1 on failure.
inline int connect_loopback(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return -1;
    }
    const timeval limit{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    return fd;
}

// Sends as much of `outbox` as the socket takes now; false when the peer is gone.
inline bool flush_some(int fd, std::string& outbox) {
    while (!outbox.empty()) {
        const ssize_t n = ::send(fd, outbox.data(), outbox.size(), MSG_NOSIGNAL);
        if (n > 0) {
            outbox.erase(0, static_cast<std::size_t>(n));
        } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
            return true;
        } else {
            return false;
        }
    }
    return true;
}

// Ends a connection the way a client that vanished does: RST when `reset`, else a bare FIN.
inline void vanish(int fd, bool reset) {
    if (reset) {
        const linger abort_now{1, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort_now, sizeof abort_now);
    }
    ::close(fd);
}

// Reads what is there without blocking; false at end of stream or on an error.
inline bool read_available(int fd, std::string& in) {
    char buffer[16384];
    for (;;) {
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n > 0) {
            in.append(buffer, static_cast<std::size_t>(n));
            continue;
        }
        return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR);
    }
}

// Hands each "--name value" pair to `take`, which returns false for a name it does not know.
template <typename Take>
void parse_options(int argc, char** argv, Take take) {
    for (int i = 1; i < argc; i += 2) {
        if (i + 1 >= argc || !take(std::string(argv[i]), argv[i + 1])) {
            std::fprintf(stderr, "unknown option or missing value: %s\n", argv[i]);
            std::exit(2);
        }
    }
}

inline double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

inline Clock::duration millis(std::mt19937& random, int low, int high) {
    return std::chrono::milliseconds(std::uniform_int_distribution<int>(low, high)(random));
}

}  // namespace soak
