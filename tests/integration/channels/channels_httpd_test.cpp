// Channels through real httpd and the stock channels plug-in: the in-process path of one child, the
// line protocol's answers to malformed input on RFC 6455 and draft 76, a 1 MiB publish, and, with a
// real redis-server, two servers of two children each behind HAProxy and a Redis restart mid-run.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "haproxy_fixture.h"
#include "httpd_fixture.h"
#include "redis_fixture.h"
#include "websocket_client.h"

namespace {

using testsupport::Httpd;
using testsupport::HttpdOptions;
using namespace std::chrono_literals;

// A line-protocol client on either protocol.
class LineClient {
public:
    // The handshake status is kept rather than asserted, so tests check for 101 themselves. The
    // Host header names the port actually dialled, which may be the balancer's.
    LineClient(std::uint16_t port, bool rfc6455, const std::string& path = "/channels") : rfc6455_(rfc6455) {
        if (rfc6455) {
            rfc_ = std::make_unique<testsupport::Rfc6455Client>(port);
            testsupport::Rfc6455Request request = testsupport::rfc6455_request(path);
            request.host = "127.0.0.1:" + std::to_string(port);
            status_ = rfc_->handshake(request, 15s).status;
        } else {
            draft_ = std::make_unique<testsupport::WebSocketClient>(port);
            testsupport::HandshakeRequest request = testsupport::draft76_request(path);
            request.host = "127.0.0.1:" + std::to_string(port);
            status_ = draft_->handshake(request, 15s).status;
        }
    }
    int status() const { return status_; }
    testsupport::Rfc6455Client& rfc() { return *rfc_; }
    bool send(const std::string& line) {
        // RFC 6455 frames from client to server must be masked, hence masked_text.
        return rfc6455_ ? rfc_->send(testsupport::masked_text(line)) : draft_->send_text(line);
    }
    // Only valid on an RFC 6455 client, because a draft-76 client leaves rfc_ empty.
    bool send_binary(const std::string& bytes) { return rfc_->send(testsupport::masked_binary(bytes)); }
    // The next text message; nothing on timeout, close or a frame of another kind.
    std::optional<std::string> next(std::chrono::milliseconds timeout = 5s) {
        if (rfc6455_) {
            const auto frame = rfc_->read_frame(timeout);
            // Opcode 0x1 is an RFC 6455 text frame. Binary, close and control frames all yield
            // nothing.
            if (!frame || frame->opcode() != 0x1) {
                return std::nullopt;
            }
            return frame->payload;
        }
        const auto frame = draft_->read_frame(timeout);
        // On draft 76, only frames of type 0 that are not sized count as text.
        if (!frame || frame->type != 0 || frame->sized) {
            return std::nullopt;
        }
        return frame->payload;
    }
    // Sends one line and returns the next text message, or "<nothing>" if none arrives within 5 s.
    std::string ask(const std::string& line) {
        send(line);
        return next().value_or("<nothing>");
    }

private:
    bool rfc6455_;
    int status_ = 0;
    std::unique_ptr<testsupport::Rfc6455Client> rfc_;
    std::unique_ptr<testsupport::WebSocketClient> draft_;
};

// /channels runs the channels plug-in with a send limit of 4194304 bytes (4 MiB), above the 1 MiB
// publish. /feed runs a plug-in that publishes from its own thread, and /echo runs the version-0
// echo plug-in.
const char* const CHANNELS_LOCATION = R"(
<Location /channels>
    SetHandler websocket-handler
    WebSocketHandler @MODULES@/mod_channels.so channels_init
    WebSocketSendLimit 4194304
</Location>
<Location /feed>
    SetHandler websocket-handler
    WebSocketHandler @MODULES@/channel_feed.so channel_feed_init
</Location>
<Location /echo>
    SetHandler websocket-handler
    WebSocketHandler @MODULES@/mod_brisel.so echo_init
</Location>
)";

