// Fuzzes the WebSocket frame parser: a stream fed in arbitrary reads (each at most one read of the
// connection loop, each in a buffer of its own that dies after the feed) must deliver exactly the
// messages, and end in the state, that a plain whole-stream reading of the framing gives; the message
// buffer stays bounded by the frame limit.
#include "frame_parser.h"
#include "fuzz_check.h"
#include "fuzz_stream.h"

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace {

using quenlo::FrameParser;
using quenlo::ParserState;
using quenlo::StopReason;

struct Outcome {
    std::vector<std::pair<int, std::string>> messages;
    ParserState state = quenlo::FRAME_TYPE;
    StopReason reason = StopReason::NONE;
};

// The framing read straight through the whole stream, written apart from the parser.
Outcome reference(const std::string& s, bool draft76, std::uint64_t max_length) {
    Outcome out;
    std::size_t i = 0;
    const auto stop = [&out](StopReason reason) {
        out.state = quenlo::STOPPED;
        out.reason = reason;
    };
    while (i < s.size()) {
        const int type = static_cast<unsigned char>(s[i++]);
        if (type < 0x80) {
            const std::size_t end = s.find('\xFF', i);
            const std::size_t length = (end == std::string::npos ? s.size() : end) - i;
            if (length > max_length) {
                stop(StopReason::TOO_LONG);
                return out;
            }
            if (end == std::string::npos) {
                out.state = quenlo::TEXT_PAYLOAD;
                return out;
            }
            out.messages.emplace_back(type, s.substr(i, length));
            i = end + 1;
            continue;
        }
        std::uint64_t length = 0;
        for (bool more = true; more;) {
            if (i == s.size()) {
                out.state = quenlo::SIZE_BYTES;
                return out;
            }
            const unsigned char b = static_cast<unsigned char>(s[i++]);
            length = length * 128 + (b & 0x7F);
            if (length > max_length) {
                stop(StopReason::TOO_LONG);
                return out;
            }
            more = (b & 0x80) != 0;
        }
        if (length == 0 && type == 0xFF && draft76) {
            stop(StopReason::CLOSING_FRAME);
            return out;
        }
        if (length > s.size() - i) {
            out.state = quenlo::SIZED_PAYLOAD;
            return out;
        }
        i += static_cast<std::size_t>(length);
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider input(data, size);
    const bool draft76 = input.ConsumeBool();
    const StreamInput taken = consume_stream_input(input, quenlo::MAX_FRAME_LENGTH, quenlo::READ_SIZE);
    const std::uint64_t max_length = taken.bound;
    const std::string& stream = taken.stream;

    FrameParser parser(draft76, max_length);
    Outcome fed;
    auto on_message = [&](int type, const char* bytes, std::size_t length) {
        fed.messages.emplace_back(type, std::string(bytes, length));
    };
    // Past the chosen reads the rest goes in whole reads of the connection loop.
    feed_in_reads(stream, taken.reads, quenlo::READ_SIZE, [&](char* read, std::size_t count) {
        const bool was_stopped = parser.state() == quenlo::STOPPED;
        const std::size_t examined = parser.feed(read, count, on_message);
        FUZZ_CHECK(examined <= count);
        FUZZ_CHECK(parser.state() == quenlo::STOPPED || examined == count);
        FUZZ_CHECK(!was_stopped || examined == 0);
        FUZZ_CHECK(parser.capacity() <= max_length + quenlo::READ_SIZE + quenlo::MESSAGE_GROWTH);
    });
    fed.state = parser.state();
    fed.reason = parser.stop_reason();

    const Outcome expected = reference(stream, draft76, max_length);
    FUZZ_CHECK(fed.messages == expected.messages);
    FUZZ_CHECK(fed.state == expected.state);
    FUZZ_CHECK(fed.reason == expected.reason);
    FUZZ_CHECK(fed.state != quenlo::STOPPED || parser.capacity() == 0);
    return 0;
}
