// Ends a server process's WebSocket connections when httpd stops the process, through its child_stopping hook.
#include "child_stop.h"

#include "ap_mpm.h"
#include "http_config.h"
#include "http_connection.h"
#include "http_core.h"
#include "mpm_common.h"

#include <apr_network_io.h>
#include <apr_portable.h>

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <new>

// httpd 2.4.49 added the hook. Referenced weakly, the module still loads into an older server,
// which then has no hook to call; the wait below falls back to looking at the MPM's state.
#pragma weak ap_hook_child_stopping

namespace quenlo {
namespace {

// The registry of this process: made when the process starts serving, gone with its pool. A
// process-wide pointer because child_stopping hands a module nothing but the process's pool.
std::atomic<ConnectionRegistry*> process_registry{nullptr};

bool stop_hook_available() { return &ap_hook_child_stopping != nullptr; }

apr_status_t drop_registry(void* data) {
    process_registry.store(nullptr, std::memory_order_release);
    delete static_cast<ConnectionRegistry*>(data);
    return APR_SUCCESS;
}

void make_registry(apr_pool_t* pchild, server_rec*) {
    auto* registry = new (std::nothrow) ConnectionRegistry;
    if (registry == nullptr) {
        return;
    }
    process_registry.store(registry, std::memory_order_release);
    apr_pool_cleanup_register(pchild, registry, drop_registry, apr_pool_cleanup_null);
}

void end_all_connections(apr_pool_t*, int) {
    ConnectionRegistry* registry = process_registry.load(std::memory_order_acquire);
    if (registry != nullptr) {
        registry->stop_all(std::chrono::milliseconds(STOP_FORCE_AFTER_MS), std::chrono::milliseconds(STOP_BOUND_MS));
    }
}

// prefork's child stops on a signal and has no other way to say so; the threaded MPMs say it
// through the hook as well, and an httpd without the hook only this way.
bool process_stopping() {
    int state = AP_MPMQ_RUNNING;
    return ap_mpm_query(AP_MPMQ_MPM_STATE, &state) == APR_SUCCESS && state == AP_MPMQ_STOPPING;
}

int socket_descriptor(conn_rec* c) {
    apr_os_sock_t fd = -1;
    apr_socket_t* socket = ap_get_conn_socket(c);
    if (socket == nullptr || apr_os_sock_get(&fd, socket) != APR_SUCCESS) {
        return -1;
    }
    return fd;
}

}  // namespace

void register_stop_hooks() {
    ap_hook_child_init(make_registry, nullptr, nullptr, APR_HOOK_MIDDLE);
    if (stop_hook_available()) {
        ap_hook_child_stopping(end_all_connections, nullptr, nullptr, APR_HOOK_MIDDLE);
    }
}

StoppableConnection::StoppableConnection(conn_rec* c) : c_(c), live_(socket_descriptor(c)) {
    sigset_t held;
    sigemptyset(&held);
    sigaddset(&held, SIGTERM);
    sigaddset(&held, SIGHUP);
    sigaddset(&held, AP_SIG_GRACEFUL);
    // Threads the plug-in starts from here on inherit the mask, so a stop signal never lands on one.
    // A threaded MPM's worker thread has them all blocked already: then nothing changes here.
    mask_changed_ = pthread_sigmask(SIG_BLOCK, &held, &wait_mask_) == 0 &&
                    (sigismember(&wait_mask_, SIGTERM) == 0 || sigismember(&wait_mask_, SIGHUP) == 0 ||
                     sigismember(&wait_mask_, AP_SIG_GRACEFUL) == 0);
    registry_ = process_registry.load(std::memory_order_acquire);
    if (registry_ != nullptr && live_.valid()) {
        registry_->add(&live_);
    } else {
        registry_ = nullptr;
    }
}

StoppableConnection::~StoppableConnection() {
    if (registry_ != nullptr) {
        registry_->remove(&live_);
    }
    // A stop signal held back meanwhile is taken now, once the connection is no longer registered.
    if (mask_changed_) {
        pthread_sigmask(SIG_SETMASK, &wait_mask_, nullptr);
    }
}

WaitResult StoppableConnection::wait_readable(int wake_fd, int timeout_ms, short socket_events) {
    if (!live_.valid()) {
        return WaitResult::FAILED;
    }
    // Without the hook nothing wakes a threaded MPM's wait when its process stops: look again now and then.
    constexpr int RECHECK_MS = 1000;
    if ((registry_ == nullptr || !stop_hook_available()) && (timeout_ms < 0 || timeout_ms > RECHECK_MS)) {
        timeout_ms = RECHECK_MS;
    }
    const timespec timeout{timeout_ms / 1000, (timeout_ms % 1000) * 1000000L};
    if (process_stopping()) {
        live_.request_stop();
    }
    const WaitResult result =
        live_.wait_readable(mask_changed_ ? &wait_mask_ : nullptr, timeout_ms >= 0 ? &timeout : nullptr, wake_fd,
                           socket_events);
    // prefork's graceful stop signal only interrupts the wait; its state says the rest.
    if (result == WaitResult::INTERRUPTED && process_stopping()) {
        live_.request_stop();
        return WaitResult::STOPPING;
    }
    return result;
}

bool StoppableConnection::stop_requested() {
    if (mask_changed_ && live_.valid()) {
        sigset_t pending;
        if (sigpending(&pending) == 0 && (sigismember(&pending, SIGTERM) == 1 || sigismember(&pending, SIGHUP) == 1 ||
                                          sigismember(&pending, AP_SIG_GRACEFUL) == 1)) {
            const timespec now{0, 0};
            live_.wait_readable(&wait_mask_, &now);
        }
    }
    if (process_stopping()) {
        live_.request_stop();
    }
    return live_.stopping();
}

void StoppableConnection::prepare_last_write(apr_thread_mutex_t* mutex) {
    apr_socket_t* socket = ap_get_conn_socket(c_);
    if (socket == nullptr) {
        return;
    }
    if (mutex != nullptr) {
        apr_thread_mutex_lock(mutex);
    }
    apr_os_sock_t fd = -1;
    if (apr_os_sock_get(&fd, socket) == APR_SUCCESS && fd < 0 && live_.own_socket() >= 0) {
        // httpd closed its descriptor and will not close it again; ours takes its place, and is
        // closed by httpd (or by the process's exit) from now on, never by us.
        apr_os_sock_t ours = live_.hand_over_socket();
        apr_os_sock_put(&socket, &ours, c_->pool);
    }
    if (mutex != nullptr) {
        apr_thread_mutex_unlock(mutex);
    }
}

}  // namespace quenlo