// A server with `children` processes kept running and room for many connections: on the event MPM
// (parked connections) or, as the thread-model run asks, the worker MPM (a thread each).
HttpdOptions channel_server(int children, const std::string& broker_directive) {
    HttpdOptions options;
    options.mpm = testsupport::default_mpm();
    options.our_modules = {"mod_quenlo"};
    // The event MPM counts parked connections against its workers (AsyncRequestWorkerFactor), the worker
    // MPM gives each a thread: room for a hundred and more per child either way.
    const std::string threads = std::to_string(128 * children);
    options.global_config = "StartServers " + std::to_string(children) + "\nServerLimit " + std::to_string(children) +
                            "\nThreadLimit 128\nThreadsPerChild 128\n" +
                            (options.mpm == "event" ? "AsyncRequestWorkerFactor 4\n" : "") + "MaxRequestWorkers " + threads +
                            "\nMinSpareThreads 1\nMaxSpareThreads " + threads + "\n" + broker_directive;
    options.config = CHANNELS_LOCATION;
    options.log_level = "warn";
    return options;
}

// Error lines less the broker's own outage reports (QNL01002), which a Redis restart causes.
std::vector<std::string> unexpected_errors(const Httpd& httpd) {
    std::vector<std::string> lines;
    // Any other error line is kept, so a test fails on anything except the expected outage report.
    for (const auto& line : httpd.error_lines()) {
        if (line.find("QNL01002") == std::string::npos) {
            lines.push_back(line);
        }
    }
    return lines;
}

// ---- one child, no broker ----

class InProcess : public ::testing::Test {
protected:
    // One server serves the whole suite, and every test opens fresh connections to it.
    static void SetUpTestSuite() { server = new Httpd(channel_server(1, "")); }
    static void TearDownTestSuite() {
        // Checked once at the end, so an error logged during any test of the suite fails here.
        EXPECT_EQ(server->error_lines(), std::vector<std::string>{}) << server->error_log();
        delete server;
        server = nullptr;
    }
    static Httpd* server;
};
Httpd* InProcess::server = nullptr;

TEST_F(InProcess, SubscribersOnBothProtocolsGetEveryMessageTheSenderIncluded) {
    LineClient rfc(server->port(), true);
    LineClient draft(server->port(), false);
    ASSERT_EQ(rfc.status(), 101);
    ASSERT_EQ(draft.status(), 101);
    EXPECT_EQ(rfc.ask("subscribe news"), "subscribed news");
    // The second subscribe is answered again but does not double delivery, as the publish below
    // shows.
    EXPECT_EQ(rfc.ask("subscribe news"), "subscribed news") << "subscribing twice is answered again";
    EXPECT_EQ(draft.ask("subscribe news"), "subscribed news");

    // The text after the channel name is passed on verbatim, double and trailing spaces included.
    // The publisher gets its own message because it is subscribed.
    rfc.send("publish news hello  wide world ");
    EXPECT_EQ(rfc.next(), "message news hello  wide world ") << "once, though subscribed twice";
    EXPECT_EQ(draft.next(), "message news hello  wide world ");
    // With no text, or only the separating space, the message is "message news " with an empty
    // body.
    draft.send("publish news");
    EXPECT_EQ(rfc.next(), "message news ");
    EXPECT_EQ(draft.next(), "message news ");
    draft.send("publish news ");
    EXPECT_EQ(rfc.next(), "message news ");
    EXPECT_EQ(draft.next(), "message news ");

    EXPECT_EQ(draft.ask("unsubscribe news"), "unsubscribed news");
    rfc.send("publish news after");
    EXPECT_EQ(rfc.next(), "message news after");
    // 300 ms is enough to catch a stray message without slowing the test much.
    EXPECT_EQ(draft.next(300ms), std::nullopt) << "no message after unsubscribe";
    // A publish to a channel nobody holds is not answered, so ask times out.
    EXPECT_EQ(rfc.ask("publish other x"), "<nothing>") << "a channel without subscribers takes the message";
}

