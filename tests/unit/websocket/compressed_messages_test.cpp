// Compressed messages: the deflater and inflater against each other and against zlib used directly
// as the peer, with and without context takeover; the RFC 6455 parser with compression agreed, fed
// compressed messages cut into frames at every boundary and reads at every offset; the errors RSV1
// and bad data lead to; and a decompression bomb stopped at the bound.
#include "message_deflater.h"
#include "message_inflater.h"
#include "permessage_deflate.h"
#include "rfc6455_collect.h"
#include "rfc6455_frames.h"
#include "rfc6455_wire.h"
#include "sample_text.h"
#include "zlib_streams.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

using quenlo::DeflateAgreement;
using quenlo::MessageDeflater;
using quenlo::MessageInflater;
using quenlo::Rfc6455Parser;
using End = quenlo::Rfc6455Parser::End;
using testsupport::json_like;

// The four length bytes of the empty stored block that ends every sync flush. Senders strip them
// from each message and inflaters add them back.
const std::string TAIL("\x00\x00\xFF\xFF", 4);

// A xorshift generator with a fixed seed, so the noise is the same on every run and does not
// compress.
std::string pseudo_random(std::size_t size) {
    std::string out(size, '\0');
    // The state must not start at zero, or every shift would keep it at zero.
    std::uint32_t x = 2463534242u;
    for (char& c : out) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        c = static_cast<char>(x);
    }
    return out;
}

// zlib used directly, as a client would: raw DEFLATE, a sync flush per message, the tail left out.
class ReferenceDeflater {
public:
    // Window bits of -15 give raw DEFLATE with no zlib header or checksum; level 6 and memLevel 8.
    explicit ReferenceDeflater(bool context_takeover, int flush = Z_SYNC_FLUSH)
        : takeover_(context_takeover), flush_(flush) {
        deflateInit2(&z_, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
    }
    ~ReferenceDeflater() { deflateEnd(&z_); }
    std::string compress(const std::string& message) {
        // An empty message under sync flush is sent as a single zero byte, which inflates to
        // nothing.
        if (message.empty() && flush_ == Z_SYNC_FLUSH) {
            return std::string(1, '\0');  // zlib writes nothing for a second flush in a row
        }
        // 1024 bytes above the message size leave room for one deflate call to write all its
        // output, even for input that does not compress.
        std::string out(message.size() + 1024, '\0');
        z_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(message.data()));
        z_.avail_in = static_cast<uInt>(message.size());
        z_.next_out = reinterpret_cast<Bytef*>(out.data());
        z_.avail_out = static_cast<uInt>(out.size());
        deflate(&z_, flush_);
        out.resize(out.size() - z_.avail_out);
        if (flush_ == Z_SYNC_FLUSH) {
            // The output of a sync flush must end in TAIL; it is checked, then cut off as a client
            // would.
            EXPECT_EQ(out.substr(out.size() - 4), TAIL);
            out.resize(out.size() - 4);
        }
        // Without takeover each message starts with an empty history. After Z_FINISH the stream is
        // ended and takes no more input until it is reset.
        if (!takeover_ || flush_ == Z_FINISH) {
            deflateReset(&z_);
        }
        return out;
    }

private:
    z_stream z_{};
    bool takeover_;
    int flush_;
};

class ReferenceInflater {
public:
    // Raw inflate with the full 15-bit window, matching the reference deflater.
    explicit ReferenceInflater(bool context_takeover) : takeover_(context_takeover) { inflateInit2(&z_, -15); }
    ~ReferenceInflater() { inflateEnd(&z_); }
    std::string inflate_message(const std::string& payload) {
        // TAIL is put back so that inflate ends the message at a byte boundary.
        const std::string in = payload + TAIL;
        std::string out;
        z_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
        z_.avail_in = static_cast<uInt>(in.size());
        char buffer[4096];
        // The 4096-byte buffer is refilled while inflate fills it completely. Z_BUF_ERROR on the
        // last round only means there was no more to do.
        do {
            z_.next_out = reinterpret_cast<Bytef*>(buffer);
            z_.avail_out = sizeof buffer;
            const int status = inflate(&z_, Z_SYNC_FLUSH);
            EXPECT_TRUE(status == Z_OK || status == Z_BUF_ERROR) << status;
            out.append(buffer, sizeof buffer - z_.avail_out);
        } while (z_.avail_out == 0);
        // The whole payload, TAIL included, must be used up.
        EXPECT_EQ(z_.avail_in, 0u);
        if (!takeover_) {
            inflateReset(&z_);
        }
        return out;
    }

private:
    z_stream z_{};
    bool takeover_;
};

