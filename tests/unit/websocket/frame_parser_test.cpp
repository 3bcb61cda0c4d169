// The frame parser fed whole, at every split offset and byte by byte must see the same frames.
#include "frame_parser.h"
#include "test_bytes.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using quenlo::FrameParser;
using quenlo::StopReason;
using websocket_test::bytes;

// The payload is copied into a string because the callback's pointer can point into a read buffer
// that does not outlive the feed.
struct Message {
    int type;
    std::string payload;
    // The defaulted comparisons and the printers below let EXPECT_EQ compare whole outcomes and
    // print both sides on failure.
    bool operator==(const Message&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Message& m) { return out << "(" << m.type << ", \"" << m.payload << "\")"; }

// Everything one run produces, compared as a whole so that every way of splitting the stream must
// agree on messages, final state, stop reason and bytes examined.
struct Outcome {
    std::vector<Message> messages;
    quenlo::ParserState state;
    StopReason reason;
    std::size_t consumed;  // bytes examined over all feeds
    bool operator==(const Outcome&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Outcome& o) {
    out << "{";
    for (const auto& m : o.messages) {
        out << m << " ";
    }
    return out << "state " << o.state << ", reason " << static_cast<int>(o.reason) << ", consumed " << o.consumed << "}";
}

// Feeds the stream cut at the given offsets (each piece copied to its own buffer, as reads are).
Outcome parse(const std::string& stream, const std::vector<std::size_t>& cuts, bool draft76,
              std::uint64_t max_length = quenlo::MAX_FRAME_LENGTH) {
    // A fresh parser per run, so no state carries over from one split pattern to the next.
    FrameParser parser(draft76, max_length);
    // State and reason here are placeholders, overwritten after the last feed.
    Outcome outcome{{}, quenlo::FRAME_TYPE, StopReason::NONE, 0};
    auto collect = [&](int type, const char* data, std::size_t size) {
        outcome.messages.push_back({type, std::string(data, size)});
    };
    std::size_t from = 0;
    // Cuts are ascending offsets into the whole stream; adding stream.size() makes the last piece
    // run to the end. A 10-byte stream cut at {3, 7} is fed as [0,3), [3,7), [7,10), and with no
    // cuts it is fed whole.
    std::vector<std::size_t> ends = cuts;
    ends.push_back(stream.size());
    for (const std::size_t to : ends) {
        // Each piece lives in its own string that is destroyed after its feed, so a frame spread
        // over reads must be kept by the parser, not pointed to.
        const std::string piece = stream.substr(from, to - from);
        // feed returns the bytes it examined, which is fewer than the piece once the parser stops.
        outcome.consumed += parser.feed(piece.data(), piece.size(), collect);
        from = to;
    }
    outcome.state = parser.state();
    outcome.reason = parser.stop_reason();
    return outcome;
}

struct StreamCase {
    const char* name;
    std::string stream;
    bool draft76;
    std::vector<Message> messages;
    quenlo::ParserState state;
    StopReason reason = StopReason::NONE;
    std::size_t consumed = std::string::npos;  // npos: the whole stream
    // Lets the bound cases use a small max_length such as 4 instead of the default.
    std::uint64_t max_length = quenlo::MAX_FRAME_LENGTH;
};

const std::string PAYLOAD_300(300, 'p');

// ClosingFrameStopsDraft76 examines 5 bytes (0, 'a', 0xFF, 0xFF, 0x00) and nothing after them,
// while draft 75 reads 0xFF 0x00 as an empty sized frame and goes on. Sized frames are skipped and
// never delivered. With a bound of 4, "abcd" is delivered but "abcde" stops the parser before
// anything, even the later frame, is delivered. In OverBoundBeforeLastLengthByte the first four
// digits already give 16*128^3 + 1, over the bound, so the parser stops without waiting for the
// digit after the trailing 0x80.
std::vector<StreamCase> stream_cases() {
    return {
        {"TwoTextFrames", bytes({0}) + "hello" + bytes({0xFF, 0}) + "world" + bytes({0xFF}), true,
         {{0, "hello"}, {0, "world"}}, quenlo::FRAME_TYPE},
        {"EmptyTextFrame", bytes({0, 0xFF}), true, {{0, ""}}, quenlo::FRAME_TYPE},
        {"TypeByteNotRestrictedToZero", bytes({5}) + "abc" + bytes({0xFF, 0x7F, 0xFF}), true, {{5, "abc"}, {0x7F, ""}},
         quenlo::FRAME_TYPE},
        {"NulBytesKept", bytes({0}) + std::string("a\0b", 3) + bytes({0xFF}), true, {{0, std::string("a\0b", 3)}},
         quenlo::FRAME_TYPE},
        {"SizedFrameSkipped", bytes({0x80, 0x03}) + "abc" + bytes({0}) + "x" + bytes({0xFF}), true, {{0, "x"}},
         quenlo::FRAME_TYPE},
        {"SizedFrameOf300", bytes({0x80, 0x82, 0x2C}) + PAYLOAD_300 + bytes({0}) + "y" + bytes({0xFF}), true, {{0, "y"}},
         quenlo::FRAME_TYPE},
        {"SizedPayloadMayHold0xFF", bytes({0x81, 0x02, 0xFF, 0xFF, 0}) + "z" + bytes({0xFF}), true, {{0, "z"}},
         quenlo::FRAME_TYPE},
        {"EmptySizedFrameIgnored", bytes({0x80, 0x00, 0}) + "c" + bytes({0xFF}), true, {{0, "c"}}, quenlo::FRAME_TYPE},
        {"ClosingFrameStopsDraft76", bytes({0}) + "a" + bytes({0xFF, 0xFF, 0x00, 0}) + "b" + bytes({0xFF}), true,
         {{0, "a"}}, quenlo::STOPPED, StopReason::CLOSING_FRAME, 5},
        {"ClosingFrameIgnoredOnDraft75", bytes({0}) + "a" + bytes({0xFF, 0xFF, 0x00, 0}) + "b" + bytes({0xFF}), false,
         {{0, "a"}, {0, "b"}}, quenlo::FRAME_TYPE},
        {"UnfinishedTextFrameWaits", bytes({0}) + "abc", true, {}, quenlo::TEXT_PAYLOAD},
        {"UnfinishedLengthWaits", bytes({0x80, 0x81}), true, {}, quenlo::SIZE_BYTES},
        {"TextAtBoundDelivered", bytes({0}) + "abcd" + bytes({0xFF}), true, {{0, "abcd"}}, quenlo::FRAME_TYPE,
         StopReason::NONE, std::string::npos, 4},
        {"TextOverBoundStops", bytes({0}) + "abcde" + bytes({0xFF, 0}) + "x" + bytes({0xFF}), true, {},
         quenlo::STOPPED, StopReason::TOO_LONG, 0, 4},
        {"EndlessTextStopsAtBound", bytes({0}) + "abcde", true, {}, quenlo::STOPPED, StopReason::TOO_LONG,
         std::string::npos, 4},
        // 33,554,432 = 0x10 0x00 0x00 0x00 in base 128.
        {"DeclaredLengthAtBoundAccepted", bytes({0x80, 0x90, 0x80, 0x80, 0x00}), true, {}, quenlo::SIZED_PAYLOAD},
        {"DeclaredLengthOverBoundStops", bytes({0x80, 0x90, 0x80, 0x80, 0x01, 0}) + "x" + bytes({0xFF}), true, {},
         quenlo::STOPPED, StopReason::TOO_LONG},
        // 2^32 + 1: a 32-bit accumulator would wrap to a 1-byte frame.
        {"LengthThatWouldWrapStops", bytes({0x80, 0x90, 0x80, 0x80, 0x80, 0x01, 0}) + "x" + bytes({0xFF}), true, {},
         quenlo::STOPPED, StopReason::TOO_LONG},
        {"OverBoundBeforeLastLengthByte", bytes({0x80, 0x90, 0x80, 0x80, 0x81, 0x80}), true, {}, quenlo::STOPPED,
         StopReason::TOO_LONG},
    };
}

class FrameStream : public ::testing::TestWithParam<StreamCase> {};

TEST_P(FrameStream, SameOutcomeWholeSplitAndByteByByte) {
    const StreamCase& c = GetParam();
    // Where a too-long frame is noticed depends on the reads, so the count of bytes examined is
    // compared only for the other outcomes.
    const bool count_examined = c.reason != StopReason::TOO_LONG;
    // npos stands for the whole stream; for TOO_LONG both sides use 0 so the count drops out of
    // the comparison.
    const Outcome expected{c.messages, c.state, c.reason,
                           !count_examined ? 0 : c.consumed == std::string::npos ? c.stream.size() : c.consumed};
    // Zeroes the examined count for TOO_LONG runs to match the expected outcome.
    const auto run = [&](const std::vector<std::size_t>& cuts) {
        Outcome outcome = parse(c.stream, cuts, c.draft76, c.max_length);
        if (!count_examined) {
            outcome.consumed = 0;
        }
        return outcome;
    };
    EXPECT_EQ(run({}), expected);

    // Each offset from 1 to size - 1 is once the end of a read, so every byte boundary is tried.
    for (std::size_t cut = 1; cut < c.stream.size(); ++cut) {
        ASSERT_EQ(run({cut}), expected) << "cut at " << cut;
    }
    // Two cuts for the short streams: frames split twice, and reads that end right after a type byte.
    if (c.stream.size() <= 64) {
        for (std::size_t a = 1; a < c.stream.size(); ++a) {
            // b starts after a, so no piece is empty; a 64-byte stream gives 63*62/2 = 1,953 runs.
            for (std::size_t b = a + 1; b < c.stream.size(); ++b) {
                ASSERT_EQ(run({a, b}), expected) << "cuts at " << a << ", " << b;
            }
        }
    }
    // Cuts at every offset give one-byte pieces.
    std::vector<std::size_t> every_byte;
    for (std::size_t i = 1; i < c.stream.size(); ++i) {
        every_byte.push_back(i);
    }
    EXPECT_EQ(run(every_byte), expected) << "byte by byte";
}

INSTANTIATE_TEST_SUITE_P(Streams, FrameStream, ::testing::ValuesIn(stream_cases()),
                         [](const auto& info) { return std::string(info.param.name); });

// "one" starts at offset 1 and "two" at offset 6 (after 0, o, n, e, 0xFF, 0), so both pointers
// must point into the read itself.
TEST(FrameParser, FrameWithinOneReadIsDeliveredFromTheReadItself) {
    FrameParser parser(true);
    const std::string read = bytes({0}) + "one" + bytes({0xFF, 0}) + "two" + bytes({0xFF});
    std::vector<const char*> pointers;
    auto collect = [&](int, const char* data, std::size_t) { pointers.push_back(data); };
    parser.feed(read.data(), read.size(), collect);
    ASSERT_EQ(pointers.size(), 2u);
    EXPECT_EQ(pointers[0], read.data() + 1);
    EXPECT_EQ(pointers[1], read.data() + 6);
    EXPECT_EQ(parser.capacity(), 0u) << "no buffer for frames that lie within one read";
}

// The frame is 12,290 bytes (type byte, 12,288 letters, 0xFF) fed in READ_SIZE pieces, so the
// parser gathers the payload in its own buffer and delivers it once; that buffer grows in whole
// MESSAGE_GROWTH steps and ends with room for the payload plus READ_SIZE - 1 more bytes.
TEST(FrameParser, FrameOverThreeFullReadsIsGatheredOnce) {
    FrameParser parser(true);
    std::string stream = bytes({0});
    for (int i = 0; i < 3 * 4096; ++i) {
        stream += static_cast<char>('a' + i % 26);
    }
    stream += bytes({0xFF});
    std::vector<std::string> messages;
    auto collect = [&](int, const char* data, std::size_t size) { messages.emplace_back(data, size); };
    for (std::size_t at = 0; at < stream.size(); at += quenlo::READ_SIZE) {
        const std::string read = stream.substr(at, quenlo::READ_SIZE);
        parser.feed(read.data(), read.size(), collect);
    }
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0], stream.substr(1, stream.size() - 2));
    EXPECT_EQ(parser.capacity() % quenlo::MESSAGE_GROWTH, 0u);
    EXPECT_GE(parser.capacity(), stream.size() - 2 + quenlo::READ_SIZE - 1);
}

// The draft-76 closing frame 0xFF 0x00 stops the parser; a later feed must examine no bytes and
// call nothing.
TEST(FrameParser, StoppedParserExaminesNothingMore) {
    FrameParser parser(true);
    int calls = 0;
    auto count = [&](int, const char*, std::size_t) { ++calls; };
    const std::string closing = bytes({0xFF, 0x00});
    parser.feed(closing.data(), closing.size(), count);
    const std::string more = bytes({0}) + "x" + bytes({0xFF});
    EXPECT_EQ(parser.feed(more.data(), more.size(), count), 0u);
    EXPECT_EQ(calls, 0);
}

}  // namespace
