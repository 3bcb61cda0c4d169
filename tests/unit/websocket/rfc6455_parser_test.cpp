// The RFC 6455 parser fed whole, at every split offset and byte by byte must report the same
// messages, pongs and ending; protocol errors end with their close codes; the encoder's frame heads.
#include "rfc6455_collect.h"
#include "rfc6455_frames.h"
#include "rfc6455_wire.h"
#include "test_bytes.h"
#include "wire_protocol.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

using quenlo::Rfc6455Parser;
using End = quenlo::Rfc6455Parser::End;
using websocket_test::bytes;

// A client frame, masked with a fixed key unless `masked` is false; length_form forces a longer length
// encoding than needed (2 or 8).
std::string client_frame(int first_byte, const std::string& payload, bool masked = true, int length_form = 0,
                         const std::string& key = "\x12\x34\x56\x78") {
    // An empty key makes the helper write an unmasked frame, which is what the Unmasked error
    // cases rely on.
    return testsupport::rfc6455_frame(first_byte, payload, masked ? key : std::string(), length_form);
}

std::string text(const std::string& payload) { return client_frame(0x81, payload); }
std::string binary(const std::string& payload) { return client_frame(0x82, payload); }
std::string close_frame(const std::string& payload) { return client_frame(0x88, payload); }
// The code goes first in two bytes, high byte first, and the reason follows. For example, 1000
// gives 0x03 0xE8.
std::string close_with(int code, const std::string& reason = "") {
    return close_frame(std::string{static_cast<char>(code >> 8), static_cast<char>(code & 0xFF)} + reason);
}
// A frame head alone, masked, declaring a length in its shortest form (a 64-bit one from 65536 on).
std::string head_declaring(int first_byte, std::uint64_t length) {
    // Only the head and its four mask bytes, with no payload. The parser has to act on the
    // declared length alone, as the bound tests need.
    return testsupport::rfc6455_frame_head(first_byte, length, true) + "\x01\x02\x03\x04";
}

// Everything one run produces. It is compared whole, so a single mismatch in messages, pong
// replies, ending, close code or bytes examined fails the case.
struct Outcome {
    std::vector<std::pair<int, std::string>> messages;
    std::vector<std::string> replies;
    End end = End::NONE;
    int code = 0;
    std::size_t examined = 0;
    bool operator==(const Outcome&) const = default;
};

// Lets gtest print an Outcome on failure; payloads show their size and at most their first 20
// bytes.
std::ostream& operator<<(std::ostream& out, const Outcome& o) {
    out << "{messages:";
    for (const auto& [type, payload] : o.messages) {
        out << " (" << type << ", " << payload.size() << " bytes \"" << payload.substr(0, 20) << "\")";
    }
    return out << ", replies: " << o.replies.size() << ", end " << static_cast<int>(o.end) << ", code " << o.code
               << ", examined " << o.examined << "}";
}

// Feeds the stream cut at the offsets, each piece in a buffer of its own, as reads are.
Outcome parse(const std::string& stream, const std::vector<std::size_t>& cuts,
              std::uint64_t max_message = quenlo::RFC6455_MAX_MESSAGE) {
    Rfc6455Parser parser(max_message);
    Outcome outcome;
    // The collector appends each delivered message and each reply the parser asks to send into the
    // outcome's own vectors.
    testsupport::Rfc6455Collect collect(outcome.messages, outcome.replies);
    std::size_t from = 0;
    // The cuts are end offsets, with the stream's size appended as the final end. For a 10-byte
    // stream cut at {4}, the pieces are [0,4) and [4,10). A cut at 0 or at the size feeds an empty
    // piece, which must change nothing.
    std::vector<std::size_t> ends = cuts;
    ends.push_back(stream.size());
    for (const std::size_t to : ends) {
        // Each piece is a fresh string, so any bytes the parser needs across a cut must be held by
        // the parser itself.
        std::string piece = stream.substr(from, to - from);
        // feed returns the bytes it took. Summed over the pieces, this shows where parsing
        // stopped, which is less than the whole stream when a Close comes before the end.
        outcome.examined += parser.feed(piece.data(), piece.size(), collect);
        from = to;
    }
    outcome.end = parser.end();
    outcome.code = parser.close_code();
    return outcome;
}

