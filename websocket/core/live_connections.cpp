// The registry of a process's live WebSocket connections and the wait that a stop can always end.
#include "live_connections.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <system_error>
#include <thread>
#include <vector>

namespace quenlo {

LiveConnection::LiveConnection(int socket_fd) : owner_(pthread_self()) {
    if (socket_fd >= 0) {
        own_socket_ = ::fcntl(socket_fd, F_DUPFD_CLOEXEC, 0);
    }
    wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
}

LiveConnection::~LiveConnection() {
    if (own_socket_ >= 0 && !handed_over_) {
        ::close(own_socket_);
    }
    if (wake_ >= 0) {
        ::close(wake_);
    }
}

void LiveConnection::request_stop() {
    stopping_.store(true, std::memory_order_release);
    if (wake_ >= 0) {
        const std::uint64_t one = 1;
        // A full counter (never reached) would still leave the descriptor readable.
        [[maybe_unused]] const ssize_t written = ::write(wake_, &one, sizeof one);
    }
}

WaitResult LiveConnection::wait_readable(const sigset_t* wait_mask, const timespec* timeout, int extra_fd,
                                         short socket_events) {
    if (stopping()) {
        return WaitResult::STOPPING;
    }
    pollfd wanted[3] = {{own_socket_, socket_events, 0}, {wake_, POLLIN, 0}, {extra_fd, POLLIN, 0}};
    parked_.store(true, std::memory_order_release);
    const int ready = ::ppoll(wanted, extra_fd >= 0 ? 3 : 2, timeout, wait_mask);
    const int error = errno;
    parked_.store(false, std::memory_order_release);
    if (stopping()) {
        return WaitResult::STOPPING;
    }
    if (ready < 0) {
        return error == EINTR ? WaitResult::INTERRUPTED : WaitResult::FAILED;
    }
    if ((wanted[0].revents & POLLNVAL) != 0) {
        return WaitResult::FAILED;
    }
    if (wanted[0].revents != 0) {
        return WaitResult::READABLE;
    }
    return extra_fd >= 0 && wanted[2].revents != 0 ? WaitResult::WOKEN : WaitResult::INTERRUPTED;
}

void LiveConnection::force_end() {
    if (own_socket_ >= 0) {
        ::shutdown(own_socket_, SHUT_RDWR);
    }
}

void LiveConnection::end_output() {
    if (own_socket_ >= 0) {
        ::shutdown(own_socket_, SHUT_WR);
    }
}

int LiveConnection::hand_over_socket() {
    handed_over_ = true;
    return own_socket_;
}

void ConnectionRegistry::add(LiveConnection* connection) {
    std::lock_guard lock(mutex_);
    connections_.insert(connection);
    if (stopping()) {
        connection->request_stop();
    }
}

void ConnectionRegistry::remove(LiveConnection* connection) {
    std::lock_guard lock(mutex_);
    if (connections_.erase(connection) != 0 && connections_.empty()) {
        emptied_.notify_all();
    }
}

std::size_t ConnectionRegistry::size() {
    std::lock_guard lock(mutex_);
    return connections_.size();
}

bool ConnectionRegistry::wait_empty(std::unique_lock<std::mutex>& lock,
                                    std::chrono::steady_clock::time_point deadline) {
    return emptied_.wait_until(lock, deadline, [this] { return connections_.empty(); });
}

void ConnectionRegistry::finish_here(const std::vector<LiveConnection*>& here,
                                     std::chrono::steady_clock::time_point force_at) {
    if (here.empty()) {
        return;
    }
    // Ending them here can block on a plug-in thread that holds the connection while it writes to a
    // client that takes no data; a watchdog ends their TCP streams at the deadline, as for the others.
    std::mutex mutex;
    std::condition_variable finished;
    bool done = false;
    std::thread watchdog;
    try {
        watchdog = std::thread([&] {
            std::unique_lock lock(mutex);
            if (!finished.wait_until(lock, force_at, [&] { return done; })) {
                for (LiveConnection* connection : here) {
                    connection->force_end();
                }
            }
        });
    } catch (const std::system_error&) {
        // No thread to be had: end them without the watchdog.
    }
    for (LiveConnection* connection : here) {
        connection->finish_here();
    }
    {
        std::lock_guard lock(mutex);
        done = true;
    }
    finished.notify_all();
    if (watchdog.joinable()) {
        watchdog.join();
    }
}

void ConnectionRegistry::stop_all(std::chrono::milliseconds force_after, std::chrono::milliseconds bound) {
    const auto start = std::chrono::steady_clock::now();
    stopping_.store(true, std::memory_order_release);
    std::vector<LiveConnection*> here;
    {
        std::lock_guard lock(mutex_);
        for (auto it = connections_.begin(); it != connections_.end();) {
            LiveConnection* connection = *it;
            connection->request_stop();
            // Waiting for a connection whose own thread is the one stopping would wait for ever.
            if (connection->served_by_current_thread()) {
                if (connection->parked()) {
                    here.push_back(connection);
                }
                it = connections_.erase(it);
            } else {
                ++it;
            }
        }
    }
    // Without the lock: ending a connection may take a while (its last write, the plug-in's
    // on_close) and must not hold up the others' removal.
    finish_here(here, start + force_after);
    std::unique_lock lock(mutex_);
    if (wait_empty(lock, start + force_after)) {
        return;
    }
    for (LiveConnection* connection : connections_) {
        connection->force_end();
    }
    wait_empty(lock, start + bound);
}

}  // namespace quenlo