struct MalformedCase {
    const char* input;
    const char* answer;
};

TEST_F(InProcess, MalformedInputIsAnsweredWithAnErrorAndTheConnectionStaysOpen) {
    const std::string long_name(65, 'a');
    // These cases show the parsing rules. Names that are empty, have extra or trailing spaces, or
    // contain '/', ':' or non-ASCII bytes are refused, while an upper-case command, a tab
    // separator or an unknown word is no command at all.
    const std::vector<MalformedCase> cases = {
        {"subscribe", "error invalid channel name"},
        {"subscribe ", "error invalid channel name"},
        {"subscribe  news", "error invalid channel name"},
        {"subscribe news ", "error invalid channel name"},
        {"subscribe new/s", "error invalid channel name"},
        {"subscribe n\xC3\xA9ws", "error invalid channel name"},
        {"unsubscribe a:b", "error invalid channel name"},
        {"publish", "error invalid channel name"},
        {"publish  text", "error invalid channel name"},
        {"hello", "error unknown command"},
        {"", "error unknown command"},
        {"SUBSCRIBE news", "error unknown command"},
        {"subscribers news", "error unknown command"},
        {"publish\tnews x", "error unknown command"},
    };
    // Every case runs on both protocols over one connection each, and that connection must stay
    // usable after every error.
    for (const bool rfc6455 : {true, false}) {
        LineClient client(server->port(), rfc6455);
        ASSERT_EQ(client.status(), 101);
        for (const auto& c : cases) {
            EXPECT_EQ(client.ask(c.input), c.answer) << (rfc6455 ? "RFC 6455: " : "draft 76: ") << c.input;
        }
        // A name of 65 characters is refused and one of 64 is accepted.
        EXPECT_EQ(client.ask("subscribe " + long_name), "error invalid channel name");
        EXPECT_EQ(client.ask("subscribe " + long_name.substr(1)), "subscribed " + long_name.substr(1))
            << "64 characters fit";
        EXPECT_EQ(client.ask("subscribe A-Z.a_z-09"), "subscribed A-Z.a_z-09") << "still open after the errors";
    }
    LineClient rfc(server->port(), true);
    // A binary frame is refused with a text error even when its bytes form a valid command.
    rfc.send_binary("subscribe news");
    EXPECT_EQ(rfc.next(), "error binary messages are not accepted");
    EXPECT_EQ(rfc.ask("subscribe news"), "subscribed news");
}

TEST_F(InProcess, ASixtyFifthSubscriptionIsRefusedUntilOneEnds) {
    for (const bool rfc6455 : {true, false}) {
        LineClient client(server->port(), rfc6455);
        // c0 to c63 fill the 64 subscriptions that one connection may hold.
        for (int i = 0; i < 64; ++i) {
            ASSERT_EQ(client.ask("subscribe c" + std::to_string(i)), "subscribed c" + std::to_string(i));
        }
        EXPECT_EQ(client.ask("subscribe c64"), "error too many subscriptions");
        EXPECT_EQ(client.ask("subscribe c3"), "subscribed c3") << "a held channel is no new subscription";
        EXPECT_EQ(client.ask("unsubscribe c0"), "unsubscribed c0");
        EXPECT_EQ(client.ask("subscribe c64"), "subscribed c64");
    }
}