// The expected server Pong is unmasked, with a FIN-plus-Pong first byte and a single length byte.
// That form holds up to 125 bytes, the control-frame limit that PingOf125Bytes reaches.
std::string pong(const std::string& payload) {
    return std::string(1, '\x8A') + static_cast<char>(payload.size()) + payload;
}

struct StreamCase {
    const char* name;
    std::string stream;
    std::vector<std::pair<int, std::string>> messages;
    std::vector<std::string> replies;
    End end;
    int code;
    std::size_t examined = std::string::npos;  // npos: all of it
    std::uint64_t max_message = quenlo::RFC6455_MAX_MESSAGE;
};

const std::string KAPPA = "\xCE\xBA\xE1\xBD\xB9\xCF\x83\xCE\xBC\xCE\xB5";  // Greek, 2- and 3-byte sequences

// Messages are recorded as type 0 for text and 128 for binary. Lengths 125/126 and 65535/65536 sit
// on the borders of the 7-bit, 16-bit and 64-bit length forms. Examined counts trace frame sizes.
// The "par" fragment is 2 head + 4 mask + 3 = 9 bytes, and a Close carrying only a code is 2 + 4 +
// 2 = 8. So 9 + 8 bytes are examined, and the final fragment is left unread. An empty Close is 6
// bytes.
std::vector<StreamCase> stream_cases() {
    // 70000 bytes needs the 64-bit length form, and it is over 5000, so it skips the byte-by-byte
    // run.
    const std::string long_text(70000, 'x');
    return {
        {"TextAndBinary", text("hello") + binary(bytes({0, 1, 0xFF})), {{0, "hello"}, {128, bytes({0, 1, 0xFF})}}, {},
         End::NONE, 0},
        {"EmptyMessages", text("") + binary(""), {{0, ""}, {128, ""}}, {}, End::NONE, 0},
        {"Length125", text(std::string(125, 'a')), {{0, std::string(125, 'a')}}, {}, End::NONE, 0},
        {"Length126", text(std::string(126, 'b')), {{0, std::string(126, 'b')}}, {}, End::NONE, 0},
        {"Length65535", binary(std::string(65535, 'c')), {{128, std::string(65535, 'c')}}, {}, End::NONE, 0},
        {"Length65536", binary(std::string(65536, 'd')), {{128, std::string(65536, 'd')}}, {}, End::NONE, 0},
        {"LongText", text(long_text), {{0, long_text}}, {}, End::NONE, 0},
        {"Fragments", client_frame(0x01, "Hel") + client_frame(0x00, "lo, ") + client_frame(0x80, "world"),
         {{0, "Hello, world"}}, {}, End::NONE, 0},
        {"CodePointAcrossFragments", client_frame(0x01, KAPPA.substr(0, 3)) + client_frame(0x80, KAPPA.substr(3)),
         {{0, KAPPA}}, {}, End::NONE, 0},
        {"EmptyFragments", client_frame(0x02, "") + client_frame(0x00, "") + client_frame(0x80, "z"), {{128, "z"}}, {},
         End::NONE, 0},
        {"PingAnswered", client_frame(0x89, "are you there") + text("after"), {{0, "after"}}, {pong("are you there")},
         End::NONE, 0},
        {"PingBetweenFragments",
         client_frame(0x01, "one ") + client_frame(0x89, "p") + client_frame(0x80, "two"),
         {{0, "one two"}}, {pong("p")}, End::NONE, 0},
        {"UnsolicitedPongIgnored", client_frame(0x8A, "x") + text("y"), {{0, "y"}}, {}, End::NONE, 0},
        {"PingOf125Bytes", client_frame(0x89, std::string(125, 'q')), {}, {pong(std::string(125, 'q'))}, End::NONE, 0},
        {"PingsAroundEveryFragment",
         client_frame(0x89, "1") + client_frame(0x01, "a") + client_frame(0x89, "2") + client_frame(0x00, "b") +
             client_frame(0x89, "3") + client_frame(0x80, "c") + client_frame(0x89, "4"),
         {{0, "abc"}}, {pong("1"), pong("2"), pong("3"), pong("4")}, End::NONE, 0},
        {"EveryTextFragmentSplitInsideACodePoint",
         client_frame(0x01, KAPPA.substr(0, 1)) + client_frame(0x00, KAPPA.substr(1, 2)) +
             client_frame(0x00, KAPPA.substr(3, 3)) + client_frame(0x00, KAPPA.substr(6, 4)) +
             client_frame(0x80, KAPPA.substr(10)),
         {{0, KAPPA}}, {}, End::NONE, 0},
        {"ZeroLengthTextFragments", client_frame(0x01, "") + client_frame(0x00, "") + client_frame(0x80, ""), {{0, ""}},
         {}, End::NONE, 0},
        {"BinaryIsNotCheckedAsUtf8", client_frame(0x02, "\xED\xA0") + client_frame(0x80, "\x80\xFF\xE2"),
         {{128, "\xED\xA0\x80\xFF\xE2"}}, {}, End::NONE, 0},
        // The Close ends the stream inside the message, which is dropped; what follows is not read.
        {"CloseInsideAFragmentedMessage", client_frame(0x01, "par") + close_with(1000) + client_frame(0x80, "t"), {}, {},
         End::PEER_CLOSE, 1000, 9 + 8},
        {"EmptyClose", close_frame("") + text("ignored"), {}, {}, End::PEER_CLOSE, 0, 6},
        {"CloseWithCodeAndReason", close_with(1000, "bye " + KAPPA), {}, {}, End::PEER_CLOSE, 1000},
        {"CloseWithApplicationCode", close_with(4999), {}, {}, End::PEER_CLOSE, 4999},
        {"ExactlyTheBound", text(std::string(300, 'e')), {{0, std::string(300, 'e')}}, {}, End::NONE, 0,
         std::string::npos, 300},
        {"FragmentsExactlyTheBound", client_frame(0x01, std::string(200, 'f')) + client_frame(0x80, std::string(100, 'g')),
         {{0, std::string(200, 'f') + std::string(100, 'g')}}, {}, End::NONE, 0, std::string::npos, 300},
    };
}

