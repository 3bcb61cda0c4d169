// A subscriber that records what the registry hands it, as a connection's send queue would.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "channel_registry.h"
#include "connection_channels.h"

namespace channel_test {

// Each member that touches the two vectors takes mutex_, so deliveries from the registry and reads
// from the test never see a half-added entry.
class RecordingSubscriber : public quenlo::ChannelSubscriber {
public:
    // The kind defaults to RFC 6455; frame_kind reports it back, so a test can ask for the other
    // frame kind by passing it here.
    explicit RecordingSubscriber(quenlo::FrameKind kind = quenlo::FrameKind::RFC6455) : kind_(kind) {}

    quenlo::FrameKind frame_kind() const override { return kind_; }
    void deliver(std::string_view channel, const quenlo::FramePtr& frame) override {
        std::lock_guard lock(mutex_);
        // Frames and live notices share one event list, so a test can check their order, for
        // example "live news" before "frame news".
        events_.push_back("frame " + std::string(channel));
        frames_.push_back(frame);
    }
    void subscription_live(std::string_view channel) override {
        std::lock_guard lock(mutex_);
        events_.push_back("live " + std::string(channel));
    }

    // The vector is copied under the lock, so a test can inspect the copy while deliveries go on.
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
    std::mutex mutex_;
    std::vector<quenlo::FramePtr> frames_;
    std::vector<std::string> events_;
};

// A connection's send queue that keeps every frame it is given.
class RecordingSink : public quenlo::FrameSink {
public:
    explicit RecordingSink(quenlo::FrameKind kind) : kind_(kind) {}
    void enqueue(const quenlo::FramePtr& frame) override {
        std::lock_guard lock(mutex_);
        frames_.push_back(frame);
    }
    std::vector<quenlo::FramePtr> frames() {
        std::lock_guard lock(mutex_);
        return frames_;
    }
    // The payloads, in queue order.
    std::vector<std::string> texts();

private:
    quenlo::FrameKind kind_;
    std::mutex mutex_;
    std::vector<quenlo::FramePtr> frames_;
};

// The payload of an RFC 6455 server frame (unmasked, FIN set), for checks.
inline std::string rfc6455_payload(const std::string& frame) {
    std::size_t offset = 2;
    // The low seven bits of the second byte give the length; 126 means a 16-bit length follows, so
    // the payload starts at 4; 127 means a 64-bit length, so it starts at 10. A 5-byte payload is
    // coded as 5 and starts at 2.
    const unsigned char length = static_cast<unsigned char>(frame[1]) & 0x7F;
    if (length == 126) {
        offset = 4;
    } else if (length == 127) {
        offset = 10;
    }
    return frame.substr(offset);
}

inline std::vector<std::string> RecordingSink::texts() {
    std::vector<std::string> texts;
    for (const auto& frame : frames()) {
        // Other frame kinds lose their first and last byte, so a 4-byte frame yields its middle 2
        // bytes.
        texts.push_back(kind_ == quenlo::FrameKind::RFC6455 ? rfc6455_payload(frame->bytes)
                                                            : frame->bytes.substr(1, frame->bytes.size() - 2));
    }
    return texts;
}

}  // namespace channel_test
