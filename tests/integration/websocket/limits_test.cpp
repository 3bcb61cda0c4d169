// The per-location bounds of a connection through a real httpd: a client that stops reading is ended by
// its send limit without slowing the others, pings keep answering clients open past the server's
// Timeout and end silent ones, the message size limit, and the directives' configuration errors.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "websocket_server.h"

namespace {

using testsupport::Httpd;
using testsupport::HttpdOptions;
using testsupport::Rfc6455Client;
using testsupport::WsFrame;
using namespace std::chrono_literals;

constexpr int LIMIT = 262144;

HttpdOptions limits_server() {
    HttpdOptions options;
    options.our_modules = {"mod_quenlo"};
    // A short Timeout: the pinged client must outlive it.
    options.global_config = "Timeout 3\nStartServers 1\nServerLimit 1\nThreadLimit 16\nThreadsPerChild 16\n"
                            "MaxRequestWorkers 16\nMinSpareThreads 1\nMaxSpareThreads 16\n";
    options.config = "<Location /flood>\n  SetHandler websocket-handler\n"
                     "  WebSocketHandler @MODULES@/quenlo_probe.so flood_init\n"
                     "  WebSocketSendLimit " + std::to_string(LIMIT) + "\n</Location>\n"
                     "<Location /echo>\n  SetHandler websocket-handler\n"
                     "  WebSocketHandler @MODULES@/mod_brisel.so echo_init\n</Location>\n"
                     "<Location /ping>\n  SetHandler websocket-handler\n"
                     "  WebSocketHandler @MODULES@/mod_brisel.so echo_init\n  WebSocketPingInterval 1\n</Location>\n"
                     "<Location /size>\n  SetHandler websocket-handler\n"
                     "  WebSocketHandler @MODULES@/mod_brisel.so echo_init\n  WebSocketMaxMessageSize 1000\n"
                     "</Location>\n";
    return options;
}

class Limits : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        log_ = std::make_unique<wstest::ProbeLog>();
        httpd_ = std::make_unique<Httpd>(limits_server());
    }
    static void TearDownTestSuite() {
        EXPECT_EQ(httpd_->error_lines(), std::vector<std::string>{});
        httpd_.reset();
        log_.reset();
    }

    static std::unique_ptr<Rfc6455Client> open(const std::string& path, const std::vector<std::string>& headers = {}) {
        auto client = std::make_unique<Rfc6455Client>(httpd_->port());
        auto request = testsupport::rfc6455_request(path);
        request.host = "127.0.0.1:" + std::to_string(httpd_->port());
        request.extra_headers = headers;
        const auto response = client->handshake(request);
        EXPECT_EQ(response.status, 101);
        return client;
    }

    static inline std::unique_ptr<Httpd> httpd_;
    static inline std::unique_ptr<wstest::ProbeLog> log_;
};

// The client stops reading while the plug-in sends from its own thread: the sends start failing once
// the queue passes the limit, another connection keeps its pace meanwhile, and a client that reads
// again finds everything that was queued, then Close 1008, then the end; on_close comes once.
TEST_F(Limits, SlowConsumerIsEndedBySendLimitWithoutSlowingOthers) {
    const std::string id = log_->unique_id("flood");
    auto flood = open("/flood", log_->headers(id));
    auto echo = open("/echo");

    // Round trips on another connection meanwhile, from a thread of the test's own, while the flood
    // fills its queue and the server then waits for the flooded client.
    std::atomic<int> round_trips{0};
    std::thread other([&echo, &round_trips] {
        const auto until = std::chrono::steady_clock::now() + 1500ms;
        while (std::chrono::steady_clock::now() < until) {
            const auto sent_at = std::chrono::steady_clock::now();
            const std::string text = "ping " + std::to_string(round_trips.load());
            const auto frame = echo->send(testsupport::masked_text(text)) ? echo->read_frame(2s) : std::nullopt;
            if (!frame.has_value()) {
                ADD_FAILURE() << "no echo on the other connection";
                return;
            }
            EXPECT_EQ(frame->payload, text);
            EXPECT_LT(std::chrono::steady_clock::now() - sent_at, 500ms) << "round trip " << round_trips.load();
            ++round_trips;
        }
    });
    struct Joiner {
        std::thread& thread;
        ~Joiner() { thread.join(); }
    } joiner{other};

    // The sends failed within the limit: the queue never held more than it.
    std::string failed;
    for (int i = 0; i < 250 && failed.empty(); ++i) {
        for (const auto& line : log_->lines(id)) {
            if (line.rfind("send-failed ", 0) == 0) {
                failed = line;
            }
        }
        std::this_thread::sleep_for(20ms);
    }
    EXPECT_FALSE(failed.empty()) << "send_message never failed";

    // Reading again: every queued frame, then the Close, then the end of the stream.
    int frames = 0;
    std::optional<WsFrame> frame;
    while ((frame = flood->read_frame(3s)) && frame->opcode() == 0x2) {
        ASSERT_EQ(frame->payload.size(), 16384u);
        ++frames;
    }
    ASSERT_TRUE(frame.has_value()) << "no Close after " << frames << " frames";
    EXPECT_EQ(frame->opcode(), 0x8);
    EXPECT_EQ(frame->close_code(), 1008);
    EXPECT_TRUE(flood->socket().closes_within(5s));
    EXPECT_TRUE(log_->wait_for(id, "close " + id));
    EXPECT_GT(round_trips.load(), 5);
    std::this_thread::sleep_for(200ms);
    int closes = 0;
    for (const auto& line : log_->lines(id)) {
        closes += line == "close " + id ? 1 : 0;
    }
    EXPECT_EQ(closes, 1);
}

