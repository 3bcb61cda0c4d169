// WebSocket connections end with their server process: graceful restart, graceful stop, stop and
// MaxConnectionsPerChild under each MPM, with the closing frame or Close 1001, the TCP end in time and
// one on_close each; behind HAProxy, the clients of a stopped backend reconnect to the other.
#include <signal.h>

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "haproxy_fixture.h"
#include "websocket_server.h"

namespace {

using testsupport::Frame;
using testsupport::HandshakeRequest;
using testsupport::Httpd;
using testsupport::HttpdOptions;
using testsupport::Rfc6455Client;
using testsupport::Rfc6455Request;
using testsupport::WebSocketClient;
using namespace std::chrono_literals;

// A connection ends within 2 s of its process being told to stop; the test allows one second more
// for a loaded machine and waits far longer only to report a hang.
constexpr auto STOP_BOUND = 2s;
constexpr auto SLACK = 1s;
constexpr auto HANG = 15s;

enum class Wire { DRAFT76, DRAFT75, RFC6455 };

struct Protocol {
    const char* name;
    const char* path;
    Wire wire;
    const char* subprotocol;
    bool counts;  // the server sends on its own, from a plug-in thread
    bool probe;   // the plug-in logs its open and close
};

const Protocol PROTOCOLS[] = {
    {"draft-76 echo", "/echo", Wire::DRAFT76, "", false, false},
    {"draft-76 counter", "/counter", Wire::DRAFT76, "dumb-increment-protocol", true, false},
    {"draft-75 echo", "/echo75", Wire::DRAFT75, "", false, false},
    {"RFC 6455 echo", "/echo", Wire::RFC6455, "", false, false},
    {"RFC 6455 counter", "/counter", Wire::RFC6455, "dumb-increment-protocol", true, false},
    {"draft-76 echo, logged", "/probe", Wire::DRAFT76, "", false, true},
    {"draft-75 echo, logged", "/probe", Wire::DRAFT75, "", false, true},
    {"draft-76 counter, logged", "/probe-counter", Wire::DRAFT76, "", true, true},
    {"RFC 6455 echo, logged", "/probe", Wire::RFC6455, "", false, true},
    {"RFC 6455 counter, logged", "/probe-counter", Wire::RFC6455, "", true, true},
};
const Protocol& LOGGED_DRAFT76_ECHO = PROTOCOLS[5];
const Protocol& LOGGED_DRAFT76_COUNTER = PROTOCOLS[7];
const Protocol& LOGGED_RFC6455_ECHO = PROTOCOLS[8];

HttpdOptions server_options(const std::string& mpm, int server_limit, const std::string& extra = "") {
    HttpdOptions options;
    options.mpm = mpm;
    options.our_modules = {"mod_quenlo"};
    if (mpm == "prefork") {
        // One process per connection.
        const int processes = server_limit == 1 ? 1 : 12;
        options.global_config = "StartServers " + std::to_string(processes) + "\nServerLimit " +
                                std::to_string(processes) + "\nMaxRequestWorkers " + std::to_string(processes) +
                                "\nMinSpareServers 1\nMaxSpareServers " + std::to_string(processes) + "\n";
    } else {
        // Every connection of a test in the one first process, so that its stop ends them all.
        options.global_config = "StartServers 1\nServerLimit " + std::to_string(server_limit) +
                                "\nThreadLimit 16\nThreadsPerChild 16\nMaxRequestWorkers " +
                                std::to_string(16 * server_limit) + "\nMinSpareThreads 1\nMaxSpareThreads " +
                                std::to_string(16 * server_limit) + "\n";
    }
    options.global_config += extra;
    const struct {
        const char* path;
        const char* library;
        const char* init;
    } locations[] = {
        {"/echo", "mod_brisel", "echo_init"},
        {"/echo75", "mod_brisel", "echo_init"},
        {"/counter", "mod_pellix", "dumb_increment_init"},
        {"/probe", "quenlo_probe", "probe_init"},
        {"/probe-counter", "quenlo_probe", "counter_init"},
    };
    for (const auto& l : locations) {
        options.config += std::string("<Location ") + l.path + ">\n  SetHandler websocket-handler\n" +
                          "  WebSocketHandler @MODULES@/" + l.library + ".so " + l.init +
                          "\n  SupportDraft75 On\n</Location>\n";
    }
    return options;
}

// One open connection of a protocol, checked to work before the stop.
struct Session {
    const Protocol* protocol;
    std::string id;
    std::unique_ptr<WebSocketClient> draft;
    std::unique_ptr<Rfc6455Client> rfc6455;
    // The id the probe logs under: a load-balanced backend appends its name.
    std::string logged_id = id;

