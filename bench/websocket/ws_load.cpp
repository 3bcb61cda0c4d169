// WebSocket load client: N connections, one checked message in flight on each, round trips per second.
// Speaks RFC 6455 (masked frames, accept value checked), draft 76, or plain TCP echo (the floor).
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "ws_bench.h"

namespace {

struct Options {
    std::string address = "127.0.0.1";
    int port = 0;
    std::string path = "/echo";
    int connections = 1;
    std::size_t message_size = 30;
    double seconds = 5;
    wsbench::Protocol protocol = wsbench::Protocol::RFC6455;
};

[[noreturn]] void usage() {
    std::fprintf(stderr,
                 "usage: ws_load --port P [--address 127.0.0.1] [--path /echo] [--protocol rfc6455|draft76|raw]\n"
                 "               [--raw] [--connections N] [--size BYTES] [--seconds S]\n");
    std::exit(2);
}

Options parse(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        auto next = [&]() -> const char* {
            if (i + 1 >= argc) usage();
            return argv[++i];
        };
        if (arg == "--port") o.port = std::atoi(next());
        else if (arg == "--address") o.address = next();
        else if (arg == "--path") o.path = next();
        else if (arg == "--connections") o.connections = std::atoi(next());
        else if (arg == "--size") o.message_size = std::strtoul(next(), nullptr, 10);
        else if (arg == "--seconds") o.seconds = std::atof(next());
        else if (arg == "--raw") o.protocol = wsbench::Protocol::RAW;
        else if (arg == "--protocol") {
            const auto protocol = wsbench::protocol_named(next());
            if (!protocol) usage();
            o.protocol = *protocol;
        } else {
            usage();
        }
    }
    if (o.port <= 0 || o.connections <= 0 || o.message_size == 0) usage();
    return o;
}

const char* protocol_name(wsbench::Protocol p) {
    switch (p) {
    case wsbench::Protocol::RAW: return "raw";
    case wsbench::Protocol::DRAFT76: return "draft76";
    case wsbench::Protocol::RFC6455: return "rfc6455";
    }
    return "?";
}

}  // namespace

int main(int argc, char** argv) {
    const Options o = parse(argc, argv);
    std::mt19937 rng(12345);
    const int epoll_fd = ::epoll_create1(EPOLL_CLOEXEC);
    if (epoll_fd < 0) wsbench::die("epoll_create1");
    std::vector<wsbench::Connection> conns;
    if (!wsbench::open_connections(conns, epoll_fd, static_cast<std::size_t>(o.connections), o.protocol,
                                   wsbench::ipv4(o.address.c_str(), o.port), {}, o.path, o.message_size, rng)) {
        return 1;
    }
    const auto start = wsbench::Clock::now();
    const long long round_trips = wsbench::run_echo(conns, epoll_fd, o.seconds);
    if (round_trips < 0) return 1;
    const double elapsed = std::chrono::duration<double>(wsbench::Clock::now() - start).count();
    // The rate counts the timed window only; `elapsed` adds the wait for the last echoes.
    std::printf("%s connections=%d size=%zu round_trips=%lld seconds=%.2f elapsed=%.2f rate=%.0f/s\n",
                protocol_name(o.protocol), o.connections, o.message_size, round_trips, o.seconds, elapsed,
                static_cast<double>(round_trips) / o.seconds);
    for (wsbench::Connection& c : conns) ::close(c.fd);
    return 0;
}
