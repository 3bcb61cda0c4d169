// Test-only mod_quenlo plug-in: echoes every message while a thread of its own sends "." frames
// without pause, so that the connection is written from two threads all the time.
#include <apr_time.h>

#include <atomic>
#include <new>
#include <thread>

#include "quenlo_plugin.h"

namespace {

struct Flood {
    std::atomic<bool> running{true};
    std::thread sender;
};

void* flood_open(ConnectionServices* services) {
    try {
        auto* flood = new Flood;
        flood->sender = std::thread([flood, services] {
            while (flood->running.load()) {
                services->send_message(services, 0, ".", 1);
                apr_sleep(20);  // microseconds: a steady stream the client can keep up with
            }
        });
        return flood;
    } catch (...) {
        return nullptr;
    }
}

int flood_data(void*, ConnectionServices* services, int type, const char* data, size_t size) {
    return services->send_message(services, type, data, size);
}

void flood_close(void* handle, ConnectionServices*) {
    auto* flood = static_cast<Flood*>(handle);
    if (flood == nullptr) {
        return;
    }
    flood->running.store(false);
    flood->sender.join();
    delete flood;
}

const PluginDescriptor flood_descriptor = {sizeof(PluginDescriptor), 0, nullptr, flood_open, flood_data, flood_close};

}  // namespace

extern "C" QUENLO_PLUGIN_EXPORT const PluginDescriptor* flood_init(void) { return &flood_descriptor; }
