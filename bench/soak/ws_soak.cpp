// WebSocket soak client: keeps N draft-76 connections open for a while, each living a short life as
// one kind of client (echo, counter, vanishing, garbage, unterminated or over-long frames), checks
// what the server sends back, and at the end checks that the server still serves and that every
// on_open of the counting plug-in was followed by exactly one on_close.
#include <sys/epoll.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "soak_net.h"

namespace {

using soak::Clock;
using namespace std::chrono_literals;

// The well-known draft-76 example: these keys give this answer.
constexpr const char* KEY1 = "18x 6]8vM;54 *(5:  {   U1]8  z [  8";
constexpr const char* KEY2 = "1_ tx7X d  <  nw  334J702) 7]o}` 0";
constexpr const char* KEY3 = "Tm[K T2u";
constexpr const char* ANSWER = "fQJ,fN/4F4!~K~MH";
// Two bytes, 0xFF then 0x00, built with an explicit length because the literal holds a NUL.
const std::string CLOSING("\xFF\x00", 2);
// OVERLONG sends MAX_FRAME + 1 as the length just over this limit.
constexpr std::uint32_t MAX_FRAME = 0x2000000;  // the largest payload the server accepts

// A kind indexes KIND_NAMES, KIND_WEIGHTS and Stats::lives, so all three must keep this order, and
// KIND_COUNT sizes them.
enum Kind {
    ECHO_CLOSE,     // echoes, then the closing frame; expects the server's closing frame and its close
    ECHO_RESET,     // echoes, then vanishes with an RST
    ECHO_FIN,       // echoes, then closes the socket without a closing frame
    COUNTER_CLOSE,  // reads the counter (and resets it once), then the closing frame
    COUNTER_RESET,  // reads the counter, then vanishes with an RST
    GARBAGE,        // random bytes, then an RST if the server has not ended it
    UNTERMINATED,   // a text frame that never ends, growing, then an RST or a FIN
    OVERLONG,       // a length prefix above the limit; expects the server to end the connection
    SIZED_PARTIAL,  // a 1 MiB length-prefixed frame, partly sent, then an RST or a FIN
    KIND_COUNT
};
constexpr std::array<const char*, KIND_COUNT> KIND_NAMES = {
    "echo_close", "echo_reset", "echo_fin", "counter_close", "counter_reset",
    "garbage", "unterminated", "overlong", "sized_partial"};
// Relative frequency of each kind of life.
constexpr std::array<int, KIND_COUNT> KIND_WEIGHTS = {4, 2, 2, 2, 2, 2, 2, 1, 1};

// HANDSHAKE lasts until the 101 head and the 16 answer bytes arrive, OPEN while the kind acts,
// CLOSING while waiting for the server to end the connection, and DONE marks a free slot that run
// refills while starting.
enum class Phase { HANDSHAKE, OPEN, CLOSING, DONE };

struct Options {
    int port = 0;
    int connections = 1000;
    double seconds = 60;
    std::string probe_log;  // the counting plug-in's event file
    std::string tag = "soak";
    unsigned seed = 1;
    // --only sets this to the index of the kind whose name matches; a name that matches none
    // leaves -1, and kinds are then picked by weight.
    int only = -1;  // a single kind of life, for chasing one fault
    int hold_stuck = 0;  // seconds to keep a stuck connection as it is, for a look at the server
};

struct Conn {
    int fd = -1;
    Kind kind = ECHO_CLOSE;
    Phase phase = Phase::DONE;
    std::string path;
    bool counted = false;
    std::string in;
    std::string outbox;
    std::deque<std::string> expected;  // echoes still due, oldest first
    Clock::time_point life_end;
    Clock::time_point next_action;
    Clock::time_point close_deadline;
    // Starts at -1 so the first counter value accepted is 0.
    long last_tick = -1;
    bool reset_sent = false;
    bool closing_seen = false;
    // Read only by UNTERMINATED and SIZED_PARTIAL lives when they end.
    bool vanish_with_reset = true;
};

struct Stats {
    std::array<std::uint64_t, KIND_COUNT> lives{};
    std::uint64_t handshakes = 0;
    std::uint64_t counted_handshakes = 0;
    std::uint64_t echoes = 0;
    std::uint64_t ticks = 0;
    std::uint64_t closes_confirmed = 0;  // server's closing frame and close seen
    std::uint64_t server_ended_garbage = 0;
    std::uint64_t bytes_sent = 0;
    std::map<std::string, std::uint64_t> errors;
    int peak_open = 0;
};

Options parse(int argc, char** argv) {
    Options o;
    soak::parse_options(argc, argv, [&o](const std::string& arg, const char* value) {
        if (arg == "--port") o.port = std::atoi(value);
        else if (arg == "--connections") o.connections = std::atoi(value);
        else if (arg == "--seconds") o.seconds = std::atof(value);
        else if (arg == "--probe-log") o.probe_log = value;
        else if (arg == "--tag") o.tag = value;
        else if (arg == "--seed") o.seed = static_cast<unsigned>(std::strtoul(value, nullptr, 10));
        else if (arg == "--hold-stuck") o.hold_stuck = std::atoi(value);
        else if (arg == "--only") {
            // The names differ, so at most one index matches; the others leave o.only as it was.
            for (int k = 0; k < KIND_COUNT; ++k) {
                o.only = KIND_NAMES[k] == std::string(value) ? k : o.only;
            }
        } else return false;
        return true;
    });
    if (o.port <= 0 || o.connections <= 0 || o.probe_log.empty()) {
        std::fprintf(stderr,
                     "usage: ws_soak --port P --probe-log FILE [--connections 1000] [--seconds 60] [--tag T] "
                     "[--seed S] [--only KIND] [--hold-stuck SECONDS]\n");
        std::exit(2);
    }
    return o;
}

// extra must be complete header lines each ending in CRLF; the 8 bytes of KEY3 follow the blank
// line as the request body.
std::string handshake_request(int port, const std::string& path, const std::string& extra) {
    return "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
           "\r\nUpgrade: WebSocket\r\nConnection: Upgrade\r\nOrigin: http://127.0.0.1\r\nSec-WebSocket-Key1: " + KEY1 +
           "\r\nSec-WebSocket-Key2: " + KEY2 + "\r\n" + extra + "\r\n" + KEY3;
}

// Big-endian base 128, with the high bit set on every byte but the last: 300 gives 0x82 0x2C, and
// 1 << 20 gives 0xC0 0x80 0x00.
std::string length_prefix(std::uint64_t length) {
    std::string digits(1, static_cast<char>(length & 0x7F));
    for (length >>= 7; length > 0; length >>= 7) {
        digits.insert(digits.begin(), static_cast<char>(0x80 | (length & 0x7F)));
    }
    return digits;
}

// Frames as 0x00, payload, 0xFF, so the payload must not hold a 0xFF byte.
std::string text_frame(const std::string& payload) { return std::string(1, '\0') + payload + "\xFF"; }

// Runs every connection slot from one thread: run refills DONE slots with begin_life, drives the
// timed actions through tick, act and end_life, and hands readable sockets to on_readable, which
// parses the handshake, then frames, then messages per kind. Any step that finds the connection
// gone or wrong calls peer_gone or end_now, which sets DONE, so callers check the phase after each
// send.
class Soak {
public:
    // All slots start DONE, so the first pass of run begins a life in each of them.
    explicit Soak(const Options& options) : o_(options), random_(options.seed), conns_(options.connections) {
        epoll_ = ::epoll_create1(EPOLL_CLOEXEC);
        for (int weight_index = 0; weight_index < KIND_COUNT; ++weight_index) {
            weight_total_ += KIND_WEIGHTS[weight_index];
        }
    }

