// Test-only mod_quenlo plug-ins: each init function gives a descriptor that exercises one path the sample plug-ins leave out.
#include "httpd.h"

#include <apr_strings.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "quenlo_plugin.h"

namespace {

// Appends one line to a file; the tests read these files to see what the module called.
void append_line(const std::string& path, const std::string& line) {
    if (path.empty()) {
        return;
    }
    if (std::FILE* file = std::fopen(path.c_str(), "a")) {
        std::fputs((line + "\n").c_str(), file);
        std::fclose(file);
    }
}

// One accepted connection. Requests name their event file and their id in headers, so that
// connections of parallel tests never share a file.
struct Probe {
    ConnectionServices* services = nullptr;
    std::string log;
    std::string id;
    std::thread worker;
    virtual ~Probe() = default;

    void note(const std::string& event) const { append_line(log, event + " " + id); }
};

std::string header(ConnectionServices* services, const char* name) {
    const char* value = services->get_request_header(services, name);
    return value != nullptr ? value : "";
}

// A new probe of type T (Probe or one derived from it) for the connection, its open noted; null when
// it cannot be made.
template <typename T = Probe>
T* new_probe(ConnectionServices* services) {
    try {
        auto* probe = new T;
        probe->services = services;
        probe->log = header(services, "X-Probe-Log");
        probe->id = header(services, "X-Probe-Id");
        probe->note("open");
        return probe;
    } catch (...) {
        return nullptr;
    }
}

int echo_data(void*, ConnectionServices* services, int type, const char* data, size_t size) {
    return services->send_message(services, type, data, size);
}

// Echoes, except for a few commands: "send-closing" makes it send the closing frame and then try
// one more message, logging what both sends returned; "close-now" calls close_connection from the
// connection's own thread; "type?" answers with the type it was given; "send-invalid" tries a text
// of invalid UTF-8 and logs what the send returned.
int probe_data(void* handle, ConnectionServices* services, int type, const char* data, size_t size) {
    const std::string message(data, size);
    if (message == "close-now") {
        services->close_connection(services);
        static_cast<Probe*>(handle)->note("closed-now");
        return 0;
    }
    if (message == "type?") {
        const std::string answer = std::to_string(type);
        return services->send_message(services, 0, answer.data(), answer.size());
    }
    if (message == "send-invalid") {
        const int sent = services->send_message(services, 0, "\xC0\xAF", 2);
        static_cast<Probe*>(handle)->note("sent-invalid " + std::to_string(sent));
        return 0;
    }
    if (message != "send-closing") {
        return echo_data(handle, services, type, data, size);
    }
    const int closing = services->send_message(services, 0xFF, nullptr, 0);
    const int after = services->send_message(services, 0, "after", 5);
    static_cast<Probe*>(handle)->note("sent-closing " + std::to_string(closing) + " " + std::to_string(after));
    return 0;
}

void probe_close(void* handle, ConnectionServices*) {
    auto* probe = static_cast<Probe*>(handle);
    if (probe == nullptr) {
        return;
    }
    if (probe->worker.joinable()) {
        probe->worker.join();
    }
    probe->note("close");
    delete probe;
}

void* probe_open(ConnectionServices* services) { return new_probe(services); }

// Ends the connection from a thread of its own while the client stays silent.
void* closer_open(ConnectionServices* services) {
    Probe* probe = new_probe(services);
    if (probe != nullptr) {
        probe->worker = std::thread([services] {
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            services->close_connection(services);
        });
    }
    return probe;
}

// A probe whose thread of its own runs until on_close stops it (looping_close clears `running`).
struct Looping : Probe {
    std::atomic<bool> running{true};
};

// A new Looping probe whose worker runs body(probe); null when either cannot be made.
template <typename Body>
void* open_looping(ConnectionServices* services, Body body) {
    Looping* looping = new_probe<Looping>(services);
    if (looping == nullptr) {
        return nullptr;
    }
    try {
        looping->worker = std::thread([looping, body] { body(looping); });
    } catch (...) {
        delete looping;
        return nullptr;
    }
    return static_cast<Probe*>(looping);
}

void looping_close(void* handle, ConnectionServices* services) {
    if (auto* looping = static_cast<Looping*>(static_cast<Probe*>(handle))) {
        looping->running = false;
    }
    probe_close(handle, services);
}

// Counts from a thread of its own every 50 ms, like the counter plug-in, until on_close stops it;
// unlike it, it logs its open and close.
void* counter_open(ConnectionServices* services) {
    return open_looping(services, [](Looping* counter) {
        for (int value = 0; counter->running.load(); ++value) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            const std::string text = std::to_string(value);
            counter->services->send_message(counter->services, 0, text.data(), text.size());
        }
    });
}

