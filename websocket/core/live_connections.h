// The WebSocket connections one server process holds, so that a stopping process can end every one of them in time.
#pragma once

#include <pthread.h>
#include <signal.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <set>
#include <vector>

namespace quenlo {

enum class WaitResult {
    READABLE,     // the socket has bytes, or has ended: a read tells which
    STOPPING,     // the process is stopping: end the connection
    WOKEN,        // the caller's own wake-up descriptor is readable
    INTERRUPTED,  // a signal arrived or the timeout passed: look at what may have changed, then wait again
    FAILED,       // the wait itself failed
};

// One connection as the stopping process sees it: its own duplicate of the client socket (which
// stays valid even when the server closes its descriptor under a blocked wait), and a wake-up
// descriptor that is polled beside it, because closing or shutting down a socket from another
// thread is not a reliable way to end a poll().
class LiveConnection {
public:
    explicit LiveConnection(int socket_fd);
    ~LiveConnection();
    LiveConnection(const LiveConnection&) = delete;
    LiveConnection& operator=(const LiveConnection&) = delete;

    // Both descriptors could be made; without them the connection cannot be woken and is not registered.
    bool valid() const { return own_socket_ >= 0 && wake_ >= 0; }
    bool stopping() const { return stopping_.load(std::memory_order_acquire); }

    // Marks the connection as ending with its process and wakes its wait. Any thread; async-signal-safe.
    void request_stop();

    // Blocks until the socket is readable or ended, a stop is requested, `extra_fd` (if not -1) is
    // readable, a signal arrives or the timeout (null: none) passes; the last two give INTERRUPTED.
    // During the wait the thread's signal mask is `wait_mask` (null: unchanged), so signals held back
    // elsewhere are taken only here.
    // socket_events: what the socket is polled for (poll's POLLIN, POLLOUT); READABLE then means ready.
    WaitResult wait_readable(const sigset_t* wait_mask, const timespec* timeout = nullptr, int extra_fd = -1,
                             short socket_events = 0x001);

    // Ends the TCP stream in both directions now, which also ends a write that blocks on a client
    // that does not read. For a connection that did not end by itself in time.
    void force_end();
    // Sends the TCP end (FIN) after the last frame; reading stays possible.
    void end_output();

    // Our duplicate of the socket. hand_over_socket() gives it to whoever closes it from then on
    // (the server's socket record); it is then no longer closed here.
    int own_socket() const { return own_socket_; }
    int hand_over_socket();

    // The thread that serves the connection, and whether it is inside wait_readable now.
    bool served_by_current_thread() const { return pthread_equal(owner_, pthread_self()) != 0; }
    bool parked() const { return parked_.load(std::memory_order_acquire); }

    // What ends the connection on the spot when the stop runs on its own thread while it is parked:
    // a process that exits from inside a signal handler never returns to the wait.
    void set_finisher(void (*finish)(void*), void* context) {
        finish_ = finish;
        finish_context_ = context;
    }
    void finish_here() const {
        if (finish_ != nullptr) {
            finish_(finish_context_);
        }
    }

private:
    int own_socket_ = -1;
    int wake_ = -1;
    bool handed_over_ = false;
    pthread_t owner_;
    std::atomic<bool> stopping_{false};
    std::atomic<bool> parked_{false};
    void (*finish_)(void*) = nullptr;
    void* finish_context_ = nullptr;
};

// The live connections of one process. The stop asks each to end, waits for them, forces the TCP
// end of the ones still there, and waits a little more: it never waits longer than `bound`.
class ConnectionRegistry {
public:
    // Adds a connection. Once the process is stopping, the connection is marked stopping instead,
    // so that it ends as soon as it waits; it is still added, so the stop waits for it too.
    void add(LiveConnection* connection);
    void remove(LiveConnection* connection);
    std::size_t size();
    bool stopping() const { return stopping_.load(std::memory_order_acquire); }

    // Ends every connection: at once those served by the calling thread and parked there; by
    // request for the others, which get until `force_after` to end on their own before their TCP
    // stream is ended under them. Returns when all are gone or `bound` has passed.
    void stop_all(std::chrono::milliseconds force_after, std::chrono::milliseconds bound);

private:
    // Ends on the calling thread the connections it serves, each of which is parked in its wait.
    static void finish_here(const std::vector<LiveConnection*>& here, std::chrono::steady_clock::time_point force_at);
    // Waits until no connection is left or the deadline passes; true when none is left.
    bool wait_empty(std::unique_lock<std::mutex>& lock, std::chrono::steady_clock::time_point deadline);

    std::mutex mutex_;
    std::condition_variable emptied_;
    std::set<LiveConnection*> connections_;
    std::atomic<bool> stopping_{false};
};

}  // namespace quenlo