TEST_F(InProcess, AOneMebibytePublishReachesEverySubscriber) {
    LineClient sender(server->port(), true);
    LineClient rfc(server->port(), true);
    LineClient draft(server->port(), false);
    ASSERT_EQ(rfc.ask("subscribe big"), "subscribed big");
    ASSERT_EQ(draft.ask("subscribe big"), "subscribed big");
    std::string text(1 << 20, 'x');
    // Every 997th byte becomes a letter, so a shifted, cut or spliced payload no longer compares
    // equal. For example, index 997 gets 'a' + 997 % 26 = 'j'.
    for (std::size_t i = 0; i < text.size(); i += 997) {
        text[i] = static_cast<char>('a' + i % 26);
    }
    ASSERT_TRUE(sender.send("publish big " + text));
    const std::string expected = "message big " + text;
    for (LineClient* client : {&rfc, &draft}) {
        const auto got = client->next(15s);
        ASSERT_TRUE(got.has_value()) << (client == &rfc ? "RFC 6455" : "draft 76");
        // The size check gives a readable failure. Equality is tested with EXPECT_TRUE, so a
        // mismatch does not print the megabyte strings.
        EXPECT_EQ(got->size(), expected.size());
        EXPECT_TRUE(*got == expected) << "the message arrives unchanged";
    }
    EXPECT_EQ(sender.next(300ms), std::nullopt) << "a publisher that is not subscribed gets nothing";
}

TEST_F(InProcess, SubscriptionsEndWithTheConnection) {
    {
        LineClient gone(server->port(), true);
        ASSERT_EQ(gone.ask("subscribe leaving"), "subscribed leaving");
    }
    LineClient client(server->port(), true);
    ASSERT_EQ(client.ask("subscribe leaving"), "subscribed leaving");
    // Each publish must come back exactly once, in order, to the one remaining subscriber.
    for (int i = 0; i < 20; ++i) {
        client.send("publish leaving " + std::to_string(i));
        EXPECT_EQ(client.next(), "message leaving " + std::to_string(i));
    }
}

// A plug-in built for version 0 runs beside channel plug-ins as before; a version-1 plug-in's own
// thread publishes with no connection, and binary messages reach raw and announced subscribers.
TEST_F(InProcess, PluginThreadsPublishWithoutAConnectionAndBinaryMessagesPass) {
    LineClient echo(server->port(), true, "/echo");
    ASSERT_EQ(echo.status(), 101);
    EXPECT_EQ(echo.ask("version 0 still echoes"), "version 0 still echoes");

    LineClient raw(server->port(), true, "/feed");
    LineClient announced(server->port(), false);
    ASSERT_EQ(raw.status(), 101);
    // On /feed the line "raw ticks" is echoed back, after which the connection receives the feed's
    // ticks unasked.
    EXPECT_EQ(raw.ask("raw ticks"), "raw ticks");
    EXPECT_EQ(announced.ask("subscribe ticks"), "subscribed ticks");
    long last = -1;
    // For five ticks, each tick number must be one more than the previous one, and the
    // line-protocol subscriber must see each tick as "message ticks tick N".
    for (int i = 0; i < 5; ++i) {
        const auto tick = raw.next();
        ASSERT_TRUE(tick.has_value());
        ASSERT_EQ(tick->rfind("tick ", 0), 0u) << *tick;
        const long n = std::stol(tick->substr(5));
        EXPECT_EQ(last < 0 ? n : last + 1, n) << "the feed's order, nothing lost on an idle connection";
        last = n;
        const auto line = announced.next();
        ASSERT_TRUE(line.has_value());
        EXPECT_EQ(line->rfind("message ticks tick ", 0), 0u) << *line;
    }

    LineClient publisher(server->port(), true, "/feed");
    LineClient raw_feed(server->port(), true, "/feed");
    LineClient line_feed(server->port(), true);
    EXPECT_EQ(raw_feed.ask("raw feed"), "raw feed");
    EXPECT_EQ(line_feed.ask("subscribe feed"), "subscribed feed");
    // The length 18 keeps the NUL: "bytes " is 6 bytes, 0xff and 0x00 are 2, and " as binary" is
    // 10.
    const std::string bytes("bytes \xff\x00 as binary", 18);
    publisher.send_binary(bytes);
    // Read as raw frames, because next() drops anything that is not text.
    const auto frame = raw_feed.rfc().read_frame();
    ASSERT_TRUE(frame.has_value());
    // 0x2 is an RFC 6455 binary frame. The line-protocol subscriber gets the same bytes after
    // "message feed ", still as a binary frame.
    EXPECT_EQ(frame->opcode(), 0x2);
    EXPECT_EQ(frame->payload, bytes);
    const auto announced_frame = line_feed.rfc().read_frame();
    ASSERT_TRUE(announced_frame.has_value());
    EXPECT_EQ(announced_frame->opcode(), 0x2);
    EXPECT_EQ(announced_frame->payload, "message feed " + bytes);
}