// Collects inflated text and checks that the inflater never hands over more than STEP bytes at
// once.
class Gather final : public MessageInflater::Sink {
public:
    bool write(const char* data, std::size_t size) override {
        EXPECT_LE(size, MessageInflater::STEP);
        text.append(data, size);
        return true;
    }
    std::string text;
};

// The same takeover setting in both directions.
DeflateAgreement agreement(bool takeover) {
    DeflateAgreement a;
    a.server_context_takeover = takeover;
    a.client_context_takeover = takeover;
    return a;
}

// A threshold of 0 sends every message to the compressor, even empty ones; the threshold test
// shows that sizes below the threshold go plain.
quenlo::CompressionOptions no_threshold() {
    quenlo::CompressionOptions options;
    options.threshold = 0;
    return options;
}

// The 20,000-byte feed appears twice, to measure what a kept history saves. Two empty messages, a
// one-byte message and a 100,000-byte message follow.
std::vector<std::string> message_sequence() {
    const std::string feed = json_like(20000);
    return {feed, feed, "", json_like(300, 2), std::string(1, 'x'), json_like(100000, 3), "", json_like(300, 2)};
}

class ContextTakeover : public ::testing::TestWithParam<bool> {};

// The server's deflater, read by zlib as a client would and by the server's own inflater.
TEST_P(ContextTakeover, DeflaterOutputInflatesByZlibAndByTheInflater) {
    const bool takeover = GetParam();
    MessageDeflater deflater(agreement(takeover), no_threshold());
    MessageInflater inflater(15, takeover);
    ReferenceInflater reference(takeover);
    std::vector<std::size_t> sizes;
    for (const std::string& message : message_sequence()) {
        std::string payload;
        const MessageDeflater::Result result = deflater.compress(message.data(), message.size(), payload);
        // One byte grows when compressed, and with no history to keep in step the deflater sends
        // it plain.
        if (message.size() == 1 && !takeover) {
            // Compressed, one byte grows; without a shared history it is better sent as it is.
            EXPECT_EQ(result, MessageDeflater::Result::PLAIN);
            continue;
        }
        ASSERT_EQ(result, MessageDeflater::Result::COMPRESSED) << message.size();
        sizes.push_back(payload.size());
        if (message.empty()) {
            // The empty message becomes the single zero byte, as ReferenceDeflater makes it.
            EXPECT_EQ(payload, std::string(1, '\0'));
        }
        EXPECT_EQ(reference.inflate_message(payload), message);
        Gather gather;
        // The bound passed is exactly the message size, so output that just fills the bound must
        // still be accepted.
        ASSERT_EQ(inflater.feed(payload.data(), payload.size(), message.size(), gather), MessageInflater::Result::OK);
        ASSERT_EQ(inflater.finish(message.size(), gather), MessageInflater::Result::OK);
        EXPECT_EQ(gather.text, message);
        // Between messages only a connection with context takeover holds a stream.
        EXPECT_EQ(deflater.holds_stream(), takeover);
        EXPECT_EQ(inflater.holds_stream(), takeover);
    }
    // The repeated message costs little with the history kept, as much again without.
    if (takeover) {
        // With history, the repeated 20,000-byte message costs under a quarter of its first
        // sending.
        EXPECT_LT(sizes[1], sizes[0] / 4);
    } else {
        // Without history, equal input gives output of equal size.
        EXPECT_EQ(sizes[1], sizes[0]);
    }
}

