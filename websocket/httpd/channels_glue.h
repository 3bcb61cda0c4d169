// httpd's side of channels: the WebSocketChannelBroker directive, the per-child registry and broker,
// the channel operations of the plug-in interface, and a connection's subscriptions.
#pragma once

#include "httpd.h"
#include "http_config.h"

#include "connection.h"
#include "quenlo_plugin.h"

namespace quenlo {

// WebSocketChannelBroker redis://HOST:PORT [PREFIX]
const char* set_channel_broker(cmd_parms* cmd, void* record, const char* url, const char* prefix);

// Whether a descriptor is one the module accepts: version 0, or version 1 with its longer record.
bool channel_descriptor_acceptable(const PluginDescriptor* descriptor);
// A version-1 plug-in loaded by the configuration being read: it gets child_start and child_stop.
void note_channel_plugin(apr_pool_t* pconf, const PluginDescriptor* descriptor);

// Hooks: reset with each configuration read, the start warning, and the per-child service.
void register_channel_hooks();

// Fills in the extended services of a version-1 plug-in's connection and its subscriptions (after
// the stream exists; they go with the pool before the stream does).
void init_connection_channels(ConnectionState& state, apr_pool_t* pool);
// From the return of on_open on, the plug-in may subscribe.
void open_connection_channels(ConnectionState& state);
// Ends every subscription of the connection (before on_close). Idempotent.
void end_connection_channels(ConnectionState& state);

}  // namespace quenlo
