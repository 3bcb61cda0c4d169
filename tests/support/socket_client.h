// Raw loopback TCP clients for tests: exact bytes out, exact bytes in, with deadlines.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace testsupport {

using namespace std::chrono_literals;

class RawClient {
public:
    RawClient() = default;
    // Connects to 127.0.0.1:port; throws std::runtime_error on failure.
    explicit RawClient(std::uint16_t port, const std::string& address = "127.0.0.1");
    ~RawClient();
    RawClient(RawClient&& other) noexcept;
    RawClient& operator=(RawClient&& other) noexcept;
    RawClient(const RawClient&) = delete;
    RawClient& operator=(const RawClient&) = delete;

    bool connected() const { return fd_ >= 0; }
    int fd() const { return fd_; }

    // Sends all bytes; returns false if the peer is gone.
    bool send(const std::string& bytes);
    // Sends `bytes` in pieces cut at the given offsets, pausing between pieces (Nagle is off,
    // so each piece leaves as its own segment).
    bool send_split(const std::string& bytes, const std::vector<std::size_t>& cuts,
                    std::chrono::milliseconds pause = 50ms);

    // Reads whatever arrives first (at least one byte) before the deadline; "" on timeout or close.
    std::string read_some(std::chrono::milliseconds timeout = 5s);
    // Reads exactly n bytes, or fewer if the deadline passes or the peer closes.
    std::string read_exact(std::size_t n, std::chrono::milliseconds timeout = 5s);
    // Reads until `delimiter` has arrived (returned with everything before it) or the deadline.
    // Bytes after the delimiter stay buffered for the next read.
    std::string read_until(const std::string& delimiter, std::chrono::milliseconds timeout = 5s);
    // Reads until the peer closes; `closed` tells whether it did before the deadline.
    std::string read_to_close(std::chrono::milliseconds timeout = 5s, bool* closed = nullptr);
    // True if the peer closes (EOF or reset) before the deadline and sends nothing more;
    // any bytes that arrive instead are stored in *extra.
    bool closes_within(std::chrono::milliseconds timeout, std::string* extra = nullptr);

    void shutdown_write();
    // Closes with an RST instead of a FIN, like a client that vanished.
    void abort();
    void close();

private:
    // Appends what one read delivers to buffered_; returns false on timeout, EOF or error.
    bool fill(std::chrono::steady_clock::time_point deadline);

    int fd_ = -1;
    bool eof_ = false;
    std::string buffered_;
};

struct HttpResponse {
    int status = 0;
    std::string status_line;
    std::multimap<std::string, std::string> headers;  // names as sent
    std::string body;
    std::string raw;

    // First value of a header, names compared without regard to case; "" if absent.
    std::string header(const std::string& name) const;
    bool has_header(const std::string& name) const;
};

// Parses a complete HTTP/1.x response (head and body, chunked bodies decoded).
HttpResponse parse_http_response(const std::string& raw);

// Sends one request with "Connection: close" and reads the whole response.
// `extra_headers` lines are written as given ("Name: value", no line end).
HttpResponse http_request(std::uint16_t port, const std::string& method, const std::string& target,
                          const std::vector<std::string>& extra_headers = {},
                          const std::string& body = "", std::chrono::milliseconds timeout = 10s);

inline HttpResponse http_get(std::uint16_t port, const std::string& target,
                             const std::vector<std::string>& extra_headers = {}) {
    return http_request(port, "GET", target, extra_headers);
}

}  // namespace testsupport