// A client's messages, compressed by zlib and fed to the inflater in pieces of every size.
TEST_P(ContextTakeover, ZlibOutputInflatesInPiecesOfEverySize) {
    const bool takeover = GetParam();
    const std::vector<std::string> messages = {json_like(600), json_like(600), "", json_like(700, 5)};
    std::vector<std::string> payloads;
    ReferenceDeflater reference(takeover);
    for (const std::string& message : messages) {
        payloads.push_back(reference.compress(message));
    }
    // Piece sizes run from 1 to one past the first payload, with a fresh inflater for each size.
    // With takeover, history then spans only the messages fed at that size.
    for (std::size_t piece = 1; piece <= payloads[0].size() + 1; ++piece) {
        MessageInflater inflater(15, takeover);
        for (std::size_t m = 0; m < messages.size(); ++m) {
            Gather gather;
            const std::string& payload = payloads[m];
            for (std::size_t at = 0; at < payload.size(); at += piece) {
                // The last piece of a payload may be shorter than the others.
                ASSERT_EQ(inflater.feed(payload.data() + at, std::min(piece, payload.size() - at),
                                        quenlo::RFC6455_MAX_MESSAGE, gather),
                          MessageInflater::Result::OK);
            }
            ASSERT_EQ(inflater.finish(quenlo::RFC6455_MAX_MESSAGE, gather), MessageInflater::Result::OK);
            ASSERT_EQ(gather.text, messages[m]) << "piece " << piece << ", message " << m;
        }
    }
}

// A sender that ends each message with a final block: its next message may still refer back.
TEST_P(ContextTakeover, MessagesEndingInAFinalBlock) {
    const bool takeover = GetParam();
    MessageInflater inflater(15, takeover);
    // A finished stream for each message, reset afterwards (see compress), with no takeover on
    // this side.
    ReferenceDeflater final_blocks(false, Z_FINISH);
    const std::string message = json_like(5000);
    // Three rounds show the inflater accepts a new message after a final block, with or without
    // takeover.
    for (int i = 0; i < 3; ++i) {
        const std::string payload = final_blocks.compress(message);
        Gather gather;
        ASSERT_EQ(inflater.feed(payload.data(), payload.size(), 1 << 20, gather), MessageInflater::Result::OK);
        ASSERT_EQ(inflater.finish(1 << 20, gather), MessageInflater::Result::OK);
        EXPECT_EQ(gather.text, message);
    }
    // Bytes after the final block within the same message are not DEFLATE data.
    Gather gather;
    // One zero byte after the final block.
    const std::string extra = final_blocks.compress(message) + std::string(1, '\0');
    EXPECT_EQ(inflater.feed(extra.data(), extra.size(), 1 << 20, gather), MessageInflater::Result::INVALID_DATA);
}

// The prefix is empty; cases are named On and Off after the parameter.
INSTANTIATE_TEST_SUITE_P(, ContextTakeover, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "On" : "Off"; });

TEST(MessageDeflater, ThresholdAndIncompressibleMessagesGoPlain) {
    quenlo::CompressionOptions options;
    options.threshold = 100;
    MessageDeflater deflater(agreement(false), options);
    std::string out;
    // 99 bytes is under the threshold of 100 and goes plain; exactly 100 is compressed.
    const std::string small = json_like(99);
    EXPECT_EQ(deflater.compress(small.data(), small.size(), out), MessageDeflater::Result::PLAIN);
    const std::string at_threshold = json_like(100);
    EXPECT_EQ(deflater.compress(at_threshold.data(), at_threshold.size(), out), MessageDeflater::Result::COMPRESSED);
    // 5,000 bytes of noise would grow, so without shared history it goes plain.
    const std::string noise = pseudo_random(5000);
    EXPECT_EQ(deflater.compress(noise.data(), noise.size(), out), MessageDeflater::Result::PLAIN);
    // With the history shared, even an incompressible message has to go through the compressor.
    MessageDeflater keeping(agreement(true), options);
    ASSERT_EQ(keeping.compress(noise.data(), noise.size(), out), MessageDeflater::Result::COMPRESSED);
    ReferenceInflater reference(true);
    // The output is still valid DEFLATE that decodes to the noise.
    EXPECT_EQ(reference.inflate_message(out), noise);
}

