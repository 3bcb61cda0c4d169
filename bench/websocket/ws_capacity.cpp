// WebSocket capacity client: holds many idle connections to one httpd, spread over several client
// processes and source addresses, while a few busy ones echo; reports the server's memory, threads and
// descriptors per idle connection over its baseline, the busy echo rate against a plain TCP echo floor,
// and whether every Nth idle connection still echoes at the end. With --end it then signals the server
// (graceful restart, graceful stop or stop) and times how every idle connection hears its end.
#include <dirent.h>
#include <poll.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/wait.h>
#include <time.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ws_bench.h"
#include "ws_options.h"

namespace {

struct Options {
    wsbench::Target target;
    int raw_port = 0;
    std::size_t idle = 10000;
    std::size_t busy = 100;
    std::size_t echo_every = 20;
    double settle = 3;
    int sources = 0;    // 0: enough for the idle count
    int processes = 0;  // 0: enough for the idle count
    int server_pid = 0;
    double hold = 0;
    std::string end;  // graceful, graceful-stop or stop; empty: the server is left running
};

// Connections one client process holds at most: its descriptors stay below a hard limit of 20,000.
constexpr std::size_t PER_PROCESS = 16000;
// Connections one source address opens at most to one destination: the ephemeral port range
// (32768-60999 by default) with room to spare.
constexpr std::size_t PER_SOURCE = 20000;

[[noreturn]] void usage() {
    std::fprintf(stderr,
                 "usage: ws_capacity --port P --raw-port R --server-pid PID [--address 127.0.0.1] [--path /echo]\n"
                 "                   [--protocol rfc6455|draft76] [--idle N] [--busy N] [--echo-every N]\n"
                 "                   [--size BYTES] [--seconds S] [--settle S] [--sources K] [--processes K] [--hold S]\n"
                 "Idle connections come from the source addresses 127.0.0.2 .. 127.0.0.(K+1), held by K client\n"
                 "processes (by default as many as the idle count needs). --hold keeps them open S seconds after\n"
                 "the memory is measured, for a look at the server. --end then sends the server SIGUSR1, SIGWINCH\n"
                 "or SIGTERM and reports how long its idle connections took to hear their end: an RFC 6455 Close\n"
                 "1001 (answered with the client's Close, as a browser does), or the TCP end on draft 76.\n");
    std::exit(2);
}

Options parse(int argc, char** argv) {
    Options o;
    o.target.seconds = 10;
    const auto options = wsbench::joined(wsbench::target_options(o.target, false),
                                         {
                                             {"--raw-port", wsbench::to_int(o.raw_port)},
                                             {"--server-pid", wsbench::to_int(o.server_pid)},
                                             {"--idle", wsbench::to_size(o.idle)},
                                             {"--busy", wsbench::to_size(o.busy)},
                                             {"--echo-every", wsbench::to_size(o.echo_every)},
                                             {"--settle", wsbench::to_double(o.settle)},
                                             {"--sources", wsbench::to_int(o.sources)},
                                             {"--processes", wsbench::to_int(o.processes)},
                                             {"--hold", wsbench::to_double(o.hold)},
                                             {"--end", wsbench::to_string(o.end)},
                                         });
    if (!wsbench::parse_options(argc, argv, options) || o.target.port <= 0 || o.raw_port <= 0 || o.server_pid <= 0 ||
        o.busy == 0 || o.target.message_size == 0 || o.echo_every == 0 || o.sources < 0 || o.sources > 250 ||
        o.processes < 0 || !(o.end.empty() || o.end == "graceful" || o.end == "graceful-stop" || o.end == "stop")) {
        usage();
    }
    if (o.sources == 0) o.sources = static_cast<int>(std::max<std::size_t>(4, (o.idle + PER_SOURCE - 1) / PER_SOURCE));
    if (o.processes == 0) o.processes = static_cast<int>(std::max<std::size_t>(1, (o.idle + PER_PROCESS - 1) / PER_PROCESS));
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
    long descriptors = 0;
    long rss_kib = 0;
    long pss_kib = 0;
    long virtual_kib = 0;  // address space, thread stacks included: what ThreadStackSize changes
};

long descriptor_count(const std::string& pid) {
    long count = 0;
    if (DIR* fds = ::opendir(("/proc/" + pid + "/fd").c_str())) {
        while (dirent* entry = ::readdir(fds)) {
            if (entry->d_name[0] != '.') ++count;
        }
        ::closedir(fds);
    }
    return count;
}

// The server's parent and all its children: resident and proportional set sizes, threads and open
// descriptors, summed. PSS counts pages shared between the children once; RSS counts them in every child.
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
        m.descriptors += descriptor_count(pid);
        m.rss_kib += proc_kib("/proc/" + pid + "/status", "VmRSS");
        m.pss_kib += proc_kib("/proc/" + pid + "/smaps_rollup", "Pss");
        m.virtual_kib += proc_kib("/proc/" + pid + "/status", "VmSize");
    }
    return m;
}

