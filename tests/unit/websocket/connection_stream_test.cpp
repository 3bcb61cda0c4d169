// The connection stream over an in-memory transport: deliveries at every split, the send limit, pings
// on an injected clock, the closing wait and the end of a connection.
#include "connection_stream.h"

#include <gtest/gtest.h>

#include <zlib.h>

#include <deque>
#include <thread>
#include <string>
#include <utility>
#include <vector>

#include "permessage_deflate.h"
#include "test_bytes.h"
#include "zlib_streams.h"

namespace {

using quenlo::ConnectionStream;
using quenlo::EndCause;
using quenlo::StreamTime;
using quenlo::StreamTransport;
using quenlo::Wire;
using Phase = quenlo::ConnectionStream::Phase;
using std::chrono::milliseconds;
using std::chrono::seconds;
using websocket_test::bytes;

std::string client_frame(int first_byte, const std::string& payload) {
    const std::string key = "\x0A\x1B\x2C\x3D";
    std::string out(1, static_cast<char>(first_byte));
    if (payload.size() < 126) {
        out += static_cast<char>(0x80 | payload.size());
    } else {
        out += static_cast<char>(0x80 | 126);
        out += static_cast<char>(payload.size() >> 8);
        out += static_cast<char>(payload.size() & 0xFF);
    }
    out += key;
    for (std::size_t i = 0; i < payload.size(); ++i) {
        out += static_cast<char>(payload[i] ^ key[i % 4]);
    }
    return out;
}

std::string server_text(const std::string& payload) { return std::string{'\x81', static_cast<char>(payload.size())} + payload; }
std::string server_close(int code) { return bytes({0x88, 0x02, code >> 8, code & 0xFF}); }

// A socket in memory: input is read as it was put in; output takes `room` bytes, then says AGAIN.
class MemoryTransport final : public StreamTransport {
public:
    Result read(char* buffer, std::size_t size) override {
        while (!input.empty() && input.front().empty()) {
            input.pop_front();
        }
        if (input.empty()) {
            return {ended ? Status::COMPLETE : Status::AGAIN, 0};
        }
        std::string& next = input.front();
        const std::size_t n = std::min(size, next.size());
        next.copy(buffer, n);
        next.erase(0, n);
        if (next.empty()) {
            input.pop_front();
        }
        return {Status::COMPLETE, n};
    }
    Result write(const iovec* pieces, int count) override {
        ++writes;
        std::size_t taken = 0;
        for (int i = 0; i < count && room > 0; ++i) {
            const std::size_t n = std::min(room, pieces[i].iov_len);
            output.append(static_cast<const char*>(pieces[i].iov_base), n);
            room -= n;
            taken += n;
            if (n < pieces[i].iov_len) {
                break;
            }
        }
        std::size_t offered = 0;
        for (int i = 0; i < count; ++i) {
            offered += pieces[i].iov_len;
        }
        return {taken < offered ? Status::AGAIN : Status::COMPLETE, taken};
    }
    bool may_write_here() const override { return writes_anywhere; }
    bool holds_output() override { return false; }
    Status push_held() override { return Status::COMPLETE; }
    void end_output() override { output_ended = true; }
    void wake() override { ++wakes; }

