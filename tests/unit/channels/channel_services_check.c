/* A version-1 plug-in written against the channel extension draft, in C99: proves the header
 * compiles as C and shows how a plug-in tests the version before it uses the new operations. */
#include <string.h>

#include "quenlo_plugin.h"

static const QuenloChannels *process_channels;

static int check_data(void *handle, ConnectionServices *services, int type, const char *data, size_t size)
{
    (void)handle;
    if (services->interface_version >= QUENLO_SERVICES_INTERFACE_VERSION_CHANNELS) {
        QuenloChannelConnectionServices *extended = (QuenloChannelConnectionServices *)services;
        return extended->channels->publish(extended->channels, "news", type, data, size);
    }
    return services->send_message(services, type, data, size);
}

static void check_child_start(const PluginDescriptor *descriptor, const QuenloChannels *channels)
{
    (void)descriptor;
    process_channels = channels;
}

static const QuenloChannelPluginDescriptor check_descriptor = {
    {sizeof(QuenloChannelPluginDescriptor), QUENLO_PLUGIN_INTERFACE_VERSION_CHANNELS, NULL, NULL, check_data, NULL},
    check_child_start,
    NULL,
};

const PluginDescriptor *channel_services_check_init(void);
size_t channel_services_check_descriptor_size(void);

const PluginDescriptor *channel_services_check_init(void)
{
    return &check_descriptor.base;
}

size_t channel_services_check_descriptor_size(void)
{
    return sizeof(QuenloChannelPluginDescriptor);
}