TEST(MessageDeflater, SmallerWindowsAndLevels) {
    // Window bits 9, 12 and 15, each with level 9 and memLevel 1.
    for (const int bits : {9, 12, 15}) {
        DeflateAgreement a = agreement(false);
        a.server_window_bits = bits;
        quenlo::CompressionOptions options = no_threshold();
        options.level = 9;
        options.mem_level = 1;
        MessageDeflater deflater(a, options);
        const std::string message = json_like(50000, 9);
        std::string out;
        ASSERT_EQ(deflater.compress(message.data(), message.size(), out), MessageDeflater::Result::COMPRESSED);
        // A client inflating with only the announced window reads it.
        z_stream z{};
        // A negative window size gives a raw inflater with exactly the announced window, so a back
        // reference beyond it would fail to inflate.
        ASSERT_EQ(inflateInit2(&z, -bits), Z_OK);
        const std::string in = out + TAIL;
        // One byte beyond the message, so output longer than the message shows up as a size
        // mismatch.
        std::string inflated(message.size() + 1, '\0');
        z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
        z.avail_in = static_cast<uInt>(in.size());
        z.next_out = reinterpret_cast<Bytef*>(inflated.data());
        z.avail_out = static_cast<uInt>(inflated.size());
        EXPECT_EQ(inflate(&z, Z_SYNC_FLUSH), Z_OK) << bits;
        inflated.resize(inflated.size() - z.avail_out);
        inflateEnd(&z);
        EXPECT_EQ(inflated, message) << bits;
    }
}

// DEFLATE's best case written by hand: one literal zero, then copies of 258 bytes at distance 1, 13
// bits each, in one fixed-Huffman block ended by a sync flush (tail left out). About 6.5 MiB of it
// inflate to 1 GiB.
std::string zero_bomb(std::uint64_t inflated) {
    // bits holds output bits not yet written and count how many of them there are.
    std::string out;
    std::uint32_t bits = 0;
    int count = 0;
    // Places the n bits of value above the pending ones and writes out whole bytes, lowest bits
    // first.
    auto put = [&](std::uint32_t value, int n) {  // LSB first
        bits |= value << count;
        count += n;
        while (count >= 8) {
            out += static_cast<char>(bits & 0xFF);
            bits >>= 8;
            count -= 8;
        }
    };
    // Reverses the n code bits so that put writes the first code bit first.
    auto put_code = [&](std::uint32_t code, int n) {  // Huffman codes go MSB first
        std::uint32_t reversed = 0;
        for (int i = 0; i < n; ++i) {
            reversed |= ((code >> i) & 1) << (n - 1 - i);
        }
        put(reversed, n);
    };
    put(0, 1);          // not the final block
    put(1, 2);          // fixed Huffman codes
    // In fixed Huffman coding, literal 0 is the 8-bit code 00110000.
    put_code(0x30, 8);  // literal 0
    // Length 258 (code 11000101) then distance 1 (code 00000), 13 bits written at once.
    const std::uint32_t copy = 0xA3;
    // Each copy adds 258 bytes, stopping before the total would pass inflated. For 1 GiB that is
    // about 4.16 million copies of 13 bits, about 6.45 MiB.
    for (std::uint64_t made = 1; made + 258 <= inflated; made += 258) {
        put(copy, 13);
    }
    put_code(0, 7);  // end of block
    // The header of a stored block, whose byte-aligned length bytes would be TAIL and are left
    // out.
    put(0, 3);       // the sync flush's empty stored block, whose length bytes are the tail
    // Pads to a byte boundary, as the stored block's length bytes would require.
    if (count > 0) {
        put(0, 8 - count);
    }
    return out;
}

TEST(MessageInflater, BombStopsAtTheBoundInSteps) {
    const std::string bomb = zero_bomb(std::uint64_t{1} << 30);
    ASSERT_LT(bomb.size(), 7u << 20);
    {
        // zlib agrees that this is a bomb: a 16 KiB start of it already gives 2.6 MB.
        ReferenceInflater reference(false);
        // 16,384 bytes hold about 10,080 copies of 13 bits, which inflate to about 2.6 MB.
        EXPECT_GT(reference.inflate_message(bomb.substr(0, 16384)).size(), 2'600'000u);
    }
    // A sink that counts the bytes it gets and records the most zlib memory in use during any
    // write.
    class Count final : public MessageInflater::Sink {
    public:
        bool write(const char*, std::size_t size) override {
            total += size;
            peak_zlib = std::max(peak_zlib, quenlo::zlib_bytes_in_use());
            return true;
        }
        std::uint64_t total = 0;
        std::size_t peak_zlib = 0;
    } count;
    const std::uint64_t limit = 1 << 20;
    // The pool is emptied first, so the baseline counts no pooled streams.
    quenlo::drain_zlib_pool();
    const std::size_t before = quenlo::zlib_bytes_in_use();
    MessageInflater inflater(15, false);
    // The bound is 1 MiB, far less than the 1 GiB the bomb inflates to.
    EXPECT_EQ(inflater.feed(bomb.data(), bomb.size(), limit, count), MessageInflater::Result::TOO_BIG);
    EXPECT_LE(count.total, limit);
    // Output stops within one STEP below the bound and never goes past it.
    EXPECT_GT(count.total, limit - MessageInflater::STEP);
    // The stream is given back when the message fails.
    EXPECT_FALSE(inflater.holds_stream());
    // One inflate stream's worth of zlib memory.
    EXPECT_LT(count.peak_zlib - before, 64u * 1024);
}