    void run() {
        start_ = Clock::now();
        const auto stop_starting = start_ + std::chrono::duration_cast<Clock::duration>(
                                                std::chrono::duration<double>(o_.seconds));
        std::vector<epoll_event> events(1024);
        for (;;) {
            const auto now = Clock::now();
            const bool starting = now < stop_starting;
            int open = 0;
            for (std::size_t i = 0; i < conns_.size(); ++i) {
                Conn& c = conns_[i];
                if (c.phase == Phase::DONE) {
                    if (starting) {
                        begin_life(i);
                    }
                } else {
                    tick(c, now, starting);
                }
                open += c.phase != Phase::DONE ? 1 : 0;
            }
            stats_.peak_open = std::max(stats_.peak_open, open);
            if (!starting && open == 0) {
                break;
            }
            // Connections get 30 s after the end to close; any still open is counted as an error
            // and reset.
            if (!starting && now > stop_starting + 30s) {
                for (Conn& c : conns_) {
                    if (c.phase != Phase::DONE) {
                        error(c, "still open 30 s after the end");
                        end_now(c, true);
                    }
                }
                break;
            }
            const int n = ::epoll_wait(epoll_, events.data(), static_cast<int>(events.size()), 10);
            for (int k = 0; k < n; ++k) {
                // The event data holds the slot index set by begin_life.
                Conn& c = conns_[events[static_cast<std::size_t>(k)].data.u64];
                if (c.phase != Phase::DONE) {
                    on_readable(c);
                }
            }
        }
    }

