// httpd's side of channels: the broker directive, one registry (and broker client) per child, the
// plug-in interface's channel operations, and each connection's subscriptions fed into its stream.
// The channel headers come before httpd's, whose OK macro would clash with PublishResult::OK.
#include "channel_registry.h"
#include "connection_channels.h"
#include "redis_broker.h"

#include "channels_glue.h"
#include "pool_object.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

#include "ap_mpm.h"
#include "http_core.h"
#include "http_log.h"
#include "http_main.h"

#include <apr_strings.h>

#include <atomic>
#include <cstring>
#include <new>
#include <string>
#include <string_view>

#include "module_glue.h"

extern "C" {
APLOG_USE_MODULE(quenlo);
}

namespace quenlo {
namespace {

// What the configuration read last said; reset before every read (pre_config), so a restart that
// drops the directive drops the broker.
const BrokerAddress* configured_broker = nullptr;
// Version-1 plug-ins of the configuration, each once.
apr_array_header_t* channel_plugins = nullptr;

// The child's service. Kept for the whole life of the process once made: a connection that somehow
// outlives the child's pool still ends its subscriptions on a live registry.
std::atomic<ChannelRegistry*> process_registry{nullptr};
RedisBroker* process_broker = nullptr;
// The registry of a child whose channels stopped: kept, not freed, since a connection still ending
// unsubscribes from it; held here so that it stays reachable until the process ends.
ChannelRegistry* stopped_registry = nullptr;
server_rec* log_server = nullptr;

// same shape as websocket/httpd/channels_glue.cpp (the subscribe switch below): each maps its own result enum
// to the plug-in API's codes; the two enums share only some names.
int channel_result(PublishResult result) {
    switch (result) {
        case PublishResult::INVALID_NAME:
            return QUENLO_CHANNEL_INVALID_NAME;
        case PublishResult::INVALID_TEXT:
            return QUENLO_CHANNEL_INVALID_TEXT;
        case PublishResult::TOO_LONG:
            return QUENLO_CHANNEL_TOO_LONG;
        case PublishResult::BROKER_DOWN:
            return QUENLO_CHANNEL_BROKER_DOWN;
        case PublishResult::BROKER_BUSY:
            return QUENLO_CHANNEL_BROKER_BUSY;
        default:  // PublishResult::OK, which httpd's OK macro hides from here
            return QUENLO_CHANNEL_OK;
    }
}

ChannelMessageType message_type(int type) { return type < 128 ? ChannelMessageType::TEXT : ChannelMessageType::BINARY; }

int publish(const QuenloChannels* channels, const char* channel, int type, const char* data, size_t size) {
    ChannelRegistry* registry = process_registry.load(std::memory_order_acquire);
    if (channels == nullptr || registry == nullptr) {
        return QUENLO_CHANNEL_UNAVAILABLE;
    }
    if (channel == nullptr) {
        return QUENLO_CHANNEL_INVALID_NAME;
    }
    if (data == nullptr && size != 0) {
        return QUENLO_CHANNEL_INVALID_TEXT;
    }
    try {
        return channel_result(registry->publish(channel, message_type(type),
                                                std::string_view(data != nullptr ? data : "", size)));
    } catch (...) {
        return QUENLO_CHANNEL_UNAVAILABLE;  // out of memory: nothing crosses the interface
    }
}

const QuenloChannels PROCESS_CHANNELS = {sizeof(QuenloChannels), 1, publish};

ConnectionState* open_state(ConnectionServices* services) {
    ConnectionState* state = services != nullptr ? services->state : nullptr;
    if (state == nullptr || state->channels == nullptr || !state->channels_open.load(std::memory_order_acquire)) {
        return nullptr;
    }
    return state;
}

int subscribe(ConnectionServices* services, const char* channel, int form, const char* confirmation,
              size_t confirmation_size) {
    ConnectionState* state = open_state(services);
    if (state == nullptr) {
        return QUENLO_CHANNEL_UNAVAILABLE;
    }
    if (channel == nullptr) {
        return QUENLO_CHANNEL_INVALID_NAME;
    }
    const std::string_view answer =
        confirmation != nullptr ? std::string_view(confirmation, confirmation_size) : std::string_view();
    try {
        switch (state->channels->subscribe(channel, form == QUENLO_CHANNEL_ANNOUNCED ? Envelope::ANNOUNCED : Envelope::RAW,
                                           answer)) {
            case SubscribeResult::LIVE:
                return QUENLO_CHANNEL_OK;
            case SubscribeResult::PENDING:
                return QUENLO_CHANNEL_PENDING;
            case SubscribeResult::INVALID_NAME:
                return QUENLO_CHANNEL_INVALID_NAME;
            case SubscribeResult::TOO_MANY:
                return QUENLO_CHANNEL_TOO_MANY;
            case SubscribeResult::UNAVAILABLE:
                break;
        }
    } catch (...) {
    }
    return QUENLO_CHANNEL_UNAVAILABLE;
}

int unsubscribe(ConnectionServices* services, const char* channel) {
    ConnectionState* state = open_state(services);
    if (state == nullptr) {
        return QUENLO_CHANNEL_UNAVAILABLE;
    }
    if (channel == nullptr || !valid_channel_name(channel)) {
        return QUENLO_CHANNEL_INVALID_NAME;
    }
    try {
        return state->channels->unsubscribe(channel) ? 1 : 0;
    } catch (...) {
        return QUENLO_CHANNEL_UNAVAILABLE;
    }
}

// The connection's send queue for shared frames: within its send limit, or the stream ends the
// connection itself. Never blocks and never calls back into the registry.
class StreamSink final : public FrameSink {
public:
    explicit StreamSink(ConnectionStream& stream) : stream_(stream) {}
    void enqueue(const FramePtr& frame) override {
        // The stream keeps the frame alive through the bytes it points at.
        stream_.send_shared(SharedFrame(frame, &frame->bytes));
    }

private:
    ConnectionStream& stream_;
};


// ---- hooks ----

int reset_configuration(apr_pool_t*, apr_pool_t*, apr_pool_t*) {
    configured_broker = nullptr;
    channel_plugins = nullptr;
    return OK;
}

// Without a broker a channel reaches one process only: say so where a channel plug-in is loaded and
// clients of one channel may land in different children.
int warn_without_broker(apr_pool_t*, apr_pool_t*, apr_pool_t*, server_rec* s) {
    if (ap_state_query(AP_SQ_MAIN_STATE) == AP_SQ_MS_CREATE_PRE_CONFIG || configured_broker != nullptr ||
        channel_plugins == nullptr || channel_plugins->nelts == 0) {
        return OK;
    }
    int max_daemons = 1;
    if (ap_mpm_query(AP_MPMQ_MAX_DAEMONS, &max_daemons) == APR_SUCCESS && max_daemons > 1) {
        ap_log_error(APLOG_MARK, APLOG_WARNING, 0, s,
                     QNLNO(01007) "channels reach the subscribers of one child process only: the MPM may run up to %d "
                                  "children and no WebSocketChannelBroker is set",
                     max_daemons);
    }
    return OK;
}

// same shape as websocket/core/wire_protocol.cpp (closing_frame): a switch over an enum, one case a line;
// what each case does has nothing in common.
// same shape as websocket/httpd/thread_driver.cpp (the wait switch): likewise, only the switch's form is shared.
void log_broker(BrokerLogLevel level, int number, const std::string& text) {
    int httpd_level = APLOG_DEBUG;
    switch (level) {
        case BrokerLogLevel::ERROR:
            httpd_level = APLOG_ERR;
            break;
        case BrokerLogLevel::WARNING:
            httpd_level = APLOG_WARNING;
            break;
        case BrokerLogLevel::INFO:
            httpd_level = APLOG_INFO;
            break;
        case BrokerLogLevel::DEBUG:
            break;
    }
    ap_log_error(APLOG_MARK, httpd_level, 0, log_server, "QNL%05d: %s", number, text.c_str());
}

template <typename F>
void each_channel_plugin(F call) {
    for (int i = 0; channel_plugins != nullptr && i < channel_plugins->nelts; ++i) {
        call(APR_ARRAY_IDX(channel_plugins, i, const PluginDescriptor*));
    }
}

// The child's end, after its connections (the drivers' own cleanups were registered later and run
// first): the plug-ins' threads stop, publishing ends, then the broker's thread and connections.
apr_status_t stop_channels(void*) {
    each_channel_plugin([](const PluginDescriptor* descriptor) {
        const auto* extended = reinterpret_cast<const QuenloChannelPluginDescriptor*>(descriptor);
        if (extended->child_stop != nullptr) {
            extended->child_stop(descriptor);
        }
    });
    ChannelRegistry* registry = process_registry.exchange(nullptr, std::memory_order_acq_rel);
    if (process_broker != nullptr) {
        process_broker->stop();
    }
    stopped_registry = registry;
    return APR_SUCCESS;
}

void start_channels(apr_pool_t* pchild, server_rec* s) {
    log_server = s;
    ChannelRegistry* registry = nullptr;
    if (configured_broker != nullptr) {
        RedisBroker::Options options;
        options.address = *configured_broker;
        process_broker = new (std::nothrow) RedisBroker(options, log_broker);
        registry = process_broker != nullptr ? new (std::nothrow) ChannelRegistry(process_broker) : nullptr;
        if (registry != nullptr && !process_broker->start(registry)) {
            ap_log_error(APLOG_MARK, APLOG_ERR, errno, s,
                         QNLNO(01008) "cannot start the channel broker's thread; publishing fails in this child");
        }
    } else {
        registry = new (std::nothrow) ChannelRegistry;
    }
    if (registry == nullptr) {
        return;
    }
    // The registry and the broker outlive the child's pool on purpose (see stop_channels); httpd
    // unloads this module before the process ends, so a leak checker could no longer see them held.
#if defined(__SANITIZE_ADDRESS__)
    __lsan_ignore_object(registry);
    if (process_broker != nullptr) {
        __lsan_ignore_object(process_broker);
    }
#endif
    process_registry.store(registry, std::memory_order_release);
    apr_pool_cleanup_register(pchild, nullptr, stop_channels, apr_pool_cleanup_null);
    each_channel_plugin([](const PluginDescriptor* descriptor) {
        const auto* extended = reinterpret_cast<const QuenloChannelPluginDescriptor*>(descriptor);
        if (extended->child_start != nullptr) {
            extended->child_start(descriptor, &PROCESS_CHANNELS);
        }
    });
}

}  // namespace

const char* set_channel_broker(cmd_parms* cmd, void*, const char* url, const char* prefix) {
    if (const char* error = ap_check_cmd_context(cmd, GLOBAL_ONLY)) {
        return error;
    }
    if (configured_broker != nullptr) {
        return "WebSocketChannelBroker: given twice; one broker serves the whole server";
    }
    std::string why;
    const auto address = parse_broker_address(url, prefix != nullptr ? prefix : "quenlo:", &why);
    if (!address) {
        return apr_psprintf(cmd->pool, "WebSocketChannelBroker: '%s'%s%s: %s", url, prefix != nullptr ? " " : "",
                            prefix != nullptr ? prefix : "", why.c_str());
    }
    auto* kept = static_cast<BrokerAddress*>(apr_palloc(cmd->pool, sizeof(BrokerAddress)));
    new (kept) BrokerAddress(*address);
    apr_pool_cleanup_register(cmd->pool, kept, destroy_object<BrokerAddress>, apr_pool_cleanup_null);
    configured_broker = kept;
    return nullptr;
}

bool channel_descriptor_acceptable(const PluginDescriptor* descriptor) {
    if (descriptor == nullptr || descriptor->on_data == nullptr) {
        return false;
    }
    switch (descriptor->interface_version) {
        case QUENLO_PLUGIN_INTERFACE_VERSION:
            return descriptor->record_size >= sizeof(PluginDescriptor);
        case QUENLO_PLUGIN_INTERFACE_VERSION_CHANNELS:
            return descriptor->record_size >= sizeof(QuenloChannelPluginDescriptor);
        default:
            return false;
    }
}

void note_channel_plugin(apr_pool_t* pconf, const PluginDescriptor* descriptor) {
    if (descriptor == nullptr || descriptor->interface_version != QUENLO_PLUGIN_INTERFACE_VERSION_CHANNELS) {
        return;
    }
    if (channel_plugins == nullptr) {
        channel_plugins = apr_array_make(pconf, 2, sizeof(const PluginDescriptor*));
    }
    for (int i = 0; i < channel_plugins->nelts; ++i) {
        if (APR_ARRAY_IDX(channel_plugins, i, const PluginDescriptor*) == descriptor) {
            return;
        }
    }
    *static_cast<const PluginDescriptor**>(apr_array_push(channel_plugins)) = descriptor;
}

void register_channel_hooks() {
    ap_hook_pre_config(reset_configuration, nullptr, nullptr, APR_HOOK_MIDDLE);
    ap_hook_post_config(warn_without_broker, nullptr, nullptr, APR_HOOK_MIDDLE);
    // First, so that its cleanup on the child's pool runs after those of the connection drivers.
    ap_hook_child_init(start_channels, nullptr, nullptr, APR_HOOK_FIRST);
}

void init_connection_channels(ConnectionState& state, apr_pool_t* pool) {
    if (state.descriptor->interface_version != QUENLO_PLUGIN_INTERFACE_VERSION_CHANNELS) {
        return;
    }
    QuenloChannelConnectionServices& extended = state.extended_services;
    extended.base.record_size = sizeof(QuenloChannelConnectionServices);
    extended.base.interface_version = QUENLO_SERVICES_INTERFACE_VERSION_CHANNELS;
    extended.channels = &PROCESS_CHANNELS;
    extended.subscribe = subscribe;
    extended.unsubscribe = unsubscribe;
    ChannelRegistry* registry = process_registry.load(std::memory_order_acquire);
    if (registry == nullptr || state.stream == nullptr) {
        return;  // subscribe answers QUENLO_CHANNEL_UNAVAILABLE
    }
    try {
        auto* sink = make_in_pool<StreamSink>(pool, *state.stream);
        state.channels = make_in_pool<ConnectionChannels>(
            pool, *registry, *sink, state.wire == Wire::RFC6455 ? FrameKind::RFC6455 : FrameKind::DRAFT);
    } catch (...) {
        state.channels = nullptr;
    }
}

void open_connection_channels(ConnectionState& state) {
    if (state.channels != nullptr) {
        state.channels_open.store(true, std::memory_order_release);
    }
}

void end_connection_channels(ConnectionState& state) {
    state.channels_open.store(false, std::memory_order_release);
    if (state.channels != nullptr) {
        state.channels->end();
    }
}

}  // namespace quenlo