class Stream : public ::testing::TestWithParam<StreamCase> {};

TEST_P(Stream, SameOutcomeWholeAtEverySplitAndByteByByte) {
    const StreamCase& c = GetParam();
    Outcome expected;
    expected.messages = c.messages;
    expected.replies = c.replies;
    expected.end = c.end;
    expected.code = c.code;
    // npos stands for the whole stream: a case with no Close expects every byte examined.
    expected.examined = c.examined == std::string::npos ? c.stream.size() : c.examined;
    EXPECT_EQ(parse(c.stream, {}, c.max_message), expected);
    // Long streams: every split near the frame boundaries and a spread of others.
    const std::size_t size = c.stream.size();
    // Near each end of the stream every offset is cut. In a long stream the middle is cut every
    // size/97 bytes. For example, Length65536 is 65536 + 2 + 8 + 4 = 65550 bytes, so the step is
    // 675.
    const std::size_t step = size > 600 ? size / 97 : 1;
    for (std::size_t cut = 0; cut <= size; cut += (cut < 300 || size - cut < 300) ? 1 : step) {
        ASSERT_EQ(parse(c.stream, {cut}, c.max_message), expected) << "split at " << cut;
    }
    // Byte-by-byte feeding is limited to streams of up to 5000 bytes. Each byte becomes its own
    // piece, copied into its own string.
    if (size <= 5000) {
        // Cuts 1 through size-1 give exactly size pieces of one byte each.
        std::vector<std::size_t> every;
        for (std::size_t i = 1; i < size; ++i) {
            every.push_back(i);
        }
        EXPECT_EQ(parse(c.stream, every, c.max_message), expected) << "byte by byte";
    }
}

INSTANTIATE_TEST_SUITE_P(Streams, Stream, ::testing::ValuesIn(stream_cases()),
                         [](const auto& info) { return std::string(info.param.name); });

struct ErrorCase {
    const char* name;
    std::string stream;
    int code;
    std::vector<std::pair<int, std::string>> delivered_before = {};
};