// What the parser reports.
struct Outcome {
    // Messages as (type, payload) pairs, the frames the parser asked to send back, and how and
    // with what code it ended.
    std::vector<std::pair<int, std::string>> messages;
    std::vector<std::string> replies;
    End end = End::NONE;
    int code = 0;
    // Defaulted equality lets EXPECT_EQ compare whole outcomes.
    bool operator==(const Outcome&) const = default;
};

// Prints payload sizes, not payloads, so that failures involving large messages stay readable.
std::ostream& operator<<(std::ostream& out, const Outcome& o) {
    out << "{messages:";
    for (const auto& [type, payload] : o.messages) {
        out << " (" << type << ", " << payload.size() << " bytes)";
    }
    return out << ", replies " << o.replies.size() << ", end " << static_cast<int>(o.end) << ", code " << o.code
               << "}";
}

// A masked client frame; first_byte holds FIN, RSV and the opcode.
std::string client_frame(int first_byte, const std::string& payload) {
    // Masked with a fixed key, as frames from a client must be.
    return testsupport::rfc6455_frame(first_byte, payload, std::string("\x37\xFA\x21\x3D", 4));
}

constexpr int FIN = 0x80;
constexpr int RSV1 = 0x40;

// One message as frames: the payload cut at the given offsets, RSV1 on the first frame only.
std::string fragments(int opcode, const std::string& payload, const std::vector<std::size_t>& cuts, bool compressed) {
    std::string out;
    std::size_t from = 0;
    // cuts.size() + 1 frames; two equal cuts make an empty frame.
    for (std::size_t i = 0; i <= cuts.size(); ++i) {
        const std::size_t to = i < cuts.size() ? cuts[i] : payload.size();
        // The opcode and RSV1 go on the first frame only, and FIN on the last only; the frames
        // between are continuations with opcode 0.
        const int first = (i == 0 ? opcode | (compressed ? RSV1 : 0) : 0) | (i == cuts.size() ? FIN : 0);
        out += client_frame(first, payload.substr(from, to - from));
        from = to;
    }
    return out;
}

// The parser as a connection with permessage-deflate runs it; the stream fed in reads of `read` bytes
// (0: whole), each read in a buffer of its own.
struct CompressedConnection {
    // A 15-bit inflater. With agreed false compression is never enabled, so RSV1 is a protocol
    // error.
    explicit CompressedConnection(bool takeover = false, std::uint64_t max_message = quenlo::RFC6455_MAX_MESSAGE,
                                  bool agreed = true)
        : inflater(15, takeover), parser(max_message) {
        if (agreed) {
            parser.enable_compression(&inflater);
        }
    }
    Outcome run(const std::string& stream, std::size_t read = 0) {
        Outcome outcome;
        testsupport::Rfc6455Collect collect(outcome.messages, outcome.replies);
        // A read size of 0 feeds the whole stream in one call.
        if (read == 0) {
            read = stream.size();
        }
        for (std::size_t at = 0; at < stream.size(); at += read) {
            // Each read is copied into its own string, so the parser cannot rely on an earlier
            // read's buffer still holding its bytes.
            std::string piece = stream.substr(at, read);
            parser.feed(piece.data(), piece.size(), collect);
        }
        outcome.end = parser.end();
        outcome.code = parser.close_code();
        return outcome;
    }
    MessageInflater inflater;
    Rfc6455Parser parser;
};

