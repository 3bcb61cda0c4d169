/* Binary interface between mod_quenlo and the plug-in libraries that implement WebSocket endpoints. */
#ifndef QUENLO_PLUGIN_H
#define QUENLO_PLUGIN_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/*
 * One plug-in serves every protocol the module speaks on a location: RFC 6455 (what browsers and
 * current client libraries use) and the older drafts 76 and 75. The records below are the same for
 * all three; where the protocols differ (message types, closing), the operations say so.
 *
 * A plug-in is a shared library that exports one init function (its name is the second argument of
 * the WebSocketHandler directive). The init function takes no arguments and returns a pointer to the
 * plug-in's QuenloPluginDescriptor, which must stay valid and unchanged until the descriptor's release
 * operation has been called (or, without release, until the library is unloaded).
 *
 * Threads: the module calls a plug-in for one connection one call at a time, never two at once.
 * on_open runs on the httpd thread that received the handshake. on_data and on_close run on the
 * thread that serves the connection: under the event MPM one of the module's own event-loop threads,
 * which serves many connections, so on_data must return promptly (hand slow work to a thread of your
 * own); under worker and prefork the connection's own httpd thread. A plug-in may start threads of its
 * own that call send_message and close_connection between the return of on_open and the return of
 * on_close; on_close is where it stops them.
 *
 * Mark the init function for export, e.g.:
 *     QUENLO_PLUGIN_EXPORT const QuenloPluginDescriptor *echo_init(void);
 */

#if defined(__GNUC__)
#define QUENLO_PLUGIN_EXPORT __attribute__((visibility("default")))
#else
#define QUENLO_PLUGIN_EXPORT
#endif

/* The request the connection was upgraded from; plug-ins that use it include httpd's headers. */
struct request_rec;

/* Every name this header declares starts with quenlo (QUENLO_ for macros, Quenlo for types). */

/* Private per-connection state of the module; plug-ins never look inside. */
typedef struct QuenloConnectionState QuenloConnectionState;

typedef struct QuenloConnectionServices QuenloConnectionServices;
typedef struct QuenloPluginDescriptor QuenloPluginDescriptor;

/* Message types of on_data and send_message: below 128 text, from 128 on binary (RFC 6455). */
#define QUENLO_TEXT 0
#define QUENLO_BINARY 128

/* The interface_version a plug-in puts in its QuenloPluginDescriptor (1 for channels: see the end of this header). */
#define QUENLO_PLUGIN_INTERFACE_VERSION 0

/* The interface_version the module puts in QuenloConnectionServices. */
#define QUENLO_SERVICES_INTERFACE_VERSION 1

/*
 * Services of one connection, filled in by the module. The record and its state exist from just
 * before on_open until on_close returns; the same pointer is passed to every callback of the
 * connection. Every operation tolerates a null services pointer or a record whose state is null:
 * it then does nothing and returns NULL or 0.
 */
struct QuenloConnectionServices {
    /* Size of this record in bytes (sizeof(QuenloConnectionServices) on the module's platform). */
    unsigned int record_size;
    /* QUENLO_SERVICES_INTERFACE_VERSION (1). */
    int interface_version;
    /* The module's private state of the connection. */
    QuenloConnectionState *state;

    /* The request that was upgraded. Callbacks only. */
    struct request_rec *(*get_request)(QuenloConnectionServices *services);

    /* First value of a request header, names compared without regard to case; NULL when absent or
     * when name is NULL. The string belongs to the request. Callbacks only. */
    const char *(*get_request_header)(QuenloConnectionServices *services, const char *name);

    /* Sets a header of the handshake response, replacing earlier values. Name and value are kept by
     * reference: they must live as long as the request (static strings or request-pool strings).
     * Does nothing when name or value is NULL. Has effect only during on_open. */
    void (*set_response_header)(QuenloConnectionServices *services, const char *name, const char *value);

    /* Number of sub-protocol names the client offered: on RFC 6455 the comma-separated names of all
     * its Sec-WebSocket-Protocol headers, on the drafts the space-separated names of its protocol
     * header. */
    unsigned int (*subprotocol_count)(QuenloConnectionServices *services);

