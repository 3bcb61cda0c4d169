// httpd's side of ending WebSocket connections with their process: the stop hooks and the connection loop's wait.
#pragma once

#include "httpd.h"

#include <apr_thread_mutex.h>

#include <poll.h>
#include <signal.h>

#include "live_connections.h"

namespace quenlo {

// How long a stopping process gives its connections to end by themselves before their TCP stream
// is ended under them, and the bound on the whole stop.
constexpr int STOP_FORCE_AFTER_MS = 1500;
constexpr int STOP_BOUND_MS = 2000;

// Registers the hooks that make a per-process registry and end its connections when httpd stops
// the process (graceful restart or stop, stop, MaxConnectionsPerChild, an idle process reaped).
void register_stop_hooks();

// One WebSocket connection known to its process's registry, from before the plug-in's on_open to
// the end of the connection. On the serving thread it holds back the signals that stop a process
// (prefork's child takes them on this thread), so that they arrive only inside the loop's wait.
class StoppableConnection {
public:
    explicit StoppableConnection(conn_rec* c);
    ~StoppableConnection();
    StoppableConnection(const StoppableConnection&) = delete;
    StoppableConnection& operator=(const StoppableConnection&) = delete;

    // What ends the connection on the spot when the process stops from a signal handler that
    // interrupted the wait on this very thread (prefork's stop): the handler never returns to it.
    void set_finisher(void (*finish)(void*), void* context) { live_.set_finisher(finish, context); }

    // One wait until the client's socket has something to read or has ended (READABLE), the
    // connection must end with its process (STOPPING), `wake_fd` (if not -1) is readable (WOKEN), a
    // signal came or `timeout_ms` (-1: none) passed (INTERRUPTED), or the wait failed (FAILED).
    // socket_events: what the socket is polled for (POLLIN, POLLOUT); READABLE then means ready.
    WaitResult wait_readable(int wake_fd, int timeout_ms, short socket_events = POLLIN);
    // Our own descriptor of the client socket: it stays valid when httpd closes its own under a
    // stopping process.
    int socket() const { return live_.own_socket(); }
    bool stopping() const { return live_.stopping(); }
    // Its own descriptors could be made; without them the loop waits as it would without a registry.
    bool usable() const { return live_.valid(); }
    // Whether the connection must end now, for a loop that has input waiting and so does not wait:
    // takes a stop signal held back meanwhile, and looks at the process's state.
    bool stop_requested();

    // Before the last frame of a connection ended by a stop (under the mutex, if one is given): gives the
    // socket a descriptor again if httpd closed its own (a forced stop does that before telling the
    // modules), and bounds the time the last write may take.
    void prepare_last_write(apr_thread_mutex_t* mutex);
    // After the last frame of a stop: the TCP end, at once.
    void end_output() { live_.end_output(); }

private:
    conn_rec* c_;
    LiveConnection live_;
    ConnectionRegistry* registry_ = nullptr;
    sigset_t wait_mask_;
    bool mask_changed_ = false;
};

}  // namespace quenlo