    std::deque<std::string> input;
    bool ended = false;
    std::string output;
    std::size_t room = static_cast<std::size_t>(-1);
    bool writes_anywhere = true;
    bool output_ended = false;
    int wakes = 0;
    int writes = 0;
};

// Records deliveries; echoes them when asked, as an echo plug-in does from inside on_data.
class Recorder final : public quenlo::StreamReceiver {
public:
    void deliver(int type, const char* data, std::size_t size) override {
        got.emplace_back(type, std::string(data, size));
        if (echo != nullptr) {
            echo->send_message(type, data, size);
        }
    }
    std::vector<std::pair<int, std::string>> got;
    ConnectionStream* echo = nullptr;
};

struct Connection {
    explicit Connection(Wire wire, quenlo::StreamLimits limits = {}, StreamTime start = StreamTime{})
        : wire(wire), stream(wire, limits, transport, receiver, start) {}
    // A short binary message as the server frames it: RFC 6455 binary, or the drafts' length-prefixed frame.
    std::string wire_frame(const std::string& payload) const {
        const int type = wire == Wire::RFC6455 ? 0x82 : 0x81;
        return bytes({type, static_cast<int>(payload.size())}) + payload;
    }
    void feed(const std::string& bytes, StreamTime now = StreamTime{}) {
        transport.input.push_back(bytes);
        stream.on_readable(now, scratch, sizeof scratch);
    }
    Wire wire;
    MemoryTransport transport;
    Recorder receiver;
    ConnectionStream stream;
    char scratch[16384];
};

TEST(ConnectionStream, DeliversAndAnswersAtEverySplit) {
    const std::string input = client_frame(0x81, "Hello") + client_frame(0x89, "p") + client_frame(0x01, "fra") +
                              client_frame(0x80, "gment") + client_frame(0x82, std::string(300, 'b'));
    for (std::size_t split = 0; split <= input.size(); ++split) {
        SCOPED_TRACE(split);
        Connection c(Wire::RFC6455);
        c.receiver.echo = &c.stream;
        c.transport.input = {input.substr(0, split), input.substr(split)};
        c.stream.on_readable(StreamTime{}, c.scratch, sizeof c.scratch);
        ASSERT_EQ(c.receiver.got.size(), 3u);
        EXPECT_EQ(c.receiver.got[0], std::make_pair(0, std::string("Hello")));
        EXPECT_EQ(c.receiver.got[1], std::make_pair(0, std::string("fragment")));
        EXPECT_EQ(c.receiver.got[2], std::make_pair(128, std::string(300, 'b')));
        EXPECT_EQ(c.transport.output, server_text("Hello") + bytes({0x8A, 0x01, 'p'}) + server_text("fragment") +
                                          bytes({0x82, 126, 0x01, 0x2C}) + std::string(300, 'b'));
        EXPECT_EQ(c.stream.phase(), Phase::OPEN);
    }
}

// A slow client: what the socket does not take waits in the queue, in order; the frame that passes
// the limit fails, the closing frame (if the protocol has one) follows everything queued, our side
// ends once it is out, and the connection finishes when the client ends its side.
struct OverflowCase {
    const char* name;
    Wire wire;
    std::string closing;
};

class SendLimit : public testing::TestWithParam<OverflowCase> {};

TEST_P(SendLimit, EndsTheConnectionAfterWhatWasQueued) {
    quenlo::StreamLimits limits;
    limits.send_limit = 100;
    Connection c(GetParam().wire, limits);
    c.transport.room = 3;  // part of the first frame goes out at once; the rest waits
    const std::string payload(20, 'x');
    int sent = 0;
    std::string expected;
    for (;;) {
        const int result = c.stream.send_message(129, payload.data(), payload.size());
        if (result == 0) {
            break;
        }
        EXPECT_EQ(result, 20);
        ++sent;
        expected += c.wire_frame(payload);
    }
    EXPECT_LE(c.stream.queued_bytes(), limits.send_limit + GetParam().closing.size());
    EXPECT_EQ(sent, 4);  // 3 bytes out, then 19 + 3 * 22 queued; a fifth frame would pass 100
    EXPECT_EQ(c.stream.phase(), Phase::FLUSHING);
    EXPECT_EQ(c.stream.end_cause(), EndCause::SEND_OVERFLOW);
    EXPECT_EQ(c.stream.send_message(129, "late", 4), 0);
    EXPECT_FALSE(c.stream.wants_read());
    EXPECT_TRUE(c.stream.wants_write());

    c.transport.room = static_cast<std::size_t>(-1);  // the client reads again
    c.stream.on_writable(StreamTime{});
    EXPECT_EQ(c.transport.output, expected + GetParam().closing);
    EXPECT_TRUE(c.transport.output_ended);
    EXPECT_EQ(c.stream.phase(), Phase::DRAINING);
    c.transport.ended = true;
    c.stream.on_readable(StreamTime{}, c.scratch, sizeof c.scratch);
    EXPECT_TRUE(c.stream.finished());
}

INSTANTIATE_TEST_SUITE_P(Wires, SendLimit,
                         testing::Values(OverflowCase{"Rfc6455", Wire::RFC6455, server_close(1008)},
                                         OverflowCase{"Draft76", Wire::DRAFT76, ""},
                                         OverflowCase{"Draft75", Wire::DRAFT75, ""}),
                         [](const auto& info) { return std::string(info.param.name); });

// The last bytes of an overflowed connection keep going out as long as the client takes some within
// each write timeout; a client that takes nothing for that long is dropped.
TEST(ConnectionStream, FinalFlushLastsWhileTheClientMakesProgress) {
    quenlo::StreamLimits limits;
    limits.send_limit = 100;
    limits.write_timeout = seconds(3);
    const StreamTime start{seconds(10)};
    Connection c(Wire::RFC6455, limits, start);
    c.transport.room = 0;
    const std::string payload(40, 'z');
    while (c.stream.send_message(128, payload.data(), payload.size()) != 0) {
    }
    c.stream.on_timer(start);
    ASSERT_EQ(c.stream.phase(), Phase::FLUSHING);
    for (int second = 1; second <= 10; ++second) {
        c.transport.room = 5;  // a trickle
        c.stream.on_writable(start + seconds(second));
        c.stream.on_timer(start + seconds(second));
        ASSERT_FALSE(c.stream.finished()) << second;
    }
    c.stream.on_timer(start + milliseconds(12999));
    EXPECT_FALSE(c.stream.finished());
    c.stream.on_timer(start + seconds(13));  // nothing taken for 3 s
    EXPECT_TRUE(c.stream.finished());
}

TEST(ConnectionStream, ExactlyTheLimitIsQueuedAndReadingPausesAtHalf) {
    quenlo::StreamLimits limits;
    limits.send_limit = 44;  // two binary frames of 20 bytes with their 2-byte heads
    Connection c(Wire::RFC6455, limits);
    c.transport.room = 0;
    const std::string payload(20, 'y');
    EXPECT_EQ(c.stream.send_message(128, payload.data(), payload.size()), 20);
    EXPECT_TRUE(c.stream.wants_read());  // 22 of 44: half
    EXPECT_EQ(c.stream.send_message(128, payload.data(), payload.size()), 20);
    EXPECT_FALSE(c.stream.wants_read());
    EXPECT_EQ(c.stream.phase(), Phase::OPEN);
    EXPECT_EQ(c.stream.send_message(128, "", 0), 0);  // even an empty frame passes the limit now
    EXPECT_EQ(c.stream.phase(), Phase::FLUSHING);
}

TEST(ConnectionStream, SendsFromOtherThreadsWakeTheLoopInsteadOfWriting) {
    Connection c(Wire::RFC6455);
    c.transport.writes_anywhere = false;  // a TLS connection, seen from a plug-in thread
    EXPECT_EQ(c.stream.send_message(0, "one", 3), 3);
    EXPECT_EQ(c.stream.send_message(0, "two", 3), 3);
    EXPECT_EQ(c.transport.output, "");
    EXPECT_EQ(c.transport.wakes, 1);  // only the first frame finds the queue empty
    c.stream.on_writable(StreamTime{});
    EXPECT_EQ(c.transport.output, server_text("one") + server_text("two"));
}

TEST(ConnectionStream, SharedFramesAreQueuedAsTheyAre) {
    Connection c(Wire::RFC6455);
    c.transport.room = 1;
    const quenlo::SharedFrame frame = std::make_shared<const std::string>(server_text("all"));
    EXPECT_TRUE(c.stream.send_shared(frame));
    EXPECT_EQ(frame.use_count(), 2);
    c.transport.room = static_cast<std::size_t>(-1);
    c.stream.on_writable(StreamTime{});
    EXPECT_EQ(c.transport.output, server_text("all"));
    EXPECT_EQ(frame.use_count(), 1);  // released once written
}

// Frames shared by many subscribers wait for the connection's turn, also where the calling thread may
// write the socket, and leave together in one write; the first one wakes the connection, once.
TEST(ConnectionStream, SharedFramesLeaveTogetherOnTheConnectionsTurn) {
    for (const bool writes_anywhere : {true, false}) {
        SCOPED_TRACE(writes_anywhere ? "bare socket" : "TLS");
        Connection c(Wire::RFC6455);
        c.transport.writes_anywhere = writes_anywhere;
        for (const char* text : {"one", "two", "three"}) {
            EXPECT_TRUE(c.stream.send_shared(std::make_shared<const std::string>(server_text(text))));
        }
        EXPECT_EQ(c.transport.output, "");
        EXPECT_EQ(c.transport.wakes, 1);
        c.stream.on_timer(StreamTime{});
        EXPECT_EQ(c.transport.output, server_text("one") + server_text("two") + server_text("three"));
        EXPECT_EQ(c.transport.writes, 1);
        EXPECT_EQ(c.stream.queued_bytes(), 0u);
    }
}

TEST(ConnectionStream, PingsAfterSilenceAndEndsAClientThatStaysSilent) {
    quenlo::StreamLimits limits;
    limits.ping_interval = seconds(10);
    const StreamTime start{seconds(1000)};
    Connection c(Wire::RFC6455, limits, start);
    const std::string ping = bytes({0x89, 0x00});

    ASSERT_EQ(c.stream.next_deadline(), start + seconds(10));
    c.stream.on_timer(start + milliseconds(9999));
    EXPECT_EQ(c.transport.output, "");
    c.stream.on_timer(start + seconds(10));
    EXPECT_EQ(c.transport.output, ping);
    EXPECT_EQ(c.stream.next_deadline(), start + seconds(20));

    // The Pong (any input) counts: the next Ping comes an interval after it.
    c.feed(client_frame(0x8A, ""), start + seconds(15));
    c.stream.on_timer(start + seconds(20));
    EXPECT_EQ(c.stream.phase(), Phase::OPEN);
    EXPECT_EQ(c.transport.output, ping);
    c.stream.on_timer(start + seconds(25));
    EXPECT_EQ(c.transport.output, ping + ping);

    c.stream.on_timer(start + milliseconds(34999));
    EXPECT_EQ(c.stream.phase(), Phase::OPEN);
    c.stream.on_timer(start + seconds(35));
    EXPECT_EQ(c.stream.end_cause(), EndCause::PEER_SILENT);
    EXPECT_EQ(c.transport.output, ping + ping);  // no closing frame: the TCP end only
    EXPECT_TRUE(c.transport.output_ended);
    EXPECT_EQ(c.stream.phase(), Phase::DRAINING);
}

TEST(ConnectionStream, DraftsAreNeverPinged) {
    quenlo::StreamLimits limits;
    limits.ping_interval = seconds(1);
    Connection c(Wire::DRAFT76, limits);
    EXPECT_FALSE(c.stream.next_deadline().has_value());
    c.stream.on_timer(StreamTime{seconds(100)});
    EXPECT_EQ(c.transport.output, "");
}

// close_connection on RFC 6455: our Close, nothing more delivered, the client's Close or the
// deadline ends it; a stop meanwhile cuts the wait short.
TEST(ConnectionStream, ClosingWaitEndsAtTheClientsCloseOrTheDeadline) {
    enum class Then { CLIENT_CLOSE, DEADLINE, STOP };
    for (const Then then : {Then::CLIENT_CLOSE, Then::DEADLINE, Then::STOP}) {
        SCOPED_TRACE(static_cast<int>(then));
        const StreamTime start{seconds(50)};
        Connection c(Wire::RFC6455, {}, start);
        c.stream.close(EndCause::SERVER_CLOSE, start);
        EXPECT_EQ(c.stream.phase(), Phase::CLOSING);
        EXPECT_EQ(c.stream.next_deadline(), start + seconds(1));
        c.stream.on_writable(start);
        EXPECT_EQ(c.transport.output, server_close(1000));
        c.feed(client_frame(0x81, "late"), start + milliseconds(10));
        EXPECT_TRUE(c.receiver.got.empty());
        EXPECT_EQ(c.stream.send_message(0, "no", 2), 0);
        switch (then) {
            case Then::CLIENT_CLOSE:
                c.feed(client_frame(0x88, bytes({0x03, 0xE8})), start + milliseconds(20));
                break;
            case Then::DEADLINE:
                c.stream.on_timer(start + milliseconds(999));
                EXPECT_EQ(c.stream.phase(), Phase::CLOSING);
                c.stream.on_timer(start + seconds(1));
                break;
            case Then::STOP:
                c.stream.close(EndCause::GOING_AWAY, start + milliseconds(20));
                c.stream.on_writable(start + milliseconds(20));
                break;
        }
        EXPECT_EQ(c.transport.output, server_close(1000));  // one Close only
        EXPECT_TRUE(c.transport.output_ended);
        EXPECT_EQ(c.stream.phase(), Phase::DRAINING);
        // A client that never ends its side is dropped after the final wait.
        const StreamTime drain_end = *c.stream.next_deadline();
        c.stream.on_timer(drain_end);
        EXPECT_TRUE(c.stream.finished());
    }
}

struct EndingCase {
    const char* name;
    Wire wire;
    EndCause cause;
    std::string closing;
};

class ServerEnd : public testing::TestWithParam<EndingCase> {};

TEST_P(ServerEnd, SendsTheProtocolsClosingFrameThenEnds) {
    Connection c(GetParam().wire);
    c.stream.close(GetParam().cause, StreamTime{});
    c.stream.on_writable(StreamTime{});
    EXPECT_EQ(c.transport.output, GetParam().closing);
    EXPECT_TRUE(c.transport.output_ended);
    EXPECT_EQ(c.stream.phase(), Phase::DRAINING);
}

INSTANTIATE_TEST_SUITE_P(
    Causes, ServerEnd,
    testing::Values(EndingCase{"Rfc6455Stop", Wire::RFC6455, EndCause::GOING_AWAY, server_close(1001)},
                    EndingCase{"Draft76Stop", Wire::DRAFT76, EndCause::GOING_AWAY, bytes({0xFF, 0x00})},
                    EndingCase{"Draft76Close", Wire::DRAFT76, EndCause::SERVER_CLOSE, bytes({0xFF, 0x00})},
                    EndingCase{"Draft75Stop", Wire::DRAFT75, EndCause::GOING_AWAY, ""},
                    EndingCase{"Draft75Close", Wire::DRAFT75, EndCause::SERVER_CLOSE, ""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ConnectionStream, MessageSizeIsJudgedFromTheDeclaredLength) {
    quenlo::StreamLimits limits;
    limits.max_message = 200;
    Connection c(Wire::RFC6455, limits);
    c.feed(client_frame(0x82, std::string(200, 'm')));
    ASSERT_EQ(c.receiver.got.size(), 1u);
    // One byte more: refused from its head alone, before any payload arrives.
    c.feed(client_frame(0x82, std::string(201, 'm')).substr(0, 4));
    EXPECT_EQ(c.transport.output, server_close(1009));
    EXPECT_EQ(c.receiver.got.size(), 1u);
    EXPECT_EQ(c.stream.phase(), Phase::DRAINING);
}

TEST(ConnectionStream, TheClientsEndFinishes) {
    Connection ended(Wire::RFC6455);
    ended.transport.ended = true;
    ended.stream.on_readable(StreamTime{}, ended.scratch, sizeof ended.scratch);
    EXPECT_EQ(ended.stream.end_cause(), EndCause::INPUT_ENDED);
    EXPECT_EQ(ended.transport.output, "");  // nobody to tell
    EXPECT_TRUE(ended.transport.output_ended);
    ended.stream.on_readable(StreamTime{}, ended.scratch, sizeof ended.scratch);
    EXPECT_TRUE(ended.stream.finished());
}

// ---- permessage-deflate ----

// Raw DEFLATE ended by a sync flush, its last four bytes left out (a client's compressed payload).
std::string deflated(const std::string& data) {
    z_stream z{};
    deflateInit2(&z, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
    std::string out(deflateBound(&z, data.size()) + 64, '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    z.avail_in = static_cast<uInt>(data.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    deflate(&z, Z_SYNC_FLUSH);
    out.resize(z.total_out - 4);
    deflateEnd(&z);
    return out;
}

std::string inflated(const std::string& payload) {
    z_stream z{};
    inflateInit2(&z, -15);
    std::string in = payload + std::string("\x00\x00\xff\xff", 4);
    std::string out(1 << 20, '\0');
    z.next_in = reinterpret_cast<Bytef*>(in.data());
    z.avail_in = static_cast<uInt>(in.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    inflate(&z, Z_SYNC_FLUSH);
    out.resize(z.total_out);
    inflateEnd(&z);
    return out;
}

// Server frames (unmasked, lengths below 64 KiB): first byte and payload each.
std::vector<std::pair<int, std::string>> server_frames(const std::string& bytes) {
    std::vector<std::pair<int, std::string>> frames;
    std::size_t at = 0;
    while (at + 2 <= bytes.size()) {
        const int first = static_cast<unsigned char>(bytes[at]);
        std::size_t length = static_cast<unsigned char>(bytes[at + 1]) & 0x7F;
        at += 2;
        if (length == 126) {
            length = (static_cast<unsigned char>(bytes[at]) << 8) | static_cast<unsigned char>(bytes[at + 1]);
            at += 2;
        }
        frames.emplace_back(first, bytes.substr(at, length));
        at += length;
    }
    return frames;
}

std::string json_text(int seed, std::size_t size) {
    std::string text;
    for (int i = 0; text.size() < size; ++i) {
        text += "{\"id\":" + std::to_string(seed * 1000 + i) + ",\"name\":\"item\"},";
    }
    return text;
}

// The plug-in sees plain messages both ways; the client gets RSV1 frames from the threshold on and plain
// ones below it; between messages the connection holds no zlib stream.
TEST(CompressedStream, InflatesReceivedAndCompressesSentMessages) {
    Connection c(Wire::RFC6455);
    c.stream.enable_compression(quenlo::DeflateAgreement{}, quenlo::CompressionOptions{});
    c.receiver.echo = &c.stream;
    const std::string text = json_text(1, 3000);
    const std::string payload = deflated(text);
    c.feed(client_frame(0x41, payload.substr(0, 10)) + client_frame(0x89, "p") + client_frame(0x80, payload.substr(10)) +
           client_frame(0xC1, deflated("tiny")));
    ASSERT_EQ(c.receiver.got.size(), 2u);
    EXPECT_EQ(c.receiver.got[0], std::make_pair(0, text));
    EXPECT_EQ(c.receiver.got[1], std::make_pair(0, std::string("tiny")));
    const auto frames = server_frames(c.transport.output);
    ASSERT_EQ(frames.size(), 3u);
    EXPECT_EQ(frames[0], std::make_pair(0x8A, std::string("p")));  // the pong is never compressed
    EXPECT_EQ(frames[1].first, 0xC1);
    EXPECT_LT(frames[1].second.size(), text.size() / 3);
    EXPECT_EQ(inflated(frames[1].second), text);
    EXPECT_EQ(frames[2], std::make_pair(0x81, std::string("tiny")));
    EXPECT_TRUE(c.stream.compressing());
}

// Plug-in threads send at once: every frame is a whole compressed message, and each thread's pooled
// streams go with the thread.
TEST(CompressedStream, SendsFromManyThreads) {
    quenlo::drain_zlib_pool();
    const std::size_t before = quenlo::zlib_bytes_in_use();
    Connection c(Wire::RFC6455);
    c.stream.enable_compression(quenlo::DeflateAgreement{}, quenlo::CompressionOptions{});
    c.transport.room = static_cast<std::size_t>(-1);
    std::vector<std::thread> senders;
    for (int t = 0; t < 4; ++t) {
        senders.emplace_back([&c, t] {
            for (int i = 0; i < 20; ++i) {
                const std::string text = json_text(t * 100 + i, 1000);
                EXPECT_EQ(c.stream.send_message(0, text.data(), text.size()), static_cast<int>(text.size()));
            }
        });
    }
    for (auto& sender : senders) {
        sender.join();
    }
    EXPECT_EQ(quenlo::zlib_bytes_in_use(), before);
    const auto frames = server_frames(c.transport.output);
    ASSERT_EQ(frames.size(), 80u);
    for (const auto& [first, payload] : frames) {
        EXPECT_EQ(first, 0xC1);
        EXPECT_EQ(inflated(payload).substr(0, 6), "{\"id\":");
    }
}

// The drafts know no extension: enabling it changes nothing.
TEST(CompressedStream, DraftsAreUnaffected) {
    Connection c(Wire::DRAFT76);
    c.stream.enable_compression(quenlo::DeflateAgreement{}, quenlo::CompressionOptions{});
    const std::string text(1000, 'a');
    c.stream.send_message(0, text.data(), text.size());
    EXPECT_EQ(c.transport.output, std::string(1, '\0') + text + std::string(1, '\xFF'));
    EXPECT_FALSE(c.stream.compressing());
}

}  // namespace

namespace {

// Every delivered and every sent message adds once to the shared figures and to the connection's own;
// a Ping, its Pong and the closing frames count for neither. The end reports the client's code and reason.
TEST(ConnectionStreamFigures, CountMessagesEachWayAndReportHowTheConnectionEnded) {
    quenlo::TrafficCounters shared{};
    Connection c(Wire::RFC6455);
    c.stream.set_counters(&shared);
    c.receiver.echo = &c.stream;
    c.feed(client_frame(0x81, "Hello") + client_frame(0x89, "p") + client_frame(0x82, std::string(300, 'b')));
    EXPECT_EQ(c.stream.send_message(0, "abc", 3), 3);
    EXPECT_EQ(c.stream.send_message(0, "\xFF", 1), 0);  // not UTF-8: not sent, not counted
    c.feed(client_frame(0x88, bytes({0x03, 0xE8}) + "bye"));
    EXPECT_EQ(shared.messages_in, 2u);
    EXPECT_EQ(shared.bytes_in, 305u);
    EXPECT_EQ(shared.messages_out, 3u);
    EXPECT_EQ(shared.bytes_out, 308u);
    const quenlo::ConnectionTraffic own = c.stream.traffic();
    EXPECT_EQ(own.messages_in, 2u);
    EXPECT_EQ(own.bytes_in, 305u);
    EXPECT_EQ(own.messages_out, 3u);
    EXPECT_EQ(own.bytes_out, 308u);
    EXPECT_EQ(c.stream.end_cause(), EndCause::PEER_CLOSED);
    EXPECT_EQ(c.stream.end_code(), 1000);
    EXPECT_EQ(c.stream.peer_reason(), "bye");
}

// The code each ending is reported with: what went on the wire, 1005 for a Close without a code, 1006
// where no Close was exchanged, 0 on the drafts.
TEST(ConnectionStreamFigures, EndCodesOfEveryEnding) {
    const struct {
        const char* name;
        Wire wire;
        std::string input;  // fed before the end; empty: the server ends it
        EndCause server_end;
        int code;
    } cases[] = {
        {"client Close without code", Wire::RFC6455, client_frame(0x88, ""), EndCause::SERVER_CLOSE, 1005},
        {"client Close 4001", Wire::RFC6455, client_frame(0x88, bytes({0x0F, 0xA1})), EndCause::SERVER_CLOSE, 4001},
        {"protocol error", Wire::RFC6455, bytes({0x83, 0x80, 0, 0, 0, 0}), EndCause::SERVER_CLOSE, 1002},
        {"invalid text", Wire::RFC6455, client_frame(0x81, "\xC0\xAF"), EndCause::SERVER_CLOSE, 1007},
        {"plug-in close", Wire::RFC6455, "", EndCause::SERVER_CLOSE, 1000},
        {"server stop", Wire::RFC6455, "", EndCause::GOING_AWAY, 1001},
        {"draft 76 close", Wire::DRAFT76, bytes({0xFF, 0x00}), EndCause::SERVER_CLOSE, 0},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        Connection c(k.wire);
        if (k.input.empty()) {
            c.stream.close(k.server_end, StreamTime{});
        } else {
            c.feed(k.input);
        }
        EXPECT_EQ(c.stream.end_code(), k.code);
    }
    Connection gone(Wire::RFC6455);
    gone.transport.ended = true;
    gone.feed("");
    EXPECT_EQ(gone.stream.end_cause(), EndCause::INPUT_ENDED);
    EXPECT_EQ(gone.stream.end_code(), 1006);
}

}  // namespace