    /* Offered name at index (from 0), or NULL when index >= subprotocol_count. The string belongs to
     * the request. Callbacks only. */
    const char *(*subprotocol_at)(QuenloConnectionServices *services, unsigned int index);

    /* Answers the handshake with this sub-protocol, replacing the default answer (the first offered
     * name). NULL does nothing. Has effect only during on_open. On RFC 6455 a name the client did
     * not offer is left out of the answer (a client would fail the connection on it). */
    void (*select_subprotocol)(QuenloConnectionServices *services, const char *name);

    /* Frames and sends one message; callable from any thread between the return of on_open and the
     * return of on_close (never from inside on_open). Frames of different threads never interleave.
     * It never waits for the client: what the socket does not take at once is queued, and a send that
     * would queue more than the location's WebSocketSendLimit returns 0 and ends the connection.
     * data may be NULL (an empty message).
     *   RFC 6455: type below 128 (the text range, normally 0) sends a text message, which must be
     *     valid UTF-8: a text that is not is not sent at all and the result is 0 (a client would fail
     *     the connection on it). Type 128 or above sends a binary message (normally 128).
     *   Drafts: type below 128 sends a text frame: data, then 0xFF; the data must not contain 0xFF.
     *     Type 128 or above sends a length-prefixed frame; (0xFF, NULL, 0) is the closing frame.
     * Returns the number of payload bytes written, 0 when nothing was sent: after the connection
     * has ended or started closing, after the closing frame, for invalid RFC 6455 text, for a
     * message longer than INT_MAX bytes, or past the send limit. */
    int (*send_message)(QuenloConnectionServices *services, int type, const char *data, size_t size);

    /* Ends the connection from the server side; callable from any thread (never from inside
     * on_open). RFC 6455: sends Close with code 1000 (normal closure), delivers no further
     * message, and waits at most a second for the client's Close. Draft 76: sends the closing
     * frame and closes at once; draft 75: closes at once. It returns at once; the thread serving the
     * connection then runs on_close. */
    void (*close_connection)(QuenloConnectionServices *services);
};

/*
 * What a plug-in provides; typically a static object in the library. The module accepts it only when
 * on_data is set and either interface_version == 0 with record_size >= sizeof(QuenloPluginDescriptor),
 * or interface_version == 1 (channels, below) with the longer QuenloChannelPluginDescriptor whole.
 */
struct QuenloPluginDescriptor {
    /* sizeof(QuenloPluginDescriptor) as compiled by the plug-in. */
    unsigned int record_size;
    /* QUENLO_PLUGIN_INTERFACE_VERSION (0), or QUENLO_PLUGIN_INTERFACE_VERSION_CHANNELS (1) for a plug-in
     * that uses channels (see the end of this header). */
    int interface_version;

    /* Optional. Called once with this descriptor when the configuration that loaded the plug-in is
     * torn down (restart, shutdown, or a replacing WebSocketHandler in the same section), before
     * the library is unloaded. */
    void (*release)(const QuenloPluginDescriptor *descriptor);

    /* Optional. A client passed the handshake checks. Return a non-NULL handle to accept the
     * connection, NULL to refuse it: no further callback comes, and the client gets 403 Forbidden
     * on RFC 6455 (the request is still plain HTTP then), while a draft request is declined.
     * May read the request, list and select sub-protocols and set response headers; must not call
     * send_message or close_connection. Without on_open the handle is NULL. */
    void *(*on_open)(QuenloConnectionServices *services);

    /* Required. One complete message arrived. type: 0 to 127 is the text range; RFC 6455 text
     * messages arrive as 0 (already checked as UTF-8), RFC 6455 binary messages as 128 (QUENLO_BINARY),
     * and draft text frames with their type byte (0 to 127; drafts deliver no binary). data: its bytes
     * (fragments already joined; not NUL-terminated, valid only during the call); size its length (may
     * be 0). The result is ignored. */
    int (*on_data)(void *plugin_handle, QuenloConnectionServices *services, int type, const char *data,
                   size_t size);

    /* Optional. The connection has ended and its output is gone; stop the connection's threads and
     * release the handle here. Called exactly once for every accepted connection, however it ended
     * (a Close from either side, a protocol error, the client gone, close_connection). */
    void (*on_close)(void *plugin_handle, QuenloConnectionServices *services);
};