    const Stats& stats() const { return stats_; }
    double elapsed() const { return soak::seconds_since(start_); }

private:
    // A roll of 0 to 17 is walked down the weights: 5 leaves 1 after echo_close's 4, then -1 after
    // echo_reset's 2, so ECHO_RESET is chosen.
    Kind pick_kind() {
        if (o_.only >= 0) {
            return static_cast<Kind>(o_.only);
        }
        int roll = std::uniform_int_distribution<int>(0, weight_total_ - 1)(random_);
        for (int k = 0; k < KIND_COUNT; ++k) {
            if ((roll -= KIND_WEIGHTS[k]) < 0) {
                return static_cast<Kind>(k);
            }
        }
        return ECHO_CLOSE;
    }

    // Echo-like lives go to the plain echo plug-in or to the counting probe, half and half.
    void begin_life(std::size_t index) {
        // Clearing the whole slot gives it a fresh phase, buffers and timers; if the connect then
        // fails it stays DONE and is tried again on the next pass.
        Conn& c = conns_[index];
        c = Conn{};
        c.kind = pick_kind();
        const bool counter = c.kind == COUNTER_CLOSE || c.kind == COUNTER_RESET;
        c.counted = !counter && coin();
        c.path = counter ? "/counter" : c.counted ? "/counting" : "/echo";
        std::string extra;
        if (counter) {
            extra = "Sec-WebSocket-Protocol: dumb-increment-protocol\r\n";
        } else if (c.counted) {
            // serial_ makes each probe id unique within the run, and the tag prefix tells this
            // run's lines apart in the log.
            extra = "X-Probe-Log: " + o_.probe_log + "\r\nX-Probe-Id: " + o_.tag + "-" + std::to_string(serial_++) +
                    "\r\n";
        }
        c.fd = soak::connect_loopback(o_.port);
        if (c.fd < 0) {
            error(c, "connect failed");
            return;
        }
        epoll_event event{};
        event.events = EPOLLIN;
        event.data.u64 = index;
        ::epoll_ctl(epoll_, EPOLL_CTL_ADD, c.fd, &event);
        c.outbox = handshake_request(o_.port, c.path, extra);
        c.phase = Phase::HANDSHAKE;
        c.vanish_with_reset = coin();
        const auto now = Clock::now();
        // A life lasts 0.5 to 6 s from its start, handshake included.
        c.life_end = now + soak::millis(random_, 500, 6000);
        // close_deadline bounds the handshake here; end_life and OVERLONG reuse it for the close.
        c.close_deadline = now + 15s;  // for the handshake
        ++stats_.lives[c.kind];
        // The send may end the connection through peer_gone, leaving the slot DONE.
        send_pending(c);
    }

    bool coin() { return std::uniform_int_distribution<int>(0, 1)(random_) == 1; }

    void error(Conn& c, const std::string& what) { ++stats_.errors[std::string(KIND_NAMES[c.kind]) + ": " + what]; }

    void send_pending(Conn& c) {
        const std::size_t before = c.outbox.size();
        const bool alive = soak::flush_some(c.fd, c.outbox);
        // Bytes sent are counted as the drop in the outbox size, so partial sends count only what
        // the socket took.
        stats_.bytes_sent += before - c.outbox.size();
        if (!alive) {
            peer_gone(c);
        }
    }

    void queue(Conn& c, const std::string& bytes) {
        c.outbox += bytes;
        send_pending(c);
    }

    // Setting DONE frees the slot, and closing the socket also drops it from the epoll set.
    void end_now(Conn& c, bool reset) {
        if (c.fd >= 0) {
            soak::vanish(c.fd, reset);
        }
        c.fd = -1;
        c.phase = Phase::DONE;
    }