// ---- several children and servers through Redis ----

TEST(ChannelsBroker, ConfigurationErrorsNameTheDirective) {
    // Each of these must fail the configuration check, and the output must name the directive.
    // They are a non-redis scheme, port 0, a database path, a prefix with a space, the directive
    // twice, and the directive inside a VirtualHost.
    const std::vector<std::string> bad = {
        "WebSocketChannelBroker http://127.0.0.1:6379",
        "WebSocketChannelBroker redis://127.0.0.1:0",
        "WebSocketChannelBroker redis://127.0.0.1:6379/2",
        "WebSocketChannelBroker redis://127.0.0.1:6379 \"has space\"",
        "WebSocketChannelBroker redis://127.0.0.1:6379\nWebSocketChannelBroker redis://127.0.0.1:6380",
        "<VirtualHost 127.0.0.1:1>\nWebSocketChannelBroker redis://127.0.0.1:6379\n</VirtualHost>",
    };
    for (const auto& directive : bad) {
        const auto check = Httpd::check_config(channel_server(1, directive + "\n"));
        EXPECT_NE(check.exit_status, 0) << directive;
        EXPECT_NE(check.output.find("WebSocketChannelBroker"), std::string::npos) << directive << "\n" << check.output;
    }
    // A bracketed IPv6 address with an explicit prefix passes the check.
    EXPECT_EQ(Httpd::check_config(channel_server(1, "WebSocketChannelBroker redis://[::1]:6380 site-b:\n")).exit_status, 0);
}

TEST(ChannelsBroker, WithoutABrokerSeveralChildrenAreWarnedAbout) {
    Httpd httpd(channel_server(2, ""));
    // Two children running with no broker configured must log QNL01007.
    EXPECT_NE(httpd.error_log().find("QNL01007"), std::string::npos) << httpd.error_log();
}

// Sockets a process holds, from /proc; nothing when its descriptors cannot be read (another user).
std::optional<int> socket_count(pid_t pid) {
    // Each entry of /proc/<pid>/fd is a symlink, and sockets read as "socket:..." targets.
    const std::filesystem::path folder = "/proc/" + std::to_string(pid) + "/fd";
    std::error_code error;
    std::filesystem::directory_iterator entries(folder, error);
    // An unreadable directory means the count is unknown rather than zero, so callers skip the
    // comparison.
    if (error) {
        return std::nullopt;
    }
    int count = 0;
    for (const auto& entry : entries) {
        const auto target = std::filesystem::read_symlink(entry.path(), error);
        if (!error && target.string().rfind("socket:", 0) == 0) {
            ++count;
        }
    }
    return count;
}

// Waits for one line, skipping nothing: what a subscriber must read next.
std::optional<std::string> next_line(LineClient& client) { return client.next(30s); }

// same shape as tests/integration/websocket/stop_test.cpp: each test's balancer has settings of its own (that
// one health-checks and redispatches while httpd stops); the whole file, in place, shows what the test ran.
std::string balancer_config(std::uint16_t a, std::uint16_t b) {
    // There are two frontends, HTTP mode for RFC 6455 and TCP mode for draft 76, each round-robin
    // over servers a and b. timeout tunnel 1h keeps upgraded connections open for the whole test.
    return R"(global
    maxconn 1024
defaults
    timeout connect 2s
    timeout client 60s
    timeout server 60s
    timeout tunnel 1h
frontend websocket
    mode http
    bind 127.0.0.1:@PORT@
    default_backend httpds
backend httpds
    mode http
    balance roundrobin
    server a 127.0.0.1:)" + std::to_string(a) + R"(
    server b 127.0.0.1:)" + std::to_string(b) + R"(
frontend websocket_drafts
    mode tcp
    bind 127.0.0.1:@PORT2@
    default_backend httpds_drafts
backend httpds_drafts
    mode tcp
    balance roundrobin
    server a 127.0.0.1:)" + std::to_string(a) + R"(
    server b 127.0.0.1:)" + std::to_string(b) + "\n";
}

