/* mod_brisel: a mod_quenlo plug-in that sends every message back to its sender; written in C to keep the plug-in header C-clean. */
#include "quenlo_plugin.h"

/* No per-connection state: without on_open the handle is always NULL and is not looked at. */
static int echo_data(void *plugin_handle, QuenloConnectionServices *services, int type, const char *data, size_t size)
{
    (void)plugin_handle;
    return services->send_message(services, type, data, size);
}

static const QuenloPluginDescriptor echo_descriptor = {
    sizeof(QuenloPluginDescriptor),
    QUENLO_PLUGIN_INTERFACE_VERSION,
    NULL, /* release */
    NULL, /* on_open */
    echo_data,
    NULL, /* on_close */
};

QUENLO_PLUGIN_EXPORT const QuenloPluginDescriptor *echo_init(void);

const QuenloPluginDescriptor *echo_init(void)
{
    return &echo_descriptor;
}
