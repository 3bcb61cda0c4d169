// Fuzzes the channels line protocol: the first byte picks text or binary, the rest is the client's
// message. A parsed command names a valid channel and rebuilds the message exactly; running it
// against a registry for one connection never lets it hold more than 64 channels.
#include "channel_protocol.h"
#include "connection_channels.h"
#include "fuzz_check.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace {

class DroppingSink : public quenlo::FrameSink {
public:
    void enqueue(const quenlo::FramePtr& frame) override { FUZZ_CHECK(frame && !frame->bytes.empty()); }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) {
        return 0;
    }
    const int type = data[0] >= 0x80 ? 128 : data[0];
    const std::string_view message(reinterpret_cast<const char*>(data + 1), size - 1);
    const quenlo::LineRequest request = quenlo::parse_channel_line(type, message);

    auto inside = [&](std::string_view part) {
        return part.empty() ||
               (part.data() >= message.data() && part.data() + part.size() <= message.data() + message.size());
    };
    FUZZ_CHECK(inside(request.name) && inside(request.text));
    switch (request.command) {
        case quenlo::LineCommand::MALFORMED:
            FUZZ_CHECK(!request.error.empty());
            break;
        case quenlo::LineCommand::SUBSCRIBE:
            FUZZ_CHECK(quenlo::valid_channel_name(request.name));
            FUZZ_CHECK("subscribe " + std::string(request.name) == message);
            break;
        case quenlo::LineCommand::UNSUBSCRIBE:
            FUZZ_CHECK(quenlo::valid_channel_name(request.name));
            FUZZ_CHECK("unsubscribe " + std::string(request.name) == message);
            break;
        case quenlo::LineCommand::PUBLISH: {
            FUZZ_CHECK(quenlo::valid_channel_name(request.name));
            const std::string head = "publish " + std::string(request.name);
            FUZZ_CHECK(message == head || message == head + " " + std::string(request.text));
            break;
        }
    }

    // The whole input as lines of one connection.
    quenlo::ChannelRegistry registry;
    DroppingSink sink;
    quenlo::ConnectionChannels connection(registry, sink, quenlo::FrameKind::RFC6455);
    std::size_t start = 0;
    while (start <= message.size()) {
        const std::size_t end = std::min(message.find('\n', start), message.size());
        quenlo::handle_channel_line(registry, connection, type, message.substr(start, end - start));
        FUZZ_CHECK(registry.subscription_count(&connection) <= quenlo::MAX_SUBSCRIPTIONS);
        start = end + 1;
    }
    return 0;
}
