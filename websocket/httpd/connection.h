// One accepted WebSocket connection as httpd holds it: the plug-in's services record, the stream that
// makes every protocol decision, and the transport that moves its bytes. Both drivers use it.
#pragma once

#include "httpd.h"

#include <apr_pools.h>
#include <apr_tables.h>

#include <atomic>
#include <chrono>
#include <cstddef>

#include "connection_stream.h"
#include "quenlo_plugin.h"
#include "status_counters.h"

namespace quenlo {

class ConnectionChannels;
class ParkedLoop;
class StoppableConnection;

// How the bytes of one connection move, as the stream sees them, plus what the drivers need.
class ConnectionTransport : public StreamTransport {
public:
    // Whether the socket can be polled directly for input, or layers above it (TLS) may hold
    // bytes that a poll does not show: then every turn reads until AGAIN.
    virtual bool input_held_above() const = 0;
    // The descriptor the driver polls.
    virtual int descriptor() const = 0;
    // Whether, once the handshake is done, bytes move between the socket and the stream directly,
    // with no filter (and no bucket) in between.
    virtual bool bare_socket() const = 0;
    // The calling thread serves the connection from now on (the only one inside the filters).
    virtual void adopt_thread() {}
    // Once the handshake answer is out and the HTTP input filter gone: takes what the filters read
    // past the handshake already, and makes the socket non-blocking where it is read directly.
    virtual void take_held_input(request_rec*) {}
    // Until the handshake answer is out, frames wait in the queue.
    void open_output() { output_open_.store(true, std::memory_order_release); }

    // Who to wake: a parked loop, or the serving thread's wake descriptor.
    void set_waker(void (*wake)(void*), void* context) {
        wake_context_ = context;
        wake_function_.store(wake, std::memory_order_release);
    }
    void wake() override {
        auto* wake = wake_function_.load(std::memory_order_acquire);
        if (wake != nullptr) {
            wake(wake_context_);
        }
    }

protected:
    bool output_open() const { return output_open_.load(std::memory_order_acquire); }

private:
    std::atomic<bool> output_open_{false};
    std::atomic<void (*)(void*)> wake_function_{nullptr};
    void* wake_context_ = nullptr;
};

}  // namespace quenlo

// The module's private side of QuenloConnectionServices, one per connection, in the connection's pool.
struct QuenloConnectionState final : quenlo::StreamReceiver {
    request_rec* request = nullptr;
    conn_rec* connection = nullptr;
    // The record a version-1 plug-in gets; a version-0 plug-in sees only its first part, `services`.
    QuenloChannelConnectionServices extended_services{};
    QuenloConnectionServices& services = extended_services.base;
    const QuenloPluginDescriptor* descriptor = nullptr;
    void* plugin_handle = nullptr;
    apr_array_header_t* subprotocols = nullptr;
    int prefix_skip = 0;
    quenlo::Wire wire = quenlo::Wire::RFC6455;
    quenlo::ConnectionTransport* transport = nullptr;
    quenlo::ConnectionStream* stream = nullptr;
    // Set once on_open accepted the connection: on_close is then owed exactly once.
    bool accepted = false;
    // The location's server-status figures (may be null), and its name for the log.
    quenlo::LocationFigures* figures = nullptr;
    const char* location = nullptr;
    // The connection's subscriptions (version-1 plug-ins only), and whether the plug-in may use them
    // now: from the return of on_open until just before on_close.
    quenlo::ConnectionChannels* channels = nullptr;
    std::atomic<bool> channels_open{false};

    // Parked model: the loop that serves it, what it waits for there, and its place in the loop's lists.
    quenlo::ParkedLoop* loop = nullptr;
    std::uint32_t polled_events = 0;
    bool in_poll_set = false;
    bool poll_failed = false;  // logged and ended once
    bool pending = false;  // on the loop's list of connections to look at
    // On the loop's list of the connections it serves (a ready event for one that is not is stale).
    bool served = false;
    QuenloConnectionState* previous_served = nullptr;
    QuenloConnectionState* next_served = nullptr;
    std::chrono::steady_clock::time_point scheduled{};
    bool has_schedule = false;
    std::chrono::steady_clock::time_point adopted{};
    std::atomic<bool> arrived{false};  // a loop took it over (or its pool went first)

    void deliver(int type, const char* data, std::size_t size) override {
        descriptor->on_data(plugin_handle, &services, type, data, size);
    }
};

namespace quenlo {

// Fills in the services record's operations.
void init_services(QuenloConnectionState& state);

// Builds the transport for the connection: the bare socket where nothing above it but the HTTP
// input and the request timeout (both taken out before the first frame) keeps bytes of its own,
// the filter chains otherwise (TLS). stop_socket: a descriptor of the socket that stays valid when
// httpd closes its own under a stopping process (-1: httpd's own).
ConnectionTransport* make_transport(request_rec* r, apr_pool_t* pool, int stop_socket);

// Builds the stream in the pool, destroyed with it.
ConnectionStream* make_stream(apr_pool_t* pool, QuenloConnectionState& state, const StreamLimits& limits);

// One turn of a connection that its driver found ready (or woke, or whose deadline came). True when
// input may still be waiting: the driver serves it again soon, without waiting for the socket.
bool serve_turn(QuenloConnectionState& state, bool readable, bool writable, char* scratch, std::size_t scratch_size);

// The plug-in's on_close, once; the end goes into the location's figures and the log.
void notify_closed(QuenloConnectionState& state);

// Registers the child hooks that log, when a process ends, how many of its connections its stop ended.
void register_ending_hooks();

// Bytes a driver reads at once: the largest read of any protocol.
constexpr std::size_t SCRATCH_SIZE = 16384;

}  // namespace quenlo