    // The end of a life as its kind ends it.
    void end_life(Conn& c) {
        // Kinds that close properly send the closing frame and wait up to 10 s in CLOSING; the
        // rest end the socket at once.
        switch (c.kind) {
            case ECHO_CLOSE:
            case COUNTER_CLOSE:
                c.phase = Phase::CLOSING;
                c.close_deadline = Clock::now() + 10s;
                queue(c, CLOSING);
                return;
            case ECHO_FIN:
                end_now(c, false);
                return;
            case UNTERMINATED:
            case SIZED_PARTIAL:
                end_now(c, c.vanish_with_reset);
                return;
            default:
                end_now(c, true);
                return;
        }
    }

    void tick(Conn& c, Clock::time_point now, bool starting) {
        // Unsent bytes go out first, and that send may find the server gone and end the
        // connection.
        if (!c.outbox.empty()) {
            send_pending(c);
            if (c.phase == Phase::DONE) {
                return;
            }
        }
        // While handshaking or closing only the deadline matters; the kind does not act.
        if (c.phase == Phase::HANDSHAKE || c.phase == Phase::CLOSING) {
            if (now > c.close_deadline) {
                error(c, c.phase == Phase::HANDSHAKE ? "no handshake answer in 15 s"
                                                     : "no close by the server in 10 s");
                std::fprintf(stderr, "ws_soak: stuck %s on %s: closing frame seen %d, last tick %ld, reset sent %d, "
                             "%zu bytes unsent, %zu bytes unparsed\n", KIND_NAMES[c.kind], c.path.c_str(),
                             c.closing_seen ? 1 : 0, c.last_tick, c.reset_sent ? 1 : 0, c.outbox.size(), c.in.size());
                // Sleeping here holds the whole loop, so the stuck connection and the others stay
                // as they are while the server is looked at.
                if (o_.hold_stuck > 0) {
                    std::fflush(stderr);
                    std::this_thread::sleep_for(std::chrono::seconds(o_.hold_stuck));
                }
                end_now(c, true);
            }
            return;
        }
        if (!starting || now >= c.life_end) {
            end_life(c);
            return;
        }
        if (now < c.next_action) {
            return;
        }
        act(c, now);
    }

    // What an open connection of each kind does next.
    void act(Conn& c, Clock::time_point now) {
        switch (c.kind) {
            case ECHO_CLOSE:
            case ECHO_RESET:
            case ECHO_FIN:
                // Only one echo message is in flight at a time, so the echo can be matched against
                // the front of expected.
                if (c.expected.empty()) {
                    send_echo_message(c);
                }
                c.next_action = now + soak::millis(random_, 20, 200);
                return;
            case COUNTER_CLOSE:
            case COUNTER_RESET:
                // About 1 chance in 21 on each 100 ms turn, and at most once per life.
                if (!c.reset_sent && std::uniform_int_distribution<int>(0, 20)(random_) == 0) {
                    c.reset_sent = true;
                    queue(c, text_frame("reset\n"));
                }
                c.next_action = now + 100ms;
                return;
            case GARBAGE: {
                std::string bytes(static_cast<std::size_t>(std::uniform_int_distribution<int>(1, 2000)(random_)), 0);
                for (char& b : bytes) {
                    b = static_cast<char>(random_());
                }
                queue(c, bytes);
                c.next_action = now + soak::millis(random_, 50, 400);
                return;
            }
            // After the handshake this life sent a lone 0x00, so these bytes extend one text frame
            // that is never closed.
            case UNTERMINATED:
                queue(c, std::string(2048, 'u'));
                c.next_action = now + 50ms;
                return;
            case SIZED_PARTIAL:
                // These bytes fill the 1 MiB frame announced after the handshake: 1048576 / 8192
                // is 128 sends, 50 ms apart, over 6 s, longer than any life, so the frame stays
                // partial.
                queue(c, std::string(8192, 's'));
                c.next_action = now + 50ms;
                return;
            default:
                c.next_action = now + 1s;
                return;
        }
    }

