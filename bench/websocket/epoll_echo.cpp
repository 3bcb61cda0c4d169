// A minimal single-threaded epoll TCP echo server: the floor that the WebSocket echo is measured against.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>

// Echoes every byte received on loopback PORT back on the same connection from one epoll loop,
// until the process is killed.
int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: epoll_echo PORT\n");
        return 2;
    }
    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    const int one = 1;
    ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(std::atoi(argv[1])));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listener, 4096) != 0) {
        std::perror("bind/listen");
        return 1;
    }
    // With SIGPIPE ignored, a send to a closed peer returns an error instead of ending the server.
    std::signal(SIGPIPE, SIG_IGN);
    const int epoll_fd = ::epoll_create1(0);
    epoll_event ev{};
    // Level-triggered: a socket with unread data is reported again on the next wait.
    ev.events = EPOLLIN;
    ev.data.fd = listener;
    ::epoll_ctl(epoll_fd, EPOLL_CTL_ADD, listener, &ev);
    epoll_event events[1024];
    char buf[65536];
    for (;;) {
        const int n = ::epoll_wait(epoll_fd, events, 1024, -1);
        for (int k = 0; k < n; ++k) {
            const int fd = events[k].data.fd;
            if (fd == listener) {
                const int client = ::accept4(listener, nullptr, nullptr, SOCK_NONBLOCK);
                if (client >= 0) {
                    ::setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
                    epoll_event cev{};
                    cev.events = EPOLLIN;
                    cev.data.fd = client;
                    ::epoll_ctl(epoll_fd, EPOLL_CTL_ADD, client, &cev);
                }
                continue;
            }
            // One recv per event, at most 64 KiB; anything left is reported again by the next
            // epoll_wait.
            const ssize_t got = ::recv(fd, buf, sizeof buf, 0);
            if (got <= 0) {
                if (got < 0 && errno == EAGAIN) continue;
                ::close(fd);
                continue;
            }
            // Until all received bytes are sent, EAGAIN retries after 20 µs; any other failure
            // stops sending this chunk.
            for (ssize_t sent = 0; sent < got;) {
                const ssize_t w = ::send(fd, buf + sent, static_cast<std::size_t>(got - sent), 0);
                if (w > 0) sent += w;
                else if (w < 0 && errno == EAGAIN) ::usleep(20);
                else break;
            }
        }
    }
}