TEST(ChannelsBroker, EverySubscriberOnEveryServerAndChildGetsEveryMessageOnceInPublisherOrder) {
    testsupport::RedisServer redis;
    // Both servers share the prefix t1:, so they act as one site on Redis.
    const std::string broker = "WebSocketChannelBroker redis://127.0.0.1:" + std::to_string(redis.port()) + " t1:\n";
    Httpd a(channel_server(2, broker));
    Httpd b(channel_server(2, broker));
    testsupport::HaProxy balancer(balancer_config(a.port(), b.port()));
    std::map<pid_t, std::optional<int>> sockets_before;
    for (const Httpd* server : {&a, &b}) {
        // Records each child's socket count before any subscriber connects.
        const auto children = server->children();
        EXPECT_EQ(children.size(), 2u);
        for (const pid_t child : children) {
            sockets_before[child] = socket_count(child);
        }
    }

    constexpr int SUBSCRIBERS = 200;
    std::vector<std::unique_ptr<LineClient>> subscribers;
    for (int i = 0; i < SUBSCRIBERS; ++i) {
        // Every fourth a draft-76 client (HAProxy's TCP frontend), the rest RFC 6455.
        const bool rfc6455 = i % 4 != 3;
        subscribers.push_back(
            std::make_unique<LineClient>(rfc6455 ? balancer.port() : balancer.second_port(), rfc6455));
        ASSERT_EQ(subscribers.back()->status(), 101) << "subscriber " << i << "\n" << balancer.output();
        // All subscribes are sent before any reply is read, so the subscriptions are in flight
        // together.
        ASSERT_TRUE(subscribers.back()->send("subscribe room"));
    }
    for (int i = 0; i < SUBSCRIBERS; ++i) {
        ASSERT_EQ(next_line(*subscribers[i]), "subscribed room") << "subscriber " << i;
    }
    // Every child of both servers holds subscribers (checked where its descriptors can be read).
    for (const auto& [child, before] : sockets_before) {
        const auto now = socket_count(child);
        if (before && now) {
            // 200 subscribers over four children average 50 each, so at least 10 new sockets per
            // child is a loose bound.
            EXPECT_GE(*now - *before, 10) << "child " << child << " holds few or no subscribers";
        }
    }

    constexpr int MESSAGES = 25;
    // The publishers connect straight to server a over RFC 6455 and to server b over draft 76, not
    // through the balancer, and neither is subscribed.
    LineClient publisher_a(a.port(), true);
    LineClient publisher_b(b.port(), false);
    // B publishes from a second thread while A publishes on this one, so the two streams
    // interleave.
    std::thread other([&] {
        for (int k = 0; k < MESSAGES; ++k) {
            publisher_b.send("publish room B " + std::to_string(k));
        }
    });
    for (int k = 0; k < MESSAGES; ++k) {
        publisher_a.send("publish room A " + std::to_string(k));
    }
    other.join();

    for (int i = 0; i < SUBSCRIBERS; ++i) {
        // Each subscriber's 50 lines are checked per publisher. In "message room B 7" the letter
        // after the prefix names the publisher, and the number two characters later must equal
        // next_of for that publisher.
        std::map<std::string, int> next_of{{"A", 0}, {"B", 0}};
        for (int m = 0; m < 2 * MESSAGES; ++m) {
            const auto line = next_line(*subscribers[i]);
            ASSERT_TRUE(line.has_value()) << "subscriber " << i << " got " << m << " messages";
            const std::string prefix = "message room ";
            ASSERT_EQ(line->substr(0, prefix.size()), prefix) << *line;
            const std::string who = line->substr(prefix.size(), 1);
            const int k = std::stoi(line->substr(prefix.size() + 2));
            ASSERT_EQ(k, next_of[who]) << "subscriber " << i << ": publisher " << who << " out of order or twice";
            ++next_of[who];
        }
        // After the 50 expected lines nothing more may arrive. The first subscriber waits 500 ms,
        // and the rest wait only 1 ms because that time has already passed for them too.
        EXPECT_EQ(subscribers[i]->next(i == 0 ? 500ms : 1ms), std::nullopt) << "nothing more for " << i;
    }
    EXPECT_EQ(publisher_a.next(200ms), std::nullopt) << "publishers are not subscribed";
    EXPECT_EQ(unexpected_errors(a), std::vector<std::string>{}) << a.error_log();
    EXPECT_EQ(unexpected_errors(b), std::vector<std::string>{}) << b.error_log();
}

