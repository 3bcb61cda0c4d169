// WebSocket capacity client: holds many idle connections to one httpd while a few busy ones echo, and
// reports the server's memory per idle connection, the busy echo rate against a plain TCP echo floor,
// and whether a sample of the idle connections still echoes at the end.
#include <dirent.h>
#include <poll.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ws_bench.h"

namespace {

struct Options {
    std::string address = "127.0.0.1";
    int port = 0;
    int raw_port = 0;
    std::string path = "/echo";
    wsbench::Protocol protocol = wsbench::Protocol::RFC6455;
    std::size_t idle = 10000;
    std::size_t busy = 100;
    std::size_t sample = 200;
    std::size_t message_size = 30;
    double seconds = 10;
    double settle = 3;
    int sources = 4;
    int server_pid = 0;
    double hold = 0;
};

[[noreturn]] void usage() {
    std::fprintf(stderr,
                 "usage: ws_capacity --port P --raw-port R --server-pid PID [--address 127.0.0.1] [--path /echo]\n"
                 "                   [--protocol rfc6455|draft76] [--idle N] [--busy N] [--sample N] [--size BYTES]\n"
                 "                   [--seconds S] [--settle S] [--sources K] [--hold S]\n"
                 "Idle connections come from the source addresses 127.0.0.2 .. 127.0.0.(K+1). --hold keeps\n"
                 "them open S seconds after the memory is measured, for a look at the server.\n");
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
        else if (arg == "--raw-port") o.raw_port = std::atoi(next());
        else if (arg == "--server-pid") o.server_pid = std::atoi(next());
        else if (arg == "--address") o.address = next();
        else if (arg == "--path") o.path = next();
        else if (arg == "--idle") o.idle = std::strtoul(next(), nullptr, 10);
        else if (arg == "--busy") o.busy = std::strtoul(next(), nullptr, 10);
        else if (arg == "--sample") o.sample = std::strtoul(next(), nullptr, 10);
        else if (arg == "--size") o.message_size = std::strtoul(next(), nullptr, 10);
        else if (arg == "--seconds") o.seconds = std::atof(next());
        else if (arg == "--settle") o.settle = std::atof(next());
        else if (arg == "--sources") o.sources = std::atoi(next());
        else if (arg == "--hold") o.hold = std::atof(next());
        else if (arg == "--protocol") {
            const auto protocol = wsbench::protocol_named(next());
            if (!protocol || *protocol == wsbench::Protocol::RAW) usage();
            o.protocol = *protocol;
        } else {
            usage();
        }
    }
    if (o.port <= 0 || o.raw_port <= 0 || o.server_pid <= 0 || o.busy == 0 || o.message_size == 0 ||
        o.sources < 1 || o.sources > 250) {
        usage();
    }
    return o;
}

// One "Name:   123 kB" line of a /proc file, in KiB; 0 when absent.
long proc_kib(const std::string& file, const std::string& name) {
    std::ifstream in(file);
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind(name + ":", 0) == 0) return std::atol(line.c_str() + name.size() + 1);
    }
    return 0;
}

int parent_of(const std::string& pid) {
    std::ifstream in("/proc/" + pid + "/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("PPid:", 0) == 0) return std::atoi(line.c_str() + 5);
    }
    return -1;
}

long thread_count(const std::string& pid) { return proc_kib("/proc/" + pid + "/status", "Threads"); }

struct Memory {
    int processes = 0;
    long threads = 0;
    long rss_kib = 0;
    long pss_kib = 0;
    long virtual_kib = 0;  // address space, thread stacks included: what ThreadStackSize changes
};

// The server's parent and all its children: resident and proportional set sizes, summed. PSS counts
// pages shared between the children once; RSS counts them in every child.
Memory server_memory(int server_pid) {
    std::vector<std::string> pids{std::to_string(server_pid)};
    if (DIR* proc = ::opendir("/proc")) {
        while (dirent* entry = ::readdir(proc)) {
            const std::string name = entry->d_name;
            if (name.find_first_not_of("0123456789") == std::string::npos && parent_of(name) == server_pid) {
                pids.push_back(name);
            }
        }
        ::closedir(proc);
    }
    Memory m;
    for (const std::string& pid : pids) {
        ++m.processes;
        m.threads += thread_count(pid);
        m.rss_kib += proc_kib("/proc/" + pid + "/status", "VmRSS");
        m.pss_kib += proc_kib("/proc/" + pid + "/smaps_rollup", "Pss");
        m.virtual_kib += proc_kib("/proc/" + pid + "/status", "VmSize");
    }
    return m;
}

void print_memory(const char* when, const Memory& m) {
    std::printf("%-22s processes %d  threads %ld  RSS %.1f MiB  PSS %.1f MiB  virtual %.1f GiB\n", when,
                m.processes, m.threads, static_cast<double>(m.rss_kib) / 1024, static_cast<double>(m.pss_kib) / 1024,
                static_cast<double>(m.virtual_kib) / (1024 * 1024));
    std::fflush(stdout);
}

// Idle connections must have heard nothing from the server: no bytes, no end.
std::size_t idle_disturbed(const std::vector<wsbench::Connection>& conns) {
    std::size_t disturbed = 0;
    for (const wsbench::Connection& c : conns) {
        pollfd p{c.fd, POLLIN, 0};
        if (::poll(&p, 1, 0) != 0) ++disturbed;
    }
    return disturbed;
}

