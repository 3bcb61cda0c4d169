// Byte-exact draft-76/75 requests and frames for tests, written apart from the module's own code.
#include "websocket_client.h"

namespace testsupport {

std::string HandshakeRequest::head() const {
    std::string out = method + " " + path + " " + version + "\r\n";
    const auto add = [&out](const std::string& name, const std::string& value) {
        if (!value.empty()) {
            out += name + ": " + value + "\r\n";
        }
    };
    add("Host", host);
    add("Upgrade", upgrade);
    add("Connection", connection);
    add("Origin", origin);
    add("Sec-WebSocket-Key1", key1);
    add("Sec-WebSocket-Key2", key2);
    add(key1.empty() && key2.empty() ? "WebSocket-Protocol" : "Sec-WebSocket-Protocol", protocol);
    for (const auto& line : extra_headers) {
        out += line + "\r\n";
    }
    return out + "\r\n";
}

HandshakeRequest draft76_request(const std::string& path) {
    HandshakeRequest request;
    request.path = path;
    return request;
}

HandshakeRequest draft75_request(const std::string& path) {
    HandshakeRequest request;
    request.path = path;
    request.key1.clear();
    request.key2.clear();
    request.key3.clear();
    return request;
}

std::string text_frame(const std::string& payload, unsigned char type) {
    return std::string(1, static_cast<char>(type)) + payload + "\xFF";
}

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
                length = length * 128 + (b & 0x7F);
                if ((b & 0x80) == 0) {
                    complete = true;
                    break;
                }
            }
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
    if (rest != nullptr) {
        *rest = bytes.substr(at);
    }
    return frames;
}

HttpResponse WebSocketClient::handshake(const HandshakeRequest& request, std::chrono::milliseconds timeout) {
    answer_.clear();
    socket_.send(request.bytes());
    HttpResponse response = parse_http_response(socket_.read_until("\r\n\r\n", timeout));
    if (response.status == 101 && request.draft76()) {
        answer_ = socket_.read_exact(16, timeout);
    }
    return response;
}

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
        if (body.empty() || body.back() != '\xFF') {
            return std::nullopt;
        }
        bytes += body;
    } else {
        std::string digit;
        do {
            digit = socket_.read_exact(1, left());
            if (digit.empty()) {
                return std::nullopt;
            }
            bytes += digit;
        } while ((static_cast<unsigned char>(digit[0]) & 0x80) != 0);
        std::uint64_t length = 0;
        for (std::size_t i = 1; i < bytes.size(); ++i) {
            length = length * 128 + (static_cast<unsigned char>(bytes[i]) & 0x7F);
        }
        bytes += socket_.read_exact(length, left());
    }
    std::vector<Frame> frames = decode_frames(bytes);
    if (frames.size() != 1) {
        return std::nullopt;
    }
    return frames.front();
}

}  // namespace testsupport
