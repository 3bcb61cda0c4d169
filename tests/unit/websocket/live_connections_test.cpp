// The per-process connection registry: waits that a stop always ends, and a stop that never waits past its bound.
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <future>
#include <thread>

#include "live_connections.h"

namespace {

using quenlo::ConnectionRegistry;
using quenlo::LiveConnection;
using quenlo::WaitResult;
using namespace std::chrono_literals;

// A connected pair of sockets: [0] plays the server's side, [1] the client.
struct SocketPair {
    int fd[2] = {-1, -1};
    SocketPair() { EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fd), 0); }
    ~SocketPair() {
        for (int f : fd) {
            if (f >= 0) {
                ::close(f);
            }
        }
    }
};

bool descriptor_open(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

TEST(LiveConnection, WaitEndsWhenTheSocketHasBytesOrEnds) {
    SocketPair pair;
    LiveConnection connection(pair.fd[0]);
    ASSERT_TRUE(connection.valid());
    ASSERT_EQ(::write(pair.fd[1], "x", 1), 1);
    EXPECT_EQ(connection.wait_readable(nullptr), WaitResult::READABLE);
    char byte;
    ASSERT_EQ(::read(pair.fd[0], &byte, 1), 1);
    ::shutdown(pair.fd[1], SHUT_WR);
    EXPECT_EQ(connection.wait_readable(nullptr), WaitResult::READABLE);
}

TEST(LiveConnection, StopRequestWakesABlockedWait) {
    SocketPair pair;
    LiveConnection connection(pair.fd[0]);
    auto waited = std::async(std::launch::async, [&] { return connection.wait_readable(nullptr); });
    ASSERT_EQ(waited.wait_for(100ms), std::future_status::timeout) << "the wait must block first";
    connection.request_stop();
    ASSERT_EQ(waited.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(waited.get(), WaitResult::STOPPING);
    EXPECT_EQ(connection.wait_readable(nullptr), WaitResult::STOPPING) << "and every later wait ends at once";
}

TEST(LiveConnection, WaitSurvivesTheServerClosingItsDescriptor) {
    SocketPair pair;
    LiveConnection connection(pair.fd[0]);
    ::close(pair.fd[0]);
    pair.fd[0] = -1;
    // Our duplicate still reaches the client: the last frame can go out.
    ASSERT_EQ(::write(connection.own_socket(), "bye", 3), 3);
    char text[3];
    ASSERT_EQ(::read(pair.fd[1], text, 3), 3);
    connection.end_output();
    EXPECT_EQ(::read(pair.fd[1], text, 3), 0) << "then the TCP end";
}

TEST(LiveConnection, HandedOverDescriptorIsNotClosedTwice) {
    SocketPair pair;
    int handed = -1;
    int kept = -1;
    {
        LiveConnection given(pair.fd[0]);
        LiveConnection own(pair.fd[0]);
        handed = given.hand_over_socket();
        kept = own.own_socket();
        ASSERT_NE(handed, kept);
    }
    EXPECT_TRUE(descriptor_open(handed));
    EXPECT_FALSE(descriptor_open(kept));
    ::close(handed);
}

TEST(ConnectionRegistry, ConnectionsThatEndOnRequestEndTheStopEarly) {
    ConnectionRegistry registry;
    SocketPair pairs[3];
    std::vector<std::thread> threads;
    std::atomic<int> stopped{0};
    std::atomic<int> registered{0};
    for (auto& pair : pairs) {
        threads.emplace_back([&registry, &stopped, &registered, fd = pair.fd[0]] {
            LiveConnection connection(fd);
            registry.add(&connection);
            ++registered;
            if (connection.wait_readable(nullptr) == WaitResult::STOPPING) {
                ++stopped;
            }
            registry.remove(&connection);
        });
    }
    while (registered.load() < 3) {
        std::this_thread::sleep_for(1ms);
    }
    registry.stop_all(30s, 60s);  // bounds far away: returning at all means it did not wait for them
    EXPECT_EQ(registry.size(), 0u);
    for (auto& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(stopped.load(), 3);
}

TEST(ConnectionRegistry, ConnectionLateToEndHasItsStreamEndedAndTheStopKeepsItsBound) {
    ConnectionRegistry registry;
    SocketPair pair;
    LiveConnection connection(pair.fd[0]);
    registry.add(&connection);
    // Its thread is stuck elsewhere (a write to a client that does not read): it never waits. The
    // stop runs on another thread, as httpd's does.
    std::thread([&registry] { registry.stop_all(50ms, 100ms); }).join();
    EXPECT_TRUE(connection.stopping());
    char byte;
    EXPECT_EQ(::read(pair.fd[1], &byte, 1), 0) << "the client sees the TCP end";
    EXPECT_EQ(::send(connection.own_socket(), "x", 1, MSG_NOSIGNAL), -1) << "a blocked write would have ended";
    registry.remove(&connection);
}

TEST(ConnectionRegistry, ConnectionAddedWhileStoppingStopsAtOnce) {
    ConnectionRegistry registry;
    registry.stop_all(10ms, 20ms);
    SocketPair pair;
    LiveConnection connection(pair.fd[0]);
    registry.add(&connection);
    EXPECT_EQ(connection.wait_readable(nullptr), WaitResult::STOPPING);
    registry.remove(&connection);
}

// prefork stops its process from a signal handler on the very thread that serves the connection.
ConnectionRegistry* signalled_registry = nullptr;
void stop_from_handler(int) {
    const int saved = errno;  // a handler leaves errno as the interrupted call set it
    signalled_registry->stop_all(200ms, 20s);
    errno = saved;
}

struct HereCase {
    const char* name;
    // The end of the connection blocks (on a plug-in thread that writes to a client that takes no
    // data) until its TCP stream is ended.
    bool end_blocks;
};

class StopOnServingThread : public ::testing::TestWithParam<HereCase> {};

TEST_P(StopOnServingThread, EndsItsParkedConnectionThere) {
    ConnectionRegistry registry;
    signalled_registry = &registry;
    struct sigaction action {};
    action.sa_handler = stop_from_handler;
    struct sigaction previous {};
    ASSERT_EQ(::sigaction(SIGUSR2, &action, &previous), 0);

    SocketPair pair;
    struct Finish {
        std::atomic<int> count{0};
        bool blocks = false;
        int socket = -1;
    } finish;
    finish.blocks = GetParam().end_blocks;
    std::atomic<bool> parked{false};
    WaitResult result = WaitResult::READABLE;
    pthread_t serving{};
    std::thread thread([&] {
        serving = pthread_self();
        sigset_t held;
        sigset_t wait_mask;
        sigemptyset(&held);
        sigaddset(&held, SIGUSR2);
        pthread_sigmask(SIG_BLOCK, &held, &wait_mask);
        sigdelset(&wait_mask, SIGUSR2);
        LiveConnection connection(pair.fd[0]);
        finish.socket = connection.own_socket();
        connection.set_finisher(
            [](void* context) {
                auto* f = static_cast<Finish*>(context);
                if (f->blocks) {
                    char byte;
                    [[maybe_unused]] const ssize_t n = ::read(f->socket, &byte, 1);  // until the stream ends
                }
                ++f->count;
            },
            &finish);
        registry.add(&connection);
        parked = true;
        result = connection.wait_readable(&wait_mask);
        registry.remove(&connection);
    });
    while (!parked.load()) {
        std::this_thread::sleep_for(1ms);
    }
    std::this_thread::sleep_for(50ms);  // into the wait; a signal before it is held back until then
    pthread_kill(serving, SIGUSR2);
    thread.join();
    ::sigaction(SIGUSR2, &previous, nullptr);
    EXPECT_EQ(finish.count.load(), 1);
    EXPECT_EQ(result, WaitResult::STOPPING);
    EXPECT_EQ(registry.size(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Ends, StopOnServingThread,
                         ::testing::Values(HereCase{"AtOnce", false}, HereCase{"AfterItsStreamIsEnded", true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