// One checked echo on each of an evenly spread sample of the idle connections.
bool sample_echoes(std::vector<wsbench::Connection>& idle, std::size_t sample) {
    sample = std::min(sample, idle.size());
    if (sample == 0) return true;
    std::vector<wsbench::Connection> chosen;
    const std::size_t step = idle.size() / sample;
    for (std::size_t i = 0; i < sample; ++i) chosen.push_back(idle[i * step]);
    const int epoll_fd = ::epoll_create1(EPOLL_CLOEXEC);
    for (std::size_t i = 0; i < chosen.size(); ++i) {
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.u64 = i;
        ::epoll_ctl(epoll_fd, EPOLL_CTL_ADD, chosen[i].fd, &ev);
    }
    // A short run: every sampled connection does at least one round trip, each echo checked.
    const long long round_trips = wsbench::run_echo(chosen, epoll_fd, 0.5);
    ::close(epoll_fd);
    std::printf("idle sample: %zu connections, %lld checked round trips in 0.5 s\n", chosen.size(), round_trips);
    return round_trips >= static_cast<long long>(chosen.size());
}

long long busy_run(wsbench::Protocol protocol, const sockaddr_in& destination, const Options& o, std::mt19937& rng,
                   const char* label) {
    std::vector<wsbench::Connection> conns;
    const int epoll_fd = ::epoll_create1(EPOLL_CLOEXEC);
    if (!wsbench::open_connections(conns, epoll_fd, o.busy, protocol, destination, {}, o.path, o.message_size, rng)) {
        return -1;
    }
    const long long round_trips = wsbench::run_echo(conns, epoll_fd, o.seconds);
    for (wsbench::Connection& c : conns) ::close(c.fd);
    ::close(epoll_fd);
    if (round_trips >= 0) {
        std::printf("%-10s %zu busy connections, %zu-byte messages: %.0f round trips/s\n", label, o.busy,
                    o.message_size, static_cast<double>(round_trips) / o.seconds);
        std::fflush(stdout);
    }
    return round_trips;
}

}  // namespace

int main(int argc, char** argv) {
    const Options o = parse(argc, argv);
    std::mt19937 rng(4242);
    const sockaddr_in server = wsbench::ipv4(o.address.c_str(), o.port);
    const sockaddr_in floor = wsbench::ipv4(o.address.c_str(), o.raw_port);
    std::vector<sockaddr_in> sources;
    for (int k = 0; k < o.sources; ++k) {
        sources.push_back(wsbench::ipv4(("127.0.0." + std::to_string(k + 2)).c_str(), 0));
    }

    const Memory baseline = server_memory(o.server_pid);
    print_memory("baseline", baseline);
    // Kernel memory is machine-wide (other processes move it too) and covers both ends of every
    // loopback connection: a rough figure for the sizing of the kernel side.
    const long slab_before = proc_kib("/proc/meminfo", "Slab");

    std::vector<wsbench::Connection> idle;
    const int idle_epoll = ::epoll_create1(EPOLL_CLOEXEC);
    const auto open_start = wsbench::Clock::now();
    if (!wsbench::open_connections(idle, idle_epoll, o.idle, o.protocol, server, sources, o.path, o.message_size,
                                   rng)) {
        return 1;
    }
    const double open_seconds = std::chrono::duration<double>(wsbench::Clock::now() - open_start).count();
    std::printf("opened %zu idle connections in %.1f s (%.0f handshakes/s)\n", idle.size(), open_seconds,
                static_cast<double>(idle.size()) / open_seconds);
    std::this_thread::sleep_for(std::chrono::duration<double>(o.settle));
    const Memory held = server_memory(o.server_pid);
    print_memory("idle connections held", held);
    const long slab_after = proc_kib("/proc/meminfo", "Slab");
    const double n = static_cast<double>(std::max<std::size_t>(o.idle, 1));
    std::printf("per thread at the baseline (every worker started, none serving): RSS %.1f KiB, PSS %.1f KiB\n",
                static_cast<double>(baseline.rss_kib) / static_cast<double>(baseline.threads),
                static_cast<double>(baseline.pss_kib) / static_cast<double>(baseline.threads));
    std::printf("per idle connection over the baseline: RSS %.1f KiB, PSS %.1f KiB\n",
                static_cast<double>(held.rss_kib - baseline.rss_kib) / n,
                static_cast<double>(held.pss_kib - baseline.pss_kib) / n);
    std::printf("kernel slab per connection, both loopback ends, machine-wide: %.1f KiB\n",
                static_cast<double>(slab_after - slab_before) / n);
    std::fflush(stdout);
    if (o.hold > 0) {
        std::printf("holding the idle connections for %.0f s\n", o.hold);
        std::fflush(stdout);
        std::this_thread::sleep_for(std::chrono::duration<double>(o.hold));
    }

    const long long ws = busy_run(o.protocol, server, o, rng, "websocket");
    const long long raw = busy_run(wsbench::Protocol::RAW, floor, o, rng, "tcp echo");
    if (ws < 0 || raw < 0) return 1;
    std::printf("busy echo rate against the floor: %.2f\n", raw > 0 ? static_cast<double>(ws) / static_cast<double>(raw) : 0.0);
    print_memory("after the busy runs", server_memory(o.server_pid));

    const std::size_t disturbed = idle_disturbed(idle);
    std::printf("idle connections the server wrote to or ended: %zu of %zu\n", disturbed, idle.size());
    const bool sample_ok = sample_echoes(idle, o.sample);
    for (wsbench::Connection& c : idle) ::close(c.fd);
    const bool pass = disturbed == 0 && sample_ok;
    std::printf("ws_capacity: %s\n", pass ? "PASS" : "FAIL");
    return pass ? 0 : 1;
}