TEST(ChannelsBroker, PublishingFailsVisiblyWhileRedisIsDownAndWorksAfterwithoutDuplicates) {
    testsupport::RedisServer redis;
    const std::string broker = "WebSocketChannelBroker redis://127.0.0.1:" + std::to_string(redis.port()) + "\n";
    Httpd httpd(channel_server(2, broker));
    LineClient subscriber(httpd.port(), true);
    LineClient publisher(httpd.port(), false);
    ASSERT_EQ(subscriber.ask("subscribe feed"), "subscribed feed");
    std::set<std::string> seen;
    // Drains the subscriber: the first wait may be long, and after that 100 ms without a line ends
    // the drain. A line seen twice is reported as a duplicate.
    auto read_available = [&](std::chrono::milliseconds wait) {
        while (auto line = subscriber.next(wait)) {
            EXPECT_TRUE(seen.insert(*line).second) << "duplicate: " << *line;
            wait = 100ms;
        }
    };
    int sequence = 0;
    publisher.send("publish feed " + std::to_string(sequence++));
    read_available(5s);
    EXPECT_EQ(seen.count("message feed 0"), 1u);

    redis.stop();
    // Until the publisher's child has noticed the loss a publish may still be taken (and lost); then
    // every publish is refused at once.
    bool refused = false;
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    // Publishes until one is refused, giving each answer 200 ms. sequence keeps rising, so every
    // attempt has its own text.
    while (!refused && std::chrono::steady_clock::now() < deadline) {
        publisher.send("publish feed " + std::to_string(sequence++));
        const auto answer = publisher.next(200ms);
        refused = answer == std::optional<std::string>("error broker unavailable");
    }
    EXPECT_TRUE(refused) << httpd.error_log();
    EXPECT_EQ(publisher.ask("publish feed down"), "error broker unavailable");

    redis.start();
    // Publishing works again once the broker is back, and the subscription is renewed on its own.
    bool delivered = false;
    const auto back_deadline = std::chrono::steady_clock::now() + 30s;
    // An answer within 100 ms means the publish was still refused. Silence means it was accepted,
    // and the subscriber must then receive it.
    while (!delivered && std::chrono::steady_clock::now() < back_deadline) {
        const std::string text = "back " + std::to_string(sequence++);
        publisher.send("publish feed " + text);
        if (publisher.next(100ms).has_value()) {
            continue;  // still refused
        }
        read_available(2s);
        delivered = seen.count("message feed " + text) == 1;
    }
    EXPECT_TRUE(delivered) << httpd.error_log();
    // A last drain, so a late delivery of the refused "down" message would be caught.
    read_available(500ms);
    EXPECT_EQ(seen.count("message feed down"), 0u) << "a refused message is never delivered later";
    // The server must survive the outage, with only the filtered outage reports in its error log.
    EXPECT_TRUE(httpd.running());
    EXPECT_EQ(unexpected_errors(httpd), std::vector<std::string>{}) << httpd.error_log();
}

}  // namespace
