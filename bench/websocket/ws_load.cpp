// Draft-76 WebSocket load client: N connections, one message in flight on each, round trips per second.
// With --raw it skips the handshake, so the same client measures a plain TCP echo server as the floor.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// The well-known draft-76 example: these keys give this answer.
constexpr const char* KEY1 = "18x 6]8vM;54 *(5:  {   U1]8  z [  8";
constexpr const char* KEY2 = "1_ tx7X d  <  nw  334J702) 7]o}` 0";
constexpr const char* KEY3 = "Tm[K T2u";
constexpr const char* ANSWER = "fQJ,fN/4F4!~K~MH";

enum class Phase { HANDSHAKE, RUNNING, FAILED };

struct Connection {
    int fd = -1;
    Phase phase = Phase::HANDSHAKE;
    std::string in;
    std::size_t out_sent = 0;
    bool waiting = false;
};

struct Options {
    int port = 0;
    std::string path = "/echo";
    int connections = 1;
    std::size_t message_size = 30;
    double seconds = 5;
    bool raw = false;
};

[[noreturn]] void die(const char* what) {
    std::perror(what);
    std::exit(2);
}

Options parse(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        auto next = [&]() -> const char* {
            if (i + 1 >= argc) {
                std::fprintf(stderr, "%s needs a value\n", arg.c_str());
                std::exit(2);
            }
            return argv[++i];
        };
        if (arg == "--port") o.port = std::atoi(next());
        else if (arg == "--path") o.path = next();
        else if (arg == "--connections") o.connections = std::atoi(next());
        else if (arg == "--size") o.message_size = std::strtoul(next(), nullptr, 10);
        else if (arg == "--seconds") o.seconds = std::atof(next());
        else if (arg == "--raw") o.raw = true;
        else {
            std::fprintf(stderr,
                         "usage: ws_load --port P [--path /echo] [--connections N] [--size BYTES] "
                         "[--seconds S] [--raw]\n");
            std::exit(2);
        }
    }
    if (o.port <= 0 || o.connections <= 0 || o.message_size == 0) {
        std::fprintf(stderr, "ws_load: --port, --connections and --size must be positive\n");
        std::exit(2);
    }
    return o;
}

int connect_to(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) die("socket");
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) die("connect");
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    return fd;
}

bool send_all(Connection& c, const std::string& bytes) {
    // Messages are small enough for the socket buffer; a short write is finished by blocking briefly.
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        const ssize_t n = ::send(c.fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n > 0) {
            sent += static_cast<std::size_t>(n);
        } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            ::usleep(50);
        } else {
            return false;
        }
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    const Options o = parse(argc, argv);
    const std::string payload(o.message_size, 'x');
    const std::string frame = std::string(1, '\0') + payload + std::string(1, '\xff');
    const std::string handshake = "GET " + o.path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(o.port) +
                                  "\r\nUpgrade: WebSocket\r\nConnection: Upgrade\r\nOrigin: http://127.0.0.1\r\n"
                                  "Sec-WebSocket-Key1: " + KEY1 + "\r\nSec-WebSocket-Key2: " + KEY2 +
                                  "\r\n\r\n" + KEY3;

    const int epoll_fd = ::epoll_create1(0);
    if (epoll_fd < 0) die("epoll_create1");
    std::vector<Connection> conns(static_cast<std::size_t>(o.connections));
    for (std::size_t i = 0; i < conns.size(); ++i) {
        Connection& c = conns[i];
        c.fd = connect_to(o.port);
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.u64 = i;
        ::epoll_ctl(epoll_fd, EPOLL_CTL_ADD, c.fd, &ev);
        if (o.raw) {
            c.phase = Phase::RUNNING;
        } else if (!send_all(c, handshake)) {
            c.phase = Phase::FAILED;
        }
    }

    // Wait until every handshake is answered, then start all connections at once.
    std::size_t ready = o.raw ? conns.size() : 0;
    std::size_t failed = 0;
    std::vector<epoll_event> events(1024);
    const auto setup_deadline = Clock::now() + std::chrono::seconds(60);
    while (ready + failed < conns.size() && Clock::now() < setup_deadline) {
        const int n = ::epoll_wait(epoll_fd, events.data(), static_cast<int>(events.size()), 1000);
        for (int k = 0; k < n; ++k) {
            Connection& c = conns[events[static_cast<std::size_t>(k)].data.u64];
            char buf[4096];
            const ssize_t got = ::recv(c.fd, buf, sizeof buf, 0);
            if (got <= 0) {
                if (got < 0 && errno == EAGAIN) continue;
                if (c.phase == Phase::HANDSHAKE) { c.phase = Phase::FAILED; ++failed; }
                continue;
            }
            if (c.phase != Phase::HANDSHAKE) continue;
            c.in.append(buf, static_cast<std::size_t>(got));
            const std::size_t head_end = c.in.find("\r\n\r\n");
            if (head_end != std::string::npos && c.in.size() >= head_end + 4 + 16) {
                const bool ok = c.in.rfind("HTTP/1.1 101", 0) == 0 && c.in.compare(head_end + 4, 16, ANSWER) == 0;
                c.in.erase(0, head_end + 4 + 16);
                c.phase = ok ? Phase::RUNNING : Phase::FAILED;
                ok ? ++ready : ++failed;
            }
        }
    }
    if (failed > 0 || ready < conns.size()) {
        std::fprintf(stderr, "ws_load: %zu of %zu handshakes failed or timed out\n", conns.size() - ready, conns.size());
        return 1;
    }

    std::uint64_t round_trips = 0;
    for (Connection& c : conns) {
        c.in.clear();
        if (!send_all(c, frame)) die("send");
        c.waiting = true;
    }
    const auto start = Clock::now();
    const auto end = start + std::chrono::duration<double>(o.seconds);
    while (Clock::now() < end) {
        const int n = ::epoll_wait(epoll_fd, events.data(), static_cast<int>(events.size()), 100);
        for (int k = 0; k < n; ++k) {
            Connection& c = conns[events[static_cast<std::size_t>(k)].data.u64];
            char buf[65536];
            const ssize_t got = ::recv(c.fd, buf, sizeof buf, 0);
            if (got <= 0) {
                if (got < 0 && errno == EAGAIN) continue;
                std::fprintf(stderr, "ws_load: a connection closed during the run\n");
                return 1;
            }
            c.in.append(buf, static_cast<std::size_t>(got));
            while (c.in.size() >= frame.size()) {
                if (c.in.compare(0, frame.size(), frame) != 0) {
                    std::fprintf(stderr, "ws_load: the echo differs from the message sent\n");
                    return 1;
                }
                c.in.erase(0, frame.size());
                ++round_trips;
                if (!send_all(c, frame)) die("send");
            }
        }
    }
    const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    std::printf("%s connections=%d size=%zu round_trips=%llu seconds=%.2f rate=%.0f/s\n", o.raw ? "raw" : "websocket",
                o.connections, o.message_size, static_cast<unsigned long long>(round_trips), elapsed,
                static_cast<double>(round_trips) / elapsed);
    for (Connection& c : conns) {
        ::close(c.fd);
    }
    return 0;
}
