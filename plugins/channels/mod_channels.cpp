// mod_channels: the stock channels plug-in; clients subscribe, unsubscribe and publish with one-line
// text messages, and receive "message NAME TEXT" for every channel they hold.
#include <exception>
#include <string>
#include <string_view>

#include "channel_protocol.h"
#include "quenlo_plugin.h"

namespace {

// Any non-null handle accepts; the connection's state is the module's.
char accepted_marker;

QuenloChannelConnectionServices* extended(ConnectionServices* services) {
    if (services == nullptr || services->interface_version < QUENLO_SERVICES_INTERFACE_VERSION_CHANNELS) {
        return nullptr;
    }
    return reinterpret_cast<QuenloChannelConnectionServices*>(services);
}

// A module without channels cannot serve this protocol: refuse rather than answer every line with
// an error.
void* channels_open(ConnectionServices* services) { return extended(services) != nullptr ? &accepted_marker : nullptr; }

void send_text(ConnectionServices* services, const std::string& text) {
    services->send_message(services, QUENLO_TEXT, text.data(), text.size());
}

std::string_view publish_error(int result) {
    switch (result) {
        case QUENLO_CHANNEL_INVALID_NAME:
            return quenlo::ERROR_BAD_NAME;
        case QUENLO_CHANNEL_INVALID_TEXT:
            return "text is not valid UTF-8";
        case QUENLO_CHANNEL_TOO_LONG:
            return "message too long";
        case QUENLO_CHANNEL_BROKER_DOWN:
            return "broker unavailable";
        case QUENLO_CHANNEL_BROKER_BUSY:
            return "broker busy";
        default:
            return "channels unavailable";
    }
}

std::string_view subscribe_error(int result) {
    switch (result) {
        case QUENLO_CHANNEL_INVALID_NAME:
            return quenlo::ERROR_BAD_NAME;
        case QUENLO_CHANNEL_TOO_MANY:
            return quenlo::ERROR_TOO_MANY;
        default:
            return "channels unavailable";
    }
}

void handle_line(QuenloChannelConnectionServices* channels, ConnectionServices* services, int type,
                 std::string_view message) {
    const quenlo::LineRequest request = quenlo::parse_channel_line(type, message);
    const std::string name(request.name);
    switch (request.command) {
        case quenlo::LineCommand::MALFORMED:
            send_text(services, quenlo::answer_error(request.error));
            return;
        case quenlo::LineCommand::SUBSCRIBE: {
            // The answer is queued by the module once the subscription is live, before any message
            // of the channel.
            const std::string answer = quenlo::answer_subscribed(name);
            const int result =
                channels->subscribe(services, name.c_str(), QUENLO_CHANNEL_ANNOUNCED, answer.data(), answer.size());
            if (result != QUENLO_CHANNEL_OK && result != QUENLO_CHANNEL_PENDING) {
                send_text(services, quenlo::answer_error(subscribe_error(result)));
            }
            return;
        }
        case quenlo::LineCommand::UNSUBSCRIBE: {
            const int result = channels->unsubscribe(services, name.c_str());
            send_text(services, result >= 0 ? quenlo::answer_unsubscribed(name)
                                            : quenlo::answer_error(subscribe_error(result)));
            return;
        }
        case quenlo::LineCommand::PUBLISH: {
            // Nothing to answer on success: a subscribed sender gets its message like everyone else.
            const int result = channels->channels->publish(channels->channels, name.c_str(), QUENLO_TEXT,
                                                           request.text.data(), request.text.size());
            if (result != QUENLO_CHANNEL_OK) {
                send_text(services, quenlo::answer_error(publish_error(result)));
            }
            return;
        }
    }
}

int channels_data(void*, ConnectionServices* services, int type, const char* data, size_t size) {
    QuenloChannelConnectionServices* channels = extended(services);
    if (channels == nullptr) {
        return 0;
    }
    try {
        handle_line(channels, services, type, std::string_view(data != nullptr ? data : "", data != nullptr ? size : 0));
    } catch (const std::exception&) {
        // Out of memory for one answer: the connection goes on without it.
    }
    return 0;
}

const QuenloChannelPluginDescriptor descriptor = {
    {sizeof(QuenloChannelPluginDescriptor), QUENLO_PLUGIN_INTERFACE_VERSION_CHANNELS, nullptr, channels_open,
     channels_data, nullptr},
    nullptr,
    nullptr,
};

}  // namespace

extern "C" QUENLO_PLUGIN_EXPORT const PluginDescriptor* channels_init(void) { return &descriptor.base; }