// An outcome with no end and code 0: the stream was read to its end without error.
Outcome delivered(std::vector<std::pair<int, std::string>> messages, std::vector<std::string> replies = {}) {
    Outcome o;
    o.messages = std::move(messages);
    o.replies = std::move(replies);
    return o;
}

// An outcome in which the parser ended with a protocol error and the given close code.
Outcome failed(int code) {
    Outcome o;
    o.end = End::PROTOCOL_ERROR;
    o.code = code;
    return o;
}

TEST(CompressedParser, MessageCutIntoFramesAtEveryBoundaryAndReadAtEveryOffset) {
    // "\xC3\xA9" is a two-byte UTF-8 sequence, so some cuts split the compressed bytes that encode
    // it.
    const std::string text = "caf\xC3\xA9 " + json_like(40);  // a two-byte sequence early on
    ReferenceDeflater reference(false);
    const std::string payload = reference.compress(text);
    const std::string follow_up = client_frame(FIN | 0x2, "plain");
    // Every pair of cut points i ≤ j gives three frames, some of them empty. A ping and a plain
    // binary message follow, to show the parser is back in step after the compressed message.
    for (std::size_t i = 0; i <= payload.size(); ++i) {
        for (std::size_t j = i; j <= payload.size(); ++j) {
            const std::string stream =
                fragments(0x1, payload, {i, j}, true) + client_frame(FIN | 0x9, "p") + follow_up;
            // A ping with payload "p" is answered by a final pong frame carrying the same byte.
            const Outcome expected = delivered({{0, text}, {128, "plain"}}, {std::string("\x8A\x01p", 3)});
            ASSERT_EQ(CompressedConnection().run(stream), expected) << i << " " << j;
            // Read sizes are tried only when j equals i or reaches the payload's end.
            if (j == i || j == payload.size()) {
                // Read sizes run from 1 to 8, then go up in steps of 7.
                for (std::size_t read = 1; read < stream.size(); read += read < 8 ? 1 : 7) {
                    ASSERT_EQ(CompressedConnection().run(stream, read), expected) << i << " " << j << " read " << read;
                }
            }
        }
    }
}

TEST(CompressedParser, FragmentedMessagesWithContextTakeoverAndPingsBetween) {
    ReferenceDeflater reference(true);
    // The same 3,000-byte message twice, so the second depends on the kept history, then 200,000
    // bytes and an empty message.
    const std::vector<std::string> messages = {json_like(3000, 1), json_like(3000, 1), json_like(200000, 4), ""};
    std::string stream;
    Outcome expected;
    for (const std::string& message : messages) {
        const std::string payload = reference.compress(message);
        // Cut at a third and at a half of the payload: three frames per message.
        stream += fragments(0x2, payload, {payload.size() / 3, payload.size() / 2}, true);
        stream += client_frame(FIN | 0x9, "");
        expected.messages.emplace_back(128, message);
        expected.replies.emplace_back("\x8A\x00", 2);
    }
    // The same stream fed whole and in reads of 4,096, 1,000 and 7 bytes.
    for (const std::size_t read : {std::size_t{0}, std::size_t{4096}, std::size_t{1000}, std::size_t{7}}) {
        EXPECT_EQ(CompressedConnection(true).run(stream, read), expected) << read;
    }
}

