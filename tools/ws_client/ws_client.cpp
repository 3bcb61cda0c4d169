// ws_client: a tiny draft-76 WebSocket client for the demo: stdin lines out as text messages, messages in as lines.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// The well-known draft-76 example keys: the server's answer to them is known in advance.
constexpr const char* KEY1 = "18x 6]8vM;54 *(5:  {   U1]8  z [  8";
constexpr const char* KEY2 = "1_ tx7X d  <  nw  334J702) 7]o}` 0";
constexpr const char* KEY3 = "Tm[K T2u";
constexpr const char* ANSWER = "fQJ,fN/4F4!~K~MH";

// Prints to standard error; main then exits with 0 when -h asked for it and with 2 for a bad
// option or argument count.
void usage() {
    std::fprintf(stderr,
                 "usage: ws_client [-a ADDRESS] [-n COUNT] PORT PATH [SUBPROTOCOL]\n"
                 "  Opens a draft-76 WebSocket to ws://ADDRESS:PORT/PATH (ADDRESS numeric, default 127.0.0.1),\n"
                 "  sends each line of standard input (with its line feed) as a text message and prints each\n"
                 "  message received on a line. Ends after COUNT messages, when the server closes, or after\n"
                 "  standard input ends (it then sends the closing frame and waits for the server's).\n");
}

// Loops because send may take only part of the bytes. MSG_NOSIGNAL makes a closed peer come back
// as a failure instead of a SIGPIPE that would end the process. A send interrupted before sending
// anything is retried, and any other failure or a zero-byte send returns false.
bool send_all(int fd, const std::string& bytes) {
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        sent += static_cast<std::size_t>(n);
    }
    return true;
}

// Takes complete frames off the front of `pending`, printing text frames; returns false once the
// closing frame has arrived.
bool print_frames(std::string& pending, long& remaining) {
    for (;;) {
        if (pending.empty()) {
            return true;
        }
        // A type byte with the high bit clear starts a text frame that runs to the next 0xFF. The
        // search begins after the type byte, and an unfinished frame stays in pending for the next
        // call.
        const auto type = static_cast<unsigned char>(pending[0]);
        if (type < 0x80) {
            const std::size_t end = pending.find('\xFF', 1);
            if (end == std::string::npos) {
                return true;
            }
            std::string text = pending.substr(1, end - 1);
            // A line feed is added only when the message lacks one, so "hi\n" prints as it is and
            // "hi" prints as "hi\n".
            if (text.empty() || text.back() != '\n') {
                text += '\n';
            }
            std::fwrite(text.data(), 1, text.size(), stdout);
            std::fflush(stdout);
            pending.erase(0, end + 1);
            // Only a positive count is counted down; with -n 2 the second message takes it to 0
            // and ends the session. Zero or a negative count never stops it.
            if (remaining > 0 && --remaining == 0) {
                return false;
            }
            continue;
        }
        // The length is written in base 128, high bit set on every byte but the last. For example,
        // 0x81 0x05 gives 1*128+5 = 133.
        std::size_t at = 1;
        unsigned long long length = 0;
        bool complete = false;
        while (at < pending.size() && !complete) {
            const auto b = static_cast<unsigned char>(pending[at++]);
            length = length * 128 + (b & 0x7F);
            complete = (b & 0x80) == 0;
        }
        // An unfinished length or payload leaves the frame in pending until more bytes arrive.
        if (!complete || pending.size() - at < length) {
            return true;
        }
        // The closing frame is exactly 0xFF followed by a zero length.
        if (type == 0xFF && length == 0) {
            return false;  // the server's closing frame
        }
        pending.erase(0, at + length);  // other length-prefixed frames carry nothing to show
    }
}

}  // namespace

