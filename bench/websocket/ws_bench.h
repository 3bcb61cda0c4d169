// WebSocket bench clients: the wire forms they speak (plain TCP echo, draft 76, RFC 6455) and the epoll
// machinery that opens many connections and keeps one checked message in flight on each.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <unistd.h>

#include <apr_base64.h>
#include <apr_sha1.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

namespace wsbench {

using Clock = std::chrono::steady_clock;

enum class Protocol { RAW, DRAFT76, RFC6455 };

inline std::optional<Protocol> protocol_named(std::string_view name) {
    if (name == "raw") return Protocol::RAW;
    if (name == "draft76") return Protocol::DRAFT76;
    if (name == "rfc6455") return Protocol::RFC6455;
    return std::nullopt;
}

// The well-known draft-76 example: these keys give this answer.
constexpr const char* KEY1 = "18x 6]8vM;54 *(5:  {   U1]8  z [  8";
constexpr const char* KEY2 = "1_ tx7X d  <  nw  334J702) 7]o}` 0";
constexpr const char* KEY3 = "Tm[K T2u";
constexpr const char* DRAFT76_ANSWER = "fQJ,fN/4F4!~K~MH";
constexpr const char* ACCEPT_GUID = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";

inline std::string base64(const unsigned char* bytes, int size) {
    std::string out(static_cast<std::size_t>(apr_base64_encode_len(size)), '\0');
    const int written = apr_base64_encode(out.data(), reinterpret_cast<const char*>(bytes), size);
    out.resize(written > 0 ? static_cast<std::size_t>(written - 1) : 0);  // the count includes the NUL
    return out;
}

// base64(SHA-1(key + GUID)): the answer a server must give to this key.
inline std::string accept_value(const std::string& key) {
    const std::string joined = key + ACCEPT_GUID;
    apr_sha1_ctx_t context;
    apr_sha1_init(&context);
    apr_sha1_update_binary(&context, reinterpret_cast<const unsigned char*>(joined.data()),
                           static_cast<unsigned int>(joined.size()));
    unsigned char digest[APR_SHA1_DIGESTSIZE];
    apr_sha1_final(digest, &context);
    return base64(digest, APR_SHA1_DIGESTSIZE);
}

// RFC 6455 frame head: FIN + opcode, then the shortest length form, with the mask bit when masked.
inline std::string frame_head(unsigned char opcode, std::size_t size, bool masked) {
    std::string head(1, static_cast<char>(0x80 | opcode));
    const unsigned char mask_bit = masked ? 0x80 : 0x00;
    if (size < 126) {
        head += static_cast<char>(mask_bit | size);
    } else if (size < 65536) {
        head += static_cast<char>(mask_bit | 126);
        head += static_cast<char>(size >> 8);
        head += static_cast<char>(size & 0xFF);
    } else {
        head += static_cast<char>(mask_bit | 127);
        for (int shift = 56; shift >= 0; shift -= 8) head += static_cast<char>((size >> shift) & 0xFF);
    }
    return head;
}

// What one connection says and what it must hear back.
struct Wire {
    Protocol protocol = Protocol::RAW;
    std::string request;  // the opening handshake; empty for plain TCP
    std::string accept;   // RFC 6455: the Sec-WebSocket-Accept the answer must carry
    std::string frame;    // one message as the client sends it
    std::string echo;     // the bytes the server must send back for it
};

// Each connection gets its own key and its own masking key. The masked frame is built once and sent
// again for every message: the client shares the cores with the server under test, so it spends
// nothing per message, while the server still unmasks every frame it gets.
inline Wire make_wire(Protocol protocol, const std::string& host, const std::string& path, std::size_t size,
                      std::mt19937& rng) {
    Wire w;
    w.protocol = protocol;
    std::string payload(size, ' ');
    for (std::size_t i = 0; i < size; ++i) payload[i] = static_cast<char>('a' + (i * 7 + rng() % 3) % 26);

    unsigned char mask[4];
    for (unsigned char& b : mask) b = static_cast<unsigned char>(rng());
    std::string masked = payload;
    for (std::size_t i = 0; i < size; ++i) masked[i] = static_cast<char>(masked[i] ^ mask[i % 4]);
    const std::string rfc_frame = frame_head(0x1, size, true) + std::string(reinterpret_cast<char*>(mask), 4) + masked;

    switch (protocol) {
    case Protocol::RAW:
        w.frame = rfc_frame;
        w.echo = rfc_frame;
        break;
    case Protocol::DRAFT76:
        w.request = "GET " + path + " HTTP/1.1\r\nHost: " + host +
                    "\r\nUpgrade: WebSocket\r\nConnection: Upgrade\r\nOrigin: http://127.0.0.1\r\n"
                    "Sec-WebSocket-Key1: " + KEY1 + "\r\nSec-WebSocket-Key2: " + KEY2 + "\r\n\r\n" + KEY3;
        w.frame = std::string(1, '\0') + payload + std::string(1, '\xff');
        w.echo = w.frame;
        break;
    case Protocol::RFC6455: {
        unsigned char nonce[16];
        for (unsigned char& b : nonce) b = static_cast<unsigned char>(rng());
        const std::string key = base64(nonce, sizeof nonce);
        w.accept = accept_value(key);
        w.request = "GET " + path + " HTTP/1.1\r\nHost: " + host +
                    "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nOrigin: http://127.0.0.1\r\n"
                    "Sec-WebSocket-Key: " + key + "\r\nSec-WebSocket-Version: 13\r\n\r\n";
        w.frame = rfc_frame;
        w.echo = frame_head(0x1, size, false) + payload;
        break;
    }
    }
    return w;
}

inline bool starts_with_nocase(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() &&
           std::equal(prefix.begin(), prefix.end(), text.begin(),
                      [](char a, char b) { return std::tolower(static_cast<unsigned char>(a)) ==
                                                  std::tolower(static_cast<unsigned char>(b)); });
}

// The value of a response header (first occurrence), or empty.
inline std::string header_value(std::string_view head, std::string_view name) {
    std::size_t line = head.find("\r\n");
    while (line != std::string_view::npos && line + 2 < head.size()) {
        const std::size_t start = line + 2;
        const std::size_t end = head.find("\r\n", start);
        const std::string_view text = head.substr(start, end == std::string_view::npos ? end : end - start);
        if (starts_with_nocase(text, name) && text.size() > name.size() && text[name.size()] == ':') {
            std::string_view value = text.substr(name.size() + 1);
            while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
            while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
            return std::string(value);
        }
        line = end;
    }
    return {};
}

// The handshake answer in `in`: the bytes it takes when complete and right, 0 while incomplete, -1 when wrong.
inline long check_answer(const Wire& w, const std::string& in) {
    const std::size_t head_end = in.find("\r\n\r\n");
    if (head_end == std::string::npos) return in.size() > 16384 ? -1 : 0;
    const std::string_view head(in.data(), head_end + 2);
    if (head.rfind("HTTP/1.1 101", 0) != 0) return -1;
    if (w.protocol == Protocol::DRAFT76) {
        if (in.size() < head_end + 4 + 16) return 0;
        return in.compare(head_end + 4, 16, DRAFT76_ANSWER) == 0 ? static_cast<long>(head_end + 4 + 16) : -1;
    }
    if (header_value(head, "Sec-WebSocket-Accept") != w.accept) return -1;
    return static_cast<long>(head_end + 4);
}

[[noreturn]] inline void die(const char* what) {
    std::perror(what);
    std::exit(2);
}

inline sockaddr_in ipv4(const char* address, int port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    if (::inet_pton(AF_INET, address, &a.sin_addr) != 1) {
        std::fprintf(stderr, "not a numeric IPv4 address: %s\n", address);
        std::exit(2);
    }
    return a;
}

// A non-blocking connect, from `source` when given (port chosen at connect time, so one source
// address lends its whole port range to each destination).
inline int start_connect(const sockaddr_in& destination, const sockaddr_in* source) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) die("socket");
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (source != nullptr) {
        ::setsockopt(fd, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &one, sizeof one);
        if (::bind(fd, reinterpret_cast<const sockaddr*>(source), sizeof *source) != 0) die("bind");
    }
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&destination), sizeof destination) != 0 &&
        errno != EINPROGRESS) {
        die("connect");
    }
    return fd;
}