// Sends 16 KiB binary messages from a thread of its own as fast as send_message takes them, until one
// fails (a client that does not read fills the connection's send limit) or on_close stops it; logs
// how many went in before the first failure.
void* flood_open(ConnectionServices* services) {
    return open_looping(services, [](Looping* flood) {
        const std::string block(16384, 'f');
        for (long sent = 0; flood->running.load(); ++sent) {
            if (flood->services->send_message(flood->services, 128, block.data(), block.size()) == 0) {
                flood->note("send-failed " + std::to_string(sent));
                return;
            }
        }
    });
}

// Sends from a thread of its own while the handshake is still under way.
void* sender_open(ConnectionServices* services) {
    Probe* probe = new_probe(services);
    if (probe != nullptr) {
        probe->worker = std::thread([probe] {
            const int sent = probe->services->send_message(probe->services, 0, "early", 5);
            probe->note("sent " + std::to_string(sent));
        });
        // Give the thread time to reach the connection mutex before the handshake answer leaves.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return probe;
}

void* refuse_open(ConnectionServices* services) {
    append_line(header(services, "X-Probe-Log"), "refused " + header(services, "X-Probe-Id"));
    return nullptr;
}

// Prefers the last offered sub-protocol over the module's default, the first.
void* pick_last_open(ConnectionServices* services) {
    const unsigned int count = services->subprotocol_count(services);
    if (count > 0) {
        services->select_subprotocol(services, services->subprotocol_at(services, count - 1));
    }
    return new_probe(services);
}

// Answers with a sub-protocol the client did not offer, an extension and a wrong Upgrade header,
// none of which the module may let through on RFC 6455.
void* pick_unoffered_open(ConnectionServices* services) {
    services->select_subprotocol(services, "unoffered");
    services->set_response_header(services, "Sec-WebSocket-Extensions", "permessage-deflate");
    services->set_response_header(services, "Upgrade", "nonsense");
    services->set_response_header(services, "X-Probe", "set");
    return new_probe(services);
}

// Reports what the host operations return through response headers of the handshake.
void* header_open(ConnectionServices* services) {
    request_rec* r = services->get_request(services);
    const unsigned int count = services->subprotocol_count(services);
    services->set_response_header(services, "X-Probe", "set");
    services->set_response_header(services, "X-Probe-Null", nullptr);
    services->set_response_header(services, nullptr, "no name");
    services->set_response_header(services, "X-Probe-Count", apr_psprintf(r->pool, "%u", count));
    services->set_response_header(services, "X-Probe-Past-End",
                                  services->subprotocol_at(services, count) == nullptr ? "null" : "set");
    const char* origin = services->get_request_header(services, "origin");
    services->set_response_header(services, "X-Probe-Origin", origin != nullptr ? origin : "none");
    services->set_response_header(services, "X-Probe-Services",
                                  apr_psprintf(r->pool, "%u %d", services->record_size == sizeof(ConnectionServices) ? 1u : 0u,
                                               services->interface_version));
    return new_probe(services);
}

// Loads and releases of the counted plug-ins go to the file named by QUENLO_PROBE_RELEASE_LOG.
void note_lifecycle(const std::string& event) {
    const char* path = std::getenv("QUENLO_PROBE_RELEASE_LOG");
    append_line(path != nullptr ? path : "", event);
}

void release_a(const PluginDescriptor*) { note_lifecycle("release a"); }
void release_b(const PluginDescriptor*) { note_lifecycle("release b"); }

constexpr unsigned int SIZE = sizeof(PluginDescriptor);

// same shape as tests/plugins/quenlo_probe/quenlo_probe.cpp (these rows): a table, one plug-in's
// descriptor a line, so that each one's callbacks read side by side.
const PluginDescriptor probe_descriptor = {SIZE, 0, nullptr, probe_open, probe_data, probe_close};
const PluginDescriptor closer_descriptor = {SIZE, 0, nullptr, closer_open, echo_data, probe_close};
const PluginDescriptor counter_descriptor = {SIZE, 0, nullptr, counter_open, echo_data, looping_close};
const PluginDescriptor flood_descriptor = {SIZE, 0, nullptr, flood_open, echo_data, looping_close};
const PluginDescriptor sender_descriptor = {SIZE, 0, nullptr, sender_open, echo_data, probe_close};
const PluginDescriptor refuse_descriptor = {SIZE, 0, nullptr, refuse_open, echo_data, probe_close};
const PluginDescriptor pick_last_descriptor = {SIZE, 0, nullptr, pick_last_open, echo_data, probe_close};
const PluginDescriptor header_descriptor = {SIZE, 0, nullptr, header_open, echo_data, probe_close};
const PluginDescriptor pick_unoffered_descriptor = {SIZE, 0, nullptr, pick_unoffered_open, echo_data, probe_close};
const PluginDescriptor counted_a_descriptor = {SIZE, 0, release_a, nullptr, echo_data, nullptr};
const PluginDescriptor counted_b_descriptor = {SIZE, 0, release_b, nullptr, echo_data, nullptr};
const PluginDescriptor exact_size_descriptor = {SIZE, 0, nullptr, nullptr, echo_data, nullptr};
const PluginDescriptor short_size_descriptor = {SIZE - 1, 0, nullptr, nullptr, echo_data, nullptr};
const PluginDescriptor bad_version_descriptor = {SIZE, 2, nullptr, nullptr, echo_data, nullptr};
// Version 1 (channels) promises the longer record; one of version 0's size is refused.
const PluginDescriptor short_version_one_descriptor = {SIZE, 1, nullptr, nullptr, echo_data, nullptr};
const PluginDescriptor no_data_descriptor = {SIZE, 0, nullptr, probe_open, nullptr, probe_close};

}  // namespace

