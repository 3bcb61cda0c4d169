/* shout: a minimal mod_quenlo plug-in that answers every text message in capitals.
 *
 * It shows the whole plug-in lifecycle: the exported init function and its static descriptor,
 * per-connection state made in on_open and freed in on_close, the choice of a sub-protocol and a
 * response header during the handshake, replies from on_data, and close_connection. */
#include <ctype.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "quenlo_plugin.h"

/* One per connection: the plug-in handle that mod_quenlo passes back to every callback. */
struct shout_connection {
    unsigned long replies;
};

/* Handshake time, on the request's thread: accept the connection, prefer the sub-protocol
 * "shout" when the client offers it (the module has already answered with the first name
 * offered), and add a header to the handshake response. */
static void *shout_open(ConnectionServices *services)
{
    unsigned int count = services->subprotocol_count(services);
    for (unsigned int i = 0; i < count; ++i) {
        const char *name = services->subprotocol_at(services, i);
        if (name != NULL && strcmp(name, "shout") == 0) {
            /* The offered name belongs to the request, so it lives long enough. */
            services->select_subprotocol(services, name);
            break;
        }
    }
    /* Stored by reference until the request ends: a string literal is fine. */
    services->set_response_header(services, "X-Shout-Plugin", "1");

    /* A null handle would refuse the connection; so does running out of memory. */
    return calloc(1, sizeof(struct shout_connection));
}

/* One text message. `data` is valid only during this call and is not NUL-terminated. */
static int shout_data(void *handle, ConnectionServices *services, int type, const char *data, size_t size)
{
    struct shout_connection *connection = handle;

    if (size == 3 && memcmp(data, "bye", 3) == 0) {
        /* Sends the closing frame and closes; on_close follows once this call has returned. */
        services->close_connection(services);
        return 0;
    }

    char prefix[32];
    int prefix_length = snprintf(prefix, sizeof prefix, "%lu: ", ++connection->replies);
    char *reply = malloc((size_t)prefix_length + size);
    if (reply == NULL) {
        return 0;
    }
    memcpy(reply, prefix, (size_t)prefix_length);
    for (size_t i = 0; i < size; ++i) {
        reply[prefix_length + i] = (char)toupper((unsigned char)data[i]);
    }
    /* send_message copies the bytes before it returns. */
    services->send_message(services, type, reply, (size_t)prefix_length + size);
    free(reply);
    return 0;
}

/* The connection has ended and nothing more can be sent: release the per-connection state. */
static void shout_close(void *handle, ConnectionServices *services)
{
    (void)services;
    free(handle);
}

static const PluginDescriptor shout_descriptor = {
    .record_size = sizeof(PluginDescriptor),
    .interface_version = QUENLO_PLUGIN_INTERFACE_VERSION,
    .release = NULL,
    .on_open = shout_open,
    .on_data = shout_data,
    .on_close = shout_close,
};

/* Named by the second argument of WebSocketHandler. Called once per directive while httpd reads
 * its configuration; the descriptor must stay valid until the module calls its release. */
QUENLO_PLUGIN_EXPORT const PluginDescriptor *shout_init(void)
{
    return &shout_descriptor;
}