    // One text message of 1 to 12000 bytes (larger ones span the server's 4096-byte reads), written
    // in up to three pieces, sometimes after a length-prefixed frame the server must skip.
    void send_echo_message(Conn& c) {
        const auto size = static_cast<std::size_t>(std::uniform_int_distribution<int>(0, 12000)(random_));
        std::string payload(size, 'a');
        for (std::size_t i = 0; i < size; ++i) {
            // Letters a to z only, so the payload never holds the 0xFF end marker; serial_ shifts
            // the pattern between runs of the counting probe.
            payload[i] = static_cast<char>('a' + (i * 7 + serial_) % 26);
        }
        std::string bytes;
        // In one message of five, a 300-byte length-prefixed frame of 0xFF bytes comes first; the
        // server must skip it and echo only the text frame.
        if (std::uniform_int_distribution<int>(0, 4)(random_) == 0) {
            // Appended in order rather than `"..." + string&&`, whose insert at the front GCC 12 at -O3
            // takes for an overlapping copy (-Wrestrict).
            bytes = "\x80";
            bytes += length_prefix(300);
            bytes.append(300, '\xFF');
        }
        bytes += text_frame(payload);
        // Queued as expected before the send, so an echo read in the same pass finds it.
        c.expected.push_back(payload);
        queue(c, bytes);
    }

    void on_handshake_data(Conn& c) {
        const std::size_t head_end = c.in.find("\r\n\r\n");
        if (head_end == std::string::npos) {
            return;
        }
        // The status line is checked once the head is complete, before waiting for the 16 answer
        // bytes.
        if (c.in.rfind("HTTP/1.1 101 ", 0) != 0) {
            error(c, "handshake refused: " + c.in.substr(0, c.in.find("\r\n")));
            end_now(c, true);
            return;
        }
        if (c.in.size() < head_end + 4 + 16) {
            return;
        }
        if (c.in.compare(head_end + 4, 16, ANSWER) != 0) {
            error(c, "wrong handshake answer");
            end_now(c, true);
            return;
        }
        // Whatever follows the answer is already frame data and is parsed at the end of this
        // method.
        c.in.erase(0, head_end + 4 + 16);
        c.phase = Phase::OPEN;
        ++stats_.handshakes;
        stats_.counted_handshakes += c.counted ? 1 : 0;
        // The first action happens on the next pass of run.
        c.next_action = Clock::now();
        switch (c.kind) {
            case UNTERMINATED:
                queue(c, std::string(1, '\0'));
                break;
            case OVERLONG: {
                // Just over the limit, or far over it; sent in two pieces so the length spans reads.
                const std::string prefix =
                    "\x80" + (coin() ? length_prefix(MAX_FRAME + 1) : std::string("\xFF\xFF\xFF\xFF\x7F"));
                // The phase becomes CLOSING before the send, so a close noticed during the send
                // counts as confirmed only if the server's closing frame was seen.
                c.phase = Phase::CLOSING;
                c.close_deadline = Clock::now() + 10s;
                queue(c, prefix.substr(0, 2));
                // The first piece may already have ended the connection through peer_gone.
                if (c.phase != Phase::DONE) {
                    queue(c, prefix.substr(2));
                }
                break;
            }
            case SIZED_PARTIAL:
                queue(c, "\x80" + length_prefix(1 << 20));
                break;
            default:
                break;
        }
        // Frames that came in the same read as the handshake answer are parsed now rather than
        // left for the next event.
        if (c.phase != Phase::DONE && !c.in.empty()) {
            on_frames(c);
        }
    }

    // Takes the complete frames at the front of c.in.
    void on_frames(Conn& c) {
        while (!c.in.empty() && c.phase != Phase::DONE) {
            // The closing frame must be the last thing the server sends; any byte after it is an
            // error.
            if (c.closing_seen) {
                error(c, "bytes after the closing frame");
                end_now(c, true);
                return;
            }
            const auto type = static_cast<unsigned char>(c.in[0]);
            // A 0xFF type byte is accepted only as the two-byte closing frame, and one byte alone
            // waits for more input.
            if (type == 0xFF) {
                if (c.in.size() < 2) {
                    return;
                }
                if (c.in[1] != '\0') {
                    error(c, "length-prefixed frame from the server");
                    end_now(c, true);
                    return;
                }
                c.closing_seen = true;
                c.in.erase(0, 2);
                continue;
            }
            if (type >= 0x80) {
                error(c, "unexpected frame type from the server");
                end_now(c, true);
                return;
            }
            // An incomplete text frame stays in c.in until its end marker arrives.
            const std::size_t end = c.in.find('\xFF', 1);
            if (end == std::string::npos) {
                return;
            }
            on_message(c, c.in.substr(1, end - 1));
            c.in.erase(0, end + 1);
        }
    }