// Sends all of `bytes`; messages are small against the socket buffer, so a short write is finished
// by waiting briefly.
inline bool send_all(int fd, const std::string& bytes) {
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n > 0) {
            sent += static_cast<std::size_t>(n);
        } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
            ::usleep(50);
        } else {
            return false;
        }
    }
    return true;
}

struct Connection {
    int fd = -1;
    Wire wire;
    std::string in;
    bool open = false;  // handshake done (or none needed)
};

// Opens `count` connections to `destination` and completes their handshakes, at most `in_flight` at a
// time so that the server's listen queue never overflows. Source addresses are used in turn. Each
// connection is registered with `epoll_fd` (data = its index in `conns` after the append).
// Returns false (with a message) when a handshake fails or takes longer than the deadline.
inline bool open_connections(std::vector<Connection>& conns, int epoll_fd, std::size_t count, Protocol protocol,
                             const sockaddr_in& destination, const std::vector<sockaddr_in>& sources,
                             const std::string& path, std::size_t message_size, std::mt19937& rng,
                             std::size_t in_flight = 256, double deadline_seconds = 120) {
    char host[64];
    char text[INET_ADDRSTRLEN];
    ::inet_ntop(AF_INET, &destination.sin_addr, text, sizeof text);
    std::snprintf(host, sizeof host, "%s:%u", text, ntohs(destination.sin_port));
    const std::size_t first = conns.size();
    conns.resize(first + count);
    std::size_t started = 0;
    std::size_t done = 0;
    std::size_t pending = 0;
    const int scratch = ::epoll_create1(EPOLL_CLOEXEC);
    std::vector<epoll_event> events(1024);
    const auto deadline = Clock::now() + std::chrono::duration<double>(deadline_seconds);
    while (done < count) {
        while (started < count && pending < in_flight) {
            Connection& c = conns[first + started];
            c.wire = make_wire(protocol, host, path, message_size, rng);
            c.fd = start_connect(destination, sources.empty() ? nullptr : &sources[started % sources.size()]);
            epoll_event ev{};
            ev.events = protocol == Protocol::RAW ? EPOLLOUT : EPOLLOUT | EPOLLIN;
            ev.data.u64 = first + started;
            ::epoll_ctl(scratch, EPOLL_CTL_ADD, c.fd, &ev);
            ++started;
            ++pending;
        }
        if (Clock::now() > deadline) {
            std::fprintf(stderr, "ws_bench: %zu of %zu connections not open in time\n", count - done, count);
            return false;
        }
        const int n = ::epoll_wait(scratch, events.data(), static_cast<int>(events.size()), 1000);
        for (int k = 0; k < n; ++k) {
            const epoll_event& e = events[static_cast<std::size_t>(k)];
            Connection& c = conns[e.data.u64];
            if (c.open) continue;
            if (e.events & EPOLLOUT) {
                int error = 0;
                socklen_t length = sizeof error;
                ::getsockopt(c.fd, SOL_SOCKET, SO_ERROR, &error, &length);
                if (error != 0) {
                    errno = error;
                    die("connect");
                }
                epoll_event ev{};
                ev.events = EPOLLIN;
                ev.data.u64 = e.data.u64;
                ::epoll_ctl(scratch, EPOLL_CTL_MOD, c.fd, &ev);
                if (protocol == Protocol::RAW) {
                    c.open = true;
                } else if (!send_all(c.fd, c.wire.request)) {
                    std::fprintf(stderr, "ws_bench: sending a handshake failed\n");
                    return false;
                }
            }
            if (!c.open && (e.events & (EPOLLIN | EPOLLHUP | EPOLLERR))) {
                char buf[4096];
                const ssize_t got = ::recv(c.fd, buf, sizeof buf, 0);
                if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) continue;
                if (got <= 0) {
                    std::fprintf(stderr, "ws_bench: connection closed during the handshake\n");
                    return false;
                }
                c.in.append(buf, static_cast<std::size_t>(got));
                const long taken = check_answer(c.wire, c.in);
                if (taken < 0) {
                    std::fprintf(stderr, "ws_bench: wrong handshake answer:\n%.*s\n",
                                 static_cast<int>(std::min<std::size_t>(c.in.size(), 600)), c.in.c_str());
                    return false;
                }
                if (taken == 0) continue;
                c.in.erase(0, static_cast<std::size_t>(taken));
                if (!c.in.empty()) {
                    std::fprintf(stderr, "ws_bench: bytes after the handshake answer\n");
                    return false;
                }
                c.open = true;
            }
            if (c.open) {
                ::epoll_ctl(scratch, EPOLL_CTL_DEL, c.fd, nullptr);
                --pending;
                ++done;
            }
        }
    }
    ::close(scratch);
    for (std::size_t i = first; i < conns.size(); ++i) {
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.u64 = i;
        ::epoll_ctl(epoll_fd, EPOLL_CTL_ADD, conns[i].fd, &ev);
    }
    return true;
}

