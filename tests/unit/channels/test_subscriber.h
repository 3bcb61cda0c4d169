// A subscriber that records what the registry hands it, as a connection's send queue would.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "channel_registry.h"

namespace channel_test {

class RecordingSubscriber : public quenlo::ChannelSubscriber {
public:
    explicit RecordingSubscriber(quenlo::FrameKind kind = quenlo::FrameKind::RFC6455,
                                 quenlo::Envelope envelope = quenlo::Envelope::RAW)
        : kind_(kind), envelope_(envelope) {}

    quenlo::FrameKind frame_kind() const override { return kind_; }
    quenlo::Envelope envelope() const override { return envelope_; }
    void deliver(std::string_view channel, const quenlo::FramePtr& frame) override {
        std::lock_guard lock(mutex_);
        events_.push_back("frame " + std::string(channel));
        frames_.push_back(frame);
    }
    void subscription_live(std::string_view channel) override {
        std::lock_guard lock(mutex_);
        events_.push_back("live " + std::string(channel));
    }

    std::vector<quenlo::FramePtr> frames() {
        std::lock_guard lock(mutex_);
        return frames_;
    }
    std::vector<std::string> events() {
        std::lock_guard lock(mutex_);
        return events_;
    }

private:
    quenlo::FrameKind kind_;
    quenlo::Envelope envelope_;
    std::mutex mutex_;
    std::vector<quenlo::FramePtr> frames_;
    std::vector<std::string> events_;
};

// The payload of an RFC 6455 server frame (unmasked, FIN set), for checks.
inline std::string rfc6455_payload(const std::string& frame) {
    std::size_t offset = 2;
    const unsigned char length = static_cast<unsigned char>(frame[1]) & 0x7F;
    if (length == 126) {
        offset = 4;
    } else if (length == 127) {
        offset = 10;
    }
    return frame.substr(offset);
}

}  // namespace channel_test
