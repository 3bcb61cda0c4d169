// The channels line protocol: how client texts parse, and what a connection is answered.
#include <gtest/gtest.h>

#include <string>

#include "channel_protocol.h"
#include "test_subscriber.h"

namespace {

using channel_test::RecordingSubscriber;
using channel_test::rfc6455_payload;
using quenlo::LineCommand;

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
    quenlo::ChannelRegistry registry;
    RecordingSubscriber me(quenlo::FrameKind::RFC6455, quenlo::Envelope::ANNOUNCED);
    RecordingSubscriber peer(quenlo::FrameKind::DRAFT, quenlo::Envelope::ANNOUNCED);
    auto run = [&](RecordingSubscriber& who, std::string_view message, int type = 0) {
        return quenlo::handle_channel_line(registry, &who, type, message);
    };
    EXPECT_EQ(run(me, "subscribe news"), "subscribed news");
    EXPECT_EQ(run(me, "subscribe news"), "subscribed news");
    EXPECT_EQ(run(peer, "subscribe news"), "subscribed news");
    EXPECT_EQ(run(me, "publish news hello  world "), std::nullopt);
    ASSERT_EQ(me.frames().size(), 1u) << "the sender hears its own message when subscribed, once";
    EXPECT_EQ(rfc6455_payload(me.frames()[0]->bytes), "message news hello  world ");
    ASSERT_EQ(peer.frames().size(), 1u);
    EXPECT_EQ(peer.frames()[0]->bytes, std::string("\0message news hello  world \xff", 28));
    EXPECT_EQ(run(peer, "publish news"), std::nullopt);
    EXPECT_EQ(rfc6455_payload(me.frames().back()->bytes), "message news ");

    EXPECT_EQ(run(me, "unsubscribe news"), "unsubscribed news");
    EXPECT_EQ(run(me, "unsubscribe news"), "unsubscribed news");
    EXPECT_EQ(run(peer, "publish news x"), std::nullopt);
    EXPECT_EQ(me.frames().size(), 2u);

    EXPECT_EQ(run(me, "subscribe bad name"), "error invalid channel name");
    EXPECT_EQ(run(me, "listen news"), "error unknown command");
    EXPECT_EQ(run(me, "subscribe news", 128), "error binary messages are not accepted");
    for (int i = 0; i < 64; ++i) {
        ASSERT_EQ(run(me, "subscribe c" + std::to_string(i)), "subscribed c" + std::to_string(i));
    }
    EXPECT_EQ(run(me, "subscribe c64"), "error too many subscriptions");
    EXPECT_EQ(run(me, "unsubscribe c3"), "unsubscribed c3");
    EXPECT_EQ(run(me, "subscribe c64"), "subscribed c64");
    EXPECT_EQ(run(me, "publish news \xc3\x28"), "error text is not valid UTF-8") << "draft text is not checked on arrival";
    const std::string big(1 << 20, 'x');
    EXPECT_EQ(run(peer, "publish c64 " + big), std::nullopt);
    EXPECT_EQ(rfc6455_payload(me.frames().back()->bytes), "message c64 " + big);
}

// With a broker a subscription is answered once the broker confirms it, and a publish the broker
// refuses is answered with an error.
TEST(ChannelLine, WithABroker) {
    struct DownBroker : quenlo::ChannelBroker {
        void want(std::string_view) override {}
        void drop(std::string_view) override {}
        quenlo::PublishResult publish(std::string_view, quenlo::ChannelMessageType, std::string_view) override {
            return quenlo::PublishResult::BROKER_DOWN;
        }
    } broker;
    quenlo::ChannelRegistry registry(&broker);
    RecordingSubscriber me(quenlo::FrameKind::RFC6455, quenlo::Envelope::ANNOUNCED);
    EXPECT_EQ(quenlo::handle_channel_line(registry, &me, 0, "subscribe news"), std::nullopt);
    registry.broker_confirmed("news");
    EXPECT_EQ(me.events(), std::vector<std::string>{"live news"});
    EXPECT_EQ(quenlo::handle_channel_line(registry, &me, 0, "subscribe news"), "subscribed news");
    EXPECT_EQ(quenlo::handle_channel_line(registry, &me, 0, "publish news x"), "error broker unavailable");
    registry.remove_subscriber(&me);
}

}  // namespace
