// The figures of every WebSocket location, kept for the whole server in memory its processes share,
// and their section of mod_status's server-status page.
#pragma once

#include "httpd.h"

#include <cstdint>

#include "traffic_counters.h"
#include "wire_protocol.h"

namespace quenlo {

struct LocationFigures;

// Registers the configuration, start and server-status hooks.
void register_status_hooks();

// While the configuration is read: the location of a section that names a plug-in wants figures;
// *slot is set when the server starts (before any request) and stays valid for that configuration.
void want_figures(apr_pool_t* pconf, const char* location, LocationFigures** slot);

// The figures for a location's connections: its own, or the shared line of locations configured in
// per-directory files; null when the server has none (the shared memory could not be made).
LocationFigures* figures_or_default(LocationFigures* own);
TrafficCounters* traffic_of(LocationFigures* figures);

// A connection was accepted, and one ended with this close code (0: a draft connection).
void count_opened(LocationFigures* figures, Wire wire);
void count_ended(LocationFigures* figures, Wire wire, std::uint16_t code);

}  // namespace quenlo