// Framing faults end with 1002, invalid UTF-8 in text or a Close reason with 1007, and a declared
// or real size over the bound with 1009. Several things count as framing faults. Any RSV bit is
// one, since these frames go through no negotiated extension. Reserved opcodes, fragmented or
// oversized control frames, and lengths not in their shortest form are others. So are Close codes
// outside the accepted ranges, such as 999, 1004–1006, 1015, 1016, 2999, 5000 and 65535. 1000 and
// 4999 are accepted in the stream cases.
std::vector<ErrorCase> error_cases() {
    return {
        {"Unmasked", client_frame(0x81, "hi", false), 1002},
        {"Rsv1", client_frame(0xC1, "hi"), 1002},
        {"Rsv2", client_frame(0xA1, "hi"), 1002},
        {"Rsv3", client_frame(0x91, "hi"), 1002},
        {"ReservedDataOpcode3", client_frame(0x83, "hi"), 1002},
        {"ReservedDataOpcode7", client_frame(0x87, "hi"), 1002},
        {"ReservedControlOpcodeB", client_frame(0x8B, "hi"), 1002},
        {"ReservedControlOpcodeF", client_frame(0x8F, "hi"), 1002},
        {"FragmentedPing", client_frame(0x09, "hi"), 1002},
        {"FragmentedClose", client_frame(0x08, ""), 1002},
        {"ControlOver125", client_frame(0x89, std::string(126, 'p')), 1002},
        {"ContinuationWithoutMessage", client_frame(0x80, "hi"), 1002},
        {"NewDataFrameInsideMessage", client_frame(0x01, "a") + client_frame(0x81, "b"), 1002},
        {"LengthTopBitSet", head_declaring(0x82, 0x8000000000000000ULL), 1002},
        {"Length16BitNotShortest", client_frame(0x82, "short", true, 2), 1002},
        {"Length64BitNotShortest", client_frame(0x82, std::string(200, 'x'), true, 8), 1002},
        {"DeclaredOverTheBound", head_declaring(0x82, quenlo::RFC6455_MAX_MESSAGE + 1), 1009},
        {"InvalidUtf8", text("ok \xFF"), 1007},
        {"Utf8TruncatedAtMessageEnd", text("ok \xE2\x82"), 1007},
        {"Utf8InvalidInFirstFragment", client_frame(0x01, "\xED\xA0\x80") + client_frame(0x80, "ok"), 1007},
        {"Utf8TruncatedAcrossFragments", client_frame(0x01, "\xF0\x9F") + client_frame(0x80, "ok"), 1007},
        {"CloseOneByte", close_frame("\x03"), 1002},
        {"CloseCode999", close_with(999), 1002},
        {"CloseCode1004", close_with(1004), 1002},
        {"CloseCode1005", close_with(1005), 1002},
        {"CloseCode1006", close_with(1006), 1002},
        {"CloseCode1015", close_with(1015), 1002},
        {"CloseCode1016", close_with(1016), 1002},
        {"CloseCode2999", close_with(2999), 1002},
        {"CloseCode5000", close_with(5000), 1002},
        {"CloseCode65535", close_with(65535), 1002},
        {"CloseReasonNotUtf8", close_with(1000, "\xC0\xAF"), 1007},
        {"MessagesBeforeTheErrorAreDelivered", text("fine") + client_frame(0x81, "x", false), 1002, {{0, "fine"}}},
    };
}

class ProtocolError : public ::testing::TestWithParam<ErrorCase> {};

TEST_P(ProtocolError, EndsWithItsCloseCodeHoweverFed) {
    const ErrorCase& c = GetParam();
    // Every split offset is tried, or every 37th for streams over 400 bytes. The error, its code
    // and the messages delivered before it must be the same wherever the stream is cut.
    for (std::size_t cut = 0; cut <= c.stream.size(); cut += c.stream.size() > 400 ? 37 : 1) {
        const Outcome outcome = parse(c.stream, {cut});
        ASSERT_EQ(outcome.end, End::PROTOCOL_ERROR) << "split at " << cut;
        ASSERT_EQ(outcome.code, c.code) << "split at " << cut;
        // Messages finished before the faulty frame still reach the collector; only the failing
        // one is lost.
        ASSERT_EQ(outcome.messages, c.delivered_before) << "split at " << cut;
    }
}

