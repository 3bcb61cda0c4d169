// The two ways httpd drives a connection's stream: on the thread that accepted it, or parked on the
// module's own event loops (event MPM) with no thread of httpd's held while it is idle.
#pragma once

#include "httpd.h"

#include "connection.h"

namespace quenlo {

class StoppableConnection;

// ---- thread per connection ----

// Serves the connection on the calling thread until it ends, then runs on_close.
void drive_on_thread(ConnectionState& state, StoppableConnection& live);
// The same for a connection whose process stops from a signal handler on this very thread: it
// ends with the going-away frame, bounded, and the thread never returns to the loop.
void finish_on_thread(ConnectionState& state);

// ---- parked on the event MPM ----

// Whether this server parks its connections: decided at start from the MPM.
bool parking_available();
// Registers the hooks of the parked model (child start and stop, the MPM's suspend notice).
void register_parked_hooks();
// Marks the connection for the loops: the handler then returns SUSPENDED, and once the MPM has
// let it go a loop takes it over. False when the loops are stopping: the connection keeps its thread.
bool park_connection(ConnectionState& state);

}  // namespace quenlo