void print_memory(const char* when, const Memory& m) {
    std::printf("%-22s processes %d  threads %ld  descriptors %ld  RSS %.1f MiB  PSS %.1f MiB  virtual %.1f GiB\n",
                when, m.processes, m.threads, m.descriptors, static_cast<double>(m.rss_kib) / 1024,
                static_cast<double>(m.pss_kib) / 1024, static_cast<double>(m.virtual_kib) / (1024 * 1024));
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

// Checked echoes on every `every`th idle connection, all at once for half a second and until each has
// answered; the round trips within the half second, -1 on a wrong or missing echo.
long long sample_echoes(std::vector<wsbench::Connection>& idle, std::size_t every, std::size_t* sampled) {
    std::vector<wsbench::Connection> chosen;
    for (std::size_t i = 0; i < idle.size(); i += every) chosen.push_back(idle[i]);
    *sampled = chosen.size();
    if (chosen.empty()) return 0;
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
    return round_trips;
}

long long busy_run(wsbench::Protocol protocol, const sockaddr_in& destination, const Options& o, std::mt19937& rng,
                   const char* label) {
    std::vector<wsbench::Connection> conns;
    const int epoll_fd = ::epoll_create1(EPOLL_CLOEXEC);
    if (!wsbench::open_connections(conns, epoll_fd, o.busy, protocol, destination, {}, o.target.path,
                                   o.target.message_size, rng)) {
        return -1;
    }
    const long long round_trips = wsbench::run_echo(conns, epoll_fd, o.target.seconds);
    for (wsbench::Connection& c : conns) ::close(c.fd);
    ::close(epoll_fd);
    if (round_trips >= 0) {
        std::printf("%-10s %zu busy connections, %zu-byte messages: %.0f round trips/s\n", label, o.busy,
                    o.target.message_size, static_cast<double>(round_trips) / o.target.seconds);
        std::fflush(stdout);
    }
    return round_trips;
}

long long monotonic_ns() {
    timespec t{};
    ::clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<long long>(t.tv_sec) * 1000000000LL + t.tv_nsec;
}

struct EndHeard {
    std::size_t as_expected = 0;  // Close 1001 first (RFC 6455), or the TCP end (draft 76)
    std::size_t otherwise = 0;    // other bytes first, or the TCP end without a Close on RFC 6455
    std::size_t unheard = 0;      // nothing within the wait
    long long last_ns = 0;        // CLOCK_MONOTONIC of the last end heard
};

// Waits (at most 30 s) until every connection has heard the server's end. On RFC 6455 that is the
// unmasked Close with code 1001, which the client answers with its own masked Close; on draft 76, the
// TCP end. Every connection is registered with `epoll_fd`, its data the index in `conns`.
EndHeard hear_ends(std::vector<wsbench::Connection>& conns, int epoll_fd, bool rfc6455) {
    static const std::string GOING_AWAY("\x88\x02\x03\xE9", 4);
    static const std::string CLOSE_ANSWER("\x88\x82\x00\x00\x00\x00\x03\xE9", 8);  // masked with 0
    EndHeard heard;
    std::vector<char> decided(conns.size(), 0);
    std::size_t left = conns.size();
    const long long give_up = monotonic_ns() + 30000000000LL;
    std::vector<epoll_event> events(1024);
    char buffer[256];
    while (left > 0) {
        const long long now = monotonic_ns();
        if (now >= give_up) break;
        const int n = ::epoll_wait(epoll_fd, events.data(), static_cast<int>(events.size()),
                                   static_cast<int>((give_up - now) / 1000000 + 1));
        for (int i = 0; i < n; ++i) {
            const std::size_t k = events[static_cast<std::size_t>(i)].data.u64;
            wsbench::Connection& c = conns[k];
            const ssize_t got = ::recv(c.fd, buffer, sizeof buffer, MSG_DONTWAIT);
            if (got < 0 && (errno == EAGAIN || errno == EINTR)) continue;
            if (got > 0) c.in.append(buffer, static_cast<std::size_t>(got));
            if (decided[k] == 0) {
                if (rfc6455 && c.in.size() >= GOING_AWAY.size()) {
                    const bool going_away = c.in.compare(0, GOING_AWAY.size(), GOING_AWAY) == 0;
                    decided[k] = going_away ? 1 : 2;
                    ++(going_away ? heard.as_expected : heard.otherwise);
                    if (going_away) wsbench::send_all(c.fd, CLOSE_ANSWER);
                    heard.last_ns = monotonic_ns();
                    --left;
                } else if (got <= 0) {
                    decided[k] = rfc6455 ? 2 : 1;
                    ++(rfc6455 ? heard.otherwise : heard.as_expected);
                    heard.last_ns = monotonic_ns();
                    --left;
                }
            }
            if (got <= 0) ::epoll_ctl(epoll_fd, EPOLL_CTL_DEL, c.fd, nullptr);
        }
    }
    heard.unheard = left;
    return heard;
}

using Holder = wsbench::ClientProcess;

// One client process holding a share of the idle connections. It reports on `report` once they are
// open ("open N"), then waits for one byte on `command` and answers with its check
// ("checked DISTURBED SAMPLED ROUND_TRIPS") before it closes them. A parent that goes away ends it.

[[noreturn]] void hold_share(const Options& o, std::size_t count, unsigned seed, int command, int report_fd) {
    std::mt19937 rng(seed);
    std::vector<sockaddr_in> sources;
    for (int k = 0; k < o.sources; ++k) sources.push_back(wsbench::ipv4(("127.0.0." + std::to_string(k + 2)).c_str(), 0));
    std::vector<wsbench::Connection> idle;
    const int idle_epoll = ::epoll_create1(EPOLL_CLOEXEC);
    // Every process has its handshakes in flight at once: together they stay within the listen queue.
    const std::size_t in_flight = std::max<std::size_t>(32, 512 / static_cast<std::size_t>(o.processes));
    if (!wsbench::open_connections(idle, idle_epoll, count, o.target.protocol,
                                   wsbench::ipv4(o.target.address.c_str(), o.target.port), sources, o.target.path,
                                   o.target.message_size, rng, in_flight, 900)) {
        std::_Exit(1);
    }
    dprintf(report_fd, "open %zu\n", idle.size());
    char byte = 0;
    if (::read(command, &byte, 1) != 1) std::_Exit(1);
    const std::size_t disturbed = idle_disturbed(idle);
    std::size_t sampled = 0;
    const long long round_trips = sample_echoes(idle, o.echo_every, &sampled);
    dprintf(report_fd, "checked %zu %zu %lld\n", disturbed, sampled, round_trips);
    if (::read(command, &byte, 1) == 1 && byte == 'e') {
        const EndHeard heard = hear_ends(idle, idle_epoll, o.target.protocol == wsbench::Protocol::RFC6455);
        dprintf(report_fd, "ended %zu %zu %zu %lld\n", heard.as_expected, heard.otherwise, heard.unheard,
                heard.last_ns);
    }
    for (wsbench::Connection& c : idle) ::close(c.fd);
    std::_Exit(0);
}

std::vector<Holder> start_holders(const Options& o) {
    std::vector<Holder> holders;
    const auto processes = static_cast<std::size_t>(o.processes);
    for (std::size_t p = 0; p < processes; ++p) {
        const std::size_t share = o.idle / processes + (p < o.idle % processes ? 1 : 0);
        const unsigned seed = 4242 + static_cast<unsigned>(p);
        holders.push_back(wsbench::fork_client(holders, [&o, share, seed](int command, int report) {
            hold_share(o, share, seed, command, report);
        }));
    }
    return holders;
}

// Signals the server and collects from every holder how its idle connections heard the end; true when
// every one heard it as expected within 5 s of the signal.
bool server_end(const Options& o, const std::vector<Holder>& holders) {
    for (const Holder& h : holders) {
        if (!wsbench::send_command(h, "e")) return false;
    }
    // The holders are at their epoll_wait within a moment; a Close that comes sooner waits in the socket.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const int signal = o.end == "graceful" ? SIGUSR1 : o.end == "graceful-stop" ? SIGWINCH : SIGTERM;
    const long long sent = monotonic_ns();
    ::kill(o.server_pid, signal);
    std::size_t expected = 0;
    std::size_t otherwise = 0;
    std::size_t unheard = 0;
    long long last = sent;
    for (const Holder& h : holders) {
        std::size_t a = 0;
        std::size_t b = 0;
        std::size_t c = 0;
        long long t = 0;
        const std::string line = wsbench::report_line(h);
        if (std::sscanf(line.c_str(), "ended %zu %zu %zu %lld", &a, &b, &c, &t) != 4) return false;
        expected += a;
        otherwise += b;
        unheard += c;
        last = std::max(last, t);
    }
    const double seconds = static_cast<double>(last - sent) / 1e9;
    std::printf("%s (%s): %zu idle connections heard %s, %zu something else, %zu nothing; the last %.2f s after "
                "the signal\n",
                o.end.c_str(), strsignal(signal), expected,
                o.target.protocol == wsbench::Protocol::RFC6455 ? "Close 1001" : "the TCP end", otherwise, unheard,
                seconds);
    return otherwise == 0 && unheard == 0 && seconds <= 5.0;
}

}  // namespace

