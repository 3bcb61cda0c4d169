// Viewer follow-mode churn: keeps many "stream=on" requests open on a file that grows, and ends each
// after a short while the way clients leave: an RST, a FIN, or a half-close that waits for the server
// to finish the response.
#include <sys/epoll.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "soak_net.h"

namespace {

using soak::Clock;
using namespace std::chrono_literals;

// Command-line settings; parse exits with status 2 unless port, concurrency, target and file are
// set, the two numbers being positive.
struct Options {
    int port = 0;
    std::string target;  // path and query of the follow request
    std::string file;    // the followed file, appended to while the run lasts
    int concurrency = 300;
    double seconds = 20;
    unsigned seed = 1;
};

// How a request ends when its time comes: RESET and FIN close the socket at once, with an RST or a
// bare FIN, while HALF_CLOSE only shuts the write side and waits for the server to end the stream.
enum class Leave { RESET, FIN, HALF_CLOSE };

// One slot of the pool, reused in place because its index is stored in the epoll event data;
// deadline is set only once the request is half-closed.
struct Request {
    int fd = -1;
    bool active = false;
    bool half_closed = false;
    Leave leave = Leave::RESET;
    std::string in;
    std::string outbox;
    Clock::time_point leave_at;
    Clock::time_point deadline;
};

struct Stats {
    std::uint64_t requests = 0;
    std::uint64_t answered_200 = 0;
    std::uint64_t left_before_answer = 0;
    // Counted only for requests answered 200 whose kept bytes contain an appended line.
    std::uint64_t with_appended_lines = 0;
    std::uint64_t half_close_ended_by_server = 0;
    std::map<std::string, std::uint64_t> errors;
};

Options parse(int argc, char** argv) {
    Options o;
    soak::parse_options(argc, argv, [&o](const std::string& arg, const char* value) {
        if (arg == "--port") o.port = std::atoi(value);
        else if (arg == "--target") o.target = value;
        else if (arg == "--file") o.file = value;
        else if (arg == "--concurrency") o.concurrency = std::atoi(value);
        else if (arg == "--seconds") o.seconds = std::atof(value);
        else if (arg == "--seed") o.seed = static_cast<unsigned>(std::strtoul(value, nullptr, 10));
        else return false;
        return true;
    });
    if (o.port <= 0 || o.target.empty() || o.file.empty() || o.concurrency <= 0) {
        std::fprintf(stderr,
                     "usage: follow_churn --port P --target '/logs/f.log?tail=0&stream=on' --file PATH "
                     "[--concurrency 300] [--seconds 20] [--seed S]\n");
        std::exit(2);
    }
    return o;
}

// The response head must say 200.
bool head_ok(const std::string& in) { return in.rfind("HTTP/1.1 200 ", 0) == 0; }

}  // namespace

