// The opening handshake through a real httpd: exact bytes, acceptance checks, sub-protocols, on_open.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "websocket_server.h"

namespace {

using testsupport::HandshakeRequest;
using testsupport::WebSocketClient;
using wstest::SharedServer;
using namespace std::chrono_literals;

// AddGlobalTestEnvironment takes ownership of the SharedServer, so it is never deleted here. The
// pointer is kept only so that the registration runs during static initialization, before any
// test. Every test in this file then talks to the one server the environment started.
const auto* const server_environment = ::testing::AddGlobalTestEnvironment(new SharedServer);

// The port as decimal text, spliced into the Location lines that the ExactBytes cases expect.
std::string port_text() { return std::to_string(SharedServer::port()); }

// Each helper builds a request addressed to the shared server. It must be called inside a test
// body, because the port is only known once the environment is up.
HandshakeRequest draft76(const std::string& path) {
    return wstest::request_for(SharedServer::port(), testsupport::draft76_request(path));
}

HandshakeRequest draft75(const std::string& path) {
    return wstest::request_for(SharedServer::port(), testsupport::draft75_request(path));
}

// Both members are functions rather than values. The parameter list is built at static
// initialization, before the server has a port, so SharedServer::port() has to be read later, when
// the test runs.
struct ExactCase {
    const char* name;
    std::function<HandshakeRequest()> request;
    std::function<std::string()> expected;  // everything the server sends before any frame
};

class ExactBytes : public ::testing::TestWithParam<ExactCase> {};

// The request bytes go out through the raw socket instead of handshake(), so the response is
// compared byte for byte, answer included, with no parsing that could hide a difference.
TEST_P(ExactBytes, HandshakeResponseOnTheWire) {
    WebSocketClient client(SharedServer::port());
    ASSERT_TRUE(client.socket().send(GetParam().request().bytes()));
    const std::string expected = GetParam().expected();
    // Reading exactly expected.size() bytes means a longer response would pass here. Any surplus
    // is caught by the read_some that follows.
    EXPECT_EQ(client.socket().read_exact(expected.size()), expected);
    // Nothing follows until the client sends a frame.
    EXPECT_EQ(client.socket().read_some(200ms), "");
}

INSTANTIATE_TEST_SUITE_P(
    Drafts, ExactBytes,
    ::testing::Values(ExactCase{"Draft76",
                                [] {
                                    // The query string and the escaped space check that the
                                    // Location header repeats the request target unchanged, not
                                    // decoded or trimmed.
                                    HandshakeRequest request = draft76("/echo?room=1&x=%20y");
                                    request.origin = "http://example.test";
                                    return request;
                                },
                                [] {
                                    // Draft 76 uses the Sec- prefixed Location and Origin headers,
                                    // and the Origin echoes request.origin. The 16 answer bytes
                                    // follow the blank line directly.
                                    return "HTTP/1.1 101 WebSocket Protocol Handshake\r\n"
                                           "Upgrade: WebSocket\r\n"
                                           "Connection: Upgrade\r\n"
                                           "Sec-WebSocket-Location: ws://127.0.0.1:" +
                                           port_text() +
                                           "/echo?room=1&x=%20y\r\n"
                                           "Sec-WebSocket-Origin: http://example.test\r\n"
                                           "\r\n" +
                                           testsupport::EXAMPLE_ANSWER;
                                }},
                      // No answer bytes in draft 75.
                      ExactCase{"Draft75",
                                [] {
                                    // The offered sub-protocol comes back unchanged in the
                                    // unprefixed WebSocket-Protocol header.
                                    HandshakeRequest request = draft75("/echo75");
                                    request.protocol = "chat";
                                    return request;
                                },
                                [] {
                                    // The expected bytes end at the blank line. If anything
                                    // followed, the read_some in the test would catch it.
                                    return "HTTP/1.1 101 Web Socket Protocol Handshake\r\n"
                                           "Upgrade: WebSocket\r\n"
                                           "Connection: Upgrade\r\n"
                                           "WebSocket-Location: ws://127.0.0.1:" +
                                           port_text() +
                                           "/echo75\r\n"
                                           "WebSocket-Origin: http://127.0.0.1\r\n"
                                           "WebSocket-Protocol: chat\r\n"
                                           "\r\n";
                                }}),
    [](const auto& info) { return std::string(info.param.name); });

// With the origin cleared, the handshake still succeeds and the answer is still computed. Only the
// Origin header is left out.
TEST(Handshake, NoOriginNoOriginHeader) {
    WebSocketClient client(SharedServer::port());
    HandshakeRequest request = draft76("/echo");
    request.origin.clear();
    const auto response = client.handshake(request);
    EXPECT_EQ(response.status, 101);
    EXPECT_FALSE(response.has_header("Sec-WebSocket-Origin"));
    EXPECT_EQ(client.answer(), testsupport::EXAMPLE_ANSWER);
}

// A declined request is marked 0 and is checked by the default branch of the switch below.
struct AcceptanceCase {
    const char* name;
    std::function<HandshakeRequest()> request;
    int expected_draft;  // 76, 75, or 0 for a declined request
};

class Acceptance : public ::testing::TestWithParam<AcceptanceCase> {};

TEST_P(Acceptance, AcceptsOrDeclines) {
    const AcceptanceCase& c = GetParam();
    // handshake() parses the head. For draft 76, client.answer() then holds the 16 bytes that
    // follow it.
    WebSocketClient client(SharedServer::port());
    const auto response = client.handshake(c.request());
    switch (c.expected_draft) {
        case 76:
            EXPECT_EQ(response.status_line, "HTTP/1.1 101 WebSocket Protocol Handshake") << response.raw;
            EXPECT_EQ(client.answer(), testsupport::EXAMPLE_ANSWER);
            break;
        case 75:
            EXPECT_EQ(response.status_line, "HTTP/1.1 101 Web Socket Protocol Handshake") << response.raw;
            EXPECT_TRUE(response.has_header("WebSocket-Location")) << response.raw;
            break;
        default:
            // Declined: some other handler answers with an ordinary HTTP response, never a 101.
            EXPECT_GE(response.status, 200) << response.raw;
            // The word must not appear anywhere in a declined response, so not even one handshake
            // header leaks into the other handler's reply.
            EXPECT_EQ(response.raw.find("WebSocket"), std::string::npos) << response.raw;
    }
}

// The request is taken by value, so each case changes its own copy of a freshly built base
// request.
HandshakeRequest with(HandshakeRequest request, const std::function<void(HandshakeRequest&)>& change) {
    change(request);
    return request;
}

INSTANTIATE_TEST_SUITE_P(
    Requests, Acceptance,
    ::testing::Values(
        AcceptanceCase{"Draft76", [] { return draft76("/echo"); }, 76},
        AcceptanceCase{"LowerCaseUpgradeAndConnection",
                       [] {
                           // Lowercase values are accepted, so Upgrade and Connection are compared
                           // without regard to case. By contrast, the ConnectionList case shows
                           // that a comma list holding Upgrade is declined.
                           return with(draft76("/echo"), [](auto& r) {
                               r.upgrade = "websocket";
                               r.connection = "upgrade";
                           });
                       },
                       76},
        AcceptanceCase{"Post", [] { return with(draft76("/echo"), [](auto& r) { r.method = "POST"; }); }, 0},
        AcceptanceCase{"Http10", [] { return with(draft76("/echo"), [](auto& r) { r.version = "HTTP/1.0"; }); }, 0},
        AcceptanceCase{"NoUpgrade", [] { return with(draft76("/echo"), [](auto& r) { r.upgrade.clear(); }); }, 0},
        AcceptanceCase{"OtherUpgrade", [] { return with(draft76("/echo"), [](auto& r) { r.upgrade = "WebSocket2"; }); },
                       0},
        AcceptanceCase{"ConnectionList",
                       [] { return with(draft76("/echo"), [](auto& r) { r.connection = "keep-alive, Upgrade"; }); }, 0},
        AcceptanceCase{"NoKeysWithoutDraft75", [] { return draft75("/echo"); }, 0},
        AcceptanceCase{"LoneKeyWithoutDraft75",
                       [] { return with(draft76("/echo"), [](auto& r) { r.key2.clear(); }); }, 0},
        AcceptanceCase{"NoKeysWithDraft75", [] { return draft75("/echo75"); }, 75},
        AcceptanceCase{"LoneKeyWithDraft75",
                       [] {
                           // /echo75 allows draft 75, so a draft-76 request missing key2 and key3
                           // falls back to a draft-75 handshake instead of being declined, as it
                           // is on /echo.
                           return with(draft76("/echo75"), [](auto& r) {
                               r.key2.clear();
                               r.key3.clear();
                           });
                       },
                       75},
        AcceptanceCase{"Draft76WhereDraft75IsOn", [] { return draft76("/echo75"); }, 76},
        AcceptanceCase{"InnerSectionWithoutPluginDraft76", [] { return draft76("/echo75/inner"); }, 0},
        AcceptanceCase{"InnerSectionWithoutPluginDraft75", [] { return draft75("/echo75/inner"); }, 0},
        AcceptanceCase{"NotOurHandler", [] { return draft76("/"); }, 0},
        AcceptanceCase{"KeyWithoutSpaces", [] { return with(draft76("/echo"), [](auto& r) { r.key1 = "12345"; }); },
                       0},
        AcceptanceCase{"KeyWithRemainder", [] { return with(draft76("/echo"), [](auto& r) { r.key2 = "1 0 x x"; }); },
                       0},
        AcceptanceCase{"RefusedByPlugin", [] { return draft76("/refuse"); }, 0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Handshake, Key3SplitAcrossSegmentsIsAccepted) {
    WebSocketClient client(SharedServer::port());
    const HandshakeRequest request = draft76("/echo");
    const std::string head = request.head();
    // The first segment carries the head plus 3 of the key3 bytes. The rest arrives 100 ms later,
    // so the server has to wait for the remaining key bytes before it answers.
    ASSERT_TRUE(client.socket().send_split(request.bytes(), {head.size() + 3}, 100ms));
    const auto response = testsupport::parse_http_response(client.socket().read_until("\r\n\r\n"));
    EXPECT_EQ(response.status, 101) << response.raw;
    EXPECT_EQ(client.socket().read_exact(16), testsupport::EXAMPLE_ANSWER);
}

TEST(Handshake, Key3CutShortIsDeclined) {
    WebSocketClient client(SharedServer::port());
    const HandshakeRequest request = draft76("/echo");
    // Only 5 key3 bytes are sent, and then the write side is shut. The server sees end of input
    // with the key incomplete, and must neither answer 101 nor keep the connection open.
    client.socket().send(request.head() + request.key3.substr(0, 5));
    client.socket().shutdown_write();
    bool closed = false;
    const std::string reply = client.socket().read_to_close(5s, &closed);
    EXPECT_TRUE(closed) << "a declined handshake must not leave the connection waiting";
    EXPECT_EQ(reply.find("101"), std::string::npos) << reply;
    EXPECT_EQ(reply.find(testsupport::EXAMPLE_ANSWER), std::string::npos) << reply;
}

// The parameter is true for a draft-76 client and false for a draft-75 client.
class FirstFrameWithTheHandshake : public ::testing::TestWithParam<bool> {};

// A client may send its first frame in the same segment as the request (and key bytes): the
// handshake must take only what is its own.
TEST_P(FirstFrameWithTheHandshake, IsStillDelivered) {
    const bool draft76_client = GetParam();
    WebSocketClient client(SharedServer::port());
    // /echo75 accepts both drafts, so both parameters can use the same path.
    const HandshakeRequest request = draft76_client ? draft76("/echo75") : draft75("/echo75");
    // The frame follows the key bytes in the same send, so one read on the server may hold both.
    ASSERT_TRUE(client.socket().send(request.bytes() + testsupport::text_frame("eager")));
    const auto response = testsupport::parse_http_response(client.socket().read_until("\r\n\r\n"));
    ASSERT_EQ(response.status, 101) << response.raw;
    // Only draft 76 sends answer bytes, and they must be consumed before the first frame can be
    // read.
    if (draft76_client) {
        EXPECT_EQ(client.socket().read_exact(16), testsupport::EXAMPLE_ANSWER);
    }
    const auto frame = client.read_frame();
    ASSERT_TRUE(frame.has_value());
    EXPECT_EQ(frame->payload, "eager");
}

INSTANTIATE_TEST_SUITE_P(Drafts, FirstFrameWithTheHandshake, ::testing::Values(true, false),
                         [](const auto& info) { return std::string(info.param ? "Draft76" : "Draft75"); });

struct OfferCase {
    const char* name;
    const char* path;
    bool draft75;
    std::string offered;   // "" sends no protocol header
    const char* selected;  // null: no protocol header in the answer
    // When count is null, the X-Probe-Count and X-Probe-Past-End checks are skipped.
    const char* count;     // what the header_init probe saw; null where another probe serves
};

class Offer : public ::testing::TestWithParam<OfferCase> {};

// The header_init probe reports what the host operations returned in headers of its own.
TEST_P(Offer, ParsedListAndSelection) {
    const OfferCase& c = GetParam();
    WebSocketClient client(SharedServer::port());
    HandshakeRequest request = c.draft75 ? draft75(c.path) : draft76(c.path);
    request.protocol = c.offered;
    const auto response = client.handshake(request);
    ASSERT_EQ(response.status, 101) << response.raw;
    // The draft decides which header name carries the selection. The other name must never appear.
    const std::string header = c.draft75 ? "WebSocket-Protocol" : "Sec-WebSocket-Protocol";
    const std::string other = c.draft75 ? "Sec-WebSocket-Protocol" : "WebSocket-Protocol";
    EXPECT_FALSE(response.has_header(other)) << response.raw;
    if (c.selected == nullptr) {
        EXPECT_FALSE(response.has_header(header)) << response.raw;
    } else {
        EXPECT_EQ(response.header(header), c.selected) << response.raw;
    }
    if (c.count != nullptr) {
        EXPECT_EQ(response.header("X-Probe-Count"), c.count);
        // The probe must report "null" here in every case that checks it.
        EXPECT_EQ(response.header("X-Probe-Past-End"), "null");
    }
}

// Two spaces still give a count of 2, and a comma stays inside a name. Spaces alone, like no
// header, give 0 and no selection. On /header the first offered name is selected, while the /pick
// plug-in returns the third.
INSTANTIATE_TEST_SUITE_P(
    Offers, Offer,
    ::testing::Values(OfferCase{"TwoNamesTwoSpaces", "/header", false, "chat  superchat", "chat", "2"},
                      OfferCase{"CommaIsPartOfAName", "/header", false, "chat,superchat", "chat,superchat", "1"},
                      OfferCase{"SpacesOnly", "/header", false, "   ", nullptr, "0"},
                      OfferCase{"NoHeader", "/header", false, "", nullptr, "0"},
                      OfferCase{"Draft75UsesTheUnprefixedHeader", "/header", true, "one two", "one", "2"},
                      OfferCase{"PluginPicksAnotherOfferedName", "/pick", false, "first second third", "third",
                                nullptr}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Handshake, PluginSetsHeadersReadsRequestHeadersAndSeesServicesVersion) {
    WebSocketClient client(SharedServer::port());
    // /header's plug-in reflects the request's Origin into X-Probe-Origin, so setting a distinct
    // origin shows that the header was actually read.
    HandshakeRequest request = draft76("/header");
    request.origin = "http://origin.test";
    const auto response = client.handshake(request);
    ASSERT_EQ(response.status, 101) << response.raw;
    EXPECT_EQ(response.header("X-Probe"), "set");
    EXPECT_FALSE(response.has_header("X-Probe-Null")) << "a null value changes nothing";
    EXPECT_EQ(response.header("X-Probe-Origin"), "http://origin.test") << "header names compared without case";
    // The two numbers come from the probe's view of the services record, as its message states.
    EXPECT_EQ(response.header("X-Probe-Services"), "1 1") << "record_size is the record's size; version 1";
    EXPECT_EQ(client.answer(), testsupport::EXAMPLE_ANSWER);
}

// A draft-76 request whose probe plug-in logs under id.
HandshakeRequest logged(const std::string& path, const std::string& id) {
    // The extra headers tell the probe plug-in to write its log lines under id, so parallel or
    // earlier tests cannot mix into this test's lines.
    HandshakeRequest request = draft76(path);
    request.extra_headers = SharedServer::probe_log().headers(id);
    return request;
}

TEST(Handshake, RefusalInOnOpenEndsWithoutFurtherCallbacks) {
    const auto& log = SharedServer::probe_log();
    const std::string id = log.unique_id("refused");
    WebSocketClient client(SharedServer::port());
    // /refuse declines in on_open. The client still reads a full HTTP response, which must not be
    // a 101.
    const auto response = client.handshake(logged("/refuse", id));
    EXPECT_NE(response.status, 101) << response.raw;
    // Everything up to the close is read, so a late answer sent after the head would still be
    // found.
    EXPECT_TRUE(client.socket().read_to_close(5s).find(testsupport::EXAMPLE_ANSWER) == std::string::npos);
    // The single "refused" line shows that no open or close callback followed the refusal.
    EXPECT_EQ(log.lines(id), std::vector<std::string>{"refused " + id});
}

// same shape as tests/integration/websocket/handshake_test.cpp (the test above): each probe test opens a
// connection of its own, logged under its own id, and reads what the probe noted.
TEST(Handshake, FrameSentFromAThreadDuringOnOpenFollowsTheAnswer) {
    const auto& log = SharedServer::probe_log();
    const std::string id = log.unique_id("sender");
    WebSocketClient client(SharedServer::port());
    const auto response = client.handshake(logged("/sender", id));
    ASSERT_EQ(response.status, 101) << response.raw;
    // The probe sends a frame from its own thread while on_open is still running. That frame must
    // not be written between the head and the answer.
    EXPECT_EQ(client.answer(), testsupport::EXAMPLE_ANSWER) << "nothing may come between the head and the answer";
    const auto frame = client.read_frame();
    ASSERT_TRUE(frame.has_value());
    EXPECT_EQ(frame->payload, "early");
    // The probe's own log line confirms that the send it made from the thread completed.
    EXPECT_TRUE(log.wait_for(id, "sent 5 " + id));
}

}  // namespace
