// WebSocket load client: N connections, one checked message in flight on each, round trips per second.
// Speaks RFC 6455 (masked frames, accept value checked), draft 76, or plain TCP echo (the floor).
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "ws_bench.h"
#include "ws_options.h"

namespace {

// Opens the requested number of connections to one server, keeps each busy with echoed messages
// for the timed window, and prints round trips per second for the chosen protocol. Options come
// from the shared target options plus a connection count and a --raw switch. main sets up one
// epoll instance, opens every connection before the clock starts, then hands them all to the
// shared echo loop and reports its count.
struct Options {
    wsbench::Target target;
    int connections = 1;
};

[[noreturn]] void usage() {
    std::fprintf(stderr,
                 "usage: ws_load --port P [--address 127.0.0.1] [--path /echo] [--protocol rfc6455|draft76|raw]\n"
                 "               [--raw] [--connections N] [--size BYTES] [--seconds S]\n");
    std::exit(2);
}

Options parse(int argc, char** argv) {
    Options o;
    wsbench::Target& t = o.target;
    // --raw sets the protocol to RAW, the same result as --protocol raw; its handler ignores the
    // value it is given.
    const auto options = wsbench::joined(wsbench::target_options(t, true),
                                         {
                                             {"--connections", wsbench::to_int(o.connections)},
                                             {"--raw",
                                              [&t](const char*) {
                                                  t.protocol = wsbench::Protocol::RAW;
                                                  return true;
                                              },
                                              false},
                                         });
    // A parse failure, a port or connection count of zero or below, or a zero message size prints
    // usage and exits with status 2.
    if (!wsbench::parse_options(argc, argv, options) || t.port <= 0 || o.connections <= 0 || t.message_size == 0) {
        usage();
    }
    return o;
}

const char* protocol_name(wsbench::Protocol p) {
    switch (p) {
    case wsbench::Protocol::RAW: return "raw";
    case wsbench::Protocol::DRAFT76: return "draft76";
    case wsbench::Protocol::RFC6455: return "rfc6455";
    }
    // Reached only if p holds a value outside the three enumerators.
    return "?";
}

}  // namespace

int main(int argc, char** argv) {
    const Options o = parse(argc, argv);
    const wsbench::Target& t = o.target;
    std::mt19937 rng(12345);
    const int epoll_fd = ::epoll_create1(EPOLL_CLOEXEC);
    if (epoll_fd < 0) wsbench::die("epoll_create1");
    std::vector<wsbench::Connection> conns;
    // An empty source list is passed, so no local source addresses are given for the connections;
    // a failed open ends the run with status 1.
    if (!wsbench::open_connections(conns, epoll_fd, static_cast<std::size_t>(o.connections), t.protocol,
                                   wsbench::ipv4(t.address.c_str(), t.port), {}, t.path, t.message_size, rng)) {
        return 1;
    }
    const auto start = wsbench::Clock::now();
    const long long round_trips = wsbench::run_echo(conns, epoll_fd, t.seconds);
    // A negative count from the echo loop marks a failed run, which exits with status 1.
    if (round_trips < 0) return 1;
    const double elapsed = std::chrono::duration<double>(wsbench::Clock::now() - start).count();
    // The rate counts the timed window only; `elapsed` adds the wait for the last echoes.
    std::printf("%s connections=%d size=%zu round_trips=%lld seconds=%.2f elapsed=%.2f rate=%.0f/s\n",
                protocol_name(t.protocol), o.connections, t.message_size, round_trips, t.seconds, elapsed,
                static_cast<double>(round_trips) / t.seconds);
    for (wsbench::Connection& c : conns) ::close(c.fd);
    return 0;
}