INSTANTIATE_TEST_SUITE_P(Errors, ProtocolError, ::testing::ValuesIn(error_cases()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Rfc6455Parser, InvalidTextFailsAtTheBadByteBeforeTheFrameEnds) {
    // Only the head and the first three payload bytes arrive, the third invalid: the parser fails
    // there, without waiting for the other 997 bytes.
    const std::string frame = text("ab\xFF" + std::string(997, 'c'));
    // The 1000-byte payload needs the 16-bit length form, so the head is 2 + 2 + 4 mask = 8 bytes.
    // Feeding 8 + 3 bytes stops exactly after the 0xFF.
    const Outcome outcome = parse(frame.substr(0, 8 + 3), {});
    EXPECT_EQ(outcome.end, End::PROTOCOL_ERROR);
    EXPECT_EQ(outcome.code, 1007);
}

TEST(Rfc6455Parser, BoundDecidedFromTheDeclaredLengthBeforeBuffering) {
    Rfc6455Parser parser;
    Outcome outcome;
    testsupport::Rfc6455Collect collect(outcome.messages, outcome.replies);
    // Exactly the bound is accepted (only its head is fed: nothing is buffered ahead of the bytes).
    std::string head = head_declaring(0x82, quenlo::RFC6455_MAX_MESSAGE);
    // Only the head arrives. A capacity of 0 shows that the parser reserves nothing for the
    // declared length and waits for the bytes.
    parser.feed(head.data(), head.size(), collect);
    EXPECT_EQ(parser.end(), End::NONE);
    EXPECT_EQ(parser.capacity(), 0u);
    // Declared over the bound, as a continuation of a message already holding bytes: refused at once.
    Rfc6455Parser second(1000);
    std::string stream = client_frame(0x02, std::string(600, 'a')) + head_declaring(0x00, 401);
    second.feed(stream.data(), stream.size(), collect);
    EXPECT_EQ(second.end(), End::PROTOCOL_ERROR);
    EXPECT_EQ(second.close_code(), 1009);
    EXPECT_EQ(second.capacity(), 0u) << "the bytes held for the refused message are let go";
}

TEST(Rfc6455Parser, TheRealBoundAcrossFragments) {
    // The first fragment holds the bound minus 2 bytes. Adding "yz" makes exactly the bound and is
    // delivered; "xyz" goes one byte over, ends with 1009 and delivers nothing.
    const std::string first = client_frame(0x02, std::string(quenlo::RFC6455_MAX_MESSAGE - 2, 'm'));
    // Two more bytes make exactly the bound; three pass it.
    Outcome fits = parse(first + client_frame(0x80, "yz"), {});
    ASSERT_EQ(fits.messages.size(), 1u);
    EXPECT_EQ(fits.messages[0].second.size(), quenlo::RFC6455_MAX_MESSAGE);
    EXPECT_EQ(fits.end, End::NONE);
    const Outcome over = parse(first + client_frame(0x80, "xyz"), {});
    EXPECT_TRUE(over.messages.empty());
    EXPECT_EQ(over.end, End::PROTOCOL_ERROR);
    EXPECT_EQ(over.code, 1009);
}

// Each fragment is 2 head + 4 mask + 1 payload = 7 bytes, so 200000 of them are about 1.4 MB in
// 4096-byte reads. The single delivered message must hold all 200000 payload bytes, in order.
TEST(Rfc6455Parser, ManyTinyFragmentsMakeOneMessage) {
    constexpr int COUNT = 200000;
    std::string stream = client_frame(0x01, "s");
    for (int i = 1; i < COUNT - 1; ++i) {
        stream += client_frame(0x00, "t");
    }
    stream += client_frame(0x80, "u");
    Rfc6455Parser parser;
    Outcome outcome;
    testsupport::Rfc6455Collect collect(outcome.messages, outcome.replies);
    // In reads of 4 KiB, as the connection loop feeds them.
    for (std::size_t at = 0; at < stream.size(); at += 4096) {
        // substr clamps at the end, so the last read is shorter than 4096.
        std::string piece = stream.substr(at, 4096);
        parser.feed(piece.data(), piece.size(), collect);
    }
    ASSERT_EQ(outcome.messages.size(), 1u);
    EXPECT_EQ(outcome.messages[0].second, "s" + std::string(COUNT - 2, 't') + "u");
}

// unmask must match a plain XOR with key[(phase + i) % 4]. Offsets 0–8 give misaligned starts.
// Sizes around 8 and 16 cross word widths and leave tails. Size 0 must change nothing. The
// furthest byte touched is 8 + 90, still inside the 100-byte buffer.
TEST(Rfc6455Parser, UnmaskWordByWordEqualsByteByByte) {
    const unsigned char key[4] = {0xA1, 0x52, 0x03, 0xF4};
    std::string original;
    for (int i = 0; i < 100; ++i) {
        original += static_cast<char>(i * 7 + 3);
    }
    for (std::size_t offset = 0; offset < 9; ++offset) {
        for (std::size_t phase = 0; phase < 4; ++phase) {
            for (std::size_t size : {0, 1, 7, 8, 9, 15, 16, 17, 64, 90}) {
                std::string data = original;
                quenlo::unmask(data.data() + offset, size, key, phase);
                std::string expected = original;
                for (std::size_t i = 0; i < size; ++i) {
                    expected[offset + i] = static_cast<char>(expected[offset + i] ^ key[(phase + i) % 4]);
                }
                // The whole buffer is compared, so bytes outside [offset, offset+size) must also
                // stay untouched.
                ASSERT_EQ(data, expected) << "offset " << offset << " phase " << phase << " size " << size;
            }
        }
    }
}

// Server heads are unmasked and use the shortest length form. That gives 2 bytes up to 125, 4
// bytes with marker 126 and a 16-bit length, and 10 bytes with marker 127 and a 64-bit length. A
// Close with code 0 has an empty payload; 1001 is written as 0x03 0xE9.
TEST(Rfc6455Encoder, ShortestLengthForms) {
    unsigned char head[quenlo::MAX_FRAME_HEAD];
    EXPECT_EQ(quenlo::encode_frame_head(quenlo::OPCODE_TEXT, 125, head), 2u);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(head), 2), bytes({0x81, 125}));
    EXPECT_EQ(quenlo::encode_frame_head(quenlo::OPCODE_BINARY, 126, head), 4u);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(head), 4), bytes({0x82, 126, 0, 126}));
    EXPECT_EQ(quenlo::encode_frame_head(quenlo::OPCODE_TEXT, 65535, head), 4u);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(head), 4), bytes({0x81, 126, 0xFF, 0xFF}));
    EXPECT_EQ(quenlo::encode_frame_head(quenlo::OPCODE_TEXT, 65536, head), 10u);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(head), 10), bytes({0x81, 127, 0, 0, 0, 0, 0, 1, 0, 0}));
    EXPECT_EQ(quenlo::encode_close_frame(0, head), 2u);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(head), 2), bytes({0x88, 0}));
    EXPECT_EQ(quenlo::encode_close_frame(1001, head), 4u);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(head), 4), bytes({0x88, 2, 0x03, 0xE9}));
}