    testsupport::RawClient& socket() { return draft != nullptr ? draft->socket() : rfc6455->socket(); }
};

// Sends the handshake; true when the server answered 101.
bool start_session(std::uint16_t port, Session& session, const wstest::ProbeLog& log) {
    const Protocol& protocol = *session.protocol;
    const std::string host = "127.0.0.1:" + std::to_string(port);
    const std::vector<std::string> headers = protocol.probe ? log.headers(session.id) : std::vector<std::string>{};
    testsupport::HttpResponse response;
    if (protocol.wire == Wire::RFC6455) {
        session.rfc6455 = std::make_unique<Rfc6455Client>(port);
        Rfc6455Request request = testsupport::rfc6455_request(protocol.path);
        request.host = host;
        if (*protocol.subprotocol != '\0') {
            request.protocols = {protocol.subprotocol};
        }
        request.extra_headers = headers;
        response = session.rfc6455->handshake(request);
    } else {
        session.draft = std::make_unique<WebSocketClient>(port);
        HandshakeRequest request = wstest::request_for(
            port, protocol.wire == Wire::DRAFT76 ? testsupport::draft76_request(protocol.path)
                                                          : testsupport::draft75_request(protocol.path));
        request.protocol = protocol.subprotocol;
        request.extra_headers = headers;
        response = session.draft->handshake(request);
    }
    EXPECT_EQ(response.status, 101) << protocol.name << "\n" << response.raw;
    return response.status == 101;
}

// A session checked to work: it echoes, or it counts.
void expect_working(Session& session) {
    const Protocol& protocol = *session.protocol;
    std::optional<std::string> received;
    if (protocol.wire == Wire::RFC6455) {
        if (!protocol.counts) {
            session.rfc6455->send(testsupport::masked_text("before the stop"));
        }
        if (const auto frame = session.rfc6455->read_frame()) {
            received = frame->payload;
        }
    } else {
        if (!protocol.counts) {
            session.draft->send_text("before the stop");
        }
        if (const auto frame = session.draft->read_frame()) {
            received = frame->payload;
        }
    }
    if (protocol.counts) {
        EXPECT_TRUE(received.has_value()) << protocol.name << " counts";
    } else {
        EXPECT_EQ(received.value_or("(nothing)"), "before the stop") << protocol.name << " echoes";
    }
}

Session open_session(std::uint16_t port, const Protocol& protocol, const wstest::ProbeLog& log) {
    Session session{&protocol, log.unique_id("stop"), nullptr, nullptr};
    if (start_session(port, session, log)) {
        expect_working(session);
    }
    return session;
}

Session open_session(const Httpd& httpd, const Protocol& protocol, const wstest::ProbeLog& log) {
    return open_session(httpd.port(), protocol, log);
}

// A server's RFC 6455 frame as the end of a connection brings it: opcode and payload.
struct ServerFrame {
    int opcode = 0;
    std::string payload;
};

// Decodes the complete unmasked frames at the front of bytes; an unfinished one is left in *rest.
std::vector<ServerFrame> decode_server_frames(const std::string& bytes, std::string* rest) {
    std::vector<ServerFrame> frames;
    std::size_t at = 0;
    for (;;) {
        if (bytes.size() - at < 2) {
            break;
        }
        const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
        std::uint64_t length = byte(at + 1) & 0x7F;
        std::size_t head = 2;
        const std::size_t extra = length == 126 ? 2 : length == 127 ? 8 : 0;
        if (bytes.size() - at < head + extra) {
            break;
        }
        if (extra != 0) {
            length = 0;
            for (std::size_t i = 0; i < extra; ++i) {
                length = length * 256 + byte(at + 2 + i);
            }
            head += extra;
        }
        if (bytes.size() - at - head < length) {
            break;
        }
        frames.push_back(ServerFrame{byte(at) & 0x0F, bytes.substr(at + head, length)});
        at += head + length;
    }
    *rest = bytes.substr(at);
    return frames;
}

bool counter_text(const std::string& payload) {
    return !payload.empty() && payload.find_first_not_of("0123456789") == std::string::npos;
}

struct Ending {
    std::string bytes;
    bool closed = false;
    std::chrono::steady_clock::duration took{};
};

// Reads every session to its end at the same time, each timed from `since`.
std::vector<Ending> read_to_ends(std::vector<Session>& sessions, std::chrono::steady_clock::time_point since) {
    std::vector<std::future<Ending>> pending;
    for (auto& session : sessions) {
        pending.push_back(std::async(std::launch::async, [&session, since] {
            Ending ending;
            ending.bytes = session.socket().read_to_close(HANG, &ending.closed);
            ending.took = std::chrono::steady_clock::now() - since;
            // As browsers do: the server's end answered with ours, so that its lingering close ends.
            session.socket().close();
            return ending;
        }));
    }
    std::vector<Ending> endings;
    for (auto& ending : pending) {
        endings.push_back(ending.get());
    }
    return endings;
}

// What a stopped connection must have received: counter messages at most, then the closing frame
// (draft 76), Close 1001 (RFC 6455) or nothing more (draft 75), then the TCP end within the bound;
// and one on_close.
// Without `closing_frame`, the closing frame may be missing: on a forced stop the threaded MPMs shut
// every connection's socket down before they tell any module.
void expect_ended_in_time(const Session& session, const Ending& ending, const wstest::ProbeLog& log,
                          bool closing_frame = true) {
    const Protocol& protocol = *session.protocol;
    SCOPED_TRACE(protocol.name);
    EXPECT_TRUE(ending.closed) << "the server ended the TCP stream";
    EXPECT_LE(ending.took, STOP_BOUND + SLACK)
        << std::chrono::duration_cast<std::chrono::milliseconds>(ending.took).count() << " ms";
    std::string rest;
    if (protocol.wire == Wire::RFC6455) {
        std::vector<ServerFrame> frames = decode_server_frames(ending.bytes, &rest);
        const bool closed_by_frame = !frames.empty() && frames.back().opcode == 8;
        if (closed_by_frame) {
            const std::string& code = frames.back().payload;
            ASSERT_EQ(code.size(), 2u) << "Close with a code and no reason";
            EXPECT_EQ((static_cast<unsigned char>(code[0]) << 8) | static_cast<unsigned char>(code[1]), 1001)
                << "going away";
            frames.pop_back();
        } else {
            EXPECT_FALSE(closing_frame) << "Close 1001 comes last";
        }
        for (const ServerFrame& frame : frames) {
            EXPECT_TRUE(protocol.counts && frame.opcode == 1 && counter_text(frame.payload))
                << "only counter messages before the end: opcode " << frame.opcode << " '" << frame.payload << "'";
        }
    } else {
        std::vector<Frame> frames = testsupport::decode_frames(ending.bytes, &rest);
        const bool closed_by_frame = !frames.empty() && frames.back() == Frame{0xFF, "", true};
        if (protocol.wire == Wire::DRAFT76 && closing_frame) {
            EXPECT_TRUE(closed_by_frame) << "the closing frame comes last";
        }
        if (closed_by_frame) {
            EXPECT_EQ(protocol.wire, Wire::DRAFT76) << "draft 75 has no closing frame";
            frames.pop_back();
        }
        for (const Frame& frame : frames) {
            EXPECT_TRUE(protocol.counts && !frame.sized && frame.type == 0 && counter_text(frame.payload))
                << "only counter messages before the end: type " << frame.type << " '" << frame.payload << "'";
        }
    }
    EXPECT_EQ(rest, "") << "no partial frame";
    if (protocol.probe) {
        EXPECT_TRUE(log.wait_for(session.id, "close " + session.logged_id, 5s));
        const auto lines = log.lines(session.id);
        EXPECT_EQ(std::count(lines.begin(), lines.end(), "close " + session.logged_id), 1) << "on_close exactly once";
    }
}

// The error log's errors, less those httpd logs by design when its one process is busy or still
// finishing (AH00161 prefork at MaxRequestWorkers, AH03490 a full scoreboard during a restart).
std::vector<std::string> errors_besides_capacity(const Httpd& httpd) {
    std::vector<std::string> errors;
    for (const auto& line : httpd.error_lines()) {
        if (line.find("AH00161:") == std::string::npos && line.find("AH03490:") == std::string::npos) {
            errors.push_back(line);
        }
    }
    return errors;
}

// Under AddressSanitizer every process runs a leak check as it exits. prefork exits a dozen processes
// at once, and on a loaded machine their checks take longer than httpd waits before it kills them
// (logging AH00046) or than the old generation's slots stay taken (AH00161). The connections' ends are
// checked all the same; how soon the processes are gone is checked by the plain build.
bool exits_slowed_by_leak_checks(const std::string& mpm) {
    return testsupport::sanitized_with("address") && mpm == "prefork";
}

std::chrono::seconds exit_wait(const std::string& mpm) { return exits_slowed_by_leak_checks(mpm) ? 60s : 10s; }

std::vector<std::string> unexpected_errors(const Httpd& httpd, const std::string& mpm) {
    if (!exits_slowed_by_leak_checks(mpm)) {
        return httpd.error_lines();
    }
    std::vector<std::string> errors;
    for (const auto& line : errors_besides_capacity(httpd)) {
        if (line.find("AH00046:") == std::string::npos) {
            errors.push_back(line);
        }
    }
    return errors;
}

bool all_gone(const std::vector<pid_t>& pids, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        bool any = false;
        for (pid_t pid : pids) {
            any = any || testsupport::process_alive(pid);
        }
        if (!any) {
            return true;
        }
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(20ms);
    }
}

