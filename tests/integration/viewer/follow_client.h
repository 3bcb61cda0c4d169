// A follow-mode client for the viewer's tests: sends the request, then reads the body as it comes.
#pragma once

#include "socket_client.h"

#include <chrono>
#include <cstdint>
#include <string>

namespace viewer_test {

class FollowClient {
public:
    using Clock = std::chrono::steady_clock;

    FollowClient(std::uint16_t port, const std::string& target) : client_(port) {
        client_.send("GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
        head_ = client_.read_until("\r\n\r\n", std::chrono::seconds(10));
        chunked_ = head_.find("Transfer-Encoding: chunked") != std::string::npos;
    }

    const std::string& head() const { return head_; }
    int fd() const { return client_.fd(); }

    // Reads until the decoded body holds `text`; returns the body so far.
    std::string body_until(const std::string& text, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
        const auto deadline = Clock::now() + timeout;
        while (body_.find(text) == std::string::npos && Clock::now() < deadline) {
            take(client_.read_some(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now())));
        }
        return body_;
    }

    // Whatever arrives within `wait`, decoded.
    std::string body_after(std::chrono::milliseconds wait) {
        const auto deadline = Clock::now() + wait;
        while (Clock::now() < deadline) {
            take(client_.read_some(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now())));
        }
        return body_;
    }

    // True when the server ends the response and closes the connection within `timeout`.
    bool ends_within(std::chrono::milliseconds timeout) {
        bool closed = false;
        take(client_.read_to_close(timeout, &closed));
        return closed;
    }

    const std::string& body() const { return body_; }

    void abort() { client_.abort(); }
    void close() { client_.close(); }

private:
    // Decodes what has arrived as far as it goes, keeping an unfinished chunk header for later.
    void take(const std::string& bytes) {
        raw_ += bytes;
        if (!chunked_) {
            body_ += raw_;
            raw_.clear();
            return;
        }
        for (;;) {
            if (chunk_left_ > 0) {
                const std::size_t n = std::min(chunk_left_, raw_.size() - at_);
                body_.append(raw_, at_, n);
                at_ += n;
                chunk_left_ -= n;
                if (chunk_left_ > 0) {
                    break;
                }
                skip_crlf_ = true;
            }
            if (skip_crlf_) {
                if (raw_.size() - at_ < 2) {
                    break;
                }
                at_ += 2;
                skip_crlf_ = false;
            }
            const std::size_t line_end = raw_.find("\r\n", at_);
            if (line_end == std::string::npos) {
                break;
            }
            chunk_left_ = std::stoul(raw_.substr(at_, line_end - at_), nullptr, 16);
            at_ = line_end + 2;
            if (chunk_left_ == 0) {
                break;
            }
        }
        raw_.erase(0, at_);
        at_ = 0;
    }

    testsupport::RawClient client_;
    std::string head_;
    std::string raw_;
    std::string body_;
    std::size_t at_ = 0;
    std::size_t chunk_left_ = 0;
    bool skip_crlf_ = false;
    bool chunked_ = false;
};

}  // namespace viewer_test