/* Type of the init function a plug-in exports. */
typedef const QuenloPluginDescriptor *(*QuenloPluginInitFunction)(void);

/*
 * The names plug-ins were written with before the prefix: the same types, so sources that use them
 * build unchanged. Define QUENLO_NO_UNPREFIXED_NAMES to leave them out.
 */
#ifndef QUENLO_NO_UNPREFIXED_NAMES
typedef QuenloConnectionState ConnectionState;
typedef QuenloConnectionServices ConnectionServices;
typedef QuenloPluginDescriptor PluginDescriptor;
typedef QuenloPluginInitFunction PluginInitFunction;
#endif

#ifdef __cplusplus
}
#endif

#endif /* QUENLO_PLUGIN_H */

/*
 * ---- Channels: a compatible extension of the records above ----
 *
 * A channel is a named group of connections: a message published to it reaches every connection
 * subscribed to it, in this httpd process and, with WebSocketChannelBroker, in every process and on
 * every server that shares the broker and its prefix. Names are 1 to 64 characters of
 * A-Z a-z 0-9 . _ - (compared exactly).
 *
 * Versions, and how plug-ins built against the records above keep working unrebuilt:
 *   - A plug-in opts in by putting QUENLO_PLUGIN_INTERFACE_VERSION_CHANNELS (1) in its descriptor's
 *     interface_version and by providing a QuenloChannelPluginDescriptor (record_size at least its
 *     size). The module accepts descriptor versions 0 and 1.
 *   - A version-0 plug-in keeps getting a ConnectionServices whose interface_version is 1, exactly
 *     as before. A version-1 plug-in gets a QuenloChannelConnectionServices whose interface_version
 *     is QUENLO_SERVICES_INTERFACE_VERSION_CHANNELS (2) and whose record_size is its size.
 *   - Each longer record starts with the older one, byte for byte; the new fields follow. A plug-in
 *     tests the services' interface_version (>= 2) before it casts and uses the channel fields.
 */
#ifndef QUENLO_PLUGIN_CHANNELS_H
#define QUENLO_PLUGIN_CHANNELS_H

