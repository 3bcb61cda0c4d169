/* Channels for plug-ins: a compatible extension of the interface in quenlo_plugin.h (draft). */
#ifndef QUENLO_CHANNEL_SERVICES_H
#define QUENLO_CHANNEL_SERVICES_H

#include "quenlo_plugin.h"

#ifdef __cplusplus
extern "C" {
#endif

/*
 * How plug-ins built against today's header keep working unrebuilt:
 *
 *   - The versions are negotiated, not just reported. A plug-in opts in by putting
 *     QUENLO_PLUGIN_INTERFACE_VERSION_CHANNELS (1) in its PluginDescriptor and filling in the longer
 *     record below. The module accepts 0 or 1 (and a record_size at least the size of that version's
 *     record). Only to a version-1 plug-in does it hand a ConnectionServices whose
 *     interface_version is QUENLO_SERVICES_INTERFACE_VERSION_CHANNELS (2); a version-0 plug-in keeps
 *     getting version 1, so plug-ins that test interface_version == 1 (as the counter plug-in does)
 *     still accept their connections.
 *   - The new fields follow the old ones: the first part of each longer record is the old record,
 *     byte for byte, so a plug-in that knows only the old record reads it unchanged. Here the longer
 *     records embed the old ones as their first member; merged into quenlo_plugin.h they would be
 *     the same fields appended to the two records (the layout is identical).
 *   - A plug-in tells what it may use from the services record's interface_version: 2 or more means
 *     the record is a ChannelConnectionServices and its channel operations are set.
 */

/* The descriptor version that opts in to channels. */
#define QUENLO_PLUGIN_INTERFACE_VERSION_CHANNELS 1
/* The services version a version-1 plug-in receives. */
#define QUENLO_SERVICES_INTERFACE_VERSION_CHANNELS 2

/* Results of the channel operations. */
#define QUENLO_CHANNEL_OK 0            /* published, or subscribed and live */
#define QUENLO_CHANNEL_PENDING 1       /* subscribed; live once the broker confirms (the confirmation text follows) */
#define QUENLO_CHANNEL_INVALID_NAME -1 /* not 1-64 characters of A-Z a-z 0-9 . _ - */
#define QUENLO_CHANNEL_TOO_MANY -2     /* the connection holds 64 channels already */
#define QUENLO_CHANNEL_INVALID_TEXT -3 /* a text message that is not valid UTF-8 */
#define QUENLO_CHANNEL_TOO_LONG -4     /* longer than a connection accepts (32 MiB) */
#define QUENLO_CHANNEL_BROKER_DOWN -5  /* the broker connection is down: nothing sent, nothing will be */
#define QUENLO_CHANNEL_BROKER_BUSY -6  /* the broker connection's outgoing buffer is full */
#define QUENLO_CHANNEL_UNAVAILABLE -7  /* no channel service here (before child_start, after child_stop, after on_close) */

/* How messages of a subscription reach the client. */
#define QUENLO_CHANNEL_RAW 0       /* the message as published, text or binary */
#define QUENLO_CHANNEL_ANNOUNCED 1 /* "message NAME " before the payload (the stock channels plug-in's form) */

typedef struct QuenloChannels QuenloChannels;

/*
 * The channel service of one server process (one httpd child). The same pointer for the whole
 * life of the child; it needs no connection.
 */
struct QuenloChannels {
    /* sizeof(QuenloChannels) on the module's platform. */
    unsigned int record_size;
    /* 1. */
    int interface_version;

    /* Publishes one message to every subscriber of the channel: those of this process, and, with
     * WebSocketChannelBroker, those of every process and server sharing the broker and its prefix.
     * type as in send_message: below 128 text (must be valid UTF-8), 128 or above binary. data may
     * be NULL when size is 0. Any thread, with or without a connection; never blocks: while the
     * broker is down the result is QUENLO_CHANNEL_BROKER_DOWN at once, and the message is dropped,
     * never sent later. A message is framed once per process, whatever the number of subscribers.
     * QUENLO_CHANNEL_OK means handed on, not delivered: delivery is at most once. */
    int (*publish)(const QuenloChannels *channels, const char *channel, int type, const char *data, size_t size);
};

/*
 * ConnectionServices for a version-1 plug-in (interface_version QUENLO_SERVICES_INTERFACE_VERSION_CHANNELS).
 * The module passes &record.base to every callback; cast it back after checking the version:
 *     if (services->interface_version >= QUENLO_SERVICES_INTERFACE_VERSION_CHANNELS)
 *         ((ChannelConnectionServices *)services)->subscribe(...)
 */
typedef struct ChannelConnectionServices {
    ConnectionServices base;

    /* The process's channel service (also handed to child_start). */
    const QuenloChannels *channels;

    /* Subscribes this connection to a channel: every message published to it from now on is sent
     * to the client in the given form (QUENLO_CHANNEL_RAW or QUENLO_CHANNEL_ANNOUNCED) through the
     * connection's send queue and its limit; a client too slow for it is ended by that limit and
     * never delays the other subscribers. Subscribing to a held channel is one subscription (its
     * form becomes the new one) and its confirmation is sent again.
     * confirmation (may be NULL, size 0): a text message (valid UTF-8, or it is not sent) that the
     * module queues to the client once the subscription is live, before any message of the
     * channel: at once when the result is QUENLO_CHANNEL_OK, when the broker confirms it for
     * QUENLO_CHANNEL_PENDING (after an outage, once the broker is back). The bytes are copied. The
     * stock channels plug-in passes "subscribed NAME" here: the answer can never follow a message
     * of the channel, and needs no callback from the broker's thread. Results: QUENLO_CHANNEL_OK, _PENDING, _INVALID_NAME,
     * _TOO_MANY (64 channels at a time per connection), _UNAVAILABLE.
     * Any thread between the return of on_open and the return of on_close, not inside on_open.
     * Every subscription of the connection ends with it, before on_close is called. */
    int (*subscribe)(ConnectionServices *services, const char *channel, int form, const char *confirmation,
                     size_t confirmation_size);

    /* Ends one subscription; no message of the channel is queued to the connection after it returns.
     * Returns 1 when the connection held the channel, 0 when not, or QUENLO_CHANNEL_INVALID_NAME.
     * Same threads as subscribe. */
    int (*unsubscribe)(ConnectionServices *services, const char *channel);
} ChannelConnectionServices;

/*
 * PluginDescriptor, version 1: the version-0 record and two optional operations for work that
 * belongs to a server process rather than to a connection (a dashboard feed publishing from its own
 * thread).
 */
typedef struct ChannelPluginDescriptor {
    PluginDescriptor base; /* base.interface_version = QUENLO_PLUGIN_INTERFACE_VERSION_CHANNELS,
                              base.record_size = sizeof(ChannelPluginDescriptor) */

    /* Optional. Called once in every server process that serves connections, on its start (httpd's
     * child_init), when channels work: the plug-in may start its own threads here and keep the
     * channels pointer until child_stop returns. Not called in httpd's parent process. */
    void (*child_start)(const PluginDescriptor *descriptor, const QuenloChannels *channels);

    /* Optional. The process is stopping: stop and join the threads child_start started. After it
     * returns, publish answers QUENLO_CHANNEL_UNAVAILABLE. */
    void (*child_stop)(const PluginDescriptor *descriptor);
} ChannelPluginDescriptor;

#ifdef __cplusplus
}
#endif

#endif /* QUENLO_CHANNEL_SERVICES_H */
