// A connection's subscriptions and the answers that announce them.
#include "connection_channels.h"

#include "utf8_checker.h"

namespace quenlo {

// ConnectionChannels ties one connection to the channel registry. For each subscribe call it
// queues a confirmation under the channel name before calling the registry. subscription_live
// later takes the oldest queued confirmation and sends it to the sink as a text frame, and deliver
// passes published frames straight to the sink. calls_ serialises subscribe, unsubscribe and end.
// Once end has set ended_, the first two refuse to act.
SubscribeResult ConnectionChannels::subscribe(std::string_view channel, Envelope envelope,
                                              std::string_view confirmation) {
    std::lock_guard calls(calls_);
    if (ended_) {
        return SubscribeResult::UNAVAILABLE;
    }
    if (!valid_channel_name(channel)) {
        return SubscribeResult::INVALID_NAME;
    }
    // In place before the registry can call subscription_live(), which may happen inside subscribe().
    {
        std::lock_guard lock(confirmations_mutex_);
        // One entry per call, so two pending subscribes to a channel leave two confirmations,
        // taken front first.
        confirmations_[std::string(channel)].emplace_back(confirmation);
    }
    const SubscribeResult result = registry_.subscribe(this, channel, envelope);
    if (result != SubscribeResult::LIVE && result != SubscribeResult::PENDING) {
        // Refused: no subscription_live() comes for this call, so its confirmation is the last one.
        std::lock_guard lock(confirmations_mutex_);
        auto found = confirmations_.find(channel);
        // Pops this call's entry from the back, leaving older ones that still await the broker:
        // [A, B] becomes [A].
        found->second.pop_back();
        if (found->second.empty()) {
            confirmations_.erase(found);
        }
    }
    return result;
}

bool ConnectionChannels::unsubscribe(std::string_view channel) {
    std::lock_guard calls(calls_);
    if (ended_) {
        return false;
    }
    const bool held = registry_.unsubscribe(this, channel);
    // Also drops confirmations still waiting for the broker, so a later live notice for the
    // channel finds nothing and sends nothing.
    std::lock_guard lock(confirmations_mutex_);
    auto found = confirmations_.find(channel);
    if (found != confirmations_.end()) {
        confirmations_.erase(found);
    }
    return held;
}

void ConnectionChannels::end() {
    std::lock_guard calls(calls_);
    if (ended_) {
        return;
    }
    ended_ = true;
    registry_.remove_subscriber(this);
    std::lock_guard lock(confirmations_mutex_);
    confirmations_.clear();
}

void ConnectionChannels::deliver(std::string_view, const FramePtr& frame) { sink_.enqueue(frame); }

void ConnectionChannels::subscription_live(std::string_view channel) {
    std::string confirmation;
    {
        std::lock_guard lock(confirmations_mutex_);
        auto found = confirmations_.find(channel);
        if (found == confirmations_.end()) {
            // Nothing queued, e.g. after unsubscribe or end cleared it: no frame is sent.
            return;
        }
        confirmation = std::move(found->second.front());
        found->second.pop_front();
        if (found->second.empty()) {
            confirmations_.erase(found);
        }
    }
    // An empty or non-UTF-8 confirmation is still used up, just not sent. A sent one is always
    // RAW, whatever the subscription's envelope.
    if (!confirmation.empty() && is_valid_utf8(confirmation.data(), confirmation.size())) {
        sink_.enqueue(make_channel_frame(kind_, Envelope::RAW, channel, ChannelMessageType::TEXT, confirmation));
    }
}

}  // namespace quenlo