// Keeps one message in flight on each of conns[first, first + count) for `seconds` and checks every
// echo byte for byte. Returns the round trips, or -1 (with a message) when an echo is wrong or a
// connection ends.
inline long long run_echo(std::vector<Connection>& conns, int epoll_fd, double seconds) {
    for (Connection& c : conns) {
        c.in.clear();
        if (!send_all(c.fd, c.wire.frame)) die("send");
    }
    long long round_trips = 0;
    std::vector<epoll_event> events(1024);
    std::vector<char> buf(65536);
    const auto end = Clock::now() + std::chrono::duration<double>(seconds);
    while (Clock::now() < end) {
        const int n = ::epoll_wait(epoll_fd, events.data(), static_cast<int>(events.size()), 100);
        for (int k = 0; k < n; ++k) {
            Connection& c = conns[events[static_cast<std::size_t>(k)].data.u64];
            const ssize_t got = ::recv(c.fd, buf.data(), buf.size(), 0);
            if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) continue;
            if (got <= 0) {
                std::fprintf(stderr, "ws_bench: a connection closed during the run\n");
                return -1;
            }
            c.in.append(buf.data(), static_cast<std::size_t>(got));
            const std::string& echo = c.wire.echo;
            if (c.in.size() > echo.size() || c.in.compare(0, c.in.size(), echo, 0, c.in.size()) != 0) {
                std::fprintf(stderr, "ws_bench: the echo differs from the message sent\n");
                return -1;
            }
            if (c.in.size() == echo.size()) {
                c.in.clear();
                ++round_trips;
                if (!send_all(c.fd, c.wire.frame)) die("send");
            }
        }
    }
    // Collect the messages still in flight, so that the connections are quiet afterwards.
    const auto drain_end = Clock::now() + std::chrono::seconds(10);
    std::size_t waiting = 0;
    for (const Connection& c : conns) waiting += c.in.size() < c.wire.echo.size() ? 1 : 0;
    while (waiting > 0 && Clock::now() < drain_end) {
        const int n = ::epoll_wait(epoll_fd, events.data(), static_cast<int>(events.size()), 100);
        for (int k = 0; k < n; ++k) {
            Connection& c = conns[events[static_cast<std::size_t>(k)].data.u64];
            const ssize_t got = ::recv(c.fd, buf.data(), buf.size(), 0);
            if (got <= 0) continue;
            c.in.append(buf.data(), static_cast<std::size_t>(got));
            if (c.in.size() == c.wire.echo.size()) --waiting;
        }
    }
    if (waiting > 0) {
        std::fprintf(stderr, "ws_bench: %zu echoes missing at the end\n", waiting);
        return -1;
    }
    for (Connection& c : conns) c.in.clear();
    return round_trips;
}

