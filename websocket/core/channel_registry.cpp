// Channel subscriptions of one process and their fan-out: one frame per wire form and envelope,
// shared by every subscriber that needs it.
#include "channel_registry.h"

#include <algorithm>
#include <array>

#include "frame_encoding.h"
#include "rfc6455_frames.h"
#include "utf8_checker.h"

namespace quenlo {

bool valid_channel_name(std::string_view name) {
    // Only single bytes in the listed ASCII ranges pass, so any byte of a multi-byte UTF-8
    // character makes the name invalid.
    if (name.empty() || name.size() > MAX_CHANNEL_NAME) {
        return false;
    }
    for (const char c : name) {
        const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
                        c == '_' || c == '-';
        if (!ok) {
            return false;
        }
    }
    return true;
}

// same shape as websocket/httpd/connection.cpp (closer_of): a switch from an enum to its words, one case a
// line; the enums and the words have nothing in common.
const char* publish_result_text(PublishResult result) {
    switch (result) {
        case PublishResult::OK:
            return "published";
        case PublishResult::INVALID_NAME:
            return "invalid channel name";
        case PublishResult::INVALID_TEXT:
            return "text is not valid UTF-8";
        case PublishResult::TOO_LONG:
            return "message too long";
        case PublishResult::BROKER_DOWN:
            return "broker unavailable";
        case PublishResult::BROKER_BUSY:
            return "broker busy";
    }
    // Returned only for a value outside the enum.
    return "unknown";
}

FramePtr make_channel_frame(FrameKind kind, Envelope envelope, std::string_view channel, ChannelMessageType type,
                            std::string_view payload) {
    std::string prefix;
    if (envelope == Envelope::ANNOUNCED) {
        // 8 is the length of "message ", plus the channel name and its trailing space. For channel
        // "news", the prefix is "message news " (13 bytes).
        prefix.reserve(8 + channel.size() + 1);
        prefix.append("message ").append(channel).push_back(' ');
    }
    // The payload length the frame declares counts the prefix too. With prefix "message news " and
    // payload "hi", length is 15.
    const std::size_t length = prefix.size() + payload.size();
    auto frame = std::make_shared<Frame>();
    std::string& bytes = frame->bytes;
    const bool text = type == ChannelMessageType::TEXT;
    if (kind == FrameKind::RFC6455) {
        unsigned char head[MAX_FRAME_HEAD];
        const std::size_t head_size = encode_frame_head(text ? OPCODE_TEXT : OPCODE_BINARY, length, head);
        bytes.reserve(head_size + length);
        bytes.append(reinterpret_cast<const char*>(head), head_size);
        bytes.append(prefix).append(payload);
        return frame;
    }
    // Continuing the example, a draft text frame is 0x00, the 15 bytes, then 0xFF: 17 bytes in
    // all.
    if (text) {
        // 0x00, the text, 0xFF: valid UTF-8 never holds 0xFF.
        bytes.reserve(length + 2);
        bytes.push_back('\0');
        bytes.append(prefix).append(payload);
        bytes.push_back(static_cast<char>(0xFF));
        return frame;
    }
    // A length-prefixed frame of type 0x80, the form send_message gives binary on the drafts.
    unsigned char digits[MAX_LENGTH_BYTES];
    // The length bytes come from encode_length and sit between the 0x80 type byte and the content.
    const std::size_t digit_count = encode_length(length, digits);
    bytes.reserve(1 + digit_count + length);
    bytes.push_back(static_cast<char>(0x80));
    bytes.append(reinterpret_cast<const char*>(digits), digit_count);
    bytes.append(prefix).append(payload);
    return frame;
}

SubscribeResult ChannelRegistry::subscribe(ChannelSubscriber* subscriber, std::string_view name, Envelope envelope) {
    if (!valid_channel_name(name)) {
        return SubscribeResult::INVALID_NAME;
    }
    std::lock_guard lock(mutex_);
    // operator[] creates an empty held set for a new subscriber. It stays even when the request
    // fails with TOO_MANY or INVALID_NAME, which never reach here for an empty set.
    auto& held = held_[subscriber];
    auto existing = channels_.find(name);
    // A held channel always has a channels_ entry, because leave erases the channel only once no
    // subscriber remains, so existing is dereferenced without a check.
    if (held.find(name) != held.end()) {
        // Subscribing twice is one subscription, answered twice: while it waits for the broker, once
        // more when the confirmation comes.
        Channel& channel = existing->second;
        // The new envelope replaces the old one; the map still holds one entry for this
        // subscriber.
        channel.subscribers[subscriber] = envelope;
        // A subscriber still in waiting is added once more, so broker_confirmed calls
        // subscription_live once per subscribe call.
        if (std::find(channel.waiting.begin(), channel.waiting.end(), subscriber) != channel.waiting.end()) {
            channel.waiting.push_back(subscriber);
            return SubscribeResult::PENDING;
        }
        subscriber->subscription_live(existing->first);
        return SubscribeResult::LIVE;
    }
    // Counted only for channels not yet held, so renewing a held channel works even at the limit.
    if (held.size() >= MAX_SUBSCRIPTIONS) {
        return SubscribeResult::TOO_MANY;
    }
    if (existing == channels_.end()) {
        existing = channels_.emplace(std::string(name), Channel{}).first;
        // Without a broker a new channel is live at once. With a broker it stays not live and its
        // subscribers wait until broker_confirmed.
        if (broker_ == nullptr) {
            existing->second.live = true;
        } else {
            broker_->want(name);
        }
    }
    Channel& channel = existing->second;
    held.emplace(name);
    channel.subscribers.emplace(subscriber, envelope);
    if (channel.live) {
        subscriber->subscription_live(existing->first);
        return SubscribeResult::LIVE;
    }
    channel.waiting.push_back(subscriber);
    return SubscribeResult::PENDING;
}

// Callers hold mutex_. Erasing the last subscriber drops the channel from the broker and from
// channels_.
void ChannelRegistry::leave(ChannelSubscriber* subscriber, const std::string& name) {
    auto found = channels_.find(name);
    if (found == channels_.end()) {
        return;
    }
    Channel& channel = found->second;
    channel.subscribers.erase(subscriber);
    std::erase(channel.waiting, subscriber);
    if (channel.subscribers.empty()) {
        if (broker_ != nullptr) {
            broker_->drop(name);
        }
        channels_.erase(found);
    }
}

bool ChannelRegistry::unsubscribe(ChannelSubscriber* subscriber, std::string_view name) {
    std::lock_guard lock(mutex_);
    auto held = held_.find(subscriber);
    if (held == held_.end()) {
        return false;
    }
    auto entry = held->second.find(name);
    if (entry == held->second.end()) {
        return false;
    }
    // Copied before erase, because erasing the set entry destroys the string it points at, and
    // leave still needs the name.
    const std::string key = *entry;
    held->second.erase(entry);
    if (held->second.empty()) {
        held_.erase(held);
    }
    leave(subscriber, key);
    return true;
}

void ChannelRegistry::remove_subscriber(ChannelSubscriber* subscriber) {
    std::lock_guard lock(mutex_);
    auto held = held_.find(subscriber);
    if (held == held_.end()) {
        return;
    }
    // Safe to iterate, because leave touches channels_ only and never this held set.
    for (const std::string& name : held->second) {
        leave(subscriber, name);
    }
    held_.erase(held);
}

std::size_t ChannelRegistry::subscription_count(ChannelSubscriber* subscriber) {
    std::lock_guard lock(mutex_);
    auto held = held_.find(subscriber);
    return held == held_.end() ? 0 : held->second.size();
}

PublishResult ChannelRegistry::publish(std::string_view name, ChannelMessageType type, std::string_view payload) {
    if (!valid_channel_name(name)) {
        return PublishResult::INVALID_NAME;
    }
    // The size is checked before the UTF-8 scan, so an oversized text is refused without reading
    // it.
    if (payload.size() > MAX_CHANNEL_MESSAGE) {
        return PublishResult::TOO_LONG;
    }
    if (type == ChannelMessageType::TEXT && !is_valid_utf8(payload.data(), payload.size())) {
        return PublishResult::INVALID_TEXT;
    }
    if (broker_ != nullptr) {
        // The message comes back through the broker like everyone else's, so that every process,
        // this one included, sees each publisher's messages in one order and once.
        return broker_->publish(name, type, payload);
    }
    // Only the no-broker path locks here. A channel without subscribers is still OK: the message
    // simply reaches no one.
    std::lock_guard lock(mutex_);
    auto found = channels_.find(name);
    if (found != channels_.end()) {
        fan_out(found->first, found->second, type, payload);
    }
    return PublishResult::OK;
}

void ChannelRegistry::fan_out(const std::string& name, Channel& channel, ChannelMessageType type,
                              std::string_view payload) {
    // At most one frame per (layout, envelope), built on first need and shared from then on.
    std::array<FramePtr, 4> frames;
    // Called with mutex_ held. Subscribers are visited in pointer order, so delivery order across
    // subscribers is not publish order.
    for (const auto& [subscriber, envelope] : channel.subscribers) {
        // One who waits for the broker's confirmation hears nothing before it.
        if (!channel.waiting.empty() &&
            std::find(channel.waiting.begin(), channel.waiting.end(), subscriber) != channel.waiting.end()) {
            continue;
        }
        const FrameKind kind = subscriber->frame_kind();
        // The slot index is 0 for RFC 6455 raw, 1 for RFC 6455 announced, 2 for draft raw and 3
        // for draft announced.
        FramePtr& frame = frames[(kind == FrameKind::DRAFT ? 2 : 0) + (envelope == Envelope::ANNOUNCED ? 1 : 0)];
        if (!frame) {
            frame = make_channel_frame(kind, envelope, name, type, payload);
        }
        subscriber->deliver(name, frame);
    }
}

void ChannelRegistry::broker_confirmed(std::string_view name) {
    std::lock_guard lock(mutex_);
    auto found = channels_.find(name);
    if (found == channels_.end()) {
        return;
    }
    Channel& channel = found->second;
    // Each waiting entry gets one subscription_live call, so a subscriber that subscribed twice
    // while pending hears it twice. The list is then emptied, and from here fan_out no longer
    // skips them.
    channel.live = true;
    for (ChannelSubscriber* subscriber : channel.waiting) {
        subscriber->subscription_live(found->first);
    }
    channel.waiting.clear();
}

void ChannelRegistry::broker_lost() {
    std::lock_guard lock(mutex_);
    // The channels and their subscribers stay. Only new subscribers go to waiting until the next
    // confirmation; fan_out skips waiting subscribers only, not channels that are not live.
    for (auto& entry : channels_) {
        entry.second.live = false;
    }
}

void ChannelRegistry::broker_message(std::string_view name, ChannelMessageType type, std::string_view payload) {
    std::lock_guard lock(mutex_);
    auto found = channels_.find(name);
    if (found != channels_.end()) {
        fan_out(found->first, found->second, type, payload);
    }
}

std::vector<std::string> ChannelRegistry::channels() {
    std::lock_guard lock(mutex_);
    std::vector<std::string> names;
    // A copy is taken under the lock, so the caller can use the names after the lock is released.
    names.reserve(channels_.size());
    for (const auto& entry : channels_) {
        names.push_back(entry.first);
    }
    return names;
}

}  // namespace quenlo
