// mod_pellix: a mod_quenlo plug-in serving "dumb-increment-protocol": a counter sent every 50 ms, restarted by "reset\n".
#include "httpd.h"

#include <apr_pools.h>
#include <apr_thread_proc.h>
#include <apr_time.h>

#include <atomic>
#include <climits>
#include <cstdio>
#include <cstring>
#include <new>

#include "quenlo_plugin.h"

namespace {

constexpr const char* PROTOCOL = "dumb-increment-protocol";
constexpr apr_interval_time_t PACE = 50000;  // microseconds between messages
constexpr char RESET[] = "reset\n";

// One per accepted connection; lives in its own pool, a child of the request's pool.
struct IncrementState {
    QuenloConnectionServices* services;
    apr_pool_t* pool;
    apr_thread_t* thread;
    // Written by the worker (count) and the request thread (reset); atomics make a reset visible
    // to the worker's next read.
    std::atomic<int> counter;
    // Cleared by on_close; the worker must see it on its next test.
    std::atomic<int> running;
};

// The value to send now; past INT_MAX the count starts again from 0 rather than overflowing.
int take_next(std::atomic<int>& counter) {
    int value = counter.load();
    while (!counter.compare_exchange_weak(value, value == INT_MAX ? 0 : value + 1)) {
    }
    return value;
}

void* APR_THREAD_FUNC increment_worker(apr_thread_t*, void* data) {
    auto* state = static_cast<IncrementState*>(data);
    if (state == nullptr) {
        return nullptr;
    }
    while (state->running.load() != 0) {
        apr_sleep(PACE);
        char digits[64];
        const int length = std::snprintf(digits, sizeof digits, "%d", take_next(state->counter));
        // A send that writes nothing (connection closing) does not stop the loop; running does.
        state->services->send_message(state->services, 0, digits, static_cast<size_t>(length));
    }
    return nullptr;
}

bool offers_protocol(QuenloConnectionServices* services) {
    const unsigned int count = services->subprotocol_count(services);
    for (unsigned int i = 0; i < count; ++i) {
        const char* name = services->subprotocol_at(services, i);
        if (name != nullptr && std::strcmp(name, PROTOCOL) == 0) {
            services->select_subprotocol(services, name);
            return true;
        }
    }
    return false;
}

void* increment_open(QuenloConnectionServices* services) {
    if (services == nullptr || services->interface_version != QUENLO_SERVICES_INTERFACE_VERSION) {
        return nullptr;
    }
    request_rec* request = services->get_request(services);
    if (request == nullptr || !offers_protocol(services)) {
        return nullptr;
    }
    apr_pool_t* parent = request->pool;
    apr_pool_t* pool = nullptr;
    if (apr_pool_create_ex(&pool, parent, nullptr, nullptr) != APR_SUCCESS) {
        return nullptr;
    }
    void* memory = apr_palloc(pool, sizeof(IncrementState));
    if (memory == nullptr) {
        apr_pool_destroy(pool);
        return nullptr;
    }
    auto* state = new (memory) IncrementState{services, pool, nullptr, {0}, {1}};
    apr_threadattr_t* attributes = nullptr;
    apr_thread_t* thread = nullptr;
    if (apr_threadattr_create(&attributes, pool) != APR_SUCCESS ||
        apr_threadattr_detach_set(attributes, 0) != APR_SUCCESS ||
        apr_thread_create(&thread, attributes, increment_worker, state, pool) != APR_SUCCESS) {
        apr_pool_destroy(pool);
        return nullptr;
    }
    state->thread = thread;
    return state;
}

int increment_data(void* plugin_handle, QuenloConnectionServices*, int, const char* data, size_t size) {
    if (plugin_handle != nullptr && data != nullptr && size == sizeof RESET - 1 &&
        std::memcmp(data, RESET, size) == 0) {
        static_cast<IncrementState*>(plugin_handle)->counter.store(0);
    }
    return 0;
}

void increment_close(void* plugin_handle, QuenloConnectionServices*) {
    auto* state = static_cast<IncrementState*>(plugin_handle);
    if (state == nullptr) {
        return;
    }
    apr_thread_t* thread = state->thread;
    state->running.store(0);
    // The worker reads the record until it ends, so the pool goes only after the join.
    if (thread != nullptr) {
        apr_status_t ignored = APR_SUCCESS;
        apr_thread_join(&ignored, thread);
    }
    apr_pool_destroy(state->pool);
}

const QuenloPluginDescriptor increment_descriptor = {
    sizeof(QuenloPluginDescriptor),
    QUENLO_PLUGIN_INTERFACE_VERSION,
    nullptr,  // release
    increment_open,
    increment_data,
    increment_close,
};

}  // namespace

extern "C" QUENLO_PLUGIN_EXPORT const QuenloPluginDescriptor* dumb_increment_init(void) { return &increment_descriptor; }
