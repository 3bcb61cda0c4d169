// RFC 6455 through a real httpd with raw sockets: the handshake and its refusals, echo of text and
// binary, fragments, ping and pong, every protocol error with its close code, the closing handshake
// from either side, origins, the counter, drafts beside RFC 6455, and the HTTP/2 decline.
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "rfc6455_wire.h"
#include "websocket_server.h"

namespace {

using testsupport::HttpResponse;
using testsupport::Rfc6455Client;
using testsupport::Rfc6455Request;
using testsupport::WsFrame;
using wstest::SharedServer;
using namespace std::chrono_literals;

// Registering the environment during static initialization starts the shared httpd once for the
// whole binary. gtest takes ownership of the object, and the pointer is kept only so that the call
// runs.
const auto* const server_environment = ::testing::AddGlobalTestEnvironment(new SharedServer);

// Takes the stock request from rfc6455_request and rewrites its Host to the shared server's live
// port. Every helper below builds on it; the HTTP/2 test, which runs an httpd of its own, does
// not.
Rfc6455Request request(const std::string& path) {
    Rfc6455Request r = testsupport::rfc6455_request(path);
    r.host = "127.0.0.1:" + std::to_string(SharedServer::port());
    return r;
}

// A client past the handshake on path; probe connections log under id.
Rfc6455Client open(const std::string& path, const std::string& id = "") {
    Rfc6455Client client(SharedServer::port());
    Rfc6455Request r = request(path);
    if (!id.empty()) {
        // These headers tie the connection to id, so that log.lines(id) and log.wait_for(id, ...)
        // can find the probe's lines for this connection.
        r.extra_headers = SharedServer::probe_log().headers(id);
    }
    const HttpResponse response = client.handshake(r);
    // EXPECT rather than ASSERT, because a fatal gtest assertion can only be used in a function
    // that returns void, and this one returns the client.
    EXPECT_EQ(response.status, 101) << response.raw;
    return client;
}

// The next frame must be a Close with this code (0: an empty Close), and then the server ends TCP
// without sending anything more.
void expect_close_then_end(Rfc6455Client& client, int code, const std::string& context = "") {
    const auto frame = client.read_frame();
    ASSERT_TRUE(frame.has_value()) << "no Close frame " << context;
    // Opcode 0x8 is Close. A server frame must be final and unmasked.
    EXPECT_EQ(frame->opcode(), 0x8) << context;
    EXPECT_TRUE(frame->fin()) << context;
    EXPECT_FALSE(frame->masked) << context;
    EXPECT_EQ(frame->close_code(), code) << context;
    // A coded Close carries exactly its two code bytes and no reason text. Code 0 stands for a
    // Close with no body at all.
    EXPECT_EQ(frame->payload.size(), code == 0 ? 0u : 2u) << context;
    std::string extra;
    // closes_within waits for the TCP end and collects in extra any bytes that arrive before it.
    EXPECT_TRUE(client.socket().closes_within(5s, &extra)) << "the server must end TCP after its Close " << context;
    EXPECT_EQ(extra, "") << "nothing may follow a Close frame " << context;
}

TEST(Rfc6455Handshake, ExactAnswerOfTheRfcExample) {
    Rfc6455Client client(SharedServer::port());
    // The request is sent raw instead of through handshake(), so that the answer can be compared
    // byte for byte, header order included.
    ASSERT_TRUE(client.send(request("/echo").bytes()));
    const std::string expected =
        "HTTP/1.1 101 Switching Protocols\r\n"
        "Upgrade: websocket\r\n"
        "Connection: Upgrade\r\n"
        "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n"
        "\r\n";
    // The first request of the binary may meet a child still starting (slow under TSan): a long
    // bound, only to catch a hang.
    EXPECT_EQ(client.socket().read_exact(expected.size(), 30s), expected);
    // A short read that must come back empty: the server sends no frame and no second response
    // after the 101.
    EXPECT_EQ(client.socket().read_some(200ms), "") << "nothing follows until the client sends";
}

// One refused upgrade. make builds the request only when the case runs, after the shared server's
// port is known; status is the HTTP code the request must draw.
struct RefusalCase {
    const char* name;
    std::function<Rfc6455Request()> make;
    int status;
};

// Starts from the valid request for path and lets change alter one field, so each case differs
// from an accepted request in that field alone.
Rfc6455Request changed(const std::string& path, const std::function<void(Rfc6455Request&)>& change) {
    Rfc6455Request r = request(path);
    change(r);
    return r;
}

class Refusal : public ::testing::TestWithParam<RefusalCase> {};

// A refused upgrade is a plain HTTP answer: nothing upgraded, the connection closed after it.
TEST_P(Refusal, AnsweredWithItsStatus) {
    const RefusalCase& c = GetParam();
    // A RawClient rather than an Rfc6455Client, because the answer is read up to the end of the
    // connection instead of being parsed as a handshake.
    testsupport::RawClient socket(SharedServer::port());
    ASSERT_TRUE(socket.send(c.make().bytes()));
    bool closed = false;
    // closed reports whether the server ended TCP within the 5s, as opposed to the read giving up.
    const std::string raw = socket.read_to_close(5s, &closed);
    const HttpResponse response = testsupport::parse_http_response(raw);
    EXPECT_EQ(response.status, c.status) << raw;
    EXPECT_TRUE(closed) << raw;
    EXPECT_FALSE(response.has_header("Sec-WebSocket-Accept")) << raw;
    // A 426 must name the version the server supports, 13, so that the client can retry with it.
    if (c.status == 426) {
        EXPECT_EQ(response.header("Sec-WebSocket-Version"), "13") << raw;
    }
}

// Malformed upgrades draw 400, a well-formed one with a version other than 13 draws 426, and a
// refusal by a plug-in or by the origin list draws 403. The key of 20 base64 characters holds 15
// bytes, one short of the 16 a key needs. The last case shows that a location nested under
// /origins keeps its parent's origin list. Each case's name becomes its test name.
INSTANTIATE_TEST_SUITE_P(
    Requests, Refusal,
    ::testing::Values(
        RefusalCase{"Post", [] { return changed("/echo", [](auto& r) { r.method = "POST"; }); }, 400},
        RefusalCase{"Http10", [] { return changed("/echo", [](auto& r) { r.version = "HTTP/1.0"; }); }, 400},
        RefusalCase{"NoUpgrade", [] { return changed("/echo", [](auto& r) { r.upgrade.clear(); }); }, 400},
        RefusalCase{"UpgradeToSomethingElse", [] { return changed("/echo", [](auto& r) { r.upgrade = "h2c"; }); },
                    400},
        RefusalCase{"NoConnectionUpgrade",
                    [] { return changed("/echo", [](auto& r) { r.connection = "keep-alive"; }); }, 400},
        RefusalCase{"KeyOf15Bytes",
                    [] { return changed("/echo", [](auto& r) { r.key = "AAAAAAAAAAAAAAAAAAAA"; }); }, 400},
        RefusalCase{"KeyNotBase64",
                    [] { return changed("/echo", [](auto& r) { r.key = "!!!!!!!!!!!!!!!!!!!!!!=="; }); }, 400},
        RefusalCase{"VersionMissing",
                    [] { return changed("/echo", [](auto& r) { r.websocket_version.clear(); }); }, 400},
        RefusalCase{"KeyMissingButVersionGiven", [] { return changed("/echo", [](auto& r) { r.key.clear(); }); },
                    400},
        RefusalCase{"Version8", [] { return changed("/echo", [](auto& r) { r.websocket_version = "8"; }); }, 426},
        RefusalCase{"Version14", [] { return changed("/echo", [](auto& r) { r.websocket_version = "14"; }); }, 426},
        RefusalCase{"RefusedByThePlugin", [] { return request("/refuse"); }, 403},
        RefusalCase{"CounterWithoutItsProtocol", [] { return request("/counter"); }, 403},
        RefusalCase{"OriginNotListed",
                    [] { return changed("/origins", [](auto& r) { r.origin = "https://evil.example"; }); }, 403},
        RefusalCase{"OriginListInheritedByNestedSection",
                    [] { return changed("/origins/probe", [](auto& r) { r.origin = "https://evil.example"; }); },
                    403}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Rfc6455Handshake, RefusalsNeverReachThePlugin) {
    const auto& log = SharedServer::probe_log();
    // A refusal from the plug-in's own open callback logs a single "refused" line, while the
    // handshakes rejected before the plug-in, for a bad key, an unsupported version or a foreign
    // origin, must log nothing at all.
    const std::string refused = log.unique_id("rfc-refused");
    Rfc6455Request r = request("/refuse");
    r.extra_headers = log.headers(refused);
    Rfc6455Client client(SharedServer::port());
    EXPECT_EQ(client.handshake(r).status, 403);
    EXPECT_EQ(log.lines(refused), std::vector<std::string>{"refused " + refused}) << "on_open only, no on_close";

    // With version 13 a short key makes the request malformed (400), and version 8 is refused for
    // its version alone (426), so EXPECT_GE covers both paths. Each pass also checks an origin
    // refusal.
    for (const std::string version : {"13", "8"}) {
        const std::string id = log.unique_id("rfc-bad");
        Rfc6455Request bad = request("/probe");
        bad.extra_headers = log.headers(id);
        bad.websocket_version = version;
        bad.origin = "https://anywhere.example";
        if (version == "13") {
            bad.key = "short";
        }
        Rfc6455Client other(SharedServer::port());
        EXPECT_GE(other.handshake(bad).status, 400);
        const std::string origin_id = log.unique_id("rfc-origin");
        Rfc6455Request foreign = request("/origins/probe");
        foreign.extra_headers = log.headers(origin_id);
        foreign.origin = "https://evil.example";
        Rfc6455Client third(SharedServer::port());
        EXPECT_EQ(third.handshake(foreign).status, 403);
        // An absence cannot be waited for, so a fixed pause lets any late line arrive before the
        // logs are checked to be empty.
        std::this_thread::sleep_for(100ms);
        EXPECT_EQ(log.lines(id), std::vector<std::string>{}) << "the plug-in is never called";
        EXPECT_EQ(log.lines(origin_id), std::vector<std::string>{}) << "the plug-in is never called";
    }
}

struct AcceptCase {
    const char* name;
    std::function<Rfc6455Request()> make;
};

class Accepted : public ::testing::TestWithParam<AcceptCase> {};

// Every case keeps the RFC example key, so the accept value is the same for all of them. The echo
// shows that the connection works after the 101.
TEST_P(Accepted, AndEchoes) {
    Rfc6455Client client(SharedServer::port());
    const HttpResponse response = client.handshake(GetParam().make());
    ASSERT_EQ(response.status, 101) << response.raw;
    EXPECT_EQ(response.header("Sec-WebSocket-Accept"), testsupport::RFC_EXAMPLE_ACCEPT);
    ASSERT_TRUE(client.send(testsupport::masked_text("hi")));
    const auto frame = client.read_frame();
    ASSERT_TRUE(frame.has_value());
    EXPECT_EQ(frame->payload, "hi");
}

// Header tokens match without regard to case, and Connection may list several tokens. A location
// set up for draft 75 also answers RFC 6455. A request with no Origin passes a location that lists
// origins, and /origins/any opens a nested location to every origin again.
INSTANTIATE_TEST_SUITE_P(
    Requests, Accepted,
    ::testing::Values(
        AcceptCase{"Plain", [] { return request("/echo"); }},
        AcceptCase{"ConnectionList",
                   [] { return changed("/echo", [](auto& r) { r.connection = "keep-alive, Upgrade"; }); }},
        AcceptCase{"HeaderCase",
                   [] {
                       return changed("/echo", [](auto& r) {
                           r.upgrade = "WebSocket";
                           r.connection = "upgrade";
                       });
                   }},
        AcceptCase{"Draft75LocationServesRfc6455Too", [] { return request("/echo75"); }},
        AcceptCase{"ListedOrigin",
                   [] { return changed("/origins", [](auto& r) { r.origin = "https://good.example"; }); }},
        AcceptCase{"ListedOriginOtherCase",
                   [] { return changed("/origins", [](auto& r) { r.origin = "http://also.example:8080"; }); }},
        AcceptCase{"NoOriginFromANonBrowserClient", [] { return request("/origins"); }},
        AcceptCase{"AnyOriginReopenedBelow",
                   [] { return changed("/origins/any", [](auto& r) { r.origin = "https://evil.example"; }); }}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Rfc6455Handshake, OriginListAppliesToTheDraftsToo) {
    // One request value serves each draft: first with a foreign origin, then with a listed one,
    // each time on a fresh client.
    for (const bool draft76 : {true, false}) {
        testsupport::WebSocketClient client(SharedServer::port());
        auto r = wstest::request_for(SharedServer::port(), draft76 ? testsupport::draft76_request("/origins")
                                                                  : testsupport::draft75_request("/origins"));
        r.origin = "https://evil.example";
        EXPECT_EQ(client.handshake(r).status, 403) << (draft76 ? "draft 76" : "draft 75");
        testsupport::WebSocketClient good(SharedServer::port());
        r.origin = "https://good.example";
        EXPECT_EQ(good.handshake(r).status, 101) << (draft76 ? "draft 76" : "draft 75");
    }
}

struct ProtocolCase {
    const char* name;
    const char* path;
    std::vector<std::string> offered;  // one header each
    const char* answered;              // null: no Sec-WebSocket-Protocol in the answer
};

class SubProtocol : public ::testing::TestWithParam<ProtocolCase> {};

// For each offer the answer names one of the offered protocols, or none at all.
TEST_P(SubProtocol, OnlyAnOfferedOneIsAnswered) {
    const ProtocolCase& c = GetParam();
    Rfc6455Request r = request(c.path);
    r.protocols = c.offered;
    // An extension offer rides along in every case, to show that none is ever accepted.
    r.extensions = "permessage-deflate; client_max_window_bits";
    Rfc6455Client client(SharedServer::port());
    const HttpResponse response = client.handshake(r);
    ASSERT_EQ(response.status, 101) << response.raw;
    // A null answered means the response must carry no Sec-WebSocket-Protocol header.
    if (c.answered == nullptr) {
        EXPECT_FALSE(response.has_header("Sec-WebSocket-Protocol")) << response.raw;
    } else {
        EXPECT_EQ(response.header("Sec-WebSocket-Protocol"), c.answered) << response.raw;
    }
    EXPECT_FALSE(response.has_header("Sec-WebSocket-Extensions")) << "offered extensions are declined";
    EXPECT_EQ(response.header("Upgrade"), "websocket");
}

// "chat, superchat" in one header yields chat by default. /pick takes the last token across two
// headers, and /counter finds its protocol inside a list. At /unoffered the plug-in names a
// protocol the client never offered, and it is left out of the answer.
INSTANTIATE_TEST_SUITE_P(
    Offers, SubProtocol,
    ::testing::Values(ProtocolCase{"NoneOffered", "/echo", {}, nullptr},
                      ProtocolCase{"FirstOfferedByDefault", "/echo", {"chat, superchat"}, "chat"},
                      ProtocolCase{"PluginPicksTheLastOfSeveralHeaders", "/pick", {"one", "two, three"}, "three"},
                      ProtocolCase{"CounterFoundInAList", "/counter", {"chat, dumb-increment-protocol"},
                                   "dumb-increment-protocol"},
                      ProtocolCase{"UnofferedChoiceIsLeftOut", "/unoffered", {"chat"}, nullptr}),
    [](const auto& info) { return std::string(info.param.name); });

// The plug-in at /unoffered adds X-Probe, which reaches the client, while Upgrade and
// Sec-WebSocket-Accept still carry the module's own values.
TEST(Rfc6455Handshake, PluginHeadersPassButProtocolHeadersStayTheModules) {
    Rfc6455Client client(SharedServer::port());
    const HttpResponse response = client.handshake(request("/unoffered"));
    ASSERT_EQ(response.status, 101) << response.raw;
    EXPECT_EQ(response.header("X-Probe"), "set");
    EXPECT_EQ(response.header("Upgrade"), "websocket");
    EXPECT_EQ(response.header("Sec-WebSocket-Accept"), testsupport::RFC_EXAMPLE_ACCEPT);
}

// ---- messages ----

WsFrame frame(int first_byte, const std::string& payload) {
    // An expected server frame: first_byte holds the FIN bit and the opcode together. Masking is
    // checked on its own in the test.
    WsFrame f;
    f.first_byte = first_byte;
    f.payload = payload;
    return f;
}

// sent holds every client frame concatenated into one string; expected lists the server's frames
// in the order they must arrive.
struct EchoCase {
    const char* name;
    std::string sent;               // client frames
    std::vector<std::size_t> cuts;  // where the bytes are split into separate segments
    std::vector<WsFrame> expected;
};

class Echo : public ::testing::TestWithParam<EchoCase> {};

// same shape as tests/integration/websocket/connection_test.cpp (Echo): the same echo table on RFC 6455,
// whose frames are compared field by field and must come back unmasked.
TEST_P(Echo, RoundTrip) {
    const EchoCase& c = GetParam();
    Rfc6455Client client = open("/echo");
    // Each cut starts a new send, 20ms after the last, so the server must resume frames, and even
    // frame heads, across separate reads.
    ASSERT_TRUE(client.socket().send_split(c.sent, c.cuts, 20ms));
    for (const WsFrame& expected : c.expected) {
        const auto got = client.read_frame();
        ASSERT_TRUE(got.has_value()) << "waiting for " << expected.payload.substr(0, 30);
        // 0x81 is a final text frame, 0x82 a final binary frame and 0x8A a Pong.
        EXPECT_EQ(got->first_byte, expected.first_byte);
        EXPECT_FALSE(got->masked);
        EXPECT_EQ(got->payload, expected.payload);
    }
    // For example, an unsolicited Pong must draw no answer, and a fragmented message must come
    // back as only the one frame.
    EXPECT_EQ(client.socket().read_some(150ms), "") << "nothing else comes back";
}

const std::string KAPPA = "\xCE\xBA\xE1\xBD\xB9\xCF\x83\xCE\xBC\xCE\xB5 \xF0\x9F\x98\x80";
// The explicit length of 11 keeps the leading NUL byte and everything after it. Built from the
// plain C string, the constructor would stop at that NUL and yield an empty string.
const std::string BINARY = std::string("\x00\xFF\x80\x81 binary", 11);
// 70000 bytes is more than 65535, so this frame needs the 64-bit length form rather than the
// 16-bit one.
const std::string BIG(70000, 'w');

// First byte 0x01 opens a text message without FIN, 0x00 continues it and 0x80 ends it; the echo
// comes back as one final text frame. In PingBetweenFragments the Pong comes first, because the
// message is complete only at its last fragment, while the Ping is answered at once. Large cuts
// its 70000-byte frame at 5000 and 30000.
INSTANTIATE_TEST_SUITE_P(
    Messages, Echo,
    ::testing::Values(
        EchoCase{"Text", testsupport::masked_text("hello"), {}, {frame(0x81, "hello")}},
        EchoCase{"MultiByteUtf8", testsupport::masked_text(KAPPA), {}, {frame(0x81, KAPPA)}},
        EchoCase{"Binary", testsupport::masked_binary(BINARY), {}, {frame(0x82, BINARY)}},
        EchoCase{"Empty", testsupport::masked_text("") + testsupport::masked_binary(""), {},
                 {frame(0x81, ""), frame(0x82, "")}},
        EchoCase{"Large", testsupport::masked_text(BIG), {5000, 30000}, {frame(0x81, BIG)}},
        EchoCase{"SplitEverywhere", testsupport::masked_text("split"), {1, 2, 3, 4, 5, 6, 7, 8, 9, 10},
                 {frame(0x81, "split")}},
        EchoCase{"Fragments",
                 testsupport::masked_frame(0x01, KAPPA.substr(0, 5)) + testsupport::masked_frame(0x00, KAPPA.substr(5, 4)) +
                     testsupport::masked_frame(0x80, KAPPA.substr(9)),
                 {12},
                 {frame(0x81, KAPPA)}},
        EchoCase{"PingPong", testsupport::masked_frame(0x89, "are you there?"), {}, {frame(0x8A, "are you there?")}},
        EchoCase{"PingBetweenFragments",
                 testsupport::masked_frame(0x02, "one ") + testsupport::masked_frame(0x89, "ping") +
                     testsupport::masked_frame(0x80, "two"),
                 {},
                 {frame(0x8A, "ping"), frame(0x82, "one two")}},
        EchoCase{"UnsolicitedPongIgnored", testsupport::masked_frame(0x8A, "x") + testsupport::masked_text("after"), {},
                 {frame(0x81, "after")}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Rfc6455Messages, TypeZeroForTextAndOneTwentyEightForBinary) {
    const auto& log = SharedServer::probe_log();
    Rfc6455Client client = open("/probe", log.unique_id("rfc-type"));
    // Sends the bytes and returns the payload of the next frame. A missing frame returns "(none)",
    // so that it shows up as a mismatch.
    const auto ask = [&client](const std::string& sent) {
        client.send(sent);
        const auto answer = client.read_frame();
        return answer ? answer->payload : std::string("(none)");
    };
    EXPECT_EQ(ask(testsupport::masked_text("type?")), "0");
    EXPECT_EQ(ask(testsupport::masked_binary("type?")), "128");
    // A fragmented message takes its type from its first frame, binary here, even though its last
    // frame is a continuation.
    EXPECT_EQ(ask(testsupport::masked_frame(0x02, "ty") + testsupport::masked_frame(0x80, "pe?")), "128");
}

TEST(Rfc6455Messages, InvalidTextFromThePluginIsNotSent) {
    const auto& log = SharedServer::probe_log();
    const std::string id = log.unique_id("rfc-invalid");
    Rfc6455Client client = open("/probe", id);
    client.send(testsupport::masked_text("send-invalid"));
    // Blocks until the probe logs that its send of invalid text has returned, so the echo read
    // next can only come after that attempt.
    EXPECT_TRUE(log.wait_for(id, "sent-invalid 0 " + id));
    client.send(testsupport::masked_text("still open"));
    const auto echoed = client.read_frame();
    ASSERT_TRUE(echoed.has_value());
    EXPECT_EQ(echoed->first_byte, 0x81);
    EXPECT_EQ(echoed->payload, "still open") << "nothing was sent for the invalid text";
}

// ---- protocol errors ----

struct ErrorCase {
    const char* name;
    std::string sent;
    int code;
};

// A masked frame head declaring `length` in the 64-bit form, with its key and no payload.
std::string declared(int first_byte, std::uint64_t length) {
    // Only the head and the four mask bytes go out. The server must act on the declared length
    // alone, without waiting for a payload that never comes.
    return testsupport::rfc6455_frame_head(first_byte, length, true, 8) + "\x01\x02\x03\x04";
}

class ProtocolError : public ::testing::TestWithParam<ErrorCase> {};

// The server answers with a Close carrying the code, then ends TCP; on_close runs once.
TEST_P(ProtocolError, CloseWithItsCodeThenTcpEnd) {
    const ErrorCase& c = GetParam();
    const auto& log = SharedServer::probe_log();
    // The case name goes into the id, so that the log lines of each case stay apart.
    const std::string id = log.unique_id(std::string("rfc-error-") + c.name);
    Rfc6455Client client = open("/probe", id);
    // For InvalidUtf8BeforeTheFrameEnds this is only the first 12 bytes: two head bytes, a 16-bit
    // length, four mask bytes and four payload bytes. The 1007 must therefore come while most of
    // the declared payload is still missing.
    ASSERT_TRUE(client.send(c.sent));
    expect_close_then_end(client, c.code, c.name);
    ASSERT_TRUE(log.wait_for(id, "close " + id));
    // The pause gives a second close line, if any, time to appear before the exact list is
    // compared.
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(log.lines(id), (std::vector<std::string>{"open " + id, "close " + id}));
}

// 1002 covers a reserved bit, a reserved opcode (3 for data, 0xB for control), a Ping without FIN,
// a 126-byte control payload, a continuation with no open message, a new message inside a
// fragmented one, a length with its top bit set, a Close with a one-byte body, and close codes
// that may not be sent. 1007 covers invalid UTF-8 in a message or in a Close reason. 1009 covers a
// size of 33554433, one more than 33554432, declared at once or as 100 bytes plus 33554333.
INSTANTIATE_TEST_SUITE_P(
    Frames, ProtocolError,
    ::testing::Values(
        ErrorCase{"Unmasked", testsupport::masked_frame(0x81, "hi", ""), 1002},
        ErrorCase{"Rsv1", testsupport::masked_frame(0xC1, "hi"), 1002},
        ErrorCase{"Rsv3", testsupport::masked_frame(0x91, "hi"), 1002},
        ErrorCase{"ReservedDataOpcode", testsupport::masked_frame(0x83, "hi"), 1002},
        ErrorCase{"ReservedControlOpcode", testsupport::masked_frame(0x8B, "hi"), 1002},
        ErrorCase{"FragmentedPing", testsupport::masked_frame(0x09, "hi"), 1002},
        ErrorCase{"ControlOver125", testsupport::masked_frame(0x89, std::string(126, 'p')), 1002},
        ErrorCase{"ContinuationWithoutMessage", testsupport::masked_frame(0x80, "hi"), 1002},
        ErrorCase{"NewMessageInsideFragmented", testsupport::masked_frame(0x01, "a") + testsupport::masked_frame(0x81, "b"),
                  1002},
        ErrorCase{"LengthTopBitSet", declared(0x82, 0x8000000000000001ULL), 1002},
        ErrorCase{"InvalidUtf8", testsupport::masked_text("bad \xFF"), 1007},
        ErrorCase{"InvalidUtf8BeforeTheFrameEnds",
                  testsupport::masked_text("\xED\xA0\x80" + std::string(5000, 'x')).substr(0, 12), 1007},
        ErrorCase{"Utf8TruncatedAtMessageEnd", testsupport::masked_text("\xE2\x82"), 1007},
        ErrorCase{"DeclaredOverTheBound", declared(0x82, 33554433), 1009},
        ErrorCase{"FragmentsOverTheBound",
                  testsupport::masked_frame(0x02, std::string(100, 'a')) + declared(0x00, 33554433 - 100), 1009},
        ErrorCase{"CloseOneBytePayload", testsupport::masked_frame(0x88, "x"), 1002},
        ErrorCase{"CloseCode1005", testsupport::masked_close(1005), 1002},
        ErrorCase{"CloseCode1016", testsupport::masked_close(1016), 1002},
        ErrorCase{"CloseCode999", testsupport::masked_close(999), 1002},
        ErrorCase{"CloseCode5000", testsupport::masked_close(5000), 1002},
        ErrorCase{"CloseReasonNotUtf8", testsupport::masked_close(1000, "\xC0\xAF"), 1007}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- closing ----

struct CloseCase {
    // echoed is the code the server must send back, with 0 for an empty Close.
    const char* name;
    std::string sent;
    int echoed;  // 0: an empty Close
};

class ClientCloses : public ::testing::TestWithParam<CloseCase> {};

// same shape as tests/integration/websocket/rfc6455_test.cpp (ProtocolError): each case opens a probe
// connection of its own, logged under an id named after the case.
TEST_P(ClientCloses, ServerEchoesItsCodeThenEndsTcp) {
    const CloseCase& c = GetParam();
    const auto& log = SharedServer::probe_log();
    const std::string id = log.unique_id(std::string("rfc-close-") + c.name);
    Rfc6455Client client = open("/probe", id);
    // A full round trip first, so that the connection is surely open before the Close is sent.
    client.send(testsupport::masked_text("before"));
    const auto echoed = client.read_frame();
    ASSERT_TRUE(echoed.has_value());
    // Frames after the Close are ignored.
    client.send(c.sent + testsupport::masked_text("too late"));
    expect_close_then_end(client, c.echoed, c.name);
    ASSERT_TRUE(log.wait_for(id, "close " + id));
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(log.lines(id), (std::vector<std::string>{"open " + id, "close " + id}));
}

// Codes 1000, 1001 and 4000 come back as sent, but without the reason text, and an empty Close is
// answered with an empty one.
INSTANTIATE_TEST_SUITE_P(Closes, ClientCloses,
                         ::testing::Values(CloseCase{"Empty", testsupport::masked_close(0), 0},
                                           CloseCase{"Normal", testsupport::masked_close(1000, "bye"), 1000},
                                           CloseCase{"GoingAway", testsupport::masked_close(1001), 1001},
                                           CloseCase{"ApplicationCode", testsupport::masked_close(4000, "app"), 4000}),
                         [](const auto& info) { return std::string(info.param.name); });

// How the client behaves after the server's Close: CLOSE answers with a Close of its own, SILENT
// does nothing, TCP_END shuts its write side, and FLOODS keeps sending Pings.
enum class Answer { CLOSE, SILENT, TCP_END, FLOODS };

class ServerCloses : public ::testing::TestWithParam<std::pair<const char*, Answer>> {};

// close_connection sends Close 1000, then waits at most a second for the client: its Close, its TCP
// end, nothing at all, or a client that floods it with other frames instead of its Close end the
// connection, and on_close runs once. Both ways a plug-in calls it are covered: from a thread of its
// own (closer) and from on_data (probe's "close-now").
TEST_P(ServerCloses, Close1000AndABoundedWait) {
    const Answer answer = GetParam().second;
    const auto& log = SharedServer::probe_log();
    for (const bool from_thread : {true, false}) {
        const std::string id = log.unique_id(std::string("rfc-server-close-") + GetParam().first);
        // /closer's plug-in closes from its own thread without being asked, while /probe closes
        // only when it is told "close-now".
        Rfc6455Client client = open(from_thread ? "/closer" : "/probe", id);
        if (!from_thread) {
            client.send(testsupport::masked_text("close-now"));
        }
        // Bounded at 3s: on the /closer path the Close arrives with no prompt from the client.
        const auto close = client.read_frame(3s);
        ASSERT_TRUE(close.has_value());
        EXPECT_EQ(close->opcode(), 0x8);
        EXPECT_EQ(close->close_code(), 1000);
        // The clock starts once the Close has arrived, so the bound below measures only the
        // server's wait for the client.
        const auto start = std::chrono::steady_clock::now();
        if (answer == Answer::CLOSE) {
            client.send(testsupport::masked_close(1000));
        } else if (answer == Answer::TCP_END) {
            client.socket().shutdown_write();
        }
        std::string extra;
        if (answer == Answer::FLOODS) {
            // Pings back to back, faster than the server parses them, so that its reads never find the
            // socket empty: its wait must end at the deadline all the same, and no Pong may come, as
            // nothing follows the server's Close.
            std::string pings;
            for (int i = 0; i < 10000; ++i) {
                pings += testsupport::masked_frame(0x89, "");
            }
            std::atomic<bool> stop{false};
            std::thread flood([&client, &pings, &stop] {
                // Keeps sending the batch until it is told to stop or a send fails, which happens
                // once the server has ended the connection.
                while (!stop && client.send(pings)) {
                }
            });
            EXPECT_TRUE(client.socket().closes_within(6s, &extra))
                << "the server must end the connection though the client never stops sending";
            // stop is set before the shutdown, so the loop ends as soon as the blocked send
            // returns.
            stop = true;
            ::shutdown(client.socket().fd(), SHUT_RDWR);  // ends a send blocked on a full socket
            flood.join();
        } else {
            EXPECT_TRUE(client.socket().closes_within(5s, &extra)) << "the server must end the connection";
        }
        EXPECT_EQ(extra, "") << "nothing after the server's Close, not even an answer to the client's";
        // Only to catch a wait that does not end; the pace is the benchmark's business.
        EXPECT_LT(std::chrono::steady_clock::now() - start, 4s);
        ASSERT_TRUE(log.wait_for(id, "close " + id));
        std::this_thread::sleep_for(100ms);
        std::vector<std::string> expected{"open " + id};
        // Only the probe path logs closed-now, between its open and close lines.
        if (!from_thread) {
            expected.push_back("closed-now " + id);
        }
        expected.push_back("close " + id);
        EXPECT_EQ(log.lines(id), expected);
    }
}

INSTANTIATE_TEST_SUITE_P(ClientAnswers, ServerCloses,
                         ::testing::Values(std::make_pair("Close", Answer::CLOSE), std::make_pair("Silent", Answer::SILENT),
                                           std::make_pair("TcpEnd", Answer::TCP_END),
                                           std::make_pair("Floods", Answer::FLOODS)),
                         [](const auto& info) { return std::string(info.param.first); });

TEST(Rfc6455Closing, ClientThatVanishesEndsTheConnectionOnce) {
    const auto& log = SharedServer::probe_log();
    // reset drops the connection abruptly through abort, while the other pass half-closes it. Both
    // must end in exactly one on_close.
    for (const bool reset : {true, false}) {
        const std::string id = log.unique_id("rfc-vanish");
        Rfc6455Client client = open("/probe", id);
        // A text fragment without FIN leaves the server in the middle of an unfinished message
        // when the client leaves.
        client.send(testsupport::masked_frame(0x01, "half a mess"));
        if (reset) {
            client.socket().abort();
        } else {
            // After the client's write side ends, the server must close its own side too, without
            // sending a Close.
            client.socket().shutdown_write();
            std::string extra;
            EXPECT_TRUE(client.socket().closes_within(5s, &extra));
            EXPECT_EQ(extra, "") << "no Close to a client that left";
        }
        ASSERT_TRUE(log.wait_for(id, "close " + id));
        std::this_thread::sleep_for(100ms);
        EXPECT_EQ(log.lines(id), (std::vector<std::string>{"open " + id, "close " + id}));
    }
}

// ---- the counter, and drafts side by side ----

TEST(Rfc6455Counter, CountsFromZeroResetsAndClosesCleanly) {
    Rfc6455Client client(SharedServer::port());
    Rfc6455Request r = request("/counter");
    // chat is offered first, yet the counter's protocol is chosen, so the choice is not simply the
    // first one offered.
    r.protocols = {"chat", "dumb-increment-protocol"};
    const HttpResponse response = client.handshake(r);
    ASSERT_EQ(response.status, 101) << response.raw;
    EXPECT_EQ(response.header("Sec-WebSocket-Protocol"), "dumb-increment-protocol");
    // The counter sends its numbers unasked, counting up from 0, one final text frame each.
    for (int expected = 0; expected < 5; ++expected) {
        const auto number = client.read_frame();
        ASSERT_TRUE(number.has_value());
        EXPECT_EQ(number->first_byte, 0x81);
        EXPECT_EQ(number->payload, std::to_string(expected));
    }
    // Numbers already under way may arrive before the 0 that shows the restart, hence up to four
    // reads.
    client.send(testsupport::masked_text("reset\n"));
    bool restarted = false;
    for (int i = 0; i < 4 && !restarted; ++i) {
        const auto number = client.read_frame();
        ASSERT_TRUE(number.has_value());
        restarted = number->payload == "0";
    }
    EXPECT_TRUE(restarted);
    client.send(testsupport::masked_close(1000));
    // Numbers already on their way may come first; then the echo of the Close, then the end.
    for (int i = 0; i < 10; ++i) {
        // Ten reads allow for the numbers still in flight before the echoed Close.
        const auto next = client.read_frame();
        ASSERT_TRUE(next.has_value());
        if (next->opcode() == 0x8) {
            EXPECT_EQ(next->close_code(), 1000);
            std::string extra;
            EXPECT_TRUE(client.socket().closes_within(5s, &extra));
            EXPECT_EQ(extra, "");
            return;
        }
    }
    // Reached only when ten frames pass without any Close among them.
    ADD_FAILURE() << "no Close echoed";
}

// The counter's thread sends while the request thread answers pings: every frame arrives whole, each
// Pong with its own ping's payload, in the pings' order, and the numbers keep counting.
TEST(Rfc6455Counter, PongsAndThePluginThreadsFramesNeverInterleave) {
    Rfc6455Client client(SharedServer::port());
    Rfc6455Request r = request("/counter");
    r.protocols = {"dumb-increment-protocol"};
    ASSERT_EQ(client.handshake(r).status, 101);
    constexpr int PINGS = 300;
    // payload(i) is i, a colon and 'p' padding to 121 bytes, under the 125-byte limit for control
    // frames. payload(7) is "7:" followed by 119 'p', and payload(299) is "299:" followed by 117
    // 'p'.
    const auto payload = [](int i) { return std::to_string(i) + ":" + std::string(120 - std::to_string(i).size(), 'p'); };
    std::string pings;
    for (int i = 0; i < PINGS; ++i) {
        pings += testsupport::masked_frame(0x89, payload(i));
    }
    // Three segments 60ms apart, so that the counter's sends can fall between the server's bursts
    // of Pongs.
    ASSERT_TRUE(client.socket().send_split(pings, {pings.size() / 3, 2 * pings.size() / 3}, 60ms));
    int pongs = 0;
    int numbers = 0;
    long last = -1;
    while (pongs < PINGS) {
        const auto frame = client.read_frame();
        ASSERT_TRUE(frame.has_value()) << "after " << pongs << " pongs and " << numbers << " numbers";
        ASSERT_TRUE(frame->fin());
        if (frame->opcode() == 0xA) {
            // Pongs must keep the order of the Pings, so the n-th Pong carries payload(n).
            ASSERT_EQ(frame->payload, payload(pongs)) << "pong " << pongs;
            ++pongs;
        } else {
            ASSERT_EQ(frame->opcode(), 0x1);
            ASSERT_FALSE(frame->payload.empty());
            // A write interleaved with another would show up here as a non-digit, a wrong opcode
            // or a broken frame.
            ASSERT_EQ(frame->payload.find_first_not_of("0123456789"), std::string::npos) << frame->payload;
            const long number = std::stol(frame->payload);
            // last starts at -1, so the first number must be 0, and each one after it must follow
            // with no gap and no repeat.
            ASSERT_EQ(number, last + 1);
            last = number;
            ++numbers;
        }
    }
    EXPECT_GT(numbers, 0) << "the counter sent while the pings were answered";
    client.send(testsupport::masked_close(1000));
}

TEST(Rfc6455AndDrafts, ServedSideBySideByOneHttpd) {
    // /echo75 serves all three protocols. In each round every client sends before any reads, so
    // the three connections are live in the same httpd at once.
    Rfc6455Client rfc = open("/echo75");
    testsupport::WebSocketClient draft76(SharedServer::port());
    ASSERT_EQ(draft76.handshake(wstest::request_for(SharedServer::port(), testsupport::draft76_request("/echo75"))).status,
              101);
    testsupport::WebSocketClient draft75(SharedServer::port());
    ASSERT_EQ(draft75.handshake(wstest::request_for(SharedServer::port(), testsupport::draft75_request("/echo75"))).status,
              101);
    for (int round = 0; round < 3; ++round) {
        const std::string n = std::to_string(round);
        rfc.send(testsupport::masked_text("rfc " + n));
        draft76.send_text("d76 " + n);
        draft75.send_text("d75 " + n);
        const auto a = rfc.read_frame();
        const auto b = draft76.read_frame();
        const auto c = draft75.read_frame();
        ASSERT_TRUE(a && b && c);
        EXPECT_EQ(a->payload, "rfc " + n);
        EXPECT_EQ(b->payload, "d76 " + n);
        EXPECT_EQ(c->payload, "d75 " + n);
    }
    rfc.send(testsupport::masked_close(1000));
    expect_close_then_end(rfc, 1000);
    // The draft 76 closing frame is two bytes long and must come back unchanged.
    draft76.socket().send(testsupport::CLOSING_FRAME);
    EXPECT_EQ(draft76.socket().read_exact(2), testsupport::CLOSING_FRAME);
}

// ---- HTTP/2 ----

// Runs a command and returns its standard output.
std::string command_output(const std::string& command) {
    // Collects the output in 512-byte chunks until EOF. If popen fails the result is empty, and
    // pclose's exit status is discarded, so callers print the status inside the command itself.
    std::string out;
    if (std::FILE* pipe = ::popen(command.c_str(), "r")) {
        char chunk[512];
        for (std::size_t n; (n = std::fread(chunk, 1, sizeof chunk, pipe)) > 0;) {
            out.append(chunk, n);
        }
        ::pclose(pipe);
    }
    return out;
}

// A WebSocket request on an HTTP/2 stream is left to plain HTTP handling: no takeover of the shared
// connection, and a stream beside it on the same connection is served.
TEST(Http2, WebSocketRequestOnAStreamIsDeclined) {
    testsupport::HttpdOptions options = wstest::websocket_server_options();
    options.stock_modules.push_back("http2");
    // Offers HTTP/2 in cleartext and with TLS next to HTTP/1.1, so that curl's prior-knowledge
    // connection is accepted.
    options.global_config += "Protocols h2 h2c http/1.1\n";
    testsupport::Httpd httpd(options);
    httpd.write_doc("plain.txt", "plain\n");
    const std::string base = "http://127.0.0.1:" + std::to_string(httpd.port());
    // Both URLs share one HTTP/2 connection in parallel, and both carry the WebSocket headers.
    // timeout ends curl after 20s, -w prints each URL with its HTTP version and status, and
    // "exit=$?" puts curl's exit code into the output.
    const std::string command =
        "timeout 20 curl -s --http2-prior-knowledge --parallel --parallel-immediate -o /dev/null -o /dev/null "
        "-H 'Upgrade: websocket' -H 'Connection: Upgrade' -H 'Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==' "
        "-H 'Sec-WebSocket-Version: 13' -w '%{url_effective} %{http_version} %{http_code}\\n' " +
        base + "/echo " + base + "/plain.txt; echo exit=$?";
    const std::string output = command_output(command);
    // "2 404" means the WebSocket request was answered over HTTP/2 by ordinary handling, with no
    // protocol switch.
    EXPECT_NE(output.find(base + "/echo 2 404"), std::string::npos) << output;
    EXPECT_NE(output.find(base + "/plain.txt 2 200"), std::string::npos) << output;
    EXPECT_NE(output.find("exit=0"), std::string::npos) << output;
    // The declined upgrade must leave nothing in the error log.
    EXPECT_EQ(httpd.error_lines(), std::vector<std::string>{});
    // The same server still upgrades over HTTP/1.1.
    Rfc6455Client client(httpd.port());
    // Built with rfc6455_request rather than request(), because request() writes the shared
    // server's port into Host, not this httpd's.
    Rfc6455Request r = testsupport::rfc6455_request("/echo");
    EXPECT_EQ(client.handshake(r).status, 101);
}

}  // namespace