    void on_message(Conn& c, const std::string& payload) {
        switch (c.kind) {
            case ECHO_CLOSE:
            case ECHO_RESET:
            case ECHO_FIN:
                if (c.expected.empty() || c.expected.front() != payload) {
                    error(c, "echo differs from the message sent");
                    end_now(c, true);
                    return;
                }
                c.expected.pop_front();
                ++stats_.echoes;
                return;
            case COUNTER_CLOSE:
            case COUNTER_RESET: {
                char* end = nullptr;
                const long value = std::strtol(payload.c_str(), &end, 10);
                // After 4 only 5 is accepted; once the reset was sent, 0 is accepted too.
                const bool next = value == c.last_tick + 1;
                const bool restarted = c.reset_sent && value == 0;
                // end must reach the terminating NUL, so the payload holds only the number.
                if (payload.empty() || *end != '\0' || !(next || restarted)) {
                    error(c, "counter out of sequence");
                    end_now(c, true);
                    return;
                }
                c.last_tick = value;
                ++stats_.ticks;
                return;
            }
            default:
                return;  // garbage may form frames the echo sends back
        }
    }

    // The server closed (or reset) the connection.
    void peer_gone(Conn& c) {
        // A close is confirmed only in CLOSING after the server's closing frame; in OPEN it counts
        // only for garbage lives, and everything else is an error.
        if (c.phase == Phase::CLOSING && c.closing_seen) {
            ++stats_.closes_confirmed;
        } else if (c.phase == Phase::CLOSING) {
            error(c, "closed without the closing frame");
        } else if (c.kind == GARBAGE && c.phase == Phase::OPEN) {
            ++stats_.server_ended_garbage;  // the garbage held a closing frame or an over-long length
        } else {
            error(c, "closed by the server unexpectedly");
        }
        end_now(c, false);
    }

    void on_readable(Conn& c) {
        // Buffered bytes are parsed before end of stream is handled, so a closing frame that
        // arrives with the close is seen first.
        const bool alive = soak::read_available(c.fd, c.in);
        if (c.phase == Phase::HANDSHAKE) {
            on_handshake_data(c);
        } else if (!c.in.empty()) {
            on_frames(c);
        }
        if (!alive && c.phase != Phase::DONE) {
            peer_gone(c);
        }
    }

