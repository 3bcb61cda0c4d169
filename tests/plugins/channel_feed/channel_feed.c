/* A test plug-in on the channel extension: a feed thread per child publishes "tick N" to channel
 * "ticks" every 20 ms with no connection; a client's text message "raw NAME" subscribes it in the
 * raw form, and any other message is published to "feed" as binary. */
#include <pthread.h>
#include <stdio.h>
#include <string.h>
#include <time.h>

#include "quenlo_plugin.h"

/* Saved by feed_start before the thread is created, so the feed thread sees it through
   pthread_create. */
static const QuenloChannels *feed_channels;
static pthread_t feed_thread;
static pthread_mutex_t feed_lock = PTHREAD_MUTEX_INITIALIZER;
/* Read and cleared under feed_lock; feed_start sets it without the lock only before the thread
   exists. */
static int feed_running;

/* Each round reads the flag under the lock, publishes "tick N" to "ticks" counting from 0, then
   sleeps 20 ms; it returns once feed_stop clears the flag. */
static void *feed(void *unused)
{
    unsigned long n = 0;
    (void)unused;
    for (;;) {
        /* The longest text is "tick " plus the 20 digits of a 64-bit unsigned long, 25 bytes, so
           32 is enough. */
        char text[32];
        struct timespec pause = {0, 20 * 1000 * 1000};
        int running;
        pthread_mutex_lock(&feed_lock);
        running = feed_running;
        pthread_mutex_unlock(&feed_lock);
        if (!running)
            return NULL;
        snprintf(text, sizeof text, "tick %lu", n++);
        feed_channels->publish(feed_channels, "ticks", QUENLO_TEXT, text, strlen(text));
        nanosleep(&pause, NULL);
    }
}

static void feed_start(const PluginDescriptor *descriptor, const QuenloChannels *channels)
{
    (void)descriptor;
    feed_channels = channels;
    feed_running = 1;
    /* A failed start clears the flag, so feed_stop will not join a thread that never ran. */
    if (pthread_create(&feed_thread, NULL, feed, NULL) != 0)
        feed_running = 0;
}

static void feed_stop(const PluginDescriptor *descriptor)
{
    int was_running;
    (void)descriptor;
    pthread_mutex_lock(&feed_lock);
    was_running = feed_running;
    feed_running = 0;
    pthread_mutex_unlock(&feed_lock);
    /* Only a running thread is joined, so a second stop or a failed start joins nothing. */
    if (was_running)
        pthread_join(feed_thread, NULL);
}

static void *feed_open(ConnectionServices *services)
{
    static char accepted;
    /* Refuses hosts whose services are older than the channel version; every accepted connection
       shares one static non-null handle. */
    return services->interface_version >= QUENLO_SERVICES_INTERFACE_VERSION_CHANNELS ? &accepted : NULL;
}

static int feed_data(void *handle, ConnectionServices *services, int type, const char *data, size_t size)
{
    QuenloChannelConnectionServices *ch = (QuenloChannelConnectionServices *)services;
    char name[80];
    char answer[100];
    int result;
    (void)handle;
    (void)type;
    /* The name, at most 79 bytes, must fit with its NUL: "raw ticks" (size 9) subscribes to
       "ticks", and plain "raw " falls through and is published. */
    if (size > 4 && size < 4 + sizeof name && memcmp(data, "raw ", 4) == 0) {
        memcpy(name, data + 4, size - 4);
        name[size - 4] = '\0';
        snprintf(answer, sizeof answer, "raw %s", name);
        result = ch->subscribe(services, name, QUENLO_CHANNEL_RAW, answer, strlen(answer));
        if (result < 0) {
            snprintf(answer, sizeof answer, "refused %d", result);
            services->send_message(services, QUENLO_TEXT, answer, strlen(answer));
        }
        return 0;
    }
    /* Text and binary messages both go to "feed" as binary; a failed publish is reported back as
       "publish N". */
    result = ch->channels->publish(ch->channels, "feed", QUENLO_BINARY, data, size);
    if (result != QUENLO_CHANNEL_OK) {
        snprintf(answer, sizeof answer, "publish %d", result);
        services->send_message(services, QUENLO_TEXT, answer, strlen(answer));
    }
    return 0;
}

/* The base record carries the size of the longer channel descriptor and the channels version;
   feed_start and feed_stop follow it. */
static const QuenloChannelPluginDescriptor feed_descriptor = {
    {sizeof(QuenloChannelPluginDescriptor), QUENLO_PLUGIN_INTERFACE_VERSION_CHANNELS, NULL, feed_open, feed_data, NULL},
    feed_start,
    feed_stop,
};

QUENLO_PLUGIN_EXPORT const PluginDescriptor *channel_feed_init(void);

const PluginDescriptor *channel_feed_init(void)
{
    return &feed_descriptor.base;
}
