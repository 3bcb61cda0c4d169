// Channels of one server process: who is subscribed to what, and fan-out of a published message,
// framed once per wire form and queued to every local subscriber. Free of httpd and of any socket.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace quenlo {

// 1 to 64 characters of A-Z a-z 0-9 . _ -
constexpr std::size_t MAX_CHANNEL_NAME = 64;
bool valid_channel_name(std::string_view name);

// Channels one connection may hold at a time.
constexpr std::size_t MAX_SUBSCRIPTIONS = 64;

// Largest message a channel carries: the largest message a connection accepts.
constexpr std::size_t MAX_CHANNEL_MESSAGE = 0x2000000;

enum class ChannelMessageType { TEXT, BINARY };

// The two frame layouts a subscriber can need: RFC 6455 (opcode text/binary), and the drafts 75/76
// (0x00 text 0xFF, or a length-prefixed binary frame), whose layouts are the same for both drafts.
enum class FrameKind { RFC6455, DRAFT };

// How a subscriber wants a message: as published, or announced as "message NAME " + payload (the
// line protocol of the stock channels plug-in).
enum class Envelope { RAW, ANNOUNCED };

// One whole frame on the wire, built once and shared read-only by every send queue it is put in.
struct Frame {
    std::string bytes;
};
using FramePtr = std::shared_ptr<const Frame>;

// Builds the frame of a message in the given layout and envelope. Text must be valid UTF-8 (the
// registry checks it before it frames), so a draft text frame never holds 0xFF.
FramePtr make_channel_frame(FrameKind kind, Envelope envelope, std::string_view channel,
                            ChannelMessageType type, std::string_view payload);

// A connection as the registry sees it. The registry calls it with its own lock held, from whatever
// thread publishes or from the broker thread: both calls must only queue and return, never block,
// never call back into the registry. A connection whose queue is over its limit handles that on
// its own (it drops or ends itself); the other subscribers never wait for it.
class ChannelSubscriber {
public:
    virtual ~ChannelSubscriber() = default;
    virtual FrameKind frame_kind() const = 0;
    // One message of a channel this subscriber holds. The same frame goes to every subscriber of the
    // same frame kind and envelope.
    virtual void deliver(std::string_view channel, const FramePtr& frame) = 0;
    // Once for every subscribe() that answered LIVE or PENDING, before any message of that channel
    // reaches this subscriber: from inside subscribe() for LIVE, once the broker confirmed for
    // PENDING. (For an answer to the client that must come before the channel's first message.)
    virtual void subscription_live(std::string_view channel) = 0;
};

enum class SubscribeResult {
    LIVE,           // held and live; also for a channel already held (subscribing twice is one subscription)
    PENDING,        // held; subscription_live() follows once the broker confirms
    INVALID_NAME,
    TOO_MANY,       // the subscriber already holds MAX_SUBSCRIPTIONS other channels
    UNAVAILABLE,    // the connection has ended (ConnectionChannels)
};

enum class PublishResult {
    OK,             // handed on: fanned out here, or queued for the broker
    INVALID_NAME,
    INVALID_TEXT,   // a text message that is not UTF-8
    TOO_LONG,       // over MAX_CHANNEL_MESSAGE
    BROKER_DOWN,    // the broker connection is not up: nothing was sent, nothing will be
    BROKER_BUSY,    // the broker connection's outgoing bytes are at their limit
};

const char* publish_result_text(PublishResult result);

// What the registry needs of a broker that links processes and servers. Called with the registry's
// lock held: each call must return at once (queue the work for the broker's own thread) and never
// call into the registry.
class ChannelBroker {
public:
    virtual ~ChannelBroker() = default;
    // The first local subscriber arrived: subscribe on the broker, then call
    // ChannelRegistry::broker_confirmed(channel).
    virtual void want(std::string_view channel) = 0;
    // The last local subscriber left.
    virtual void drop(std::string_view channel) = 0;
    // Sends a message to every process subscribed to the channel (this one included); it comes back
    // through ChannelRegistry::broker_message().
    virtual PublishResult publish(std::string_view channel, ChannelMessageType type, std::string_view payload) = 0;
};

class ChannelRegistry {
public:
    // Without a broker, messages reach the subscribers of this process only.
    explicit ChannelRegistry(ChannelBroker* broker = nullptr) : broker_(broker) {}
    ChannelRegistry(const ChannelRegistry&) = delete;
    ChannelRegistry& operator=(const ChannelRegistry&) = delete;

    // Any thread. envelope: how this subscription's messages are framed; subscribing again to a held
    // channel keeps one subscription and takes the new envelope.
    SubscribeResult subscribe(ChannelSubscriber* subscriber, std::string_view channel,
                              Envelope envelope = Envelope::RAW);
    // Returns whether the subscriber held the channel; either way it holds it no longer, and no
    // message of it is delivered to it once this returns.
    bool unsubscribe(ChannelSubscriber* subscriber, std::string_view channel);
    // Ends every subscription of a connection that ends. Once it returns the registry keeps no
    // pointer to the subscriber and calls it no more.
    void remove_subscriber(ChannelSubscriber* subscriber);
    std::size_t subscription_count(ChannelSubscriber* subscriber);

    // Any thread, with or without a connection. Never blocks on a subscriber or on the network.
    PublishResult publish(std::string_view channel, ChannelMessageType type, std::string_view payload);

    // From the broker's thread.
    void broker_confirmed(std::string_view channel);
    // The broker connection was lost: its subscriptions have to be confirmed anew, and subscribers
    // that arrive meanwhile wait for that.
    void broker_lost();
    // One message from the broker, in the broker's order.
    void broker_message(std::string_view channel, ChannelMessageType type, std::string_view payload);

    // Channels with at least one local subscriber (what the broker should be subscribed to).
    std::vector<std::string> channels();

private:
    struct Channel {
        std::map<ChannelSubscriber*, Envelope> subscribers;
        // Subscribed while not confirmed, once per subscribe() call: told when it is.
        std::vector<ChannelSubscriber*> waiting;
        bool live = false;
    };

    void fan_out(const std::string& name, Channel& channel, ChannelMessageType type, std::string_view payload);
    void leave(ChannelSubscriber* subscriber, const std::string& name);

    ChannelBroker* broker_;
    std::mutex mutex_;
    std::map<std::string, Channel, std::less<>> channels_;
    std::map<ChannelSubscriber*, std::set<std::string, std::less<>>> held_;
};

}  // namespace quenlo