// plan_message maps types 0–127, and -1, to text and 128–255 to binary. result is the payload size
// sent. A null pointer with size 10 sends an empty text frame with result 0. Text that is not
// valid UTF-8 is not sendable.
TEST(Rfc6455Protocol, MessagePlans) {
    const quenlo::Rfc6455Protocol protocol;
    const auto head = [](const quenlo::FramePlan& plan) {
        return std::string(reinterpret_cast<const char*>(plan.head), plan.head_size);
    };
    auto plan = protocol.plan_message(0, "hello", 5);
    EXPECT_TRUE(plan.sendable);
    EXPECT_EQ(head(plan), bytes({0x81, 5}));
    EXPECT_EQ(plan.result, 5);
    EXPECT_FALSE(plan.trailer);
    plan = protocol.plan_message(127, "x", 1);
    EXPECT_EQ(head(plan), bytes({0x81, 1})) << "the whole text range sends text";
    plan = protocol.plan_message(128, "\xFF\x00", 2);
    EXPECT_EQ(head(plan), bytes({0x82, 2}));
    plan = protocol.plan_message(-1, "x", 1);
    EXPECT_EQ(head(plan), bytes({0x81, 1}));
    plan = protocol.plan_message(0xFF, nullptr, 0);
    // Type 0xFF with no data still plans an empty binary frame here. For the draft protocols
    // below, the bytes 0xFF 0x00 are their closing frame.
    EXPECT_EQ(head(plan), bytes({0x82, 0})) << "an empty binary frame, not a close";
    EXPECT_FALSE(plan.closing);
    plan = protocol.plan_message(0, nullptr, 10);
    EXPECT_TRUE(plan.sendable);
    EXPECT_EQ(plan.result, 0);
    EXPECT_EQ(head(plan), bytes({0x81, 0}));
    plan = protocol.plan_message(0, "bad \xC0\xAF", 6);
    EXPECT_FALSE(plan.sendable) << "invalid text is not sent";
    EXPECT_EQ(plan.result, 0);
}

