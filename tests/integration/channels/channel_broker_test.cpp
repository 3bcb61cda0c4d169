// The Redis broker client against a real redis-server: confirmed subscriptions, the prefix on Redis,
// exactly-once delivery in each publisher's order across two processes' worth of brokers, and a
// Redis restart in the middle.
#include <hiredis/hiredis.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "channel_registry.h"
#include "redis_broker.h"
#include "httpd_fixture.h"
#include "redis_fixture.h"
#include "test_subscriber.h"

namespace {

using channel_test::RecordingSubscriber;
using channel_test::rfc6455_payload;
using quenlo::BrokerLogLevel;
using quenlo::ChannelMessageType;
using quenlo::PublishResult;
using quenlo::SubscribeResult;
using namespace std::chrono_literals;

// Waits (bounded, to catch a hang) until `done` holds.
bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = 10s) {
    // The deadline is checked only after done() fails, so a condition that turns true on the last
    // poll still counts. Polling every 5 ms, the default 10 s limit allows about 2000 checks
    // before returning false.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

// What one httpd child would hold: a registry and its broker client, with the log kept.
struct Process {
    // Members are built in declaration order. log_mutex and log exist before the broker whose
    // callback fills them, and the broker exists before the registry that is given its address.
    // start() runs in the body only once both are complete, and a failed start is recorded without
    // ending the test.
    explicit Process(std::uint16_t port, std::string prefix = "quenlo:")
        : broker(options(port, std::move(prefix)),
                 [this](BrokerLogLevel level, int number, const std::string& text) {
                     std::lock_guard lock(log_mutex);
                     log.push_back({level, number, text});
                 }),
          registry(&broker) {
        EXPECT_TRUE(broker.start(&registry));
    }
    // stop() runs in the body, before any member is destroyed, so the broker is halted while the
    // registry and the log are still alive.
    ~Process() { broker.stop(); }

    // Short retry delays (50 ms first, 200 ms at most) let reconnections happen well within the
    // tests' waits. The restart test's 300 ms sleep counts on several attempts fitting in.
    static quenlo::RedisBroker::Options options(std::uint16_t port, std::string prefix) {
        quenlo::RedisBroker::Options o;
        o.address.host = "127.0.0.1";
        o.address.port = port;
        o.address.prefix = std::move(prefix);
        o.first_retry = 50ms;
        o.max_retry = 200ms;
        return o;
    }
    // Scans the whole log under the lock, because the broker's callback appends to it under the
    // same lock.
    bool logged(int number) {
        std::lock_guard lock(log_mutex);
        for (const auto& entry : log) {
            if (entry.number == number) {
                return true;
            }
        }
        return false;
    }
    std::string log_text() {
        std::lock_guard lock(log_mutex);
        std::string text;
        for (const auto& entry : log) {
            // Each entry prints as QNL0 followed by its number, so 1002 prints as QNL01002, the
            // form the httpd tests look for in error logs.
            text += "QNL0" + std::to_string(entry.number) + ": " + entry.text + "\n";
        }
        return text;
    }
    // Subscribes and waits for the broker's confirmation.
    void subscribe_live(RecordingSubscriber& subscriber, const std::string& channel) {
        // A channel already confirmed on Redis can answer LIVE at once. Otherwise the answer must
        // be PENDING, and the confirmation arrives later as the subscriber event "live <channel>".
        const auto result = registry.subscribe(&subscriber, channel);
        if (result == SubscribeResult::LIVE) {
            return;
        }
        // An ASSERT here returns only from this helper, so a failure is reported but the calling
        // test carries on.
        ASSERT_EQ(result, SubscribeResult::PENDING);
        ASSERT_TRUE(eventually([&] {
            for (const auto& e : subscriber.events()) {
                if (e == "live " + channel) {
                    return true;
                }
            }
            return false;
        })) << log_text();
    }

    struct Entry {
        BrokerLogLevel level;
        int number;
        std::string text;
    };
    // Guards log, which the broker's callback fills while test code reads it through logged and
    // log_text.
    std::mutex log_mutex;
    std::vector<Entry> log;
    quenlo::RedisBroker broker;
    quenlo::ChannelRegistry registry;
};

// The texts a subscriber got, in order.
std::vector<std::string> texts_of(RecordingSubscriber& subscriber) {
    // Reduces each recorded RFC 6455 frame to its payload and keeps the order of arrival.
    std::vector<std::string> texts;
    for (const auto& frame : subscriber.frames()) {
        texts.push_back(rfc6455_payload(frame->bytes));
    }
    return texts;
}

// A plain hiredis client subscribed to a Redis channel, as another site or a tool would be.
class RawSubscriber {
public:
    RawSubscriber(std::uint16_t port, const std::string& channel) {
        // A connection outside any broker, so PUBSUB NUMSUB counts it and it sees the exact bytes
        // a broker puts on Redis.
        context_ = redisConnect("127.0.0.1", port);
        EXPECT_TRUE(context_ != nullptr && context_->err == 0);
        // The 10 s read timeout stops next() from blocking forever when no message comes.
        redisSetTimeout(context_, timeval{10, 0});
        // %b sends the channel as a length-counted binary argument. The reply read here is Redis's
        // subscribe confirmation, so every later reply is a message.
        auto* reply = static_cast<redisReply*>(redisCommand(context_, "SUBSCRIBE %b", channel.data(), channel.size()));
        EXPECT_NE(reply, nullptr);
        freeReplyObject(reply);
    }
    ~RawSubscriber() { redisFree(context_); }
    // The next message's payload, bytes as they are on Redis.
    std::string next() {
        void* data = nullptr;
        // On a timeout or an error, next() returns a fixed marker that no expected payload equals,
        // so the comparison fails instead of crashing.
        if (redisGetReply(context_, &data) != REDIS_OK || data == nullptr) {
            return "<no message>";
        }
        auto* reply = static_cast<redisReply*>(data);
        // A pub/sub message reply is the array ["message", channel, payload]. Element 2 is copied
        // with its length, so embedded NUL bytes survive.
        std::string payload(reply->element[2]->str, reply->element[2]->len);
        freeReplyObject(reply);
        return payload;
    }

private:
    redisContext* context_ = nullptr;
};

TEST(ChannelBroker, SubscriptionIsConfirmedAndNamesCarryThePrefix) {
    testsupport::RedisServer redis;
    Process process(redis.port());
    Process other_site(redis.port(), "site2:");
    RecordingSubscriber subscriber;
    RecordingSubscriber other_subscriber;
    // The first subscribe to a fresh channel must not be LIVE, because Redis has not yet confirmed
    // it.
    ASSERT_EQ(process.registry.subscribe(&subscriber, "news"), SubscribeResult::PENDING)
        << "not live before Redis confirmed it";
    process.subscribe_live(subscriber, "news");
    other_site.subscribe_live(other_subscriber, "news");
    // Each process uses its own prefix on Redis, quenlo: by default and site2: for the other, and
    // each prefix holds one Redis subscription.
    EXPECT_EQ(redis.cli({"PUBSUB", "NUMSUB", "quenlo:news"}), "quenlo:news\n1");
    EXPECT_EQ(redis.cli({"PUBSUB", "NUMSUB", "site2:news"}), "site2:news\n1");

    // On Redis a message is one type byte and the payload, binary-safe.
    RawSubscriber raw(redis.port(), "quenlo:news");
    // The length constructor keeps the NUL byte. The six bytes include 0xff and CR LF to test
    // binary safety.
    const std::string bytes("a\0b\xff\r\n", 6);
    ASSERT_EQ(process.registry.publish("news", ChannelMessageType::BINARY, bytes), PublishResult::OK);
    // On Redis the payload follows the type byte b, which marks BINARY.
    EXPECT_EQ(raw.next(), "b" + bytes);
    ASSERT_TRUE(eventually([&] { return subscriber.frames().size() == 1; }));
    // The local subscriber gets an RFC 6455 frame: 0x82 marks a final binary frame and 0x06 its
    // six-byte length, followed by the raw payload.
    EXPECT_EQ(subscriber.frames()[0]->bytes, "\x82\x06" + bytes);

    // A publisher outside the module that follows the format is heard; anything else is dropped.
    redis.cli({"PUBLISH", "quenlo:news", "xnot ours"});
    redis.cli({"PUBLISH", "quenlo:news", "t\xff"});
    redis.cli({"PUBLISH", "quenlo:news", "tfrom outside"});
    ASSERT_TRUE(eventually([&] { return subscriber.frames().size() == 2; }));
    EXPECT_EQ(rfc6455_payload(subscriber.frames()[1]->bytes), "from outside");
    EXPECT_TRUE(other_subscriber.frames().empty()) << "another prefix is another site";

    // The last local subscriber leaving ends the Redis subscription.
    process.registry.remove_subscriber(&subscriber);
    // NUMSUB drops from 2 to 1 once the broker unsubscribes. The raw client keeps the count from
    // reaching 0.
    EXPECT_TRUE(eventually([&] { return redis.cli({"PUBSUB", "NUMSUB", "quenlo:news"}) == "quenlo:news\n1"; }))
        << "only the raw client is left";
    other_site.registry.remove_subscriber(&other_subscriber);
}

// Two brokers stand for two httpd children (or servers). Publishers on both; every subscriber gets
// every message once, in each publisher's order.
TEST(ChannelBroker, ExactlyOnceInEachPublishersOrderAcrossProcesses) {
    testsupport::RedisServer redis;
    Process a(redis.port());
    Process b(redis.port());
    std::vector<std::unique_ptr<RecordingSubscriber>> subscribers;
    // Even indexes go to a and odd ones to b, which gives three local subscribers per process on
    // one channel.
    for (int i = 0; i < 6; ++i) {
        subscribers.push_back(std::make_unique<RecordingSubscriber>());
        (i % 2 == 0 ? a : b).subscribe_live(*subscribers.back(), "room");
    }
    // Redis sees one subscription per process, however many local subscribers that process has.
    EXPECT_EQ(redis.cli({"PUBSUB", "NUMSUB", "quenlo:room"}), "quenlo:room\n2") << "one subscription per process";

    constexpr int MESSAGES = 500;
    std::vector<std::thread> publishers;
    for (int p = 0; p < 4; ++p) {
        // Publishers 0 and 2 use a, and 1 and 3 use b. Each sends "p:m" for m from 0 to 499, so
        // the order of each publisher can be checked.
        publishers.emplace_back([&, p] {
            Process& via = p % 2 == 0 ? a : b;
            for (int m = 0; m < MESSAGES; ++m) {
                const std::string text = std::to_string(p) + ":" + std::to_string(m);
                // A full buffer is refused, never queued: wait a little and try again.
                PublishResult result;
                // BROKER_BUSY is retried after 1 ms. Any result other than OK fails this thread's
                // assertion.
                while ((result = via.registry.publish("room", ChannelMessageType::TEXT, text)) ==
                       PublishResult::BROKER_BUSY) {
                    std::this_thread::sleep_for(1ms);
                }
                ASSERT_EQ(result, PublishResult::OK);
            }
        });
    }
    for (auto& t : publishers) {
        t.join();
    }
    for (auto& s : subscribers) {
        // The check uses >= rather than ==, so a duplicate shows up as a size mismatch below
        // instead of as a timeout here. Each subscriber expects 4 × 500 = 2000 messages, with 30 s
        // allowed.
        ASSERT_TRUE(eventually([&] { return s->frames().size() >= 4 * MESSAGES; }, 30s))
            << s->frames().size() << " messages";
    }
    std::this_thread::sleep_for(200ms);  // a duplicate would arrive now
    for (auto& s : subscribers) {
        const auto texts = texts_of(*s);
        ASSERT_EQ(texts.size(), 4u * MESSAGES);
        // next[p] is the index expected next from publisher p. For example, after "2:0" and "2:1"
        // next[2] is 2, so a repeated "2:1" or a skipped "2:2" fails.
        std::vector<int> next(4, 0);
        for (const auto& text : texts) {
            // The publisher number is the text before the colon.
            const int p = std::stoi(text.substr(0, text.find(':')));
            ASSERT_EQ(text, std::to_string(p) + ":" + std::to_string(next[p])) << "out of order or duplicated";
            ++next[p];
        }
        // Subscribers of one process share one frame per message.
    }
    // Subscribers 0 and 2 both sit on process a, so their eighth frames must be the very same
    // object.
    EXPECT_EQ(subscribers[0]->frames()[7].get(), subscribers[2]->frames()[7].get());
    for (int i = 0; i < 6; ++i) {
        (i % 2 == 0 ? a : b).registry.remove_subscriber(subscribers[i].get());
    }
}

// Channels that come and go faster than Redis answers: a channel that left and came back is
// confirmed again even when nothing changed on Redis, a large message passes whole, and Redis ends
// up subscribed to exactly the channels that have subscribers.
TEST(ChannelBroker, SubscriptionsComingAndGoing) {
    testsupport::RedisServer redis;
    Process process(redis.port());
    RecordingSubscriber first;
    process.subscribe_live(first, "flip");
    // Each round unsubscribes and resubscribes the channel back to back, fast enough that Redis
    // may never see the gap. The new subscriber must still get exactly one live event.
    for (int round = 0; round < 50; ++round) {
        // The channel leaves and comes back at once: Redis may never see the difference.
        RecordingSubscriber next;
        process.registry.unsubscribe(&first, "flip");
        ASSERT_EQ(process.registry.subscribe(&next, "flip"), SubscribeResult::PENDING);
        ASSERT_TRUE(eventually([&] { return next.events() == std::vector<std::string>{"live flip"}; }))
            << "round " << round << ": never confirmed\n" << process.log_text();
        process.registry.remove_subscriber(&next);
        // first is resubscribed through subscribe_live, so the next round starts from a confirmed
        // channel.
        process.subscribe_live(first, "flip");
    }
    std::vector<std::unique_ptr<RecordingSubscriber>> many;
    // Channels c0 to c9 get four subscribers each, and indexes divisible by 3 are removed at once.
    // For example, c0 keeps 10 and 20 and loses 0 and 30, so every one of the ten channels keeps
    // at least two subscribers.
    for (int i = 0; i < 40; ++i) {
        many.push_back(std::make_unique<RecordingSubscriber>());
        process.registry.subscribe(many.back().get(), "c" + std::to_string(i % 10));
        if (i % 3 == 0) {
            process.registry.remove_subscriber(many.back().get());
        }
    }
    // 1 << 20 is 1048576 bytes, sent as one TEXT message.
    const std::string big(1 << 20, 'x');
    ASSERT_EQ(process.registry.publish("flip", ChannelMessageType::TEXT, big), PublishResult::OK);
    ASSERT_TRUE(eventually([&] { return first.frames().size() == 1; }));
    EXPECT_EQ(rfc6455_payload(first.frames()[0]->bytes), big);

    // The expected list is the registry's channels with the default prefix, sorted and joined by
    // newlines. The PUBSUB CHANNELS output below is put into the same shape.
    std::vector<std::string> expected;
    for (const auto& name : process.registry.channels()) {
        expected.push_back("quenlo:" + name);
    }
    std::sort(expected.begin(), expected.end());
    std::string joined;
    for (const auto& name : expected) {
        joined += (joined.empty() ? "" : "\n") + name;
    }
    EXPECT_TRUE(eventually([&] {
        std::string listed = redis.cli({"PUBSUB", "CHANNELS", "*"});
        std::vector<std::string> names;
        // The output is split on newlines, and a missing final newline is handled by clamping npos
        // to the length. Empty output gives no names, which matches only if the registry lists no
        // channels.
        for (std::size_t start = 0; start < listed.size();) {
            const std::size_t end = std::min(listed.find('\n', start), listed.size());
            names.push_back(listed.substr(start, end - start));
            start = end + 1;
        }
        std::sort(names.begin(), names.end());
        std::string sorted;
        for (const auto& name : names) {
            sorted += (sorted.empty() ? "" : "\n") + name;
        }
        return sorted == joined;
    })) << redis.cli({"PUBSUB", "CHANNELS", "*"}) << "\nwanted:\n" << joined;
    for (auto& s : many) {
        process.registry.remove_subscriber(s.get());
    }
    process.registry.remove_subscriber(&first);
    // With every subscriber gone, Redis must list no channels at all.
    EXPECT_TRUE(eventually([&] { return redis.cli({"PUBSUB", "CHANNELS", "*"}).empty(); }));
}

TEST(ChannelBroker, RedisRestartedInTheMiddle) {
    testsupport::RedisServer redis;
    Process a(redis.port());
    Process b(redis.port());
    RecordingSubscriber on_a, on_b;
    a.subscribe_live(on_a, "feed");
    b.subscribe_live(on_b, "feed");
    ASSERT_EQ(a.registry.publish("feed", ChannelMessageType::TEXT, "before"), PublishResult::OK);
    ASSERT_TRUE(eventually([&] { return on_b.frames().size() == 1 && on_a.frames().size() == 1; }));

    redis.stop();
    // Both brokers must notice the loss before the publish below is checked.
    ASSERT_TRUE(eventually([&] { return !a.broker.up() && !b.broker.up(); }));
    const auto started = std::chrono::steady_clock::now();
    // While Redis is down, a publish returns BROKER_DOWN, and the 1 s bound checks that it returns
    // without blocking.
    EXPECT_EQ(a.registry.publish("feed", ChannelMessageType::TEXT, "while down"), PublishResult::BROKER_DOWN);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 1s) << "a failed publish does not wait for the broker";
    // A subscription made while Redis is away is answered once it is back.
    RecordingSubscriber joined_in_outage;
    EXPECT_EQ(b.registry.subscribe(&joined_in_outage, "feed"), SubscribeResult::PENDING);
    std::this_thread::sleep_for(300ms);  // a few reconnection attempts fail meanwhile
    // 1002 is the number the httpd tests filter out as the broker's outage report, and it must be
    // logged while reconnection keeps failing.
    EXPECT_TRUE(a.logged(1002)) << a.log_text();

    redis.start();
    ASSERT_TRUE(eventually([&] {
        // Both brokers must be reconnected and must have resubscribed, which NUMSUB shows as 2.
        return a.broker.up() && b.broker.up() && redis.cli({"PUBSUB", "NUMSUB", "quenlo:feed"}) == "quenlo:feed\n2";
    })) << a.log_text();
    ASSERT_TRUE(eventually([&] { return joined_in_outage.events() == std::vector<std::string>{"live feed"}; }));
    ASSERT_EQ(a.registry.publish("feed", ChannelMessageType::TEXT, "after 1"), PublishResult::OK);
    ASSERT_EQ(b.registry.publish("feed", ChannelMessageType::TEXT, "after 2"), PublishResult::OK);
    ASSERT_TRUE(eventually([&] { return on_a.frames().size() >= 3 && on_b.frames().size() >= 3; }));
    std::this_thread::sleep_for(200ms);
    // Each subscriber gets "before" and then the two later messages. Those two come from different
    // brokers, so only their set is checked, by sorting everything after the first.
    for (RecordingSubscriber* s : {&on_a, &on_b}) {
        auto texts = texts_of(*s);
        ASSERT_EQ(texts.size(), 3u) << "nothing published in the outage, nothing twice";
        EXPECT_EQ(texts[0], "before");
        std::sort(texts.begin() + 1, texts.end());
        EXPECT_EQ(texts[1], "after 1");
        EXPECT_EQ(texts[2], "after 2");
    }
    // The subscriber added during the outage sees only the two messages sent after Redis returned.
    EXPECT_EQ(texts_of(joined_in_outage).size(), 2u);
    EXPECT_TRUE(a.logged(1001));
    a.registry.remove_subscriber(&on_a);
    b.registry.remove_subscriber(&on_b);
    b.registry.remove_subscriber(&joined_in_outage);
}

TEST(ChannelBroker, UnreachableBrokerRefusesPublishingAndLogsOnce) {
    // Nothing listens on this port, so the broker can never connect.
    const std::uint16_t nobody = testsupport::free_port();
    Process process(nobody);
    RecordingSubscriber subscriber;
    EXPECT_EQ(process.registry.subscribe(&subscriber, "x"), SubscribeResult::PENDING);
    EXPECT_EQ(process.registry.publish("x", ChannelMessageType::TEXT, "y"), PublishResult::BROKER_DOWN);
    ASSERT_TRUE(eventually([&] { return process.logged(1004); })) << process.log_text();
    // Takes the log lock directly to count the entries by level.
    std::lock_guard lock(process.log_mutex);
    int warnings = 0;
    for (const auto& entry : process.log) {
        warnings += entry.level == BrokerLogLevel::WARNING;
    }
    EXPECT_EQ(warnings, 1) << "one warning per outage, retries at debug";
    // Without a confirmation, the subscriber never receives a live event.
    EXPECT_TRUE(subscriber.events().empty());
    process.registry.remove_subscriber(&subscriber);
}

}  // namespace