// A client process of a load client: the parent writes commands to it and reads the lines it reports.
struct ClientProcess {
    pid_t pid = -1;
    FILE* command = nullptr;
    FILE* report = nullptr;
};

// Forks a client process that runs body(command_fd, report_fd) and never returns. `earlier` are the
// parent's other client processes: the new one holds none of their pipes, so each sees its parent go.
template <class Body>
ClientProcess fork_client(const std::vector<ClientProcess>& earlier, Body body) {
    int command[2];
    int report[2];
    if (::pipe2(command, O_CLOEXEC) != 0 || ::pipe2(report, O_CLOEXEC) != 0) die("pipe");
    std::fflush(stdout);
    const pid_t pid = ::fork();
    if (pid < 0) die("fork");
    if (pid == 0) {
        ::close(command[1]);
        ::close(report[0]);
        for (const ClientProcess& c : earlier) {
            std::fclose(c.command);
            std::fclose(c.report);
        }
        body(command[0], report[1]);
        std::_Exit(1);
    }
    ::close(command[0]);
    ::close(report[1]);
    return {pid, ::fdopen(command[1], "w"), ::fdopen(report[0], "r")};
}

// The next line a client process reports, or empty when it ended without one.
inline std::string report_line(const ClientProcess& c) {
    char line[256];
    if (std::fgets(line, sizeof line, c.report) == nullptr) return {};
    return line;
}

// Sends a command line (or a single byte) to a client process; false when it is gone.
inline bool send_command(const ClientProcess& c, const std::string& text) {
    return std::fputs(text.c_str(), c.command) >= 0 && std::fflush(c.command) == 0;
}

}  // namespace wsbench
