// One connection's channels: what the connection stream holds to subscribe its client, queue what
// is published to it, and answer a subscription once it is live, before the channel's first message.
#pragma once

#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include "channel_registry.h"

namespace quenlo {

// The connection's send queue as channels see it: takes a shared frame and returns at once (called
// with the registry's lock held, from any thread). Its byte limit is its own business: a
// connection over it drops the frame and marks itself for closing, and nobody else waits. It must
// not end its ConnectionChannels from inside enqueue (that calls into the registry, whose lock the
// caller holds): the connection's own thread or loop does that when it closes.
class FrameSink {
public:
    virtual ~FrameSink() = default;
    virtual void enqueue(const FramePtr& frame) = 0;
};

class ConnectionChannels final : public ChannelSubscriber {
public:
    ConnectionChannels(ChannelRegistry& registry, FrameSink& sink, FrameKind kind)
        : registry_(registry), sink_(sink), kind_(kind) {}
    ~ConnectionChannels() override { end(); }
    ConnectionChannels(const ConnectionChannels&) = delete;
    ConnectionChannels& operator=(const ConnectionChannels&) = delete;

    // Subscribes the connection. `confirmation` (may be empty; valid UTF-8, or it is not sent) is
    // queued to the client as a text message once the subscription is live and before any message
    // of the channel: at once for LIVE, on the broker's confirmation for PENDING.
    // Any thread; UNAVAILABLE after end().
    SubscribeResult subscribe(std::string_view channel, Envelope envelope, std::string_view confirmation);
    // Whether the channel was held; no message of it is queued once this returns.
    bool unsubscribe(std::string_view channel);
    // The connection ends: every subscription with it. Idempotent; no call into the sink after it.
    void end();

    FrameKind frame_kind() const override { return kind_; }
    void deliver(std::string_view channel, const FramePtr& frame) override;
    void subscription_live(std::string_view channel) override;

private:
    ChannelRegistry& registry_;
    FrameSink& sink_;
    const FrameKind kind_;
    // Serialises subscribe, unsubscribe and end (from the connection's and plug-in threads).
    std::mutex calls_;
    bool ended_ = false;
    // Confirmations not yet sent, per channel, one per subscribe() call in order. Taken by
    // subscription_live() under the registry's lock, so its own lock is inner to the registry's.
    std::mutex confirmations_mutex_;
    std::map<std::string, std::deque<std::string>, std::less<>> confirmations_;
};

}  // namespace quenlo
