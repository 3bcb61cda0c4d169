// The channel registry: names, the per-connection cap, fan-out with one shared frame per wire form,
// the broker hand-over, and publish/subscribe from many threads at once.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "channel_registry.h"
#include "test_subscriber.h"

namespace {

using channel_test::RecordingSubscriber;
using channel_test::rfc6455_payload;
using quenlo::ChannelMessageType;
using quenlo::ChannelRegistry;
using quenlo::Envelope;
using quenlo::FrameKind;
using quenlo::PublishResult;
using quenlo::SubscribeResult;

// Allowed names are 1 to 64 characters drawn from ASCII letters, digits, '.', '_' and '-'. The NUL
// case passes an explicit length of 8, so the bytes after "nul" stay in the name.
TEST(ChannelName, Table) {
    const struct {
        std::string name;
        bool valid;
    } cases[] = {
        {"a", true},
        {"news", true},
        {"A-Z.a_z-0.9", true},
        {std::string(64, 'x'), true},
        {std::string(65, 'x'), false},
        {"", false},
        {"two words", false},
        {"slash/name", false},
        {"colon:name", false},
        {"star*", false},
        {"tab\tname", false},
        {"caf\xc3\xa9", false},  // letters outside ASCII
        {std::string("nul\0name", 8), false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(quenlo::valid_channel_name(c.name), c.valid) << "'" << c.name << "'";
    }
}

// RFC 6455 frames start with 0x81 for text or 0x82 for binary, followed by a length byte. Draft
// text is 0x00, payload, 0xFF, and draft binary is 0x80 followed by base-128 length digits.
// ANNOUNCED wraps the payload as "message NAME PAYLOAD", so "a b" on news becomes 16 bytes, with
// length byte 0x10.
TEST(ChannelFrame, EachWireFormAndEnvelope) {
    using quenlo::make_channel_frame;
    const auto text = ChannelMessageType::TEXT;
    const auto binary = ChannelMessageType::BINARY;
    EXPECT_EQ(make_channel_frame(FrameKind::RFC6455, Envelope::RAW, "c", text, "hi")->bytes, std::string("\x81\x02hi"));
    EXPECT_EQ(make_channel_frame(FrameKind::RFC6455, Envelope::RAW, "c", binary, std::string("\0\xff", 2))->bytes,
              std::string("\x82\x02\0\xff", 4));
    EXPECT_EQ(make_channel_frame(FrameKind::DRAFT, Envelope::RAW, "c", text, "hi")->bytes, std::string("\0hi\xff", 4));
    EXPECT_EQ(make_channel_frame(FrameKind::DRAFT, Envelope::RAW, "c", binary, "hi")->bytes, std::string("\x80\x02hi"));
    EXPECT_EQ(make_channel_frame(FrameKind::RFC6455, Envelope::ANNOUNCED, "news", text, "a b")->bytes,
              std::string("\x81\x10message news a b"));
    // An empty payload still keeps the space after the name: 0x00, 13 characters, 0xFF, 15 bytes
    // in all.
    EXPECT_EQ(make_channel_frame(FrameKind::DRAFT, Envelope::ANNOUNCED, "news", text, "")->bytes,
              std::string("\0message news \xff", 15));
    // Lengths past the one-byte forms.
    const std::string big(70000, 'x');
    const std::string rfc = make_channel_frame(FrameKind::RFC6455, Envelope::RAW, "c", text, big)->bytes;
    // 70000 exceeds 65535, so the RFC header is 2 bytes plus an 8-byte extended length, 10 in all.
    EXPECT_EQ(rfc.size(), 10 + big.size());
    EXPECT_EQ(rfc6455_payload(rfc), big);
    const std::string draft = make_channel_frame(FrameKind::DRAFT, Envelope::RAW, "c", binary, big)->bytes;
    // 70000 = 4*16384 + 34*128 + 112, giving digits 0x84, 0xA2 and 0x70, the first two with the
    // high bit set.
    EXPECT_EQ(draft.substr(0, 4), std::string("\x80\x84\xa2\x70"));  // 70000 in base-128 digits
}

// Three groups of five subscribers join "room": RFC 6455 raw, draft raw and RFC 6455 announced.
// Within a group every subscriber must hold the same Frame object, compared by pointer, while the
// groups get different ones.
TEST(ChannelRegistry, FansOutOneSharedFramePerWireFormAndEnvelope) {
    ChannelRegistry registry;
    std::vector<std::unique_ptr<RecordingSubscriber>> rfc_raw, draft_raw, rfc_announced;
    for (int i = 0; i < 5; ++i) {
        rfc_raw.push_back(std::make_unique<RecordingSubscriber>(FrameKind::RFC6455));
        draft_raw.push_back(std::make_unique<RecordingSubscriber>(FrameKind::DRAFT));
        rfc_announced.push_back(std::make_unique<RecordingSubscriber>(FrameKind::RFC6455));
    }
    // Subscribed to another channel, it shows that a publish reaches only its own channel.
    RecordingSubscriber elsewhere;
    for (auto* group : {&rfc_raw, &draft_raw, &rfc_announced}) {
        for (auto& s : *group) {
            const Envelope envelope = group == &rfc_announced ? Envelope::ANNOUNCED : Envelope::RAW;
            ASSERT_EQ(registry.subscribe(s.get(), "room", envelope), SubscribeResult::LIVE);
        }
    }
    ASSERT_EQ(registry.subscribe(&elsewhere, "other"), SubscribeResult::LIVE);

    ASSERT_EQ(registry.publish("room", ChannelMessageType::TEXT, "hello"), PublishResult::OK);

    for (auto* group : {&rfc_raw, &draft_raw, &rfc_announced}) {
        const quenlo::Frame* first = nullptr;
        for (auto& s : *group) {
            const auto frames = s->frames();
            ASSERT_EQ(frames.size(), 1u);
            if (first == nullptr) {
                first = frames[0].get();
            }
            EXPECT_EQ(frames[0].get(), first) << "every subscriber of one form gets the same buffer";
        }
    }
    // Different wire forms cannot share a buffer, since their bytes differ.
    EXPECT_NE(rfc_raw[0]->frames()[0].get(), draft_raw[0]->frames()[0].get());
    EXPECT_EQ(rfc_raw[0]->frames()[0]->bytes, std::string("\x81\x05hello"));
    EXPECT_EQ(draft_raw[0]->frames()[0]->bytes, std::string("\0hello\xff", 7));
    EXPECT_EQ(rfc6455_payload(rfc_announced[0]->frames()[0]->bytes), "message room hello");
    EXPECT_TRUE(elsewhere.frames().empty());
    // Nobody subscribed: publishing succeeds and reaches nobody.
    EXPECT_EQ(registry.publish("empty", ChannelMessageType::BINARY, "x"), PublishResult::OK);
}

// The cap counts distinct channels per subscriber. A repeated name costs nothing, an unsubscribe
// frees a slot, and a second subscriber starts from zero.
TEST(ChannelRegistry, HoldsAtMost64ChannelsPerSubscriber) {
    ChannelRegistry registry;
    RecordingSubscriber subscriber;
    for (int i = 0; i < 64; ++i) {
        ASSERT_EQ(registry.subscribe(&subscriber, "c" + std::to_string(i)), SubscribeResult::LIVE);
    }
    EXPECT_EQ(registry.subscribe(&subscriber, "c64"), SubscribeResult::TOO_MANY);
    EXPECT_EQ(registry.subscribe(&subscriber, "c7"), SubscribeResult::LIVE) << "a held channel is no new subscription";
    EXPECT_EQ(registry.subscription_count(&subscriber), 64u);
    RecordingSubscriber other;
    EXPECT_EQ(registry.subscribe(&other, "c64"), SubscribeResult::LIVE) << "the cap is per subscriber";
    EXPECT_TRUE(registry.unsubscribe(&subscriber, "c0"));
    // A second unsubscribe of the same channel reports false, because nothing is held any more.
    EXPECT_FALSE(registry.unsubscribe(&subscriber, "c0"));
    EXPECT_EQ(registry.subscribe(&subscriber, "c64"), SubscribeResult::LIVE) << "after an unsubscribe it fits";
    // Name checks still apply once a slot is free.
    EXPECT_EQ(registry.subscribe(&subscriber, "bad name"), SubscribeResult::INVALID_NAME);
}

// Subscribing to "a" twice still gives one delivery per publish. remove_subscriber drops all of
// one subscriber's channels at once and leaves other subscribers alone. It also deletes a channel
// left empty, so only "b" remains.
TEST(ChannelRegistry, SubscribingTwiceIsOneSubscriptionAndRemovalEndsAll) {
    ChannelRegistry registry;
    RecordingSubscriber subscriber;
    RecordingSubscriber stays;
    ASSERT_EQ(registry.subscribe(&subscriber, "a"), SubscribeResult::LIVE);
    ASSERT_EQ(registry.subscribe(&subscriber, "a"), SubscribeResult::LIVE);
    ASSERT_EQ(registry.subscribe(&subscriber, "b"), SubscribeResult::LIVE);
    ASSERT_EQ(registry.subscribe(&stays, "b"), SubscribeResult::LIVE);
    registry.publish("a", ChannelMessageType::TEXT, "1");
    EXPECT_EQ(subscriber.frames().size(), 1u) << "one subscription, one delivery";

    registry.remove_subscriber(&subscriber);
    EXPECT_EQ(registry.subscription_count(&subscriber), 0u);
    registry.publish("a", ChannelMessageType::TEXT, "2");
    registry.publish("b", ChannelMessageType::TEXT, "3");
    EXPECT_EQ(subscriber.frames().size(), 1u);
    EXPECT_EQ(stays.frames().size(), 1u);
    EXPECT_EQ(registry.channels(), std::vector<std::string>{"b"}) << "a channel without subscribers is gone";
}

// These checks run even with nobody subscribed. TEXT payloads must be valid UTF-8: a lone 0xFF and
// a lead byte 0xC3 with no continuation both fail, while BINARY takes these bytes. One byte over
// MAX_CHANNEL_MESSAGE is too long.
TEST(ChannelRegistry, RefusesWhatCannotBeFramed) {
    ChannelRegistry registry;
    EXPECT_EQ(registry.publish("", ChannelMessageType::TEXT, "x"), PublishResult::INVALID_NAME);
    EXPECT_EQ(registry.publish("a", ChannelMessageType::TEXT, "\xff"), PublishResult::INVALID_TEXT);
    EXPECT_EQ(registry.publish("a", ChannelMessageType::TEXT, "\xc3"), PublishResult::INVALID_TEXT);
    EXPECT_EQ(registry.publish("a", ChannelMessageType::BINARY, "\xff"), PublishResult::OK);
    EXPECT_EQ(registry.publish("a", ChannelMessageType::BINARY, std::string(quenlo::MAX_CHANNEL_MESSAGE + 1, 'x')),
              PublishResult::TOO_LONG);
}

// Records what the registry asks of a broker; publish answers what the test sets.
class RecordingBroker : public quenlo::ChannelBroker {
public:
    // Each call is logged as one line in arrival order, so a test can compare the whole sequence
    // or only the last call.
    void want(std::string_view channel) override { calls.push_back("want " + std::string(channel)); }
    void drop(std::string_view channel) override { calls.push_back("drop " + std::string(channel)); }
    PublishResult publish(std::string_view channel, ChannelMessageType, std::string_view payload) override {
        calls.push_back("publish " + std::string(channel) + " " + std::string(payload));
        return answer;
    }
    std::vector<std::string> calls;
    // Tests change this between calls to act as a broker that goes down.
    PublishResult answer = PublishResult::OK;
};

// With a broker set, subscribing stays PENDING until broker_confirmed. Only the first local
// subscriber of a channel makes the registry call want. Each subscribe request gets its own live
// event on confirmation, which is why second sees two.
TEST(ChannelRegistry, WithABrokerSubscribesOncePerChannelAndWaitsForItsConfirmation) {
    RecordingBroker broker;
    ChannelRegistry registry(&broker);
    RecordingSubscriber first, second, late;
    EXPECT_EQ(registry.subscribe(&first, "news"), SubscribeResult::PENDING);
    EXPECT_EQ(registry.subscribe(&second, "news"), SubscribeResult::PENDING);
    EXPECT_EQ(registry.subscribe(&second, "news"), SubscribeResult::PENDING) << "asked twice, answered twice";
    EXPECT_EQ(broker.calls, std::vector<std::string>{"want news"}) << "one broker subscription per channel";

    // A message that reaches a subscriber before its confirmation would come before "subscribed".
    registry.broker_message("news", ChannelMessageType::TEXT, "early");
    EXPECT_TRUE(first.frames().empty());

    // Confirming turns every pending subscription on the channel live at once.
    registry.broker_confirmed("news");
    EXPECT_EQ(first.events(), std::vector<std::string>{"live news"});
    EXPECT_EQ(second.events(), (std::vector<std::string>{"live news", "live news"}));
    EXPECT_EQ(registry.subscribe(&late, "news"), SubscribeResult::LIVE);
    EXPECT_EQ(late.events(), std::vector<std::string>{"live news"}) << "told at once when live";

    // Publishing goes to the broker only; what arrives from it is fanned out here.
    EXPECT_EQ(registry.publish("news", ChannelMessageType::TEXT, "hi"), PublishResult::OK);
    // A publish delivers nothing locally, so a message is not seen twice when it comes back from
    // the broker.
    EXPECT_TRUE(first.frames().empty());
    registry.broker_message("news", ChannelMessageType::TEXT, "hi");
    EXPECT_EQ(first.events().back(), "frame news");
    EXPECT_EQ(late.frames().size(), 1u);
    // A refusal from the broker is passed back to the publisher unchanged.
    broker.answer = PublishResult::BROKER_DOWN;
    EXPECT_EQ(registry.publish("news", ChannelMessageType::TEXT, "x"), PublishResult::BROKER_DOWN);

    // After a lost connection a new subscriber waits for the renewed confirmation.
    registry.broker_lost();
    RecordingSubscriber after_loss;
    // broker_lost puts the channel back to waiting, so a new subscriber is PENDING again until a
    // renewed confirmation.
    EXPECT_EQ(registry.subscribe(&after_loss, "news"), SubscribeResult::PENDING);
    registry.broker_confirmed("news");
    EXPECT_EQ(after_loss.events(), std::vector<std::string>{"live news"});

    // after_loss is still subscribed after these three leave, so no drop goes out yet, and the
    // last call is still the refused publish.
    registry.unsubscribe(&first, "news");
    registry.remove_subscriber(&second);
    registry.remove_subscriber(&late);
    EXPECT_EQ(broker.calls.back(), "publish news x");
    registry.remove_subscriber(&after_loss);
    EXPECT_EQ(broker.calls.back(), "drop news") << "the last local subscriber leaving drops the broker's";
}

// Publishers on several threads while subscribers come and go on others: every steady subscriber
// gets every message exactly once, in each publisher's order. Run it under ThreadSanitizer too.
TEST(ChannelRegistry, ConcurrentPublishAndSubscribe) {
    // Four publishers send 2000 messages each to "hot", so every steady subscriber must end with
    // 8000 frames.
    constexpr int PUBLISHERS = 4;
    constexpr int MESSAGES = 2000;
    constexpr int CHURNERS = 3;
    ChannelRegistry registry;
    std::vector<std::unique_ptr<RecordingSubscriber>> steady;
    // Steady subscribers alternate RFC 6455 and draft, so both frame paths are tested under
    // contention.
    for (int i = 0; i < 6; ++i) {
        steady.push_back(std::make_unique<RecordingSubscriber>(i % 2 == 0 ? FrameKind::RFC6455 : FrameKind::DRAFT));
        ASSERT_EQ(registry.subscribe(steady.back().get(), "hot"), SubscribeResult::LIVE);
    }
    std::atomic<bool> done{false};
    std::vector<std::thread> churners;
    for (int c = 0; c < CHURNERS; ++c) {
        // Each churner keeps subscribing to "hot" and to one of five side channels. It then either
        // leaves "hot" or, every third round, removes itself entirely, so channels are created and
        // deleted while publishes run.
        churners.emplace_back([&registry, &done, c] {
            RecordingSubscriber churner;
            int round = 0;
            while (!done.load()) {
                registry.subscribe(&churner, "hot");
                registry.subscribe(&churner, "side" + std::to_string((round + c) % 5));
                if (++round % 3 == 0) {
                    registry.remove_subscriber(&churner);
                } else {
                    registry.unsubscribe(&churner, "hot");
                }
            }
            // Removing itself at the end leaves no churner subscription behind.
            registry.remove_subscriber(&churner);
        });
    }
    std::vector<std::thread> publishers;
    for (int p = 0; p < PUBLISHERS; ++p) {
        publishers.emplace_back([&registry, p] {
            for (int m = 0; m < MESSAGES; ++m) {
                // The text is "p:m", e.g. "2:17", which lets the checker recover the publisher and
                // its sequence number.
                const std::string text = std::to_string(p) + ":" + std::to_string(m);
                ASSERT_EQ(registry.publish("hot", ChannelMessageType::TEXT, text), PublishResult::OK);
                // A side channel may have no subscribers at that moment, so this result is not
                // checked.
                registry.publish("side" + std::to_string(m % 5), ChannelMessageType::BINARY, text);
            }
        });
    }
    for (auto& t : publishers) {
        t.join();
    }
    // done is set only after every publisher has finished, so churning spans the whole run.
    done.store(true);
    for (auto& t : churners) {
        t.join();
    }
    for (auto& s : steady) {
        const auto frames = s->frames();
        ASSERT_EQ(frames.size(), static_cast<std::size_t>(PUBLISHERS * MESSAGES));
        std::vector<int> next(PUBLISHERS, 0);
        for (const auto& frame : frames) {
            // Draft text frames carry the payload between the leading 0x00 and the trailing 0xFF,
            // hence substr(1, size - 2).
            std::string text = s->frame_kind() == FrameKind::RFC6455 ? rfc6455_payload(frame->bytes)
                                                                      : frame->bytes.substr(1, frame->bytes.size() - 2);
            const auto colon = text.find(':');
            const int p = std::stoi(text.substr(0, colon));
            // next[p] is the sequence number expected from publisher p. A message that is lost,
            // duplicated or reordered within one publisher fails here.
            ASSERT_EQ(std::stoi(text.substr(colon + 1)), next[p]) << "publisher " << p << " out of order";
            ++next[p];
        }
    }
    // The churners removed themselves, and each side channel was deleted with its last subscriber.
    EXPECT_EQ(registry.channels(), std::vector<std::string>{"hot"});
}

}  // namespace
