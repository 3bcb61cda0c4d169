// Blocking loopback TCP clients with poll-based deadlines, and a small HTTP/1.1 reader.
#include "socket_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <utility>

namespace testsupport {
namespace {

using Clock = std::chrono::steady_clock;

std::string lower(std::string text) {
    // The cast to unsigned char keeps std::tolower away from negative values, which it does not
    // accept.
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

// Each chunk is a hex size line, CRLF, the data, then CRLF; "5\r\nhello\r\n0\r\n\r\n" gives
// "hello". Decoding stops at the zero-size chunk or at a size line without CRLF, and trailers are
// dropped.
std::string decode_chunked(const std::string& body) {
    std::string out;
    std::size_t at = 0;
    while (at < body.size()) {
        const std::size_t line_end = body.find("\r\n", at);
        if (line_end == std::string::npos) {
            break;
        }
        // std::stoul reads only the leading hex digits, so a size line such as "1a;x" gives 26.
        const std::size_t size = std::stoul(body.substr(at, line_end - at), nullptr, 16);
        at = line_end + 2;
        if (size == 0) {
            break;
        }
        out.append(body, at, size);
        // Skips the chunk's data and the CRLF that ends it.
        at += size + 2;
    }
    return out;
}

}  // namespace

RawClient::RawClient(std::uint16_t port, const std::string& address) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd_ < 0) {
        throw std::runtime_error("socket failed");
    }
    const int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sockaddr_in peer{};
    peer.sin_family = AF_INET;
    peer.sin_port = htons(port);
    if (::inet_pton(AF_INET, address.c_str(), &peer.sin_addr) != 1) {
        close();
        throw std::runtime_error("not a numeric IPv4 address: " + address);
    }
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&peer), sizeof peer) != 0) {
        // The reason is taken from errno before close() runs, since close() may change errno.
        const std::string reason = std::strerror(errno);
        close();
        throw std::runtime_error("connect to port " + std::to_string(port) + " failed: " + reason);
    }
}

RawClient::~RawClient() { close(); }

RawClient::RawClient(RawClient&& other) noexcept
    : fd_(other.fd_), eof_(other.eof_), buffered_(std::move(other.buffered_)) {
    // The moved-from client is left with no socket, so its destructor closes nothing.
    other.fd_ = -1;
}

RawClient& RawClient::operator=(RawClient&& other) noexcept {
    if (this != &other) {
        // Any socket this client already holds is closed first; the self-move check keeps that
        // from closing the socket being moved in.
        close();
        fd_ = other.fd_;
        eof_ = other.eof_;
        buffered_ = std::move(other.buffered_);
        other.fd_ = -1;
    }
    return *this;
}

bool RawClient::send(const std::string& bytes) {
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        // MSG_NOSIGNAL makes a send to a closed peer fail with an error instead of raising
        // SIGPIPE. Short writes are continued and EINTR is retried.
        const ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        sent += static_cast<std::size_t>(n);
    }
    return true;
}

// Cuts are offsets into the whole string, taken in order. A cut past the end is clamped, and a cut
// not beyond the previous one is skipped without a pause. For 10 bytes and cuts {3, 3, 20}: bytes
// 0 to 3 are sent, then a pause, then bytes 3 to 10, then a pause, and the empty remainder sends
// nothing.
bool RawClient::send_split(const std::string& bytes, const std::vector<std::size_t>& cuts,
                           std::chrono::milliseconds pause) {
    std::size_t from = 0;
    for (const std::size_t cut : cuts) {
        const std::size_t to = std::min(cut, bytes.size());
        if (to > from) {
            if (!send(bytes.substr(from, to - from))) {
                return false;
            }
            from = to;
            std::this_thread::sleep_for(pause);
        }
    }
    return send(bytes.substr(from));
}

// Performs at most one recv per call. The remaining time is truncated to milliseconds, so a
// deadline under 1 ms away still gets one poll with zero timeout.
bool RawClient::fill(Clock::time_point deadline) {
    if (fd_ < 0 || eof_) {
        return false;
    }
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() < 0) {
            return false;
        }
        pollfd p{fd_, POLLIN, 0};
        const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR) {
            continue;
        }
        if (ready <= 0) {
            return false;
        }
        char chunk[65536];
        const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            // A close by the peer and a recv error both set eof_, so a reset counts as a close and
            // every later fill() returns false at once.
            eof_ = true;
            return false;
        }
        buffered_.append(chunk, static_cast<std::size_t>(n));
        return true;
    }
}

std::string RawClient::read_some(std::chrono::milliseconds timeout) {
    // Bytes already buffered are returned without waiting for more.
    if (buffered_.empty()) {
        fill(Clock::now() + timeout);
    }
    return std::exchange(buffered_, std::string());
}

