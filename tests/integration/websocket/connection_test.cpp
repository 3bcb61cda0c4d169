// WebSocket connections through a real httpd: echo, frames across reads, every way a connection ends,
// the counter, an idle connection under mod_reqtimeout, and a few hundred connections at once.
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "websocket_server.h"

namespace {

using testsupport::Frame;
using testsupport::HandshakeRequest;
using testsupport::WebSocketClient;
using wstest::SharedServer;
using namespace std::chrono_literals;

const auto* const server_environment = ::testing::AddGlobalTestEnvironment(new SharedServer);

HandshakeRequest request_for(HandshakeRequest request) { return wstest::request_for(SharedServer::port(), request); }

// A client that has completed the handshake on path.
WebSocketClient open(const std::string& path, bool draft76 = true, const std::vector<std::string>& headers = {},
                     const std::string& protocol = "") {
    WebSocketClient client(SharedServer::port());
    HandshakeRequest request =
        request_for(draft76 ? testsupport::draft76_request(path) : testsupport::draft75_request(path));
    request.extra_headers = headers;
    request.protocol = protocol;
    const auto response = client.handshake(request);
    EXPECT_EQ(response.status, 101) << response.raw;
    return client;
}

Frame text(const std::string& payload, int type = 0) { return Frame{type, payload, false}; }

struct EchoCase {
    const char* name;
    std::string sent;               // raw bytes after the handshake
    std::vector<std::size_t> cuts;  // where the bytes are split into separate segments
    std::vector<Frame> expected;
};

class Echo : public ::testing::TestWithParam<EchoCase> {};

TEST_P(Echo, SendsBackExactlyTheTextFrames) {
    const EchoCase& c = GetParam();
    WebSocketClient client = open("/echo");
    ASSERT_TRUE(client.socket().send_split(c.sent, c.cuts, 30ms));
    for (const Frame& expected : c.expected) {
        const auto frame = client.read_frame();
        ASSERT_TRUE(frame.has_value()) << "waiting for " << expected.payload.substr(0, 40);
        EXPECT_EQ(*frame, expected);
    }
    EXPECT_EQ(client.socket().read_some(150ms), "") << "nothing else comes back";
}

const std::string LONG_TEXT = [] {
    std::string text;
    for (int i = 0; i < 20000; ++i) {
        text += static_cast<char>('a' + i % 26);
    }
    return text;
}();

INSTANTIATE_TEST_SUITE_P(
    Messages, Echo,
    ::testing::Values(
        EchoCase{"Text", testsupport::text_frame("hello"), {}, {text("hello")}},
        EchoCase{"Empty", testsupport::text_frame(""), {}, {text("")}},
        EchoCase{"NulBytes", testsupport::text_frame(std::string("a\0b\0", 4)), {}, {text(std::string("a\0b\0", 4))}},
        EchoCase{"TypeByteKept", testsupport::text_frame("five", 5), {}, {text("five", 5)}},
        EchoCase{"TwoFramesInOneSegment", testsupport::text_frame("one") + testsupport::text_frame("two"), {},
                 {text("one"), text("two")}},
        EchoCase{"FrameSplitAcrossSegments", testsupport::text_frame("split here"), {1, 6}, {text("split here")}},
        EchoCase{"FrameLongerThanOneRead", testsupport::text_frame(LONG_TEXT), {3000, 9000}, {text(LONG_TEXT)}},
        EchoCase{"LengthPrefixedFramesIgnored",
                 testsupport::sized_frame(0x80, "abc") + testsupport::sized_frame(0x81, std::string(300, '\xFF')) +
                     testsupport::sized_frame(0x82, "") + testsupport::text_frame("after"),
                 {2, 200},
                 {text("after")}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Echo, Draft75IgnoresTheClosingFrame) {
    WebSocketClient client = open("/echo75", false);
    client.socket().send(testsupport::CLOSING_FRAME + testsupport::text_frame("still open"));
    const auto frame = client.read_frame();
    ASSERT_TRUE(frame.has_value());
    EXPECT_EQ(frame->payload, "still open");
}

TEST(Echo, BytesAfterTheClientsClosingFrameAreIgnored) {
    WebSocketClient client = open("/echo");
    client.socket().send(testsupport::CLOSING_FRAME + testsupport::text_frame("too late"));
    bool closed = false;
    EXPECT_EQ(client.socket().read_to_close(5s, &closed), testsupport::CLOSING_FRAME);
    EXPECT_TRUE(closed);
}

enum class Ending { CLIENT_CLOSING_FRAME, CLIENT_HALF_CLOSE, SERVER_CLOSE, CLIENT_RESET, OVERLONG_FRAME };

struct EndingCase {
    const char* name;
    bool draft76;
    Ending ending;
    std::string last_bytes;  // everything the client receives after its last echo
};

class ConnectionEnd : public ::testing::TestWithParam<EndingCase> {};

// However a connection ends, on_close runs once, and after the server's closing frame nothing
// more arrives: no second response head.
TEST_P(ConnectionEnd, OneOnCloseAndNothingAfterTheClosingFrame) {
    const EndingCase& c = GetParam();
    const auto& log = SharedServer::probe_log();
    const std::string id = log.unique_id(c.name);
    const bool server_closes = c.ending == Ending::SERVER_CLOSE;
    WebSocketClient client = open(server_closes ? "/closer" : "/probe", c.draft76, log.headers(id));
    if (!server_closes) {
        client.send_text("ping");
        const auto echoed = client.read_frame();
        ASSERT_TRUE(echoed.has_value());
        EXPECT_EQ(echoed->payload, "ping");
    }
    switch (c.ending) {
        case Ending::CLIENT_CLOSING_FRAME:
            client.socket().send(testsupport::CLOSING_FRAME);
            break;
        case Ending::CLIENT_HALF_CLOSE:
            client.socket().shutdown_write();
            break;
        case Ending::SERVER_CLOSE:
            break;  // the closer probe calls close_connection from its own thread after 200 ms
        case Ending::CLIENT_RESET:
            client.socket().abort();
            break;
        case Ending::OVERLONG_FRAME:
            // Declares 2^32 + 1 bytes, which 32-bit arithmetic would read as 1.
            client.socket().send(std::string("\x80\x90\x80\x80\x80\x01", 6) + testsupport::text_frame("never"));
            break;
    }
    if (c.ending != Ending::CLIENT_RESET) {
        // close_connection must end a read blocked on a silent client: 200 ms after the handshake,
        // well within the bound.
        bool closed = false;
        EXPECT_EQ(client.socket().read_to_close(server_closes ? 2s : 5s, &closed), c.last_bytes);
        EXPECT_TRUE(closed) << "the server must close the connection";
    }
    ASSERT_TRUE(log.wait_for(id, "close " + id));
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(log.lines(id), (std::vector<std::string>{"open " + id, "close " + id}));
}

INSTANTIATE_TEST_SUITE_P(
    Endings, ConnectionEnd,
    ::testing::Values(EndingCase{"Draft76ClientClosingFrame", true, Ending::CLIENT_CLOSING_FRAME, testsupport::CLOSING_FRAME},
                      EndingCase{"Draft76ClientHalfClose", true, Ending::CLIENT_HALF_CLOSE, testsupport::CLOSING_FRAME},
                      EndingCase{"Draft76ServerClose", true, Ending::SERVER_CLOSE, testsupport::CLOSING_FRAME},
                      EndingCase{"Draft76ClientReset", true, Ending::CLIENT_RESET, ""},
                      EndingCase{"Draft76OverlongFrame", true, Ending::OVERLONG_FRAME, testsupport::CLOSING_FRAME},
                      EndingCase{"Draft75OverlongFrame", false, Ending::OVERLONG_FRAME, testsupport::CLOSING_FRAME},
                      EndingCase{"Draft75ClientHalfClose", false, Ending::CLIENT_HALF_CLOSE, testsupport::CLOSING_FRAME},
                      // Draft 75 has no closing handshake: close_connection sends nothing before closing.
                      EndingCase{"Draft75ServerClose", false, Ending::SERVER_CLOSE, ""},
                      EndingCase{"Draft75ClientReset", false, Ending::CLIENT_RESET, ""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Connection, NothingIsSentAfterThePluginsClosingFrame) {
    const auto& log = SharedServer::probe_log();
    const std::string id = log.unique_id("send-closing");
    WebSocketClient client = open("/probe", true, log.headers(id));
    client.send_text("send-closing");
    EXPECT_EQ(client.socket().read_exact(2), testsupport::CLOSING_FRAME);
    EXPECT_TRUE(log.wait_for(id, "sent-closing 0 0 " + id)) << "the message after the closing frame is not sent";
    // The client answers; the server's end sequence must not send a second closing frame.
    client.socket().send(testsupport::CLOSING_FRAME);
    bool closed = false;
    EXPECT_EQ(client.socket().read_to_close(5s, &closed), "");
    EXPECT_TRUE(closed);
    EXPECT_TRUE(log.wait_for(id, "close " + id));
}

TEST(Connection, IdleConnectionOutlivesRequestReadTimeout) {
    // The server runs mod_reqtimeout with header=2 body=1 seconds. A read already blocked when
    // the timeout passes is not cut, so the messages after the first one show whether it was.
    WebSocketClient client = open("/echo");
    std::this_thread::sleep_for(2500ms);
    for (const std::string message : {"still here", "and here", "and here too"}) {
        ASSERT_TRUE(client.send_text(message));
        const auto frame = client.read_frame();
        ASSERT_TRUE(frame.has_value()) << "the idle connection was cut before \"" << message << "\"";
        EXPECT_EQ(frame->payload, message);
    }
}

// ---- the counter plug-in ----

const std::string COUNTER_PROTOCOL = "dumb-increment-protocol";

int read_number(WebSocketClient& client) {
    const auto frame = client.read_frame();
    EXPECT_TRUE(frame.has_value());
    EXPECT_EQ(frame.value_or(Frame{}).type, 0);
    return frame ? std::stoi(frame->payload) : -1;
}

TEST(Counter, CountsFromZeroAboutEveryFiftyMilliseconds) {
    WebSocketClient client(SharedServer::port());
    HandshakeRequest request = request_for(testsupport::draft76_request("/counter"));
    request.protocol = COUNTER_PROTOCOL;
    const auto response = client.handshake(request);
    ASSERT_EQ(response.status, 101) << response.raw;
    EXPECT_EQ(response.header("Sec-WebSocket-Protocol"), COUNTER_PROTOCOL);

    const auto start = std::chrono::steady_clock::now();
    for (int expected = 0; expected < 10; ++expected) {
        ASSERT_EQ(read_number(client), expected);
    }
    // Loose bounds, only to catch a wrong pace: ten messages take at least ten sleeps of 50 ms.
    const auto elapsed = std::chrono::steady_clock::now() - start;
    EXPECT_GE(elapsed, 450ms);
    EXPECT_LE(elapsed, 5s);
}

TEST(Counter, ChosenWhenOfferedAfterOtherNames) {
    WebSocketClient client(SharedServer::port());
    HandshakeRequest request = request_for(testsupport::draft76_request("/counter"));
    request.protocol = "chat " + COUNTER_PROTOCOL + " other";
    const auto response = client.handshake(request);
    ASSERT_EQ(response.status, 101) << response.raw;
    EXPECT_EQ(response.header("Sec-WebSocket-Protocol"), COUNTER_PROTOCOL);
    EXPECT_EQ(read_number(client), 0);
}

TEST(Counter, ResetRestartsFromZero) {
    WebSocketClient client = open("/counter", true, {}, COUNTER_PROTOCOL);
    int value = 0;
    while (value < 5) {
        value = read_number(client);
        ASSERT_GE(value, 0);
    }
    client.send_text("reset\n");
    // A number formatted before the reset may still arrive first.
    bool restarted = false;
    for (int i = 0; i < 3 && !restarted; ++i) {
        restarted = read_number(client) == 0;
    }
    ASSERT_TRUE(restarted);
    EXPECT_EQ(read_number(client), 1);
}

class CounterIgnores : public ::testing::TestWithParam<std::string> {};

TEST_P(CounterIgnores, CountGoesOn) {
    WebSocketClient client = open("/counter", true, {}, COUNTER_PROTOCOL);
    int previous = read_number(client);
    client.send_text(GetParam());
    for (int i = 0; i < 4; ++i) {
        const int value = read_number(client);
        ASSERT_EQ(value, previous + 1);
        previous = value;
    }
}

INSTANTIATE_TEST_SUITE_P(Messages, CounterIgnores,
                         ::testing::Values("reset", "reset\r\n", "RESET\n", "hello", std::string("reset\n", 6) + "x"));

class CounterRefuses : public ::testing::TestWithParam<std::string> {};

TEST_P(CounterRefuses, WithoutItsSubProtocol) {
    WebSocketClient client(SharedServer::port());
    HandshakeRequest request = request_for(testsupport::draft76_request("/counter"));
    request.protocol = GetParam();
    const auto response = client.handshake(request);
    EXPECT_NE(response.status, 101) << response.raw;
    EXPECT_GE(response.status, 200) << response.raw;
}

INSTANTIATE_TEST_SUITE_P(Offers, CounterRefuses,
                         ::testing::Values("", "Dumb-Increment-Protocol", "xdumb-increment-protocol",
                                           "dumb-increment-protocolx", "dumb-increment-protocol,chat", "chat"));

// ---- many connections at once ----

constexpr int MANY = 200;

TEST(ManyConnections, EachEchoesOnlyItsOwnMessages) {
    std::vector<WebSocketClient> clients;
    clients.reserve(MANY);
    for (int i = 0; i < MANY; ++i) {
        clients.push_back(open("/echo"));
        ASSERT_FALSE(::testing::Test::HasFailure()) << "handshake " << i;
    }
    for (int round = 0; round < 2; ++round) {
        for (int i = 0; i < MANY; ++i) {
            clients[i].send_text("client " + std::to_string(i) + " round " + std::to_string(round));
        }
        for (int i = 0; i < MANY; ++i) {
            const auto frame = clients[i].read_frame();
            ASSERT_TRUE(frame.has_value()) << "client " << i;
            EXPECT_EQ(frame->payload, "client " + std::to_string(i) + " round " + std::to_string(round));
        }
    }
}

TEST(ManyConnections, EachCounterCountsFromZero) {
    std::vector<WebSocketClient> clients;
    clients.reserve(MANY);
    for (int i = 0; i < MANY; ++i) {
        clients.push_back(open("/counter", true, {}, COUNTER_PROTOCOL));
        ASSERT_FALSE(::testing::Test::HasFailure()) << "handshake " << i;
    }
    for (int i = 0; i < MANY; ++i) {
        ASSERT_EQ(read_number(clients[i]), 0) << "client " << i;
        ASSERT_EQ(read_number(clients[i]), 1) << "client " << i;
    }
}

// While the counter's worker writes, the request thread reads the same socket. Client frames must
// still arrive promptly: every client closes after a few numbers, and every connection must end with
// the server's closing frame, not stall with the client's frame held back in the server.
TEST(ManyConnections, CountersCloseWhileTheWorkerSends) {
    constexpr int ROUNDS = 4;
    constexpr int PARALLEL = 50;
    for (int round = 0; round < ROUNDS; ++round) {
        std::vector<std::thread> threads;
        std::vector<int> stalled(PARALLEL, 0);
        for (int i = 0; i < PARALLEL; ++i) {
            threads.emplace_back([i, &stalled] {
                WebSocketClient client(SharedServer::port());
                HandshakeRequest request = request_for(testsupport::draft76_request("/counter"));
                request.protocol = COUNTER_PROTOCOL;
                if (client.handshake(request).status != 101) {
                    stalled[i] = 1;
                    return;
                }
                // Close at different points of the worker's 50 ms cycle.
                std::this_thread::sleep_for(std::chrono::milliseconds(60 + 7 * i));
                client.socket().send(testsupport::CLOSING_FRAME);
                bool closed = false;
                const std::string rest = client.socket().read_to_close(5s, &closed);
                if (!closed || rest.size() < 2 || rest.compare(rest.size() - 2, 2, testsupport::CLOSING_FRAME) != 0) {
                    stalled[i] = 1;
                }
            });
        }
        for (auto& thread : threads) {
            thread.join();
        }
        int count = 0;
        for (const int s : stalled) {
            count += s;
        }
        EXPECT_EQ(count, 0) << "connections that did not end with the server's closing frame in round " << round;
    }
}

// A client that sends but never reads fills the server's socket buffers, and the echo's write blocks.
// The write gives up after the server's Timeout, and the connection ends instead of pinning its thread.
TEST(Connection, ClientThatStopsReadingIsDroppedAfterTheWriteTimeout) {
    testsupport::HttpdOptions options = wstest::websocket_server_options();
    options.global_config += "Timeout 2\n";
    testsupport::Httpd httpd(options);
    WebSocketClient client(httpd.port());
    ASSERT_EQ(client.handshake(wstest::request_for(httpd.port(), testsupport::draft76_request("/echo"))).status, 101);

    const std::string frame = testsupport::text_frame(std::string(64 * 1024, 'x'));
    std::atomic<bool> sends_failed{false};
    std::thread sender([&client, &frame, &sends_failed] {
        // Far more than the socket buffers hold: once they are full only the server giving up
        // (and shutting the connection down) ends these sends.
        for (int i = 0; i < 1024; ++i) {
            if (!client.socket().send(frame)) {
                sends_failed = true;
                return;
            }
        }
    });
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (!sends_failed && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(50ms);
    }
    EXPECT_TRUE(sends_failed) << "the server must drop a client that does not read";
    ::shutdown(client.socket().fd(), SHUT_RDWR);  // ends the sender either way
    sender.join();
}

// Each run of these tests covers the model its MPM implies (event: parked on the module's loops;
// worker: a thread per connection), also in the instrumented builds, where the sanitizer runtime
// loaded into httpd must not change what the module decides.
TEST(ConnectionModel, TheModuleSaysWhichModelItsMpmGets) {
    testsupport::HttpdOptions options = wstest::websocket_server_options();
    options.log_level = "warn quenlo:info";
    testsupport::Httpd httpd(options);
    WebSocketClient client(httpd.port());
    ASSERT_EQ(client.handshake(wstest::request_for(httpd.port(), testsupport::draft76_request("/echo"))).status, 101);
    const bool parked = options.mpm == "event";
    const std::string expected = parked ? "are parked between messages" : "each keep their thread";
    EXPECT_NE(httpd.error_log().find(expected), std::string::npos) << httpd.error_log();
}

}  // namespace
