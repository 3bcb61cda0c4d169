// The channels line protocol: how client texts parse, and what a connection is answered.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

#include "channel_protocol.h"
#include "connection_channels.h"
#include "test_subscriber.h"

namespace {

using channel_test::RecordingSink;
using quenlo::LineCommand;

// The type is the incoming frame's type. 128 counts as binary and is refused, while 0 and 5 are
// both taken as text. Commands are lower case and matched exactly. The name is the run after one
// space and must be 1 to 64 allowed characters, so a doubled space, or a trailing space after a
// subscribe name, is malformed. For publish, everything after the space following the name is the
// text, spaces included; a missing text is empty.
TEST(ChannelLine, ParseTable) {
    const struct {
        int type;
        std::string message;
        LineCommand command;
        std::string name;
        std::string text;
        std::string error;
    } cases[] = {
        {0, "subscribe news", LineCommand::SUBSCRIBE, "news", "", ""},
        {0, "unsubscribe a.b_c-9", LineCommand::UNSUBSCRIBE, "a.b_c-9", "", ""},
        {0, "publish news hello", LineCommand::PUBLISH, "news", "hello", ""},
        {0, "publish news  two  spaces ", LineCommand::PUBLISH, "news", " two  spaces ", ""},
        {0, "publish news ", LineCommand::PUBLISH, "news", "", ""},
        {0, "publish news", LineCommand::PUBLISH, "news", "", ""},
        {5, "publish news draft type", LineCommand::PUBLISH, "news", "draft type", ""},
        {0, "subscribe " + std::string(64, 'n'), LineCommand::SUBSCRIBE, std::string(64, 'n'), "", ""},
        {0, "subscribe " + std::string(65, 'n'), LineCommand::MALFORMED, "", "", "invalid channel name"},
        {0, "subscribe", LineCommand::MALFORMED, "", "", "invalid channel name"},
        {0, "subscribe ", LineCommand::MALFORMED, "", "", "invalid channel name"},
        {0, "subscribe  news", LineCommand::MALFORMED, "", "", "invalid channel name"},
        {0, "subscribe news ", LineCommand::MALFORMED, "", "", "invalid channel name"},
        {0, "subscribe a/b", LineCommand::MALFORMED, "", "", "invalid channel name"},
        {0, "publish  news x", LineCommand::MALFORMED, "", "", "invalid channel name"},
        {0, "publish", LineCommand::MALFORMED, "", "", "invalid channel name"},
        {0, "subscribenews", LineCommand::MALFORMED, "", "", "unknown command"},
        {0, "Subscribe news", LineCommand::MALFORMED, "", "", "unknown command"},
        {0, "shout news", LineCommand::MALFORMED, "", "", "unknown command"},
        {0, "", LineCommand::MALFORMED, "", "", "unknown command"},
        {0, " subscribe news", LineCommand::MALFORMED, "", "", "unknown command"},
        {128, "subscribe news", LineCommand::MALFORMED, "", "", "binary messages are not accepted"},
    };
    // Every field is compared on every row, so malformed rows also check that name and text are
    // left empty.
    for (const auto& c : cases) {
        const quenlo::LineRequest request = quenlo::parse_channel_line(c.type, c.message);
        EXPECT_EQ(request.command, c.command) << "'" << c.message << "'";
        EXPECT_EQ(request.name, c.name) << "'" << c.message << "'";
        EXPECT_EQ(request.text, c.text) << "'" << c.message << "'";
        EXPECT_EQ(request.error, c.error) << "'" << c.message << "'";
    }
}

// A connection of the stock plug-in: its answers, and the messages that reach it.
TEST(ChannelLine, AnswersOfOneConnection) {
    // Two connections of different wire forms share one registry, so one publish shows what each
    // form receives.
    quenlo::ChannelRegistry registry;
    RecordingSink my_queue(quenlo::FrameKind::RFC6455);
    RecordingSink peer_queue(quenlo::FrameKind::DRAFT);
    quenlo::ConnectionChannels me(registry, my_queue, quenlo::FrameKind::RFC6455);
    quenlo::ConnectionChannels peer(registry, peer_queue, quenlo::FrameKind::DRAFT);
    auto run = [&](quenlo::ConnectionChannels& who, std::string_view message, int type = 0) {
        return quenlo::handle_channel_line(registry, who, type, message);
    };
    // A subscription is answered through the connection's queue rather than by the return value,
    // which keeps the answer in order with the channel's messages.
    EXPECT_EQ(run(me, "subscribe news"), std::nullopt);
    EXPECT_EQ(run(me, "subscribe news"), std::nullopt);
    EXPECT_EQ(run(peer, "subscribe news"), std::nullopt);
    EXPECT_EQ(my_queue.texts(), (std::vector<std::string>{"subscribed news", "subscribed news"}))
        << "subscribing twice is answered twice";
    EXPECT_EQ(run(me, "publish news hello  world "), std::nullopt);
    EXPECT_EQ(my_queue.texts().back(), "message news hello  world ");
    // me published while subscribed, so its queue holds two subscribed answers and one message.
    EXPECT_EQ(my_queue.texts().size(), 3u) << "the sender hears its own message when subscribed, once";
    EXPECT_EQ(peer_queue.texts(), (std::vector<std::string>{"subscribed news", "message news hello  world "}));
    // 28 bytes: 0x00, the 26 characters of "message news hello  world ", and 0xFF.
    EXPECT_EQ(peer_queue.frames().back()->bytes, std::string("\0message news hello  world \xff", 28));
    EXPECT_EQ(run(peer, "publish news"), std::nullopt);
    EXPECT_EQ(my_queue.texts().back(), "message news ");

    // Unsubscribing is answered directly, and in the same way when the channel is no longer held.
    EXPECT_EQ(run(me, "unsubscribe news"), "unsubscribed news");
    EXPECT_EQ(run(me, "unsubscribe news"), "unsubscribed news");
    EXPECT_EQ(run(peer, "publish news x"), std::nullopt);
    EXPECT_EQ(my_queue.texts().back(), "message news ") << "nothing after the unsubscribe";

    EXPECT_EQ(run(me, "subscribe bad name"), "error invalid channel name");
    EXPECT_EQ(run(me, "listen news"), "error unknown command");
    EXPECT_EQ(run(me, "subscribe news", 128), "error binary messages are not accepted");
    // news was dropped above, so these 64 names fill the cap exactly.
    for (int i = 0; i < 64; ++i) {
        ASSERT_EQ(run(me, "subscribe c" + std::to_string(i)), std::nullopt);
    }
    EXPECT_EQ(run(me, "subscribe c64"), "error too many subscriptions");
    EXPECT_EQ(run(me, "subscribe c5"), std::nullopt) << "a held channel is no 65th";
    EXPECT_EQ(my_queue.texts().back(), "subscribed c5");
    // Releasing one slot lets the 65th name in.
    EXPECT_EQ(run(me, "unsubscribe c3"), "unsubscribed c3");
    EXPECT_EQ(run(me, "subscribe c64"), std::nullopt);
    EXPECT_EQ(my_queue.texts().back(), "subscribed c64");
    EXPECT_EQ(run(me, "publish news \xc3\x28"), "error text is not valid UTF-8") << "draft text is not checked on arrival";
    // A 1 MiB text still goes through, so the channel message limit is at least that large.
    const std::string big(1 << 20, 'x');
    EXPECT_EQ(run(peer, "publish c64 " + big), std::nullopt);
    EXPECT_EQ(my_queue.texts().back(), "message c64 " + big);

    // After end() the connection holds nothing. A later publish reaches nothing, and a subscribe
    // returns no error yet adds nothing to the queue.
    me.end();
    EXPECT_EQ(registry.subscription_count(&me), 0u) << "subscriptions end with the connection";
    const std::size_t queued = my_queue.frames().size();
    EXPECT_EQ(run(peer, "publish c64 late"), std::nullopt);
    EXPECT_EQ(run(me, "subscribe c64"), std::nullopt);
    EXPECT_EQ(my_queue.frames().size(), queued) << "an ended connection is given nothing";
}

// With a broker a subscription is answered once the broker confirms it, and a publish the broker
// refuses is answered with an error.
TEST(ChannelLine, WithABroker) {
    // This broker never confirms and refuses every publish, so only the registry's own
    // confirmation handling shows.
    struct DownBroker : quenlo::ChannelBroker {
        void want(std::string_view) override {}
        void drop(std::string_view) override {}
        quenlo::PublishResult publish(std::string_view, quenlo::ChannelMessageType, std::string_view) override {
            return quenlo::PublishResult::BROKER_DOWN;
        }
    } broker;
    quenlo::ChannelRegistry registry(&broker);
    RecordingSink queue(quenlo::FrameKind::RFC6455);
    quenlo::ConnectionChannels me(registry, queue, quenlo::FrameKind::RFC6455);
    EXPECT_EQ(quenlo::handle_channel_line(registry, me, 0, "subscribe news"), std::nullopt);
    EXPECT_TRUE(queue.texts().empty()) << "not before the broker confirmed it";
    // This message comes before the confirmation, so it must not reach the connection.
    registry.broker_message("news", quenlo::ChannelMessageType::TEXT, "early");
    registry.broker_confirmed("news");
    registry.broker_message("news", quenlo::ChannelMessageType::TEXT, "first");
    EXPECT_EQ(queue.texts(), (std::vector<std::string>{"subscribed news", "message news first"}));
    // The broker's BROKER_DOWN becomes an error answer returned to the connection.
    EXPECT_EQ(quenlo::handle_channel_line(registry, me, 0, "publish news x"), "error broker unavailable");
}

// The answer to a subscription comes before the channel's first message, even while another
// thread publishes to it all the time.
TEST(ConnectionChannels, ConfirmationComesBeforeTheFirstMessage) {
    // The publisher keeps the channel busy, so each new subscription races with a message in
    // flight.
    quenlo::ChannelRegistry registry;
    std::atomic<bool> done{false};
    std::thread publisher([&] {
        while (!done.load()) {
            registry.publish("busy", quenlo::ChannelMessageType::TEXT, "tick");
        }
    });
    for (int round = 0; round < 200; ++round) {
        RecordingSink queue(quenlo::FrameKind::DRAFT);
        quenlo::ConnectionChannels connection(registry, queue, quenlo::FrameKind::DRAFT);
        // With the RAW envelope the channel's messages arrive as bare "tick". A front of "ready"
        // can therefore only be the confirmation text passed here. Two hundred rounds give the
        // race many chances.
        ASSERT_EQ(connection.subscribe("busy", quenlo::Envelope::RAW, "ready"), quenlo::SubscribeResult::LIVE);
        ASSERT_EQ(queue.texts().front(), "ready");
    }
    // done is set only after all rounds, so the publisher runs throughout; join waits for its last
    // publish.
    done.store(true);
    publisher.join();
}

}  // namespace