std::string RawClient::read_exact(std::size_t n, std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    while (buffered_.size() < n && fill(deadline)) {
    }
    // Fewer than n bytes come back only on deadline or close; any surplus stays buffered for the
    // next read.
    const std::size_t take = std::min(n, buffered_.size());
    std::string out = buffered_.substr(0, take);
    buffered_.erase(0, take);
    return out;
}

std::string RawClient::read_until(const std::string& delimiter, std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    std::size_t at;
    while ((at = buffered_.find(delimiter)) == std::string::npos && fill(deadline)) {
    }
    // Without the delimiter, the whole buffer is handed out and emptied.
    if (at == std::string::npos) {
        return std::exchange(buffered_, std::string());
    }
    std::string out = buffered_.substr(0, at + delimiter.size());
    buffered_.erase(0, at + delimiter.size());
    return out;
}

std::string RawClient::read_to_close(std::chrono::milliseconds timeout, bool* closed) {
    const auto deadline = Clock::now() + timeout;
    while (fill(deadline)) {
    }
    if (closed != nullptr) {
        *closed = eof_;
    }
    return std::exchange(buffered_, std::string());
}

bool RawClient::closes_within(std::chrono::milliseconds timeout, std::string* extra) {
    std::string rest = read_to_close(timeout, nullptr);
    const bool closed = eof_;
    if (extra != nullptr) {
        *extra = rest;
    }
    // Data arriving before the close counts as not closing, and that data goes to *extra.
    return closed && rest.empty();
}

void RawClient::shutdown_write() {
    if (fd_ >= 0) {
        ::shutdown(fd_, SHUT_WR);
    }
}

void RawClient::abort() {
    if (fd_ >= 0) {
        // Linger on with a zero timeout makes close() send an RST and drop unsent data.
        linger hard{1, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
        close();
    }
}

void RawClient::close() {
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
}

// The multimap is ordered by exact-case name, so with duplicates the first value in that order is
// returned, which need not be the first header sent.
std::string HttpResponse::header(const std::string& name) const {
    const std::string wanted = lower(name);
    for (const auto& [key, value] : headers) {
        if (lower(key) == wanted) {
            return value;
        }
    }
    return "";
}

bool HttpResponse::has_header(const std::string& name) const {
    const std::string wanted = lower(name);
    return std::any_of(headers.begin(), headers.end(), [&](const auto& h) { return lower(h.first) == wanted; });
}

HttpResponse parse_http_response(const std::string& raw) {
    HttpResponse response;
    response.raw = raw;
    // Without a blank line the whole input is treated as the head, and the body is empty.
    const std::size_t head_end = raw.find("\r\n\r\n");
    const std::string head = raw.substr(0, head_end);
    response.body = head_end == std::string::npos ? "" : raw.substr(head_end + 4);
    std::istringstream lines(head);
    std::string line;
    if (std::getline(lines, line)) {
        if (!line.empty() && line.back() == '\r') {
            line.pop_back();
        }
        response.status_line = line;
        const std::size_t space = line.find(' ');
        if (space != std::string::npos) {
            // The status is the number after the first space, so "HTTP/1.1 404 Not Found" gives
            // 404; a line with no space leaves it at 0.
            response.status = std::atoi(line.c_str() + space + 1);
        }
    }
    while (std::getline(lines, line)) {
        if (!line.empty() && line.back() == '\r') {
            line.pop_back();
        }
        const std::size_t colon = line.find(':');
        if (colon == std::string::npos) {
            continue;
        }
        std::string value = line.substr(colon + 1);
        // Only leading spaces are stripped from the value, and lines without a colon are skipped.
        value.erase(0, value.find_first_not_of(' '));
        response.headers.emplace(line.substr(0, colon), value);
    }
    // Only an exact "chunked" value, compared without regard to case, triggers decoding.
    if (lower(response.header("Transfer-Encoding")) == "chunked") {
        response.body = decode_chunked(response.body);
    }
    return response;
}

HttpResponse http_request(std::uint16_t port, const std::string& method, const std::string& target,
                          const std::vector<std::string>& extra_headers, const std::string& body,
                          std::chrono::milliseconds timeout) {
    RawClient client(port);
    std::string request = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                          "\r\nConnection: close\r\n";
    for (const auto& header : extra_headers) {
        request += header + "\r\n";
    }
    // Content-Length is written only for a non-empty body.
    if (!body.empty()) {
        request += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    }
    request += "\r\n" + body;
    client.send(request);
    // The connection is read until the server closes it, as Connection: close asks; an empty read
    // parses to status 0.
    return parse_http_response(client.read_to_close(timeout));
}

}  // namespace testsupport