int main(int argc, char** argv) {
    std::string address = "127.0.0.1";
    long remaining = 0;
    int opt;
    while ((opt = ::getopt(argc, argv, "a:n:h")) != -1) {
        if (opt == 'a') {
            address = optarg;
        } else if (opt == 'n') {
            remaining = std::strtol(optarg, nullptr, 10);
        } else {
            usage();
            return opt == 'h' ? 0 : 2;
        }
    }
    // Exactly two or three arguments must remain after the options: port, path and an optional
    // subprotocol.
    if (argc - optind < 2 || argc - optind > 3) {
        usage();
        return 2;
    }
    const long port = std::strtol(argv[optind], nullptr, 10);
    const std::string path = argv[optind + 1];
    const std::string protocol = argc - optind == 3 ? argv[optind + 2] : "";

    sockaddr_in peer{};
    peer.sin_family = AF_INET;
    peer.sin_port = htons(static_cast<std::uint16_t>(port));
    // inet_pton accepts only a numeric address, so no name is ever looked up. Out-of-range ports
    // are rejected here.
    if (port <= 0 || port > 65535 || ::inet_pton(AF_INET, address.c_str(), &peer.sin_addr) != 1) {
        std::fprintf(stderr, "ws_client: need a port and a numeric IPv4 address\n");
        return 2;
    }
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&peer), sizeof peer) != 0) {
        std::fprintf(stderr, "ws_client: cannot connect to %s:%ld: %s\n", address.c_str(), port, std::strerror(errno));
        return 1;
    }
    // Disables batching so each line goes out at once; a failure of this call is ignored.
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);

    // The Host and Origin headers both carry address:port, matching the request.
    const std::string host = address + ":" + std::to_string(port);
    std::string request = "GET " + path + " HTTP/1.1\r\nHost: " + host + "\r\nUpgrade: WebSocket\r\n" +
                          "Connection: Upgrade\r\nOrigin: http://" + host + "\r\nSec-WebSocket-Key1: " + KEY1 +
                          "\r\nSec-WebSocket-Key2: " + KEY2 + "\r\n";
    if (!protocol.empty()) {
        request += "Sec-WebSocket-Protocol: " + protocol + "\r\n";
    }
    // The third key follows the blank line that ends the head, as the request's body.
    request += std::string("\r\n") + KEY3;
    if (!send_all(fd, request)) {
        std::fprintf(stderr, "ws_client: cannot send the handshake\n");
        return 1;
    }

    // The response head, then the 16-byte answer.
    std::string pending;
    char chunk[4096];
    std::size_t head_end;
    // Reads until the head and the 16 answer bytes after it are buffered, or the peer closes or
    // fails. A short answer then fails the comparison below and counts as a refusal.
    while ((head_end = pending.find("\r\n\r\n")) == std::string::npos || pending.size() < head_end + 4 + 16) {
        const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n <= 0) {
            break;
        }
        pending.append(chunk, static_cast<std::size_t>(n));
    }
    if (head_end == std::string::npos || pending.compare(0, 12, "HTTP/1.1 101") != 0 ||
        pending.compare(head_end + 4, 16, ANSWER) != 0) {
        std::fprintf(stderr, "ws_client: the server refused the WebSocket handshake:\n%.*s\n",
                     static_cast<int>(head_end == std::string::npos ? pending.size() : head_end), pending.c_str());
        return 1;
    }
    // The accepted response head goes to standard error, so standard output holds only messages.
    std::fprintf(stderr, "%s\n", pending.substr(0, head_end).c_str());
    // Bytes after the answer may already be frames; the first print_frames call handles them.
    pending.erase(0, head_end + 4 + 16);

    bool input_open = true;
    std::string line;
    for (bool open = print_frames(pending, remaining); open;) {
        // Once standard input has ended it is left out of the poll, which then watches the socket
        // alone.
        pollfd watched[2] = {{fd, POLLIN, 0}, {STDIN_FILENO, static_cast<short>(input_open ? POLLIN : 0), 0}};
        if (::poll(watched, input_open ? 2 : 1, -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            break;
        }
        // A hang-up or error also leads to recv, whose zero or negative result ends the loop.
        if ((watched[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
            const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
            if (n <= 0) {
                break;
            }
            pending.append(chunk, static_cast<std::size_t>(n));
            open = print_frames(pending, remaining);
        }
        if (input_open && (watched[1].revents & (POLLIN | POLLHUP)) != 0) {
            const ssize_t n = ::read(STDIN_FILENO, chunk, sizeof chunk);
            if (n <= 0) {
                // A last line without a line feed is still sent as a message, then the closing
                // frame. The loop goes on until the server's own closing frame or the connection's
                // end.
                input_open = false;
                if (!line.empty()) {
                    send_all(fd, std::string(1, '\0') + line + "\xFF");
                }
                send_all(fd, std::string("\xFF\x00", 2));
                continue;
            }
            line.append(chunk, static_cast<std::size_t>(n));
            // Each complete line, line feed included, becomes one 0x00 ... 0xFF frame; a partial
            // line waits in `line`.
            for (std::size_t end; (end = line.find('\n')) != std::string::npos; line.erase(0, end + 1)) {
                send_all(fd, std::string(1, '\0') + line.substr(0, end + 1) + "\xFF");
            }
        }
    }
    ::close(fd);
    // Returns 0 however the session ended once the handshake succeeded.
    return 0;
}