    Options o_;
    std::mt19937 random_;
    std::vector<Conn> conns_;
    int epoll_ = -1;
    int weight_total_ = 0;
    std::uint64_t serial_ = 0;
    Stats stats_;
    Clock::time_point start_;
};

// A fresh echo round trip and a plain GET after the soak.
bool server_still_serves(int port, std::string* detail) {
    const int fd = soak::connect_loopback(port);
    if (fd < 0) {
        *detail = "no connection";
        return false;
    }
    std::string out = handshake_request(port, "/echo", "") + text_frame("still here") + CLOSING;
    std::string in;
    const auto deadline = Clock::now() + 10s;
    bool alive = true;
    while (alive && Clock::now() < deadline) {
        soak::flush_some(fd, out);
        alive = soak::read_available(fd, in);
        std::this_thread::sleep_for(5ms);
    }
    ::close(fd);
    const std::string expected_tail = std::string(ANSWER) + text_frame("still here") + CLOSING;
    if (in.rfind("HTTP/1.1 101 ", 0) != 0 || in.size() < expected_tail.size() ||
        in.compare(in.size() - expected_tail.size(), expected_tail.size(), expected_tail) != 0) {
        *detail = "fresh echo failed";
        return false;
    }
    // Connection: close lets the read loop end when the server closes after the response.
    const int get_fd = soak::connect_loopback(port);
    std::string request = "GET /index.html HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    std::string response;
    alive = get_fd >= 0;
    const auto get_deadline = Clock::now() + 10s;
    while (alive && Clock::now() < get_deadline) {
        soak::flush_some(get_fd, request);
        alive = soak::read_available(get_fd, response);
        std::this_thread::sleep_for(5ms);
    }
    if (get_fd >= 0) {
        ::close(get_fd);
    }
    if (response.rfind("HTTP/1.1 200 ", 0) != 0) {
        *detail = "plain GET failed: " + response.substr(0, response.find("\r\n"));
        return false;
    }
    return true;
}

// Every id the counting plug-in saw must have one "open" and one "close" line. Closes are written
// after the server has closed the socket, so they may trail the client by a moment.
bool opens_matched_by_closes(const Options& o, std::uint64_t handshakes, std::string* detail) {
    std::map<std::string, std::pair<int, int>> seen;
    const std::string prefix = o.tag + "-";
    std::uint64_t opens = 0;
    std::uint64_t closes = 0;
    for (int attempt = 0; attempt < 300; ++attempt) {
        seen.clear();
        opens = closes = 0;
        std::ifstream log(o.probe_log);
        std::string event;
        std::string id;
        // Each entry is an event word and an id separated by whitespace; ids without this run's
        // tag prefix are skipped.
        while (log >> event >> id) {
            if (id.rfind(prefix, 0) != 0) {
                continue;
            }
            if (event == "open") {
                ++seen[id].first;
                ++opens;
            } else if (event == "close") {
                ++seen[id].second;
                ++closes;
            }
        }
        if (opens == closes && opens >= handshakes) {
            break;
        }
        std::this_thread::sleep_for(100ms);
    }
    std::uint64_t unmatched = 0;
    for (const auto& [id, counts] : seen) {
        unmatched += counts.first == 1 && counts.second == 1 ? 0 : 1;
    }
    char text[200];
    std::snprintf(text, sizeof text, "on_open=%llu on_close=%llu ids_without_exactly_one_each=%llu",
                  static_cast<unsigned long long>(opens), static_cast<unsigned long long>(closes),
                  static_cast<unsigned long long>(unmatched));
    *detail = text;
    // The client counts a handshake when it sees the answer; on_open ran before it was sent.
    return unmatched == 0 && opens == handshakes;
}

}  // namespace

// After the soak the summary is printed, then the server and the probe log are checked; the exit
// code is 0 only when no error was counted, the server still serves and the counts match.
int main(int argc, char** argv) {
    const Options options = parse(argc, argv);
    Soak soak(options);
    soak.run();
    const Stats& s = soak.stats();

    std::printf("ws_soak: %.1f s, %d connection slots, peak open %d\n", soak.elapsed(), options.connections,
                s.peak_open);
    std::uint64_t lives = 0;
    for (int k = 0; k < KIND_COUNT; ++k) {
        std::printf("  lives %-14s %8llu\n", KIND_NAMES[k], static_cast<unsigned long long>(s.lives[k]));
        lives += s.lives[k];
    }
    std::printf("  lives total          %8llu (handshakes %llu, on the counting plug-in %llu)\n",
                static_cast<unsigned long long>(lives), static_cast<unsigned long long>(s.handshakes),
                static_cast<unsigned long long>(s.counted_handshakes));
    std::printf("  echoes %llu, counter ticks %llu, orderly closes confirmed %llu, garbage ended by server %llu, "
                "MiB sent %.1f\n",
                static_cast<unsigned long long>(s.echoes), static_cast<unsigned long long>(s.ticks),
                static_cast<unsigned long long>(s.closes_confirmed),
                static_cast<unsigned long long>(s.server_ended_garbage), static_cast<double>(s.bytes_sent) / 1048576.0);

    bool ok = s.errors.empty();
    for (const auto& [what, count] : s.errors) {
        std::printf("  ERROR %s: %llu\n", what.c_str(), static_cast<unsigned long long>(count));
    }
    std::string detail;
    // Runs even when errors were counted, so the report always says whether the server survived.
    const bool serving = server_still_serves(options.port, &detail);
    std::printf("  after: %s\n", serving ? "plain GET 200 and a fresh echo work" : detail.c_str());
    const bool matched = opens_matched_by_closes(options, s.counted_handshakes, &detail);
    std::printf("  counting plug-in: %s%s\n", detail.c_str(), matched ? "" : "  <- MISMATCH");
    ok = ok && serving && matched;
    std::printf("ws_soak: %s\n", ok ? "PASS" : "FAIL");
    return ok ? 0 : 1;
}
