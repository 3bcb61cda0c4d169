// Outgoing frames byte for byte, as send_message writes them.
#include "frame_encoding.h"
#include "test_bytes.h"

#include <gtest/gtest.h>

#include <climits>
#include <string>

namespace {

using websocket_test::bytes;

// What send_message puts on the wire for a plan: head, payload, trailer.
std::string wire(const quenlo::FramePlan& plan, const char* data, std::size_t size) {
    // For text frames the head is just the type byte; for sized frames (type with the high bit
    // set, such as 0x80) it also holds the base-128 length digits, as the cases below expect.
    std::string out(reinterpret_cast<const char*>(plan.head), plan.head_size);
    // With null data plan.payload must be false whatever the size, or append would read size bytes
    // from a null pointer; the NullData cases depend on that.
    if (plan.payload) {
        out.append(data, size);
    }
    // Only text frames end with the 0xFF trailer; a sized frame carries its length in the head
    // instead.
    if (plan.trailer) {
        out += '\xFF';
    }
    return out;
}

// One expected frame: type and data in; the exact wire bytes, the returned result and the closing
// flag out.
struct EncodingCase {
    const char* name;
    int type;
    bool with_data;
    std::string data;
    std::size_t size;  // passed as given, even without data
    std::string expected;
    int result;
    bool closing;
};

// 300 needs two length digits: 300 = 2*128 + 44, giving 0x82 (2 with the continuation bit) then
// 0x2C.
const std::string PAYLOAD_300(300, 'q');

class Encoding : public ::testing::TestWithParam<EncodingCase> {};

TEST_P(Encoding, WritesTheFrameAndReturnsThePayloadSize) {
    const EncodingCase& c = GetParam();
    const char* data = c.with_data ? c.data.data() : nullptr;
    const quenlo::FramePlan plan = quenlo::plan_frame(c.type, data, c.size);
    // ASSERT, not EXPECT: the wire, result and closing checks mean nothing for a plan that cannot
    // be sent.
    ASSERT_TRUE(plan.sendable);
    EXPECT_EQ(wire(plan, data, c.size), c.expected);
    EXPECT_EQ(plan.result, c.result);
    EXPECT_EQ(plan.closing, c.closing);
}

// A type of -1 still makes a text frame, while 0x1C0 keeps only its low eight bits (0xC0, a sized
// frame); 127 fits one length digit and 128 needs two (0x81 0x00); only type 0xFF with null data
// and size 0 is a closing frame.
INSTANTIATE_TEST_SUITE_P(
    Frames, Encoding,
    ::testing::Values(
        EncodingCase{"TextFiveBytes", 0, true, "hello", 5, bytes({0}) + "hello" + bytes({0xFF}), 5, false},
        EncodingCase{"TextTypeKept", 0x05, true, "ab", 2, bytes({5}) + "ab" + bytes({0xFF}), 2, false},
        EncodingCase{"TextEmpty", 0, true, "", 0, bytes({0, 0xFF}), 0, false},
        EncodingCase{"TextNullDataIgnoresSize", 0, false, "", 7, bytes({0, 0xFF}), 0, false},
        EncodingCase{"NegativeTypeIsText", -1, true, "x", 1, bytes({0xFF}) + "x" + bytes({0xFF}), 1, false},
        EncodingCase{"Sized300", 0x80, true, PAYLOAD_300, 300, bytes({0x80, 0x82, 0x2C}) + PAYLOAD_300, 300, false},
        EncodingCase{"SizedNullData", 0x80, false, "", 0, bytes({0x80, 0x00}), 0, false},
        EncodingCase{"SizedNullDataIgnoresSize", 0x80, false, "", 9, bytes({0x80, 0x00}), 0, false},
        EncodingCase{"Sized127", 0x81, true, std::string(127, 'r'), 127, bytes({0x81, 0x7F}) + std::string(127, 'r'),
                     127, false},
        EncodingCase{"Sized128", 0x81, true, std::string(128, 's'), 128, bytes({0x81, 0x81, 0x00}) + std::string(128, 's'),
                     128, false},
        EncodingCase{"LowEightBitsOfType", 0x1C0, false, "", 0, bytes({0xC0, 0x00}), 0, false},
        EncodingCase{"ClosingFrame", 0xFF, false, "", 0, bytes({0xFF, 0x00}), 0, true},
        EncodingCase{"Type0xFFWithSizeIsNoClosingFrame", 0xFF, false, "", 3, bytes({0xFF, 0x00}), 0, false},
        EncodingCase{"Type0xFFWithDataIsNoClosingFrame", 0xFF, true, "ab", 2, bytes({0xFF, 0x02}) + "ab", 2, false}),
    [](const auto& info) { return std::string(info.param.name); });

// Lengths are base-128, most significant digit first, with 0x80 set on every digit but the last:
// 0x2000000 = 16*128^3 gives 0x90 0x80 0x80 0x00, and UINT64_MAX takes ten digits, so
// MAX_LENGTH_BYTES must be at least ten.
TEST(Encoding, LengthDigits) {
    const struct {
        std::uint64_t length;
        std::string expected;
    } cases[] = {
        {0, bytes({0x00})},
        {300, bytes({0x82, 0x2C})},
        {0x2000000, bytes({0x90, 0x80, 0x80, 0x00})},
        {0xFFFFFFFFu, bytes({0x8F, 0xFF, 0xFF, 0xFF, 0x7F})},
        {UINT64_MAX, bytes({0x81, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F})},
    };
    for (const auto& c : cases) {
        unsigned char out[quenlo::MAX_LENGTH_BYTES];
        const std::size_t n = quenlo::encode_length(c.length, out);
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(out), n), c.expected) << c.length;
    }
}

// plan.result is an int holding the payload size, so INT_MAX + 1 bytes cannot be reported and the
// plan is refused for text and sized types alike; with null data the size is ignored, so the same
// size is sendable. The one-byte buffer means plan_frame must refuse before it reads any data.
TEST(Encoding, MessageLongerThanItsCountCanSayIsNotSent) {
    const char byte = 'x';
    EXPECT_FALSE(quenlo::plan_frame(0, &byte, static_cast<std::size_t>(INT_MAX) + 1).sendable);
    EXPECT_FALSE(quenlo::plan_frame(0x80, &byte, static_cast<std::size_t>(INT_MAX) + 1).sendable);
    EXPECT_TRUE(quenlo::plan_frame(0x80, nullptr, static_cast<std::size_t>(INT_MAX) + 1).sendable);
}

}  // namespace