TEST(Rfc6455Protocol, ClosingFrames) {
    const auto frame_of = [](const quenlo::WireProtocol& protocol, quenlo::EndCause cause) {
        const quenlo::ClosingFrame frame = protocol.closing_frame(cause);
        return std::string(reinterpret_cast<const char*>(frame.bytes), frame.size);
    };
    // A Protocol that has read nothing closes with 1000 for a server close and 1001 for going
    // away. It sends no frame when input ended, and it still expects the peer's Close afterwards.
    const quenlo::Rfc6455Protocol idle;
    EXPECT_EQ(frame_of(idle, quenlo::EndCause::SERVER_CLOSE), bytes({0x88, 2, 0x03, 0xE8}));
    EXPECT_EQ(frame_of(idle, quenlo::EndCause::GOING_AWAY), bytes({0x88, 2, 0x03, 0xE9}));
    EXPECT_EQ(frame_of(idle, quenlo::EndCause::INPUT_ENDED), "");
    EXPECT_TRUE(idle.awaits_peer_closing());

    quenlo::Rfc6455Protocol echoed;
    Outcome outcome;
    // Discards every event; only the stop state and the closing frame are checked.
    class Events final : public quenlo::WireProtocol::Events {
    public:
        void message(int, const char*, std::size_t) override {}
        void reply(const char*, std::size_t) override {}
    } events;
    std::string stream = close_with(4001, "app");
    echoed.feed(stream.data(), stream.size(), events);
    ASSERT_TRUE(echoed.stopped());
    EXPECT_EQ(echoed.stop_cause(), quenlo::EndCause::PEER_CLOSED);
    // After a peer Close, the closing frame echoes the peer's own code: 4001 is 0x0F 0xA1.
    EXPECT_EQ(frame_of(echoed, quenlo::EndCause::PEER_CLOSED), bytes({0x88, 2, 0x0F, 0xA1}));

    quenlo::Rfc6455Protocol faulted;
    stream = client_frame(0x81, "x", false);
    faulted.feed(stream.data(), stream.size(), events);
    ASSERT_TRUE(faulted.stopped());
    EXPECT_EQ(faulted.stop_cause(), quenlo::EndCause::PEER_FAULT);
    // An unmasked client frame stops the parser with a peer fault, and the closing frame carries
    // 1002 (0x03 0xEA).
    EXPECT_EQ(frame_of(faulted, quenlo::EndCause::PEER_FAULT), bytes({0x88, 2, 0x03, 0xEA}));

    const quenlo::DraftProtocol draft76(true);
    const quenlo::DraftProtocol draft75(false);
    // draft76 closes with 0xFF 0x00 on a server close. draft75 sends nothing then, and sends 0xFF
    // 0x00 only when input ended, marked as not final.
    EXPECT_EQ(frame_of(draft76, quenlo::EndCause::SERVER_CLOSE), bytes({0xFF, 0}));
    EXPECT_EQ(frame_of(draft75, quenlo::EndCause::SERVER_CLOSE), "");
    EXPECT_EQ(frame_of(draft75, quenlo::EndCause::INPUT_ENDED), bytes({0xFF, 0}));
    EXPECT_FALSE(draft75.closing_frame(quenlo::EndCause::INPUT_ENDED).final);
}

}  // namespace