int main(int argc, char** argv) {
    const Options o = parse(argc, argv);
    ::signal(SIGPIPE, SIG_IGN);
    std::mt19937 rng(4242);
    const sockaddr_in server = wsbench::ipv4(o.target.address.c_str(), o.target.port);
    const sockaddr_in floor = wsbench::ipv4(o.target.address.c_str(), o.raw_port);

    const Memory baseline = server_memory(o.server_pid);
    print_memory("baseline", baseline);
    // Kernel memory is machine-wide (other processes move it too) and covers both ends of every
    // loopback connection: a rough figure for the sizing of the kernel side.
    const long slab_before = proc_kib("/proc/meminfo", "Slab");

    const auto open_start = wsbench::Clock::now();
    std::vector<Holder> holders = start_holders(o);
    std::size_t opened = 0;
    bool ok = true;
    for (const Holder& h : holders) {
        const std::string line = wsbench::report_line(h);
        if (line.rfind("open ", 0) != 0) {
            ok = false;
            continue;
        }
        opened += std::strtoul(line.c_str() + 5, nullptr, 10);
    }
    const double open_seconds = std::chrono::duration<double>(wsbench::Clock::now() - open_start).count();
    std::printf("opened %zu idle connections in %.1f s (%.0f handshakes/s) from %d processes and %d source addresses\n",
                opened, open_seconds, static_cast<double>(opened) / open_seconds, o.processes, o.sources);
    if (!ok) {
        std::printf("ws_capacity: FAIL (a client process could not open its connections)\n");
        for (const Holder& h : holders) ::kill(h.pid, SIGTERM);
        while (::wait(nullptr) > 0) {
        }
        return 1;
    }
    std::this_thread::sleep_for(std::chrono::duration<double>(o.settle));
    const Memory held = server_memory(o.server_pid);
    print_memory("idle connections held", held);
    const long slab_after = proc_kib("/proc/meminfo", "Slab");
    const double n = static_cast<double>(std::max<std::size_t>(o.idle, 1));
    std::printf("per thread at the baseline: RSS %.1f KiB, PSS %.1f KiB\n",
                static_cast<double>(baseline.rss_kib) / static_cast<double>(baseline.threads),
                static_cast<double>(baseline.pss_kib) / static_cast<double>(baseline.threads));
    std::printf("per idle connection over the baseline: RSS %.1f KiB, PSS %.1f KiB, threads %.3f, descriptors %.2f\n",
                static_cast<double>(held.rss_kib - baseline.rss_kib) / n,
                static_cast<double>(held.pss_kib - baseline.pss_kib) / n,
                static_cast<double>(held.threads - baseline.threads) / n,
                static_cast<double>(held.descriptors - baseline.descriptors) / n);
    std::printf("kernel slab per connection, both loopback ends, machine-wide: %.1f KiB\n",
                static_cast<double>(slab_after - slab_before) / n);
    std::fflush(stdout);
    if (o.hold > 0) {
        std::printf("holding the idle connections for %.0f s\n", o.hold);
        std::fflush(stdout);
        std::this_thread::sleep_for(std::chrono::duration<double>(o.hold));
    }

    const long long ws = busy_run(o.target.protocol, server, o, rng, "websocket");
    const long long raw = busy_run(wsbench::Protocol::RAW, floor, o, rng, "tcp echo");
    if (ws >= 0 && raw >= 0) {
        std::printf("busy echo rate against the floor: %.2f\n",
                    raw > 0 ? static_cast<double>(ws) / static_cast<double>(raw) : 0.0);
    }
    print_memory("after the busy runs", server_memory(o.server_pid));

    for (const Holder& h : holders) {
        if (!wsbench::send_command(h, "c")) ok = false;
    }
    std::size_t disturbed = 0;
    std::size_t sampled = 0;
    long long round_trips = 0;
    for (const Holder& h : holders) {
        std::size_t d = 0;
        std::size_t s = 0;
        long long r = -1;
        const std::string line = wsbench::report_line(h);
        // run_echo waits for every message still in flight after its window: a run that succeeds had
        // each sampled connection answer at least once, however few round trips fit in the window.
        if (std::sscanf(line.c_str(), "checked %zu %zu %lld", &d, &s, &r) != 3 || r < 0) {
            ok = false;
        }
        disturbed += d;
        sampled += s;
        round_trips += r > 0 ? r : 0;
    }
    if (!o.end.empty()) {
        ok = server_end(o, holders) && ok;
    } else {
        for (const Holder& h : holders) {
            if (!wsbench::send_command(h, "x")) ok = false;
        }
    }
    for (Holder& h : holders) {
        int status = 0;
        ::waitpid(h.pid, &status, 0);
        ok = ok && WIFEXITED(status) && WEXITSTATUS(status) == 0;
        std::fclose(h.report);
        std::fclose(h.command);
    }
    std::printf("idle connections the server wrote to or ended: %zu of %zu\n", disturbed, opened);
    std::printf("every %zuth idle connection: %zu connections, %s, %lld checked round trips in 0.5 s\n",
                o.echo_every, sampled, ok ? "all echoed" : "not all echoed", round_trips);
    const bool pass = ok && ws >= 0 && raw >= 0 && disturbed == 0;
    std::printf("ws_capacity: %s\n", pass ? "PASS" : "FAIL");
    return pass ? 0 : 1;
}