#ifdef __cplusplus
extern "C" {
#endif

/* The descriptor version that opts in to channels. */
#define QUENLO_PLUGIN_INTERFACE_VERSION_CHANNELS 1
/* The services version a version-1 plug-in receives. */
#define QUENLO_SERVICES_INTERFACE_VERSION_CHANNELS 2

/* Results of the channel operations. */
#define QUENLO_CHANNEL_OK 0            /* published (handed on), or subscribed and live */
#define QUENLO_CHANNEL_PENDING 1       /* subscribed; live once the broker confirms (the confirmation follows then) */
#define QUENLO_CHANNEL_INVALID_NAME -1 /* not 1-64 characters of A-Z a-z 0-9 . _ - */
#define QUENLO_CHANNEL_TOO_MANY -2     /* the connection holds 64 channels already */
#define QUENLO_CHANNEL_INVALID_TEXT -3 /* a text message that is not valid UTF-8 */
#define QUENLO_CHANNEL_TOO_LONG -4     /* longer than 32 MiB */
#define QUENLO_CHANNEL_BROKER_DOWN -5  /* the broker connection is down: nothing sent, nothing will be later */
#define QUENLO_CHANNEL_BROKER_BUSY -6  /* the broker connection's outgoing buffer (16 MiB) is full */
#define QUENLO_CHANNEL_UNAVAILABLE -7  /* no channel service here: outside a serving process, after child_stop,
                                          on an ended connection, or a version-0 plug-in */

/* How the messages of a subscription reach the client. */
#define QUENLO_CHANNEL_RAW 0       /* the message as published, text or binary */
#define QUENLO_CHANNEL_ANNOUNCED 1 /* "message NAME " before the payload (the stock channels plug-in's form) */

typedef struct QuenloChannels QuenloChannels;

/*
 * The channel service of one server process (one httpd child). The module owns it; the pointer
 * stays the same from child_start to the return of child_stop, and it needs no connection.
 */
struct QuenloChannels {
    /* sizeof(QuenloChannels) on the module's platform. */
    unsigned int record_size;
    /* 1. */
    int interface_version;

    /* Publishes one message to every subscriber of the channel. type as in send_message: below 128
     * text (must be valid UTF-8 on every protocol), 128 or above binary; a binary message reaches
     * draft-76 subscribers as a length-prefixed frame. data may be NULL when size is 0.
     * Any thread, with or without a connection (also from a plug-in's own thread and from
     * on_data). Never blocks: while the broker is down the result is QUENLO_CHANNEL_BROKER_DOWN at
     * once and the message is dropped, never sent later. The message is framed once per process,
     * whatever the number of subscribers. QUENLO_CHANNEL_OK means handed on, not delivered:
     * delivery is at most once. Returns a QUENLO_CHANNEL_ result; NULL channels or channel gives
     * QUENLO_CHANNEL_UNAVAILABLE / QUENLO_CHANNEL_INVALID_NAME. */
    int (*publish)(const QuenloChannels *channels, const char *channel, int type, const char *data, size_t size);
};

/*
 * ConnectionServices for a version-1 plug-in. The module passes &record.base to every callback;
 * cast it back after checking the version:
 *     if (services->interface_version >= QUENLO_SERVICES_INTERFACE_VERSION_CHANNELS)
 *         ((QuenloChannelConnectionServices *)services)->subscribe(...)
 * Lifetime as ConnectionServices: from just before on_open until on_close returns.
 */
typedef struct QuenloChannelConnectionServices {
    ConnectionServices base;

    /* The process's channel service (the one child_start received); never NULL. */
    const QuenloChannels *channels;

    /* Subscribes this connection to a channel: every message published to it from then on is sent
     * to the client in the given form (QUENLO_CHANNEL_RAW or QUENLO_CHANNEL_ANNOUNCED) through the
     * connection's send queue and its WebSocketSendLimit; a client too slow for it is ended by that
     * limit and never delays the other subscribers. Subscribing to a held channel keeps one
     * subscription (its form becomes the new one) and sends its confirmation again.
     * confirmation (may be NULL with size 0): a text message (valid UTF-8, or it is not sent) that
     * the module queues to the client once the subscription is live and before any message of the
     * channel: at once when the result is QUENLO_CHANNEL_OK, when the broker confirms it for
     * QUENLO_CHANNEL_PENDING (after an outage, once the broker is back). The bytes are copied.
     * Results: QUENLO_CHANNEL_OK, _PENDING, _INVALID_NAME, _TOO_MANY (64 channels at a time per
     * connection), _UNAVAILABLE.
     * Any thread between the return of on_open and the return of on_close (not inside on_open).
     * Every subscription of the connection ends with it, before on_close is called. */
    int (*subscribe)(ConnectionServices *services, const char *channel, int form, const char *confirmation,
                     size_t confirmation_size);

    /* Ends one subscription; no message of the channel is queued to the connection after it
     * returns. Returns 1 when the connection held the channel, 0 when not, or
     * QUENLO_CHANNEL_INVALID_NAME / QUENLO_CHANNEL_UNAVAILABLE. Same threads as subscribe. */
    int (*unsubscribe)(ConnectionServices *services, const char *channel);
} QuenloChannelConnectionServices;

/*
 * PluginDescriptor, version 1: the version-0 record and two optional operations for work that
 * belongs to a server process rather than to a connection (a feed publishing from its own thread).
 */
typedef struct QuenloChannelPluginDescriptor {
    PluginDescriptor base; /* base.interface_version = QUENLO_PLUGIN_INTERFACE_VERSION_CHANNELS,
                              base.record_size = sizeof(QuenloChannelPluginDescriptor) */

    /* Optional. Called once in every httpd child process on its start (child_init), never in the
     * parent: the plug-in may start threads here and use the channels pointer until child_stop
     * returns. A plug-in named by several WebSocketHandler directives is called once. */
    void (*child_start)(const PluginDescriptor *descriptor, const QuenloChannels *channels);

    /* Optional. The child is stopping and its connections have ended: stop and join the threads
     * child_start started. After it returns, publish answers QUENLO_CHANNEL_UNAVAILABLE. */
    void (*child_stop)(const PluginDescriptor *descriptor);
} QuenloChannelPluginDescriptor;

#ifdef __cplusplus
}
#endif

#endif /* QUENLO_PLUGIN_CHANNELS_H */