#define PROBE_INIT(name, descriptor) \
    extern "C" QUENLO_PLUGIN_EXPORT const PluginDescriptor* name(void) { return descriptor; }

PROBE_INIT(probe_init, &probe_descriptor)
PROBE_INIT(closer_init, &closer_descriptor)
PROBE_INIT(sender_init, &sender_descriptor)
PROBE_INIT(flood_init, &flood_descriptor)
PROBE_INIT(counter_init, &counter_descriptor)
PROBE_INIT(refuse_init, &refuse_descriptor)
PROBE_INIT(pick_last_init, &pick_last_descriptor)
PROBE_INIT(header_init, &header_descriptor)
PROBE_INIT(pick_unoffered_init, &pick_unoffered_descriptor)

extern "C" QUENLO_PLUGIN_EXPORT const PluginDescriptor* counted_a_init(void) {
    note_lifecycle("init a");
    return &counted_a_descriptor;
}

extern "C" QUENLO_PLUGIN_EXPORT const PluginDescriptor* counted_b_init(void) {
    note_lifecycle("init b");
    return &counted_b_descriptor;
}

PROBE_INIT(exact_size_init, &exact_size_descriptor)
PROBE_INIT(short_size_init, &short_size_descriptor)
PROBE_INIT(bad_version_init, &bad_version_descriptor)
PROBE_INIT(short_version_one_init, &short_version_one_descriptor)
PROBE_INIT(no_data_init, &no_data_descriptor)
PROBE_INIT(null_init, nullptr)