void expect_echo_served(const Httpd& httpd, std::chrono::milliseconds timeout) {
    WebSocketClient client(httpd.port());
    const auto response =
        client.handshake(wstest::request_for(httpd.port(), testsupport::draft76_request("/echo")), timeout);
    ASSERT_EQ(response.status, 101) << response.raw;
    client.send_text("after");
    const auto echoed = client.read_frame();
    ASSERT_TRUE(echoed.has_value());
    EXPECT_EQ(echoed->payload, "after");
}

struct StopCase {
    const char* mpm;
    int signal_number;
    const char* signal_name;
};

class EndsWithItsProcess : public ::testing::TestWithParam<StopCase> {};

TEST_P(EndsWithItsProcess, EveryConnectionGetsItsEndInTime) {
    const StopCase& c = GetParam();
    wstest::ProbeLog log;
    Httpd httpd(server_options(c.mpm, 2));
    std::vector<Session> sessions;
    for (const Protocol& protocol : PROTOCOLS) {
        sessions.push_back(open_session(httpd, protocol, log));
    }
    ASSERT_FALSE(HasFailure());
    const std::vector<pid_t> old_children = httpd.children();
    ASSERT_FALSE(old_children.empty());

    // The stop comes right after this one's 101, while the server may still be handing it over
    // (parking it on a loop, or entering its thread's wait).
    Session newest{&LOGGED_RFC6455_ECHO, log.unique_id("stop"), nullptr, nullptr};
    ASSERT_TRUE(start_session(httpd.port(), newest, log));
    sessions.push_back(std::move(newest));
    const auto signalled = std::chrono::steady_clock::now();
    httpd.signal(c.signal_number);
    const std::vector<Ending> endings = read_to_ends(sessions, signalled);
    const bool forced_threaded = c.signal_number == SIGTERM && std::string(c.mpm) != "prefork";
    for (std::size_t i = 0; i < sessions.size(); ++i) {
        expect_ended_in_time(sessions[i], endings[i], log, !forced_threaded);
    }

    if (c.signal_number == SIGUSR1) {
        EXPECT_TRUE(all_gone(old_children, exit_wait(c.mpm))) << "the old generation's processes exit";
        EXPECT_TRUE(httpd.running());
        expect_echo_served(httpd, exit_wait(c.mpm));
    } else {
        EXPECT_TRUE(httpd.wait_exit(exit_wait(c.mpm))) << "httpd is gone";
    }
    // Nothing had to be killed: httpd logs an error when a process outlives its stop.
    EXPECT_EQ(unexpected_errors(httpd, c.mpm), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(Signals, EndsWithItsProcess,
                         ::testing::Values(StopCase{"event", SIGUSR1, "GracefulRestart"},
                                           StopCase{"event", SIGWINCH, "GracefulStop"},
                                           StopCase{"event", SIGTERM, "Stop"},
                                           StopCase{"worker", SIGUSR1, "GracefulRestart"},
                                           StopCase{"worker", SIGWINCH, "GracefulStop"},
                                           StopCase{"worker", SIGTERM, "Stop"},
                                           StopCase{"prefork", SIGUSR1, "GracefulRestart"},
                                           StopCase{"prefork", SIGWINCH, "GracefulStop"},
                                           StopCase{"prefork", SIGTERM, "Stop"}),
                         [](const auto& info) { return std::string(info.param.mpm) + info.param.signal_name; });

class SingleProcess : public ::testing::TestWithParam<const char*> {};

// With room for one process only, the new generation cannot start before the old one is gone.
TEST_P(SingleProcess, GracefulRestartServesNewConnectionsSoon) {
    wstest::ProbeLog log;
    Httpd httpd(server_options(GetParam(), 1));
    std::vector<Session> sessions;
    sessions.push_back(open_session(httpd, LOGGED_RFC6455_ECHO, log));
    const std::vector<pid_t> old_children = httpd.children();
    const auto signalled = std::chrono::steady_clock::now();
    httpd.signal(SIGUSR1);
    const std::vector<Ending> endings = read_to_ends(sessions, signalled);
    expect_ended_in_time(sessions[0], endings[0], log);
    EXPECT_TRUE(all_gone(old_children, exit_wait(GetParam())));
    expect_echo_served(httpd, exit_wait(GetParam()));
    EXPECT_EQ(errors_besides_capacity(httpd), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(Mpms, SingleProcess, ::testing::Values("event", "worker", "prefork"),
                         [](const auto& info) { return std::string(info.param); });

// The connection that uses up MaxConnectionsPerChild stops its process: every connection there ends,
// that last one right after its handshake, and a new process serves what comes next. event counts a
// connection when it accepts it (worker counts it once served, which ends it the usual way).
TEST(ConnectionLimit, LastConnectionStopsTheProcessAndAllItsConnectionsEnd) {
    wstest::ProbeLog log;
    // The fixture's readiness check is the process's first connection, this one the second.
    Httpd httpd(server_options("event", 2, "MaxConnectionsPerChild 3\n"));
    std::vector<Session> sessions;
    sessions.push_back(open_session(httpd, LOGGED_DRAFT76_COUNTER, log));
    const std::vector<pid_t> old_children = httpd.children();

    Session last{&LOGGED_DRAFT76_ECHO, log.unique_id("stop"), nullptr, nullptr};
    const auto signalled = std::chrono::steady_clock::now();
    ASSERT_TRUE(start_session(httpd.port(), last, log));
    sessions.push_back(std::move(last));
    const std::vector<Ending> endings = read_to_ends(sessions, signalled);
    for (std::size_t i = 0; i < sessions.size(); ++i) {
        expect_ended_in_time(sessions[i], endings[i], log);
    }
    EXPECT_TRUE(all_gone(old_children, 10s));
    expect_echo_served(httpd, 10s);
    EXPECT_EQ(httpd.error_lines(), std::vector<std::string>{});
}

// ---- two servers behind HAProxy ----

// A backend of the balancer: the stop tests' locations, a page for HAProxy's health check, and its
// name appended to the probe's id, so that the probe's log tells where a connection landed.
HttpdOptions backend_options(const std::string& name) {
    HttpdOptions options = server_options("event", 2);
    options.stock_modules = {"headers"};
    options.global_config += "RequestHeader edit X-Probe-Id \"^(.*)$\" \"$1-" + name + "\"\n";
    return options;
}

// The configuration docs/load-balancing.md describes, with short check intervals for the test: RFC 6455
// through an HTTP frontend, the drafts (whose handshakes HAProxy's HTTP parser refuses) through a TCP one.
std::string balancer_config(std::uint16_t a, std::uint16_t b) {
    const std::string servers = "    balance roundrobin\n"
                                "    option httpchk\n"
                                "    http-check send meth GET uri /health.txt\n"
                                "    server a 127.0.0.1:" + std::to_string(a) + " check inter 200ms fall 1 rise 1\n"
                                "    server b 127.0.0.1:" + std::to_string(b) + " check inter 200ms fall 1 rise 1\n";
    return R"(global
    maxconn 256
defaults
    timeout connect 2s
    timeout client 30s
    timeout server 30s
    timeout tunnel 1h
    timeout client-fin 5s
    timeout server-fin 5s
    retries 3
    option redispatch
frontend websocket
    mode http
    bind 127.0.0.1:@PORT@
    default_backend httpds
backend httpds
    mode http
)" + servers + R"(frontend websocket_drafts
    mode tcp
    bind 127.0.0.1:@PORT2@
    default_backend httpds_drafts
backend httpds_drafts
    mode tcp
)" + servers;
}

// The balancer's frontend for a protocol.
std::uint16_t frontend_for(const testsupport::HaProxy& balancer, const Protocol& protocol) {
    return protocol.wire == Wire::RFC6455 ? balancer.port() : balancer.second_port();
}

// The backend the probe logged the session's open on: "a", "b", or "" when it has not logged yet.
std::string backend_of(const Session& session, const wstest::ProbeLog& log) {
    for (const auto& line : log.lines(session.id)) {
        for (const char* name : {"a", "b"}) {
            if (line == "open " + session.id + "-" + name) {
                return name;
            }
        }
    }
    return "";
}

TEST(LoadBalancing, ClientsOfAGracefullyStoppedBackendGetTheirEndAndReconnectToTheOther) {
    wstest::ProbeLog log;
    Httpd a(backend_options("a"));
    Httpd b(backend_options("b"));
    a.write_doc("health.txt", "ok\n");
    b.write_doc("health.txt", "ok\n");
    testsupport::HaProxy balancer(balancer_config(a.port(), b.port()));
    std::this_thread::sleep_for(1s);  // a few health checks: both backends up

    // Every protocol and plug-in works through the balancer.
    for (const Protocol& protocol : PROTOCOLS) {
        Session session = open_session(frontend_for(balancer, protocol), protocol, log);
    }
    ASSERT_FALSE(HasFailure()) << balancer.output();

    // Logged sessions of every kind, spread over both backends by round robin.
    std::vector<Session> on_a;
    std::vector<Session> on_b;
    for (int round = 0; round < 2; ++round) {
        for (const Protocol& protocol : PROTOCOLS) {
            if (!protocol.probe) {
                continue;
            }
            Session session = open_session(frontend_for(balancer, protocol), protocol, log);
            ASSERT_TRUE(log.wait_for(session.id, "open " + session.id + "-a", 0ms) ||
                        log.wait_for(session.id, "open " + session.id + "-b", 0ms));
            const std::string backend = backend_of(session, log);
            session.logged_id = session.id + "-" + backend;
            (backend == "a" ? on_a : on_b).push_back(std::move(session));
        }
    }
    ASSERT_FALSE(on_a.empty());
    ASSERT_FALSE(on_b.empty());

    const auto signalled = std::chrono::steady_clock::now();
    a.signal(SIGWINCH);
    const std::vector<Ending> endings = read_to_ends(on_a, signalled);
    for (std::size_t i = 0; i < on_a.size(); ++i) {
        expect_ended_in_time(on_a[i], endings[i], log);
    }
    EXPECT_TRUE(a.wait_exit(10s)) << "the stopped backend is gone";

    // The other backend's clients never noticed.
    for (Session& session : on_b) {
        expect_working(session);
    }
    // The stopped backend's clients come back, on the other one.
    for (const Session& gone : on_a) {
        Session again = open_session(frontend_for(balancer, *gone.protocol), *gone.protocol, log);
        EXPECT_TRUE(log.wait_for(again.id, "open " + again.id + "-b", 5s)) << gone.protocol->name;
    }
    EXPECT_EQ(b.error_lines(), std::vector<std::string>{});
}

}  // namespace