// Each pass appends a line to the file every 20 ms while starting, refills free slots, ends the
// requests that are due, then waits up to 10 ms for readable sockets; the loop ends once no slot
// is active after starting has stopped.
int main(int argc, char** argv) {
    const Options o = parse(argc, argv);
    std::mt19937 random(o.seed);
    std::vector<Request> requests(static_cast<std::size_t>(o.concurrency));
    Stats stats;
    const int epoll = ::epoll_create1(EPOLL_CLOEXEC);
    // Opened in append mode, so the followed file only grows while the requests are open.
    std::ofstream appender(o.file, std::ios::app);
    std::uint64_t appended = 0;
    auto next_append = Clock::now();

    const auto start = Clock::now();
    // After this point no request is started and no line appended, and every open request is made
    // to leave on the next pass.
    const auto stop_starting =
        start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(o.seconds));
    auto error = [&](const std::string& what) { ++stats.errors[what]; };
    auto finish = [&](Request& r, bool reset) {
        soak::vanish(r.fd, reset);
        r.fd = -1;
        r.active = false;
    };
    // Counts what a request saw before it ends.
    auto account = [&](const Request& r) {
        if (!head_ok(r.in)) {
            // Under load a client may leave before the answer: the server must still end the request.
            ++stats.left_before_answer;
            return;
        }
        ++stats.answered_200;
        // The appended lines have the form "appended N at T s", so finding "appended " means the
        // follow stream carried at least one of them.
        stats.with_appended_lines += r.in.find("appended ") != std::string::npos ? 1 : 0;
    };

    std::vector<epoll_event> events(1024);
    for (;;) {
        const auto now = Clock::now();
        const bool starting = now < stop_starting;
        if (now >= next_append && starting) {
            appender << "appended " << appended++ << " at " << soak::seconds_since(start) << " s\n" << std::flush;
            next_append = now + 20ms;
        }
        // Counts active slots in this pass, half-closed ones included, so the loop keeps running
        // until the server has ended those too.
        int open = 0;
        for (std::size_t i = 0; i < requests.size(); ++i) {
            Request& r = requests[i];
            if (!r.active && starting) {
                r = Request{};
                r.fd = soak::connect_loopback(o.port);
                if (r.fd < 0) {
                    error("connect failed");
                    continue;
                }
                r.active = true;
                ++stats.requests;
                epoll_event event{};
                event.events = EPOLLIN;
                // The slot index goes into the event so the read loop below can find the request
                // without a lookup.
                event.data.u64 = i;
                ::epoll_ctl(epoll, EPOLL_CTL_ADD, r.fd, &event);
                r.outbox = "GET " + o.target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
                // Each of the three ways to leave is equally likely.
                r.leave = static_cast<Leave>(std::uniform_int_distribution<int>(0, 2)(random));
                r.leave_at = now + soak::millis(random, 50, 1500);
                soak::flush_some(r.fd, r.outbox);
            }
            if (!r.active) {
                continue;
            }
            ++open;
            // A half-closed request only waits: up to 10 s for the server to end the response,
            // after which it is an error and the socket is reset.
            if (r.half_closed) {
                if (now > r.deadline) {
                    error("response not ended 10 s after the client's half-close");
                    finish(r, true);
                }
                continue;
            }
            // Once starting has stopped, every remaining request leaves at once, whatever its
            // leave_at.
            if (now >= r.leave_at || !starting) {
                account(r);
                if (r.leave == Leave::HALF_CLOSE) {
                    ::shutdown(r.fd, SHUT_WR);
                    r.half_closed = true;
                    r.deadline = now + 10s;
                } else {
                    finish(r, r.leave == Leave::RESET);
                }
            }
        }
        if (!starting && open == 0) {
            break;
        }
        // The 10 ms timeout keeps the appends, leave times and deadlines checked even when no
        // socket is readable.
        const int n = ::epoll_wait(epoll, events.data(), static_cast<int>(events.size()), 10);
        for (int k = 0; k < n; ++k) {
            Request& r = requests[events[static_cast<std::size_t>(k)].data.u64];
            if (!r.active) {
                continue;
            }
            // Keep only the head and a little of the body: the lines are only looked for.
            if (!soak::read_available(r.fd, r.in)) {
                // After a half-close the server ending the stream is the expected outcome;
                // otherwise the server dropped a request the client had not left, which is
                // accounted first and then counted as an error.
                if (r.half_closed) {
                    ++stats.half_close_ended_by_server;
                } else {
                    account(r);
                    error("server ended a follow request the client still wanted");
                }
                finish(r, false);
            } else if (r.in.size() > 65536) {
                // Keeps the first 4096 bytes, so head_ok still sees the status line, and the last
                // 4096; for example 70000 bytes lose 61808 from offset 4096 and leave 8192.
                r.in.erase(4096, r.in.size() - 8192);
            }
        }
    }

    std::printf("follow_churn: %.1f s, %d at a time, %llu requests, %llu answered 200, %llu saw appended lines, "
                "%llu left before the answer, %llu half-closes ended by the server, %llu lines appended\n",
                soak::seconds_since(start), o.concurrency, static_cast<unsigned long long>(stats.requests),
                static_cast<unsigned long long>(stats.answered_200),
                static_cast<unsigned long long>(stats.with_appended_lines),
                static_cast<unsigned long long>(stats.left_before_answer),
                static_cast<unsigned long long>(stats.half_close_ended_by_server),
                static_cast<unsigned long long>(appended));
    for (const auto& [what, count] : stats.errors) {
        std::printf("  ERROR %s: %llu\n", what.c_str(), static_cast<unsigned long long>(count));
    }
    std::printf("requests=%llu\n", static_cast<unsigned long long>(stats.requests));
    // Exits with 1 when any error was counted, whatever the other totals.
    return stats.errors.empty() ? 0 : 1;
}