TEST(CompressedParser, MessagesAndErrors) {
    ReferenceDeflater reference(false);
    const std::string hello = reference.compress("hello");
    const std::string bad_utf8 = reference.compress("ok \xED\xA0\x80 surrogate");
    const std::string big = reference.compress(std::string(5000, 'a'));
    struct Case {
        const char* name;
        std::string stream;
        Outcome expected;
        bool agreed = true;
        std::uint64_t max_message = quenlo::RFC6455_MAX_MESSAGE;
    };
    // Close codes: 1002 for RSV bits where they are not allowed and for a new data frame inside an
    // unfinished message; 1007 for data that does not inflate, or inflates to invalid UTF-8 in a
    // text message; 1009 when the inflated or the compressed size passes max_message.
    const std::vector<Case> cases = {
        {"Compressed", client_frame(FIN | RSV1 | 0x1, hello), delivered({{0, "hello"}})},
        {"PlainOnACompressedConnection", client_frame(FIN | 0x1, "plain"), delivered({{0, "plain"}})},
        {"EmptyAsOneZeroByte", client_frame(FIN | RSV1 | 0x1, std::string(1, '\0')), delivered({{0, ""}})},
        {"EmptyAsNoBytes", client_frame(FIN | RSV1 | 0x2, "") + client_frame(FIN | RSV1 | 0x1, hello),
         delivered({{128, ""}, {0, "hello"}})},
        {"EmptyFragments", fragments(0x1, hello, {0, 0, hello.size(), hello.size()}, true), delivered({{0, "hello"}})},
        {"RsvWithoutTheExtension", client_frame(FIN | RSV1 | 0x1, hello), failed(1002), false},
        {"RsvOnAContinuation", client_frame(RSV1 | 0x1, hello.substr(0, 3)) + client_frame(FIN | RSV1, hello.substr(3)),
         failed(1002)},
        {"RsvOnAContinuationOfAPlainMessage", client_frame(0x1, "a") + client_frame(FIN | RSV1, "b"), failed(1002)},
        {"RsvOnAPing", client_frame(FIN | RSV1 | 0x9, ""), failed(1002)},
        {"RsvOnAClose", client_frame(FIN | RSV1 | 0x8, ""), failed(1002)},
        {"Rsv2", client_frame(FIN | 0x20 | 0x1, "x"), failed(1002)},
        {"Rsv1AndRsv3", client_frame(FIN | RSV1 | 0x10 | 0x1, hello), failed(1002)},
        {"NotDeflateData", client_frame(FIN | RSV1 | 0x2, "\xFF\xFF\xFF\xFF"), failed(1007)},
        {"CutInsideABlock", client_frame(FIN | RSV1 | 0x2, big.substr(0, big.size() / 2)), failed(1007)},
        {"InflatesToBadUtf8", client_frame(FIN | RSV1 | 0x1, bad_utf8), failed(1007)},
        {"InflatesToBadUtf8AsBinary", client_frame(FIN | RSV1 | 0x2, bad_utf8),
         delivered({{128, "ok \xED\xA0\x80 surrogate"}})},
        {"InflatedExactlyTheBound", client_frame(FIN | RSV1 | 0x2, big), delivered({{128, std::string(5000, 'a')}}),
         true, 5000},
        {"InflatedPastTheBound", client_frame(FIN | RSV1 | 0x2, big), failed(1009), true, 4999},
        {"CompressedBytesPastTheBound", client_frame(FIN | RSV1 | 0x2, pseudo_random(300)), failed(1009), true, 299},
        {"ErrorInsideAFragmentedCompressedMessage",
         client_frame(RSV1 | 0x1, hello.substr(0, 2)) + client_frame(FIN | 0x1, "x"), failed(1002)},
    };
    for (const Case& c : cases) {
        CompressedConnection connection(false, c.max_message, c.agreed);
        EXPECT_EQ(connection.run(c.stream), c.expected) << c.name;
        // After a protocol error the parser keeps no buffer capacity.
        if (c.expected.end == End::PROTOCOL_ERROR) {
            EXPECT_EQ(connection.parser.capacity(), 0u) << c.name;
        }
        // Without takeover the inflater holds no stream after any case, whether it succeeded or
        // failed.
        EXPECT_FALSE(connection.inflater.holds_stream()) << c.name;
    }
}

TEST(CompressedParser, CloseInsideACompressedMessageGivesTheStreamBack) {
    ReferenceDeflater reference(false);
    const std::string payload = reference.compress(json_like(2000));
    CompressedConnection connection;
    // The close payload 0x03E8 is code 1000.
    const std::string close = client_frame(FIN | 0x8, std::string("\x03\xE8", 2));
    Outcome expected;
    expected.end = End::PEER_CLOSE;
    expected.code = 1000;
    // The close frame comes between frames of an unfinished compressed message.
    EXPECT_EQ(connection.run(client_frame(RSV1 | 0x1, payload.substr(0, 100)) + close), expected);
    EXPECT_FALSE(connection.inflater.holds_stream());
}

