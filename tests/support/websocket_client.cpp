// Byte-exact draft-76/75 and RFC 6455 requests and frames for tests, written apart from the module's own code.
#include "websocket_client.h"

#include "rfc6455_wire.h"

namespace testsupport {

namespace {

// A request head written line by line: a header with an empty value is left out, the extra lines go
// in as given, and the blank line ends it.
class RequestHead {
public:
    // The request line is the three fields joined by single spaces, e.g. "GET /chat HTTP/1.1\r\n".
    // Nothing is checked, so a test can send a malformed request line on purpose.
    RequestHead(const std::string& method, const std::string& path, const std::string& version)
        : out_(method + " " + path + " " + version + "\r\n") {}
    // An empty value drops the header entirely, which is how the request structs leave a header
    // out. A header with an empty value can only be sent through the extra lines.
    void add(const std::string& name, const std::string& value) {
        if (!value.empty()) {
            out_ += name + ": " + value + "\r\n";
        }
    }
    // Extra lines go in verbatim after every named header, each with its own CRLF. The final CRLF
    // makes the blank line that ends the head.
    std::string end(const std::vector<std::string>& extra_lines) {
        for (const auto& line : extra_lines) {
            out_ += line + "\r\n";
        }
        return out_ + "\r\n";
    }

private:
    std::string out_;
};

}  // namespace

// Headers go out in this fixed order. The sub-protocol header takes its draft-75 name only when
// both keys are empty, so a request with just one key keeps the Sec- name while draft76() is false
// and no key3 follows.
std::string HandshakeRequest::head() const {
    RequestHead out(method, path, version);
    out.add("Host", host);
    out.add("Upgrade", upgrade);
    out.add("Connection", connection);
    out.add("Origin", origin);
    out.add("Sec-WebSocket-Key1", key1);
    out.add("Sec-WebSocket-Key2", key2);
    out.add(key1.empty() && key2.empty() ? "WebSocket-Protocol" : "Sec-WebSocket-Protocol", protocol);
    return out.end(extra_headers);
}

// Keeps every default, so both example keys are set and bytes() appends key3 after the head.
HandshakeRequest draft76_request(const std::string& path) {
    HandshakeRequest request;
    request.path = path;
    return request;
}

// With both keys empty, draft76() is false. bytes() then sends the head alone, and head() names
// the protocol header WebSocket-Protocol.
HandshakeRequest draft75_request(const std::string& path) {
    HandshakeRequest request;
    request.path = path;
    request.key1.clear();
    request.key2.clear();
    request.key3.clear();
    return request;
}

// A draft text frame is the type byte (0 by default), then the payload, then 0xFF. A payload
// holding 0xFF would be cut there by decode_frames.
std::string text_frame(const std::string& payload, unsigned char type) {
    return std::string(1, static_cast<char>(type)) + payload + "\xFF";
}

// Writes big-endian base-128 digits, with the high bit set on every digit but the last. For
// example, 300 gives 0x82 0x2C, and 70000 gives 0x84 0xA2 0x70. The do-while makes 0 into one
// digit, 0x00, rather than none. Inserting at the front keeps the first digit written, the only
// one without 0x80, at the end.
std::string encode_frame_length(std::uint64_t length) {
    std::string digits;
    do {
        digits.insert(digits.begin(), static_cast<char>((length & 0x7F) | (digits.empty() ? 0 : 0x80)));
        length >>= 7;
    } while (length != 0);
    return digits;
}

std::string sized_frame(unsigned char type, const std::string& payload) {
    // Appended in order rather than `string + string&&`, whose insert at the front GCC 12 at -O3 takes
    // for an overlapping copy (-Wrestrict).
    std::string frame(1, static_cast<char>(type));
    frame += encode_frame_length(payload.size());
    frame += payload;
    return frame;
}

// A type byte below 0x80 opens a 0xFF-terminated frame, and any other opens a length-prefixed one.
// So CLOSING_FRAME, 0xFF 0x00, decodes as a sized frame of type 0xFF with an empty payload.
// Decoding stops at the first frame whose end is not yet in bytes, and `at` then marks where that
// frame began.
std::vector<Frame> decode_frames(const std::string& bytes, std::string* rest) {
    std::vector<Frame> frames;
    std::size_t at = 0;
    while (at < bytes.size()) {
        const auto type = static_cast<unsigned char>(bytes[at]);
        Frame frame;
        frame.type = type;
        std::size_t next = 0;
        if (type < 0x80) {
            const std::size_t end = bytes.find('\xFF', at + 1);
            if (end == std::string::npos) {
                // No terminator yet, so the frame is unfinished and is left for rest.
                break;
            }
            frame.payload = bytes.substr(at + 1, end - at - 1);
            next = end + 1;
        } else {
            std::uint64_t length = 0;
            std::size_t p = at + 1;
            bool complete = false;
            while (p < bytes.size()) {
                const auto b = static_cast<unsigned char>(bytes[p++]);
                // Uses the same digit rule as encode_frame_length: each byte adds 7 bits, and the
                // first byte with its high bit clear ends the length.
                length = length * 128 + (b & 0x7F);
                if ((b & 0x80) == 0) {
                    complete = true;
                    break;
                }
            }
            // Either the length digits ran out, or fewer than `length` payload bytes follow; both
            // mean an unfinished frame. The subtraction cannot wrap, because p never passes
            // bytes.size().
            if (!complete || bytes.size() - p < length) {
                break;
            }
            frame.sized = true;
            frame.payload = bytes.substr(p, length);
            next = p + length;
        }
        frames.push_back(frame);
        at = next;
    }
    // rest gets everything from the start of the first unfinished frame, or nothing when every
    // byte was used.
    if (rest != nullptr) {
        *rest = bytes.substr(at);
    }
    return frames;
}

// answer_ is cleared first, so a refused or draft-75 handshake does not leave an earlier answer
// behind. The 16 answer bytes are read only after a 101 to a request with both keys.
HttpResponse WebSocketClient::handshake(const HandshakeRequest& request, std::chrono::milliseconds timeout) {
    answer_.clear();
    socket_.send(request.bytes());
    HttpResponse response = parse_http_response(socket_.read_until("\r\n\r\n", timeout));
    if (response.status == 101 && request.draft76()) {
        answer_ = socket_.read_exact(16, timeout);
    }
    return response;
}

// The deadline is fixed once: the type byte may wait the full timeout, and each later read waits
// only what is left. The frame is read just far enough to reach its end, then handed to
// decode_frames so that both frame kinds share one parser.
std::optional<Frame> WebSocketClient::read_frame(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    const auto left = [&] {
        return std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    };
    std::string bytes = socket_.read_exact(1, timeout);
    if (bytes.empty()) {
        return std::nullopt;
    }
    if (static_cast<unsigned char>(bytes[0]) < 0x80) {
        const std::string body = socket_.read_until("\xFF", left());
        // read_until hands back bytes without the 0xFF when time runs out or the peer closes, so a
        // missing terminator means there is no whole frame.
        if (body.empty() || body.back() != '\xFF') {
            return std::nullopt;
        }
        bytes += body;
    } else {
        std::string digit;
        // Length digits are read one at a time until one has its high bit clear, as decode_frames
        // expects.
        do {
            digit = socket_.read_exact(1, left());
            if (digit.empty()) {
                return std::nullopt;
            }
            bytes += digit;
        } while ((static_cast<unsigned char>(digit[0]) & 0x80) != 0);
        // Rebuilds the length from the digits after the type byte; e.g. digits 0x81 0x00 give 128.
        std::uint64_t length = 0;
        for (std::size_t i = 1; i < bytes.size(); ++i) {
            length = length * 128 + (static_cast<unsigned char>(bytes[i]) & 0x7F);
        }
        // A short read leaves the payload incomplete. decode_frames then finds no frame, and the
        // check below returns nothing.
        bytes += socket_.read_exact(length, left());
    }
    // Only one frame's bytes were read, so anything but exactly one decoded frame is treated as a
    // failure.
    std::vector<Frame> frames = decode_frames(bytes);
    if (frames.size() != 1) {
        return std::nullopt;
    }
    return frames.front();
}

// ---- RFC 6455 ----

// same shape as tests/support/websocket_client.cpp (HandshakeRequest::head): each protocol names its own
// headers, in its own order, through one RequestHead.
std::string Rfc6455Request::bytes() const {
    // Uses the same builder as the draft request, with RFC 6455 header names. origin defaults to
    // empty, so Origin is left out unless a test sets it.
    RequestHead out(method, path, version);
    out.add("Host", host);
    out.add("Upgrade", upgrade);
    out.add("Connection", connection);
    out.add("Sec-WebSocket-Key", key);
    out.add("Sec-WebSocket-Version", websocket_version);
    out.add("Origin", origin);
    // Each protocol gets its own header line, and an empty entry in the list is dropped by add.
    for (const auto& protocol : protocols) {
        out.add("Sec-WebSocket-Protocol", protocol);
    }
    out.add("Sec-WebSocket-Extensions", extensions);
    return out.end(extra_headers);
}

Rfc6455Request rfc6455_request(const std::string& path) {
    Rfc6455Request request;
    request.path = path;
    return request;
}

std::string masked_frame(int first_byte, const std::string& payload, const std::string& key) {
    return rfc6455_frame(first_byte, payload, key);
}

// Code 0 leaves the two code bytes out, so the payload is the reason alone. Otherwise the code
// goes first in network order; e.g. 1000 gives 0x03 0xE8 before the reason.
std::string masked_close(int code, const std::string& reason) {
    if (code == 0) {
        return masked_frame(0x88, reason);
    }
    return masked_frame(0x88, std::string{static_cast<char>(code >> 8), static_cast<char>(code & 0xFF)} + reason);
}

// As in WebSocketClient::read_frame, the head waits the full timeout and each later read waits
// only what is left of the deadline.
std::optional<WsFrame> read_ws_frame(RawClient& socket, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    const auto left = [&] {
        return std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    };
    const std::string head = socket.read_exact(2, timeout);
    if (head.size() != 2) {
        return std::nullopt;
    }
    WsFrame frame;
    frame.first_byte = static_cast<unsigned char>(head[0]);
    frame.masked = (static_cast<unsigned char>(head[1]) & 0x80) != 0;
    std::uint64_t length = static_cast<unsigned char>(head[1]) & 0x7F;
    // 126 means a 2-byte length follows and 127 an 8-byte one, both big-endian; e.g. 0x7E then
    // 0x01 0x00 gives 256. A set mask bit then adds a 4-byte key before the payload.
    if (length >= 126) {
        const std::size_t count = length == 126 ? 2 : 8;
        const std::string extended = socket.read_exact(count, left());
        if (extended.size() != count) {
            return std::nullopt;
        }
        length = 0;
        for (const char c : extended) {
            length = (length << 8) | static_cast<unsigned char>(c);
        }
    }
    std::string key;
    if (frame.masked) {
        key = socket.read_exact(4, left());
        if (key.size() != 4) {
            return std::nullopt;
        }
    }
    frame.payload = socket.read_exact(length, left());
    if (frame.payload.size() != length) {
        return std::nullopt;
    }
    // Unmasks in place by XOR with key byte i mod 4. The loop does nothing for an unmasked frame.
    for (std::size_t i = 0; frame.masked && i < frame.payload.size(); ++i) {
        frame.payload[i] = static_cast<char>(frame.payload[i] ^ key[i % 4]);
    }
    return frame;
}

// Unlike the draft-76 handshake, no answer bytes follow the head; the accept value is among the
// response headers.
HttpResponse Rfc6455Client::handshake(const Rfc6455Request& request, std::chrono::milliseconds timeout) {
    socket_.send(request.bytes());
    return parse_http_response(socket_.read_until("\r\n\r\n", timeout));
}

}  // namespace testsupport