TEST_F(Limits, AClientThatAnswersPingsOutlivesTheTimeoutAndASilentOneIsEnded) {
    auto answering = open("/ping");
    auto silent = open("/ping");
    int pings = 0;
    const auto until = std::chrono::steady_clock::now() + 5s;  // past the server's Timeout of 3 s
    while (std::chrono::steady_clock::now() < until) {
        const auto frame = answering->read_frame(2500ms);
        ASSERT_TRUE(frame.has_value()) << "the answering client was ended after " << pings << " pings";
        ASSERT_EQ(frame->opcode(), 0x9);
        ++pings;
        ASSERT_TRUE(answering->send(testsupport::masked_frame(0x8A, frame->payload)));
    }
    EXPECT_GE(pings, 3);
    ASSERT_TRUE(answering->send(testsupport::masked_text("still here")));
    const auto echoed = answering->read_frame();
    ASSERT_TRUE(echoed.has_value());
    EXPECT_EQ(echoed->payload, "still here");

    // The silent client got its Ping and then, a second interval later, the TCP end without a Close.
    const auto ping = silent->read_frame(1s);
    ASSERT_TRUE(ping.has_value());
    EXPECT_EQ(ping->opcode(), 0x9);
    std::string extra;
    EXPECT_TRUE(silent->socket().closes_within(3s, &extra));
    EXPECT_EQ(extra, "");
}

TEST_F(Limits, AMessageOfTheLimitPassesAndOneByteMoreGets1009) {
    auto client = open("/size");
    ASSERT_TRUE(client->send(testsupport::masked_binary(std::string(1000, 'a'))));
    const auto echoed = client->read_frame();
    ASSERT_TRUE(echoed.has_value());
    EXPECT_EQ(echoed->payload.size(), 1000u);
    // Only the head of the longer one: its declared length decides.
    ASSERT_TRUE(client->send(testsupport::masked_binary(std::string(1001, 'a')).substr(0, 8)));
    const auto close = client->read_frame();
    ASSERT_TRUE(close.has_value());
    EXPECT_EQ(close->opcode(), 0x8);
    EXPECT_EQ(close->close_code(), 1009);
    EXPECT_TRUE(client->socket().closes_within(5s));
}

struct BadValue {
    const char* directive;
    const char* value;
};

class LimitDirectives : public ::testing::TestWithParam<BadValue> {};

TEST_P(LimitDirectives, BadValuesAreConfigurationErrorsNamingTheDirective) {
    HttpdOptions options;
    options.our_modules = {"mod_quenlo"};
    options.config = std::string("<Location /x>\n  SetHandler websocket-handler\n") + "  " + GetParam().directive + " " +
                     GetParam().value + "\n</Location>\n";
    const auto check = Httpd::check_config(options);
    EXPECT_NE(check.exit_status, 0);
    EXPECT_NE(check.output.find(std::string(GetParam().directive) + ": '" + GetParam().value + "'"), std::string::npos)
        << check.output;
}

INSTANTIATE_TEST_SUITE_P(Values, LimitDirectives,
                         ::testing::Values(BadValue{"WebSocketSendLimit", "lots"}, BadValue{"WebSocketSendLimit", "10"},
                                           BadValue{"WebSocketPingInterval", "-1"},
                                           BadValue{"WebSocketPingInterval", "5s"},
                                           BadValue{"WebSocketMaxMessageSize", "0"},
                                           BadValue{"WebSocketMaxMessageSize", "4294967296"}));

}  // namespace
