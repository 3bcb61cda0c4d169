// Fan-out load client: N subscribers of one channel on each server under test, a publisher that keeps
// a window of messages in flight, deliveries per second and the publish-to-receipt latency of every
// delivery, every subscriber checked for receiving each message exactly once and in order.
//
// Each server is held by a child process of its own (its subscribers stay connected for the whole run,
// at most one server's worth of descriptors per process); the parent gives the servers turns in
// rotation, as run.sh does, and prints each server's median turn.
//
// Two server kinds:
//   channels   the stock channels plug-in's line protocol: every connection sends "subscribe NAME" and
//              waits for "subscribed NAME"; the publisher sends "publish NAME TEXT" and subscribers get
//              "message NAME TEXT". One server may have two ports (two httpd linked by a broker): the
//              subscribers are split over them, the publisher is on the first.
//   broadcast  a server that sends every message it gets to every connection (the npm ws peer): the
//              publisher sends "message NAME TEXT" itself, so subscribers receive the same bytes as
//              from the channels server.
// In both, the publisher receives its own messages too (it holds the channel; the broadcast loop sends
// to every client), read and checked but not counted.
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "ws_bench.h"
#include "ws_options.h"

namespace {

constexpr std::size_t PAYLOAD = 64;           // every message's text as subscribers receive it
constexpr const char* CHANNEL = "bench";
constexpr std::size_t RING = 1 << 16;         // messages tracked at once (far above any window)
constexpr double STALL_SECONDS = 10;          // no delivery for this long ends a turn or a drain
// Each handshake holds one of the server's workers until its connection is parked: fewer at once
// than the 128 workers of fanout.sh's httpd, so that it never runs out of them.
constexpr std::size_t HANDSHAKES_IN_FLIGHT = 48;

struct ServerUnderTest {
    std::string label;
    bool channels = true;
    std::vector<int> ports;
    std::string path;
    std::vector<int> pids;  // the server's processes, for its CPU time
};

struct Options {
    std::vector<ServerUnderTest> servers;
    std::string address = "127.0.0.1";
    std::size_t subscribers = 1000;
    std::size_t window = 16;
    double rate = 0;  // messages per second; 0: as fast as the window allows
    double seconds = 3;
    double warmup = 1;
    int rounds = 3;
    int sources = 4;
    std::string ready_file;  // made once every server's subscribers hold the channel
};

[[noreturn]] void usage() {
    std::fprintf(stderr,
                 "usage: ws_fanout --server LABEL:channels|broadcast:PORT[,PORT]:PATH[:PID,...] ... [--subscribers N]\n"
                 "                 [--window K] [--rate MESSAGES_PER_S] [--seconds S] [--warmup S] [--rounds R]\n"
                 "                 [--sources K] [--address 127.0.0.1] [--ready-file PATH]\n"
                 "Prints one line per server: LABEL deliveries/s p50_us p99_us client_cpu server_cpu messages lost\n"
                 "disordered ended (CPU in per cent of one core; the server's when its PIDs are given)\n");
    std::exit(2);
}

bool parse_server(const char* text, std::vector<ServerUnderTest>& into) {
    std::vector<std::string> parts;
    std::stringstream in(text);
    std::string part;
    while (std::getline(in, part, ':')) parts.push_back(part);
    if ((parts.size() != 4 && parts.size() != 5) || parts[0].empty() || (parts[1] != "channels" && parts[1] != "broadcast")) return false;
    ServerUnderTest s;
    s.label = parts[0];
    s.channels = parts[1] == "channels";
    s.path = parts[3];
    if (parts.size() == 5) {
        std::stringstream pids(parts[4]);
        while (std::getline(pids, part, ',')) {
            const int pid = std::atoi(part.c_str());
            if (pid <= 0) return false;
            s.pids.push_back(pid);
        }
    }
    std::stringstream ports(parts[2]);
    while (std::getline(ports, part, ',')) {
        const int port = std::atoi(part.c_str());
        if (port <= 0) return false;
        s.ports.push_back(port);
    }
    if (s.ports.empty() || (s.ports.size() > 1 && !s.channels)) return false;
    into.push_back(s);
    return true;
}

Options parse(int argc, char** argv) {
    Options o;
    const std::vector<wsbench::Option> options = {
        {"--server", [&o](const char* v) { return parse_server(v, o.servers); }},
        {"--address", wsbench::to_string(o.address)},
        {"--subscribers", wsbench::to_size(o.subscribers)},
        {"--window", wsbench::to_size(o.window)},
        {"--rate", wsbench::to_double(o.rate)},
        {"--seconds", wsbench::to_double(o.seconds)},
        {"--warmup", wsbench::to_double(o.warmup)},
        {"--rounds", wsbench::to_int(o.rounds)},
        {"--sources", wsbench::to_int(o.sources)},
        {"--ready-file", wsbench::to_string(o.ready_file)},
    };
    if (!wsbench::parse_options(argc, argv, options) || o.servers.empty() || o.subscribers == 0 || o.window == 0 ||
        o.window >= RING / 2 || o.rounds <= 0 || o.seconds <= 0 || o.rate < 0 || o.sources < 1 || o.sources > 250) {
        usage();
    }
    return o;
}

// CPU time (user + system) in seconds: this process's, or the sum of the given processes'.
double own_cpu() {
    rusage u{};
    ::getrusage(RUSAGE_SELF, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

double processes_cpu(const std::vector<int>& pids) {
    double total = 0;
    for (const int pid : pids) {
        std::FILE* stat = std::fopen(("/proc/" + std::to_string(pid) + "/stat").c_str(), "r");
        if (stat == nullptr) continue;
        char line[1024];
        if (std::fgets(line, sizeof line, stat) != nullptr) {
            // utime and stime are the 14th and 15th fields, counted after the command's closing parenthesis.
            const char* after = std::strrchr(line, ')');
            unsigned long long utime = 0, stime = 0;
            if (after != nullptr && std::sscanf(after + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %llu %llu",
                                                &utime, &stime) == 2) {
                total += static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
            }
        }
        std::fclose(stat);
    }
    return total;
}

std::uint64_t now_ns() {
    timespec t{};
    ::clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<std::uint64_t>(t.tv_sec) * 1000000000u + static_cast<std::uint64_t>(t.tv_nsec);
}

// Latencies in microseconds, log-linear: exact below 2048 us, then 1024 steps per power of two (0.1%).
class Histogram {
public:
    Histogram() : counts_(2048 + 40 * 1024, 0) {}
    void add(std::uint64_t us) {
        ++counts_[index(us)];
        ++total_;
    }
    void clear() {
        std::fill(counts_.begin(), counts_.end(), 0);
        total_ = 0;
    }
    std::uint64_t total() const { return total_; }
    double percentile(double p) const {
        if (total_ == 0) return 0;
        const auto rank = static_cast<std::uint64_t>(p * static_cast<double>(total_ - 1));
        std::uint64_t seen = 0;
        for (std::size_t i = 0; i < counts_.size(); ++i) {
            seen += counts_[i];
            if (seen > rank) return static_cast<double>(value(i));
        }
        return static_cast<double>(value(counts_.size() - 1));
    }

private:
    static std::size_t index(std::uint64_t us) {
        if (us < 2048) return us;
        const int shift = static_cast<int>(std::bit_width(us)) - 11;
        const std::size_t i = 2048 + static_cast<std::size_t>(shift - 1) * 1024 + ((us >> shift) - 1024);
        return std::min<std::size_t>(i, 2048 + 40 * 1024 - 1);
    }
    static std::uint64_t value(std::size_t i) {
        if (i < 2048) return i;
        const std::size_t shift = (i - 2048) / 1024 + 1;
        return ((i - 2048) % 1024 + 1024) << shift;
    }
    std::vector<std::uint64_t> counts_;
    std::uint64_t total_ = 0;
};

// A masked client text frame (payloads here are short: one masking key per frame is enough).
std::string client_text_frame(const std::string& payload, std::uint32_t mask_seed) {
    unsigned char mask[4];
    for (int i = 0; i < 4; ++i) mask[i] = static_cast<unsigned char>(mask_seed >> (8 * i));
    std::string frame = wsbench::frame_head(0x1, payload.size(), true);
    frame.append(reinterpret_cast<const char*>(mask), 4);
    for (std::size_t i = 0; i < payload.size(); ++i) frame += static_cast<char>(payload[i] ^ mask[i % 4]);
    return frame;
}

void put_hex(char* at, std::uint64_t value, int digits) {
    static const char HEX[] = "0123456789abcdef";
    for (int i = digits - 1; i >= 0; --i) {
        at[i] = HEX[value & 0xF];
        value >>= 4;
    }
}

bool get_hex(const char* at, int digits, std::uint64_t* value) {
    std::uint64_t v = 0;
    for (int i = 0; i < digits; ++i) {
        const char c = at[i];
        v <<= 4;
        if (c >= '0' && c <= '9') v |= static_cast<std::uint64_t>(c - '0');
        else if (c >= 'a' && c <= 'f') v |= static_cast<std::uint64_t>(c - 'a' + 10);
        else return false;
    }
    *value = v;
    return true;
}

// The text subscribers receive: "message bench " + 16 hex digits of the publish time (CLOCK_MONOTONIC,
// ns) + ' ' + 8 hex digits of the sequence number + ' ' + filler, 64 bytes in all.
const std::string ANNOUNCED = std::string("message ") + CHANNEL + " ";
constexpr std::size_t STAMP_AT = 8 + 5 + 1;  // after "message bench "
constexpr std::size_t SEQUENCE_AT = STAMP_AT + 17;

std::string message_text(std::uint64_t stamp, std::uint32_t sequence) {
    std::string text = ANNOUNCED;
    text.resize(PAYLOAD, '.');
    put_hex(text.data() + STAMP_AT, stamp, 16);
    text[STAMP_AT + 16] = ' ';
    put_hex(text.data() + SEQUENCE_AT, sequence, 8);
    text[SEQUENCE_AT + 8] = ' ';
    return text;
}

struct Subscriber {
    std::string in;
    std::uint32_t next = 0;  // the sequence number it must receive next
    bool subscribed = false;
    bool ended = false;
    bool counted = true;  // false for the publisher's own connection
};

struct TurnResult {
    std::uint64_t deliveries = 0;
    double seconds = 0;
    double p50 = 0;
    double p99 = 0;
    double client_cpu = 0;  // share of one core over the turn
    double server_cpu = 0;
    std::uint64_t messages = 0;
    std::uint64_t lost = 0;
    std::uint64_t disordered = 0;
    std::uint64_t ended = 0;
};

// One server's subscribers and publisher, in one process.
class Holder {
public:
    Holder(const ServerUnderTest& server, const Options& o, unsigned seed) : server_(server), o_(o), rng_(seed) {}

    bool open() {
        epoll_ = ::epoll_create1(EPOLL_CLOEXEC);
        std::vector<sockaddr_in> sources;
        for (int k = 0; k < o_.sources; ++k) {
            sources.push_back(wsbench::ipv4(("127.0.0." + std::to_string(k + 2)).c_str(), 0));
        }
        // The publisher first (on the first port), then the subscribers split evenly over the ports.
        const std::size_t ports = server_.ports.size();
        for (std::size_t p = 0; p < ports; ++p) {
            const std::size_t share = o_.subscribers / ports + (p < o_.subscribers % ports ? 1 : 0) + (p == 0 ? 1 : 0);
            if (!wsbench::open_connections(conns_, epoll_, share, wsbench::Protocol::RFC6455,
                                           wsbench::ipv4(o_.address.c_str(), server_.ports[p]), sources, server_.path,
                                           PAYLOAD, rng_, HANDSHAKES_IN_FLIGHT, 300)) {
                return false;
            }
        }
        subs_.resize(conns_.size());
        subs_[0].counted = false;
        counted_ = static_cast<std::uint32_t>(subs_.size() - 1);
        remaining_.assign(RING, 0);
        if (!server_.channels) {
            for (Subscriber& s : subs_) s.subscribed = true;
            return true;
        }
        // Everyone holds the channel before anything is published.
        const std::string subscribe = std::string("subscribe ") + CHANNEL;
        const std::string expected = std::string("subscribed ") + CHANNEL;
        for (std::size_t i = 0; i < conns_.size(); ++i) {
            if (!wsbench::send_all(conns_[i].fd, client_text_frame(subscribe, static_cast<std::uint32_t>(rng_())))) {
                std::fprintf(stderr, "ws_fanout %s: cannot send a subscription\n", server_.label.c_str());
                return false;
            }
        }
        std::size_t waiting = conns_.size();
        const auto deadline = wsbench::Clock::now() + std::chrono::seconds(120);
        while (waiting > 0 && wsbench::Clock::now() < deadline) {
            pump(100, [&](std::size_t i, std::string_view text) {
                if (subs_[i].subscribed || text != expected) {
                    std::fprintf(stderr, "ws_fanout %s: unexpected answer '%.*s'\n", server_.label.c_str(),
                                 static_cast<int>(text.size()), text.data());
                    return false;
                }
                subs_[i].subscribed = true;
                --waiting;
                return true;
            });
            if (failed_) return false;
        }
        if (waiting > 0) {
            std::fprintf(stderr, "ws_fanout %s: %zu subscriptions not confirmed\n", server_.label.c_str(), waiting);
            return false;
        }
        return true;
    }

    // Publishes for `seconds` with the window full (or at the rate), then waits for every message
    // published to reach every subscriber and reports.
    TurnResult turn(double seconds) {
        TurnResult r;
        histogram_.clear();
        deliveries_ = 0;
        const std::uint64_t lost_before = lost_;
        const std::uint64_t disordered_before = disordered_;
        const std::uint64_t first = published_;
        const double client_before = own_cpu();
        const double server_before = processes_cpu(server_.pids);
        const std::uint64_t start = now_ns();
        const std::uint64_t end = start + static_cast<std::uint64_t>(seconds * 1e9);
        std::uint64_t now = start;
        std::uint64_t last_progress = start;
        while (now < end && !failed_) {
            while (published_ - done_ < o_.window && (o_.rate <= 0 || due(first, start, now))) {
                publish(now);
                now = now_ns();
            }
            int timeout = 100;
            if (o_.rate > 0 && published_ - done_ < o_.window) {
                const std::uint64_t next = start + static_cast<std::uint64_t>(
                                                       static_cast<double>(published_ - first) * 1e9 / o_.rate);
                timeout = next > now ? static_cast<int>((next - now) / 1000000) : 0;
            }
            const std::uint64_t before = deliveries_;
            pump(timeout, [this](std::size_t i, std::string_view text) { return receive(i, text); });
            now = now_ns();
            if (deliveries_ != before) last_progress = now;
            if (now - last_progress > static_cast<std::uint64_t>(STALL_SECONDS * 1e9)) break;
        }
        r.seconds = static_cast<double>(now - start) / 1e9;
        r.client_cpu = (own_cpu() - client_before) / r.seconds;
        r.server_cpu = (processes_cpu(server_.pids) - server_before) / r.seconds;
        r.deliveries = deliveries_;
        r.messages = published_ - first;
        r.p50 = histogram_.percentile(0.50);
        r.p99 = histogram_.percentile(0.99);
        drain();
        r.lost = lost_ - lost_before;
        r.disordered = disordered_ - disordered_before;
        r.ended = ended_;
        return r;
    }

    bool failed() const { return failed_; }

private:
    bool due(std::uint64_t first, std::uint64_t start, std::uint64_t now) const {
        return static_cast<double>(now - start) * o_.rate / 1e9 >= static_cast<double>(published_ - first);
    }

    void publish(std::uint64_t now) {
        std::string text = message_text(now, static_cast<std::uint32_t>(published_));
        if (server_.channels) std::memcpy(text.data(), "publish", 7);
        remaining_[published_ % RING] = counted_;
        ++published_;
        if (!wsbench::send_all(conns_[0].fd, client_text_frame(text, static_cast<std::uint32_t>(rng_())))) {
            std::fprintf(stderr, "ws_fanout %s: the publisher's connection failed\n", server_.label.c_str());
            failed_ = true;
        }
    }

    // Every subscriber gets every message published; those that cannot (ended, or a message lost) are
    // found by the gap they leave.
    void drain() {
        std::uint64_t last_progress = now_ns();
        while (!failed_) {
            std::uint64_t behind = 0;
            for (const Subscriber& s : subs_) {
                if (!s.ended) behind += published_ - s.next;
            }
            if (behind == 0) break;
            const std::uint64_t before = deliveries_;
            pump(100, [this](std::size_t i, std::string_view text) { return receive(i, text); });
            if (deliveries_ != before) last_progress = now_ns();
            if (now_ns() - last_progress > static_cast<std::uint64_t>(STALL_SECONDS * 1e9)) {
                // What never came is lost.
                for (Subscriber& s : subs_) {
                    if (!s.ended && s.next < published_) {
                        lost_ += published_ - s.next;
                        s.next = static_cast<std::uint32_t>(published_);
                    }
                }
                break;
            }
        }
        done_ = published_;
    }

    bool receive(std::size_t i, std::string_view text) {
        Subscriber& s = subs_[i];
        std::uint64_t stamp = 0;
        std::uint64_t sequence = 0;
        if (text.size() != PAYLOAD || text.compare(0, ANNOUNCED.size(), ANNOUNCED) != 0 ||
            !get_hex(text.data() + STAMP_AT, 16, &stamp) || !get_hex(text.data() + SEQUENCE_AT, 8, &sequence)) {
            std::fprintf(stderr, "ws_fanout %s: unexpected message '%.*s'\n", server_.label.c_str(),
                         static_cast<int>(text.size()), text.data());
            failed_ = true;
            return false;
        }
        if (sequence < s.next) {
            ++disordered_;  // again, or out of order
            return true;
        }
        if (sequence > s.next) lost_ += sequence - s.next;
        s.next = static_cast<std::uint32_t>(sequence + 1);
        if (!s.counted) return true;
        ++deliveries_;
        histogram_.add(receipt_ns_ > stamp ? (receipt_ns_ - stamp) / 1000 : 0);
        if (--remaining_[sequence % RING] == 0) ++done_;
        return true;
    }

    // Reads what the ready connections have and hands each complete text message to `take`; answers
    // pings, notes ends. `take` returning false stops (failed_ is then set by it or here).
    template <typename Take>
    void pump(int timeout_ms, Take take) {
        const int n = ::epoll_wait(epoll_, events_.data(), static_cast<int>(events_.size()), timeout_ms);
        if (n <= 0) return;
        receipt_ns_ = now_ns();
        for (int k = 0; k < n; ++k) {
            const std::size_t i = events_[static_cast<std::size_t>(k)].data.u64;
            wsbench::Connection& c = conns_[i];
            Subscriber& s = subs_[i];
            if (s.ended) continue;
            const ssize_t got = ::recv(c.fd, buffer_.data(), buffer_.size(), 0);
            if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) continue;
            if (got <= 0) {
                end(i);
                continue;
            }
            // Whole frames straight from the buffer; only a frame cut by the read is kept.
            std::string_view data(buffer_.data(), static_cast<std::size_t>(got));
            if (!s.in.empty()) {
                s.in.append(data);
                data = s.in;
            }
            std::size_t at = 0;
            while (at + 2 <= data.size()) {
                const auto b0 = static_cast<unsigned char>(data[at]);
                const auto b1 = static_cast<unsigned char>(data[at + 1]);
                std::size_t head = 2;
                std::uint64_t length = b1 & 0x7F;
                if (length == 126) {
                    if (at + 4 > data.size()) break;
                    length = (static_cast<std::uint64_t>(static_cast<unsigned char>(data[at + 2])) << 8) |
                             static_cast<unsigned char>(data[at + 3]);
                    head = 4;
                } else if (length == 127) {
                    std::fprintf(stderr, "ws_fanout %s: an unexpectedly long frame\n", server_.label.c_str());
                    failed_ = true;
                    return;
                }
                if ((b1 & 0x80) != 0 || (b0 & 0x80) == 0) {
                    std::fprintf(stderr, "ws_fanout %s: a masked or fragmented frame from the server\n",
                                 server_.label.c_str());
                    failed_ = true;
                    return;
                }
                if (at + head + length > data.size()) break;
                const std::string_view payload = data.substr(at + head, length);
                at += head + length;
                switch (b0 & 0x0F) {
                    case 0x1:
                        if (!take(i, payload)) {
                            failed_ = true;
                            return;
                        }
                        break;
                    case 0x9: {
                        std::string pong = wsbench::frame_head(0xA, payload.size(), true) + std::string(4, '\0');
                        pong.append(payload);  // a zero mask leaves the payload as it is
                        wsbench::send_all(c.fd, pong);
                        break;
                    }
                    case 0x8:
                        end(i);
                        at = data.size();
                        break;
                    default:
                        break;
                }
            }
            if (s.ended) continue;
            if (data.data() == s.in.data()) {
                s.in.erase(0, at);
            } else {
                s.in.assign(data.substr(at));
            }
        }
    }

    void end(std::size_t i) {
        subs_[i].ended = true;
        ++ended_;
        ::epoll_ctl(epoll_, EPOLL_CTL_DEL, conns_[i].fd, nullptr);
        if (i == 0) {
            std::fprintf(stderr, "ws_fanout %s: the publisher's connection ended\n", server_.label.c_str());
            failed_ = true;
        }
    }

    const ServerUnderTest& server_;
    const Options& o_;
    std::mt19937 rng_;
    int epoll_ = -1;
    std::vector<wsbench::Connection> conns_;
    std::vector<Subscriber> subs_;
    std::vector<std::uint32_t> remaining_;  // per message in flight: counted subscribers yet to get it
    std::uint32_t counted_ = 0;
    std::uint64_t published_ = 0;
    std::uint64_t done_ = 0;  // messages every counted subscriber got (or that a drain gave up on)
    std::uint64_t deliveries_ = 0;
    std::uint64_t lost_ = 0;
    std::uint64_t disordered_ = 0;
    std::uint64_t ended_ = 0;
    std::uint64_t receipt_ns_ = 0;
    bool failed_ = false;
    Histogram histogram_;
    std::array<epoll_event, 1024> events_{};
    std::vector<char> buffer_ = std::vector<char>(256 * 1024);
};

// A child process holding one server. It says "ready" once every subscriber holds the channel, then
// for each "turn SECONDS" line answers with one "result ..." line; end of input ends it.
[[noreturn]] void hold(const ServerUnderTest& server, const Options& o, unsigned seed, FILE* command, FILE* report) {
    Holder holder(server, o, seed);
    if (!holder.open()) {
        std::fprintf(report, "failed\n");
        std::fflush(report);
        std::_Exit(1);
    }
    std::fprintf(report, "ready\n");
    std::fflush(report);
    char line[128];
    while (std::fgets(line, sizeof line, command) != nullptr) {
        double seconds = 0;
        if (std::sscanf(line, "turn %lf", &seconds) != 1) break;
        const TurnResult r = holder.turn(seconds);
        if (holder.failed()) {
            std::fprintf(report, "failed\n");
            std::fflush(report);
            std::_Exit(1);
        }
        std::fprintf(report, "result %llu %.3f %.0f %.0f %.3f %.3f %llu %llu %llu %llu\n",
                     static_cast<unsigned long long>(r.deliveries), r.seconds, r.p50, r.p99, r.client_cpu, r.server_cpu,
                     static_cast<unsigned long long>(r.messages), static_cast<unsigned long long>(r.lost),
                     static_cast<unsigned long long>(r.disordered), static_cast<unsigned long long>(r.ended));
        std::fflush(report);
    }
    std::_Exit(0);
}

bool ask_turn(const wsbench::ClientProcess& c, double seconds, TurnResult* r) {
    char command[64];
    std::snprintf(command, sizeof command, "turn %.3f\n", seconds);
    if (!wsbench::send_command(c, command)) return false;
    const std::string line = wsbench::report_line(c);
    unsigned long long deliveries = 0, messages = 0, lost = 0, disordered = 0, ended = 0;
    if (std::sscanf(line.c_str(), "result %llu %lf %lf %lf %lf %lf %llu %llu %llu %llu", &deliveries, &r->seconds,
                    &r->p50, &r->p99, &r->client_cpu, &r->server_cpu, &messages, &lost, &disordered, &ended) != 10) {
        return false;
    }
    r->deliveries = deliveries;
    r->messages = messages;
    r->lost = lost;
    r->disordered = disordered;
    r->ended = ended;
    return true;
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    return n % 2 != 0 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

}  // namespace

int main(int argc, char** argv) {
    const Options o = parse(argc, argv);
    ::signal(SIGPIPE, SIG_IGN);
    std::vector<wsbench::ClientProcess> children;
    for (std::size_t k = 0; k < o.servers.size(); ++k) {
        const unsigned seed = 777 + static_cast<unsigned>(k);
        children.push_back(wsbench::fork_client(children, [&o, &server = o.servers[k], seed](int command, int report) {
            hold(server, o, seed, ::fdopen(command, "r"), ::fdopen(report, "w"));
        }));
    }
    bool ok = true;
    for (std::size_t k = 0; k < children.size(); ++k) {
        if (wsbench::report_line(children[k]).rfind("ready", 0) != 0) {
            std::fprintf(stderr, "ws_fanout: %s could not subscribe its connections\n", o.servers[k].label.c_str());
            ok = false;
        }
    }
    if (ok && !o.ready_file.empty()) {
        if (FILE* ready = std::fopen(o.ready_file.c_str(), "w")) std::fclose(ready);
    }
    const std::size_t count = children.size();
    std::vector<std::vector<TurnResult>> results(count);
    std::vector<TurnResult> totals(count);
    // A warm-up turn each (Node's JIT, httpd's allocators), then the rounds, each started by another server.
    for (int round = ok ? -1 : o.rounds; round < o.rounds; ++round) {
        for (std::size_t k = 0; k < count && ok; ++k) {
            const std::size_t s = round < 0 ? k : (k + static_cast<std::size_t>(round)) % count;
            TurnResult r;
            if (!ask_turn(children[s], round < 0 ? o.warmup : o.seconds, &r)) {
                std::fprintf(stderr, "ws_fanout: %s failed its turn\n", o.servers[s].label.c_str());
                ok = false;
                break;
            }
            totals[s].messages += r.messages;
            totals[s].lost += r.lost;
            totals[s].disordered += r.disordered;
            totals[s].ended = r.ended;
            if (round >= 0) results[s].push_back(r);
        }
    }
    for (wsbench::ClientProcess& c : children) {
        std::fclose(c.command);
        int status = 0;
        ::waitpid(c.pid, &status, 0);
        ok = ok && WIFEXITED(status) && WEXITSTATUS(status) == 0;
        std::fclose(c.report);
    }
    if (!ok) return 1;
    for (std::size_t s = 0; s < count; ++s) {
        std::vector<double> rates, p50s, p99s, client_cpus, server_cpus;
        for (const TurnResult& r : results[s]) {
            rates.push_back(static_cast<double>(r.deliveries) / r.seconds);
            p50s.push_back(r.p50);
            p99s.push_back(r.p99);
            client_cpus.push_back(r.client_cpu * 100);
            server_cpus.push_back(r.server_cpu * 100);
        }
        std::printf("%s %.0f %.0f %.0f %.0f %.0f %llu %llu %llu %llu\n", o.servers[s].label.c_str(), median(rates),
                    median(p50s), median(p99s), median(client_cpus), median(server_cpus), static_cast<unsigned long long>(totals[s].messages),
                    static_cast<unsigned long long>(totals[s].lost),
                    static_cast<unsigned long long>(totals[s].disordered),
                    static_cast<unsigned long long>(totals[s].ended));
    }
    const bool clean = std::all_of(totals.begin(), totals.end(), [](const TurnResult& t) {
        return t.lost == 0 && t.disordered == 0 && t.ended == 0;
    });
    return clean ? 0 : 3;
}
