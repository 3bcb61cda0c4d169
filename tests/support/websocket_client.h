// WebSocket test clients over RawClient (draft 76/75 and RFC 6455): handshake requests, frame encoding and decoding.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "socket_client.h"

namespace testsupport {

// The well-known draft-76 example: these keys and key bytes give this answer.
inline constexpr const char* EXAMPLE_KEY1 = "18x 6]8vM;54 *(5:  {   U1]8  z [  8";
inline constexpr const char* EXAMPLE_KEY2 = "1_ tx7X d  <  nw  334J702) 7]o}` 0";
inline constexpr const char* EXAMPLE_KEY3 = "Tm[K T2u";
inline constexpr const char* EXAMPLE_ANSWER = "fQJ,fN/4F4!~K~MH";

// One opening handshake request; empty strings leave a header out.
struct HandshakeRequest {
    std::string method = "GET";
    std::string path = "/";
    std::string version = "HTTP/1.1";
    std::string host = "127.0.0.1";
    std::string origin = "http://127.0.0.1";
    std::string upgrade = "WebSocket";
    std::string connection = "Upgrade";
    std::string key1 = EXAMPLE_KEY1;
    std::string key2 = EXAMPLE_KEY2;
    std::string key3 = EXAMPLE_KEY3;  // sent after the head when both keys are set
    std::string protocol;             // offered sub-protocols
    std::vector<std::string> extra_headers;

    bool draft76() const { return !key1.empty() && !key2.empty(); }
    std::string head() const;
    std::string bytes() const { return draft76() ? head() + key3 : head(); }
};

HandshakeRequest draft76_request(const std::string& path);
// No keys; the protocol header goes by its draft-75 name.
HandshakeRequest draft75_request(const std::string& path);

struct Frame {
    int type = 0;
    std::string payload;
    bool sized = false;  // length-prefixed rather than 0xFF-terminated
    bool operator==(const Frame&) const = default;
};

std::string text_frame(const std::string& payload, unsigned char type = 0);
std::string encode_frame_length(std::uint64_t length);
std::string sized_frame(unsigned char type, const std::string& payload);
inline const std::string CLOSING_FRAME("\xFF\x00", 2);

// Decodes the complete frames at the front of bytes; an unfinished frame is left in *rest.
std::vector<Frame> decode_frames(const std::string& bytes, std::string* rest = nullptr);

class WebSocketClient {
public:
    explicit WebSocketClient(std::uint16_t port) : socket_(port) {}

    // Sends the request and reads the response head, and for an accepted draft-76 request the
    // 16 answer bytes that follow it.
    HttpResponse handshake(const HandshakeRequest& request, std::chrono::milliseconds timeout = 5s);
    const std::string& answer() const { return answer_; }

    bool send_text(const std::string& payload, unsigned char type = 0) { return socket_.send(text_frame(payload, type)); }
    // Reads one frame; nothing when the deadline passes or the server closes first.
    std::optional<Frame> read_frame(std::chrono::milliseconds timeout = 5s);

    RawClient& socket() { return socket_; }

private:
    RawClient socket_;
    std::string answer_;
};

// ---- RFC 6455 ----

// The RFC's example: this key gives this accept value.
inline constexpr const char* RFC_EXAMPLE_KEY = "dGhlIHNhbXBsZSBub25jZQ==";
inline constexpr const char* RFC_EXAMPLE_ACCEPT = "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=";

// One RFC 6455 opening handshake request; empty strings leave a header out.
// same shape as tests/support/websocket_client.h (HandshakeRequest): the RFC's request has headers of its
// own, and a test changes each field alone.
struct Rfc6455Request {
    std::string method = "GET";
    std::string path = "/";
    std::string version = "HTTP/1.1";
    std::string host = "127.0.0.1";
    std::string upgrade = "websocket";
    std::string connection = "Upgrade";
    std::string key = RFC_EXAMPLE_KEY;
    std::string websocket_version = "13";
    std::string origin;
    std::vector<std::string> protocols;  // one Sec-WebSocket-Protocol header each
    std::string extensions;
    std::vector<std::string> extra_headers;

    std::string bytes() const;
};

Rfc6455Request rfc6455_request(const std::string& path);

// A client frame, masked with `key` unless it is empty. first_byte: FIN, RSV bits and opcode.
std::string masked_frame(int first_byte, const std::string& payload, const std::string& key = "\x37\xfa\x21\x3d");
inline std::string masked_text(const std::string& payload) { return masked_frame(0x81, payload); }
inline std::string masked_binary(const std::string& payload) { return masked_frame(0x82, payload); }
// A Close frame with a code (0: an empty Close) and a reason.
std::string masked_close(int code, const std::string& reason = "");

struct WsFrame {
    int first_byte = 0;  // FIN, RSV and opcode
    bool masked = false;
    std::string payload;
    int opcode() const { return first_byte & 0x0F; }
    bool fin() const { return (first_byte & 0x80) != 0; }
    // The code of a Close frame; 0 when it has none.
    int close_code() const {
        return payload.size() >= 2 ? (static_cast<unsigned char>(payload[0]) << 8) | static_cast<unsigned char>(payload[1]) : 0;
    }
};

// Reads one frame as a client sees it; nothing when the deadline passes or the server closes first.
std::optional<WsFrame> read_ws_frame(RawClient& socket, std::chrono::milliseconds timeout = 5s);

class Rfc6455Client {
public:
    explicit Rfc6455Client(std::uint16_t port) : socket_(port) {}

    // Sends the request and reads the response head.
    HttpResponse handshake(const Rfc6455Request& request, std::chrono::milliseconds timeout = 5s);
    bool send(const std::string& bytes) { return socket_.send(bytes); }
    std::optional<WsFrame> read_frame(std::chrono::milliseconds timeout = 5s) { return read_ws_frame(socket_, timeout); }
    RawClient& socket() { return socket_; }

private:
    RawClient socket_;
};

}  // namespace testsupport
