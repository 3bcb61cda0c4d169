// Follow-mode measurements for the viewer benchmark: append-to-client delay and idle CPU time.
//   follow_client delay <port> <url-path> <file> <samples>
//   follow_client idle <port> <url-path> <clients> <seconds> <httpd-main-pid>
#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// Connects to loopback on port and writes one GET for path with Connection: close; a failed
// socket, connect or write ends the process with status 1, so a caller only ever gets a connected
// descriptor with the request already sent.
int open_follow(int port, const std::string& path) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in peer{};
    peer.sin_family = AF_INET;
    peer.sin_port = htons(static_cast<std::uint16_t>(port));
    peer.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The fd check is tested first, so connect is never tried on a failed socket; both failures
    // print the same message.
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&peer), sizeof peer) != 0) {
        std::perror("connect");
        std::exit(1);
    }
    const std::string request = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    if (::write(fd, request.data(), request.size()) != static_cast<ssize_t>(request.size())) {
        std::exit(1);
    }
    return fd;
}

// Reads from fd into `seen` until `needle` appears or 5 s pass; false on timeout or close.
bool read_until(int fd, std::string& seen, const std::string& needle) {
    // The deadline is fixed once per call, so the 5 s covers all reads together; each poll waits
    // only for what is left, e.g. 1200 ms after 3.8 s have passed.
    const auto deadline = Clock::now() + std::chrono::seconds(5);
    char buffer[4096];
    // Searching the whole accumulated text also finds a needle split across two reads.
    while (seen.find(needle) == std::string::npos) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        pollfd p{fd, POLLIN, 0};
        if (left <= 0 || ::poll(&p, 1, static_cast<int>(left)) <= 0) {
            return false;
        }
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        // Zero means the server closed the connection, which ends the wait as a failure just like
        // a timeout.
        if (n <= 0) {
            return false;
        }
        seen.append(buffer, static_cast<std::size_t>(n));
    }
    return true;
}

// Opens one follow request, then for each sample appends a line to file and times how long it
// takes that line to arrive on the socket; prints the median and worst in milliseconds.
int delay(int port, const std::string& path, const std::string& file, int samples) {
    const int fd = open_follow(port, path);
    std::string seen;
    // Waiting for the response head first keeps the server's start of response out of the first
    // sample's time.
    if (!read_until(fd, seen, "\r\n\r\n")) {
        std::fprintf(stderr, "no response head\n");
        return 1;
    }
    std::vector<double> delays;
    // The stream opens in append mode, so every line is written after the file's existing content.
    std::ofstream out(file, std::ios::app);
    for (int i = 0; i < samples; ++i) {
        // Spread the appends so that each lands in an idle wait, not in a read already under way.
        std::this_thread::sleep_for(std::chrono::milliseconds(20 + (i * 37) % 80));
        const std::string line = "appended line " + std::to_string(i) + " for the delay benchmark\n";
        // The clock starts before the write, so each delay includes writing and flushing the line.
        const auto start = Clock::now();
        out << line << std::flush;
        if (!read_until(fd, seen, line)) {
            std::fprintf(stderr, "line %d did not arrive\n", i);
            return 1;
        }
        delays.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
        // Clearing after each match keeps the next search from scanning text that was already
        // matched.
        seen.clear();
    }
    ::close(fd);
    // After sorting, index size / 2 is the median, e.g. index 2 of 5 samples, and the last element
    // is the worst.
    std::sort(delays.begin(), delays.end());
    std::printf("append-to-client delay over %d lines: median %.2f ms, worst %.2f ms\n", samples,
                delays[delays.size() / 2], delays.back());
    return 0;
}

// CPU seconds (user + system) of a process and its children that still run.
// same shape as tests/support/httpd_fixture.cpp (Httpd::children): the benchmark builds without the test
// fixture, so it reads /proc/PID/stat on its own.
double cpu_seconds(int main_pid) {
    double total = 0;
    const double ticks = static_cast<double>(::sysconf(_SC_CLK_TCK));
    DIR* proc = ::opendir("/proc");
    for (dirent* entry; (entry = ::readdir(proc)) != nullptr;) {
        // Only numeric names under /proc are processes; other entries give atoi 0 and are skipped.
        const int pid = std::atoi(entry->d_name);
        if (pid <= 0) {
            continue;
        }
        std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
        std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
        // The command name in parentheses may itself hold spaces or ')', so the last ')' marks its
        // end; two characters further on starts the state field.
        const std::size_t close_paren = text.rfind(')');
        if (close_paren == std::string::npos) {
            continue;
        }
        std::istringstream fields(text.substr(close_paren + 2));
        std::string state;
        long ppid = 0;
        fields >> state >> ppid;
        // Counts the main process and its direct children only; a grandchild has another parent
        // and is left out.
        if (pid != main_pid && ppid != main_pid) {
            continue;
        }
        std::string skip;
        // The nine skipped fields are pgrp through cmajflt, so the next two read are utime and
        // stime, in clock ticks.
        for (int i = 0; i < 9; ++i) {
            fields >> skip;
        }
        double user = 0;
        double system = 0;
        fields >> user >> system;
        // Ticks become seconds, e.g. 250 ticks at 100 per second add 2.5.
        total += (user + system) / ticks;
    }
    ::closedir(proc);
    return total;
}

// Opens `clients` follow requests and waits for each response head, then measures the httpd
// processes' CPU time across `seconds` of idle waiting.
int idle(int port, const std::string& path, int clients, int seconds, int main_pid) {
    std::vector<int> fds;
    for (int i = 0; i < clients; ++i) {
        fds.push_back(open_follow(port, path));
        std::string seen;
        if (!read_until(fds.back(), seen, "\r\n\r\n")) {
            std::fprintf(stderr, "follow request %d got no response head\n", i);
            return 1;
        }
    }
    // The one-second pause before the baseline lets the server's work for the new requests finish,
    // so it stays out of the measured interval.
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const double before = cpu_seconds(main_pid);
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    const double after = cpu_seconds(main_pid);
    for (const int fd : fds) {
        ::close(fd);
    }
    // The percentage is 100 * used / seconds, e.g. 0.3 s over 10 s prints 3.00%.
    std::printf("CPU time of httpd with %d idle follow requests over %d s: %.3f s (%.2f%% of one core)\n", clients,
                seconds, after - before, 100.0 * (after - before) / seconds);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    // Argument counts must match exactly; anything else falls through to the usage message and
    // status 2.
    if (mode == "delay" && argc == 6) {
        return delay(std::atoi(argv[2]), argv[3], argv[4], std::atoi(argv[5]));
    }
    if (mode == "idle" && argc == 7) {
        return idle(std::atoi(argv[2]), argv[3], std::atoi(argv[4]), std::atoi(argv[5]), std::atoi(argv[6]));
    }
    std::fprintf(stderr, "usage: %s delay PORT PATH FILE SAMPLES | idle PORT PATH CLIENTS SECONDS HTTPD_PID\n", argv[0]);
    return 2;
}
