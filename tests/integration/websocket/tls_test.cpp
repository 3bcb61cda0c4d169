// wss://: the handshake, an echo and the threaded counter through mod_ssl with a self-signed certificate made for the test, on the drafts and RFC 6455.
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "test_certificate.h"
#include "websocket_server.h"

namespace {

using testsupport::Httpd;
using testsupport::HttpdOptions;

// A blocking TLS client over a RawClient's socket; reads give up after the socket's receive timeout.
class TlsClient {
public:
    explicit TlsClient(std::uint16_t port) : socket_(port), context_(SSL_CTX_new(TLS_client_method())) {
        timeval timeout{5, 0};
        ::setsockopt(socket_.fd(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
        ssl_.reset(SSL_new(context_.get()));
        SSL_set_fd(ssl_.get(), socket_.fd());
        connected_ = SSL_connect(ssl_.get()) == 1;
    }
    // Each piece in a TLS record of its own, all records leaving in one TCP segment.
    bool send_records_together(const std::vector<std::string>& pieces) {
        int on = 1;
        ::setsockopt(socket_.fd(), IPPROTO_TCP, TCP_CORK, &on, sizeof on);
        bool sent = true;
        for (const std::string& piece : pieces) {
            sent = send(piece) && sent;
        }
        on = 0;
        ::setsockopt(socket_.fd(), IPPROTO_TCP, TCP_CORK, &on, sizeof on);
        return sent;
    }

    bool connected() const { return connected_; }
    bool send(const std::string& bytes) {
        return SSL_write(ssl_.get(), bytes.data(), static_cast<int>(bytes.size())) == static_cast<int>(bytes.size());
    }
    // Reads until `wanted` has arrived in what was read so far, or the peer stops sending.
    std::string read_until(const std::string& wanted, std::size_t extra = 0) {
        std::string data;
        char chunk[4096];
        for (;;) {
            const std::size_t at = data.find(wanted);
            if (at != std::string::npos && data.size() >= at + wanted.size() + extra) {
                return data;
            }
            const int n = SSL_read(ssl_.get(), chunk, sizeof chunk);
            if (n <= 0) {
                return data;
            }
            data.append(chunk, static_cast<std::size_t>(n));
        }
    }

private:
    struct FreeContext {
        void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
    };
    struct FreeSsl {
        void operator()(SSL* s) const { SSL_free(s); }
    };
    testsupport::RawClient socket_;
    std::unique_ptr<SSL_CTX, FreeContext> context_;
    std::unique_ptr<SSL, FreeSsl> ssl_;
    bool connected_ = false;
};

const char* const ECHO_LOCATION =
    "<Location /echo>\n  SetHandler websocket-handler\n  WebSocketHandler @MODULES@/mod_brisel.so echo_init\n</Location>\n";
const char* const COUNTER_LOCATION =
    "<Location /counter>\n  SetHandler websocket-handler\n"
    "  WebSocketHandler @MODULES@/mod_pellix.so dumb_increment_init\n</Location>\n";

// httpd speaking only TLS on its port, with the certificate, serving `locations` through mod_quenlo.
HttpdOptions tls_server(const testsupport::TestCertificate& certificate, const std::string& locations) {
    HttpdOptions options;
    options.stock_modules = {"ssl"};
    options.our_modules = {"mod_quenlo"};
    options.config = certificate.ssl_directives() + locations;
    return options;
}

// Sends the opening handshake of a counter connection, RFC 6455 or draft 76, over `client` and reads the
// answer's head (on draft 76 with the 16 answer bytes after it).
testsupport::HttpResponse counter_handshake(TlsClient& client, std::uint16_t port, bool rfc6455) {
    std::string bytes;
    if (rfc6455) {
        auto request = testsupport::rfc6455_request("/counter");
        request.host = "127.0.0.1:" + std::to_string(port);
        request.protocols = {"dumb-increment-protocol"};
        bytes = request.bytes();
    } else {
        auto request = wstest::request_for(port, testsupport::draft76_request("/counter"));
        request.protocol = "dumb-increment-protocol";
        bytes = request.bytes();
    }
    if (!client.send(bytes)) {
        return {};
    }
    return testsupport::parse_http_response(client.read_until("\r\n\r\n", rfc6455 ? 0 : 16));
}

TEST(Tls, SecureLocationEchoAndCounterThroughModSsl) {
    const testsupport::TestCertificate certificate;
    Httpd httpd(tls_server(certificate, std::string(ECHO_LOCATION) + COUNTER_LOCATION));

    TlsClient client(httpd.port());
    ASSERT_TRUE(client.connected());
    const auto request = wstest::request_for(httpd.port(), testsupport::draft76_request("/echo?secure=1"));
    ASSERT_TRUE(client.send(request.bytes()));
    const std::string reply = client.read_until("\r\n\r\n", 16);
    const auto response = testsupport::parse_http_response(reply);
    EXPECT_EQ(response.status, 101) << reply;
    EXPECT_EQ(response.header("Sec-WebSocket-Location"),
              "wss://127.0.0.1:" + std::to_string(httpd.port()) + "/echo?secure=1");
    EXPECT_EQ(response.body, testsupport::EXAMPLE_ANSWER);

    ASSERT_TRUE(client.send(testsupport::text_frame("over tls")));
    EXPECT_EQ(client.read_until("\xFF"), testsupport::text_frame("over tls"));
    ASSERT_TRUE(client.send(testsupport::CLOSING_FRAME));
    EXPECT_EQ(client.read_until(testsupport::CLOSING_FRAME, 1), testsupport::CLOSING_FRAME)
        << "the closing frame and then the end of the stream";

    // The counter writes from its own thread while the request thread reads the same TLS session:
    // the two must take turns, so frames from the client and the counter's frames both get through.
    TlsClient counter(httpd.port());
    ASSERT_TRUE(counter.connected());
    EXPECT_EQ(counter_handshake(counter, httpd.port(), false).status, 101);
    for (int i = 0; i < 20; ++i) {
        ASSERT_TRUE(counter.send(testsupport::text_frame(i % 2 == 0 ? "reset\n" : "ignored")));
        ASSERT_NE(counter.read_until("\xFF").find('\xFF'), std::string::npos) << "a number over tls, round " << i;
    }
    ASSERT_TRUE(counter.send(testsupport::CLOSING_FRAME));
    EXPECT_NE(counter.read_until(testsupport::CLOSING_FRAME).find(testsupport::CLOSING_FRAME), std::string::npos);

    // RFC 6455 over the same TLS set-up: echo of text and binary, the counter's threaded sends beside
    // the client's frames, and the closing handshake.
    TlsClient rfc(httpd.port());
    ASSERT_TRUE(rfc.connected());
    auto rfc_request = testsupport::rfc6455_request("/echo");
    rfc_request.host = "127.0.0.1:" + std::to_string(httpd.port());
    ASSERT_TRUE(rfc.send(rfc_request.bytes()));
    const auto rfc_response = testsupport::parse_http_response(rfc.read_until("\r\n\r\n"));
    EXPECT_EQ(rfc_response.status, 101) << rfc_response.raw;
    EXPECT_EQ(rfc_response.header("Sec-WebSocket-Accept"), testsupport::RFC_EXAMPLE_ACCEPT);
    ASSERT_TRUE(rfc.send(testsupport::masked_text("over tls")));
    EXPECT_EQ(rfc.read_until("over tls"), std::string("\x81\x08over tls"));
    ASSERT_TRUE(rfc.send(testsupport::masked_binary(std::string(300, '\xAB'))));
    EXPECT_EQ(rfc.read_until(std::string(300, '\xAB')), std::string("\x82\x7E\x01\x2C") + std::string(300, '\xAB'));
    ASSERT_TRUE(rfc.send(testsupport::masked_close(1000)));
    EXPECT_EQ(rfc.read_until(std::string("\x88\x02\x03\xE8", 4)), std::string("\x88\x02\x03\xE8", 4));

    TlsClient rfc_counter(httpd.port());
    ASSERT_TRUE(rfc_counter.connected());
    const auto counter_response = counter_handshake(rfc_counter, httpd.port(), true);
    EXPECT_EQ(counter_response.status, 101);
    EXPECT_EQ(counter_response.header("Sec-WebSocket-Protocol"), "dumb-increment-protocol");
    for (int i = 0; i < 10; ++i) {
        ASSERT_TRUE(rfc_counter.send(testsupport::masked_text(i % 2 == 0 ? "reset\n" : "ignored")));
        ASSERT_NE(rfc_counter.read_until("\x81").find('\x81'), std::string::npos) << "a number over tls, round " << i;
    }
    ASSERT_TRUE(rfc_counter.send(testsupport::masked_close(1000)));
    EXPECT_NE(rfc_counter.read_until(std::string("\x88\x02\x03\xE8", 4)).find(std::string("\x88\x02\x03\xE8", 4)),
              std::string::npos);
}

// A graceful restart ends wss:// connections too: the closing frame or Close 1001 inside the TLS
// session, then its end, and nothing for httpd to complain about.
TEST(Tls, GracefulRestartEndsSecureConnectionsWithTheirClosingFrame) {
    const testsupport::TestCertificate certificate;
    Httpd httpd(tls_server(certificate, COUNTER_LOCATION));

    TlsClient draft(httpd.port());
    ASSERT_TRUE(draft.connected());
    ASSERT_EQ(counter_handshake(draft, httpd.port(), false).status, 101);
    TlsClient rfc(httpd.port());
    ASSERT_TRUE(rfc.connected());
    ASSERT_EQ(counter_handshake(rfc, httpd.port(), true).status, 101);
    ASSERT_NE(rfc.read_until("\x81").find('\x81'), std::string::npos) << "counting";

    httpd.signal(SIGUSR1);
    // Everything until the end of the TLS stream (read_until gives up when the stream ends).
    std::string rest;
    const std::vector<testsupport::Frame> frames = testsupport::decode_frames(draft.read_until("\n\n\n"), &rest);
    ASSERT_FALSE(frames.empty());
    EXPECT_EQ(frames.back(), (testsupport::Frame{0xFF, "", true})) << "the closing frame comes last";
    EXPECT_EQ(rest, "");
    const std::string going_away("\x88\x02\x03\xE9", 4);
    const std::string rfc_end = rfc.read_until("\n\n\n");
    ASSERT_GE(rfc_end.size(), going_away.size());
    EXPECT_EQ(rfc_end.substr(rfc_end.size() - going_away.size()), going_away) << "Close 1001 comes last";
    // The new generation serves (and has read its configuration, which names files of this test).
    TlsClient after(httpd.port());
    EXPECT_TRUE(after.connected());
    EXPECT_EQ(httpd.error_lines(), std::vector<std::string>{});
}

}  // namespace

// mod_ssl hands out one record per read and keeps the next one decrypted or buffered inside the TLS
// session, where a poll of the socket cannot see it: after a short read over TLS the connection loop
// must read again before it waits. Both echoes must come back.
TEST(Tls, RecordsThatArriveTogetherAreAllRead) {
    const testsupport::TestCertificate certificate;
    Httpd httpd(tls_server(certificate, ECHO_LOCATION));

    TlsClient client(httpd.port());
    ASSERT_TRUE(client.connected());
    ASSERT_TRUE(client.send(wstest::request_for(httpd.port(), testsupport::draft76_request("/echo")).bytes()));
    ASSERT_EQ(testsupport::parse_http_response(client.read_until("\r\n\r\n", 16)).status, 101);
    for (int round = 0; round < 5; ++round) {
        const std::string first = testsupport::text_frame("first " + std::to_string(round));
        const std::string second = testsupport::text_frame("second " + std::to_string(round));
        ASSERT_TRUE(client.send_records_together({first, second}));
        EXPECT_EQ(client.read_until(second), first + second) << "round " << round;
    }
}

// A client told that its Sec-WebSocket-Version is missing, malformed or not spoken here learns which
// one is, on ws:// and wss:// alike.
TEST(Tls, EveryRefusedVersionIsAnsweredWithTheVersionSpokenHere) {
    const testsupport::TestCertificate certificate;
    const std::uint16_t tls_port = testsupport::free_port();
    HttpdOptions options;
    options.stock_modules = {"ssl"};
    options.our_modules = {"mod_quenlo"};
    options.config = std::string(ECHO_LOCATION) + certificate.tls_listener(tls_port);
    Httpd httpd(options);

    const struct {
        const char* version;  // "" leaves the header out
        int status;
    } cases[] = {{"", 400}, {"13a", 400}, {"8", 426}, {"14", 426}};
    for (const bool secure : {false, true}) {
        for (const auto& c : cases) {
            const std::uint16_t port = secure ? tls_port : httpd.port();
            auto request = testsupport::rfc6455_request("/echo");
            request.host = "127.0.0.1:" + std::to_string(port);
            request.websocket_version = c.version;
            std::string reply;
            if (secure) {
                TlsClient client(port);
                ASSERT_TRUE(client.connected());
                ASSERT_TRUE(client.send(request.bytes()));
                reply = client.read_until("\r\n\r\n");
            } else {
                testsupport::RawClient client(port);
                ASSERT_TRUE(client.send(request.bytes()));
                reply = client.read_until("\r\n\r\n");
            }
            const auto response = testsupport::parse_http_response(reply);
            const std::string label = std::string(secure ? "wss" : "ws") + ", version '" + c.version + "'";
            EXPECT_EQ(response.status, c.status) << label << "\n" << reply;
            EXPECT_EQ(response.header("Sec-WebSocket-Version"), "13") << label << "\n" << reply;
        }
    }
    EXPECT_EQ(httpd.error_lines(), std::vector<std::string>{});
}