TEST(CompressedParser, ServerFrameHeadMarksCompressedMessages) {
    unsigned char head[quenlo::MAX_FRAME_HEAD];
    // 300 bytes needs the 16-bit extended length, so the head is 2 + 2 = 4 bytes; 0xC1 is FIN,
    // RSV1 and the text opcode.
    ASSERT_EQ(quenlo::encode_frame_head(quenlo::OPCODE_TEXT, 300, head, true), 4u);
    EXPECT_EQ(head[0], 0xC1);
    // Without the last argument RSV1 stays clear. Three bytes fit in the 7-bit length, so the head
    // is 2 bytes, with 0x82 for FIN and binary.
    ASSERT_EQ(quenlo::encode_frame_head(quenlo::OPCODE_BINARY, 3, head), 2u);
    EXPECT_EQ(head[0], 0x82);
}

TEST(CompressedParser, BombEndsWith1009AtTheBound) {
    const std::string stream = client_frame(FIN | RSV1 | 0x2, zero_bomb(std::uint64_t{1} << 30));
    // A 1 MiB bound and the protocol maximum: the bomb must be stopped at either one.
    for (const std::uint64_t bound : {std::uint64_t{1} << 20, quenlo::RFC6455_MAX_MESSAGE}) {
        CompressedConnection connection(false, bound);
        // Fed in 64 KiB reads, so the bound is reached partway through the stream.
        EXPECT_EQ(connection.run(stream, 65536), failed(1009));
        EXPECT_EQ(connection.parser.capacity(), 0u);
        EXPECT_FALSE(connection.inflater.holds_stream());
    }
}

// Each of 50 pairs compresses and inflates one message without takeover, so each gives its streams
// back. The memory that stays in use must be that of one deflate stream and one inflate stream,
// however many pairs there were.
TEST(ZlibPool, IdleConnectionsHoldNothingAndThePoolHoldsOneStreamOfEachKind) {
    quenlo::drain_zlib_pool();
    const std::size_t before = quenlo::zlib_bytes_in_use();
    const std::string message = json_like(4000);
    {
        std::vector<std::unique_ptr<MessageDeflater>> deflaters;
        std::vector<std::unique_ptr<MessageInflater>> inflaters;
        for (int i = 0; i < 50; ++i) {
            deflaters.push_back(std::make_unique<MessageDeflater>(agreement(false), no_threshold()));
            inflaters.push_back(std::make_unique<MessageInflater>(15, false));
            std::string payload;
            ASSERT_EQ(deflaters.back()->compress(message.data(), message.size(), payload),
                      MessageDeflater::Result::COMPRESSED);
            Gather gather;
            ASSERT_EQ(inflaters.back()->feed(payload.data(), payload.size(), 1 << 20, gather),
                      MessageInflater::Result::OK);
            ASSERT_EQ(inflaters.back()->finish(1 << 20, gather), MessageInflater::Result::OK);
        }
        const std::size_t pooled = quenlo::zlib_bytes_in_use() - before;
        EXPECT_GT(pooled, 0u);
        EXPECT_LT(pooled, 400u * 1024);  // one deflate and one inflate stream, whatever the connections
    }
    quenlo::drain_zlib_pool();
    // Back at the baseline after draining, so no stream is still held elsewhere.
    EXPECT_EQ(quenlo::zlib_bytes_in_use(), before);
}

}  // namespace

// A stream given back while its thread ends, after the thread's pool is gone (a connection freed by
// another thread-local object's destructor), is freed rather than left in the dead pool.
TEST(ZlibPool, StreamGivenBackAfterThePoolIsGoneIsFreed) {
    quenlo::drain_zlib_pool();
    const std::size_t before = quenlo::zlib_bytes_in_use();
    std::thread([] {
        struct Holder {
            quenlo::ZStream stream;
            // give_back runs when the thread-local holder is destroyed, after the pool is gone.
            ~Holder() { stream.give_back(); }
        };
        thread_local Holder holder;  // made before the pool, so destroyed after it
        // create gives a stream owned by the holder, apart from the pool.
        holder.stream = quenlo::ZStream::create({.deflate = true});
        quenlo::ZStream::borrow({}).give_back();  // the pool comes into being now
    }).join();
    // Back at the baseline: the stream given back after the pool was gone was freed.
    EXPECT_EQ(quenlo::zlib_bytes_in_use(), before);
}
