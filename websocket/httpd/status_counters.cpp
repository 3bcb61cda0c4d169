// Whole-server WebSocket figures: a table of locations in anonymous shared memory made once by the main
// process (so every child, and the children of later generations, add to the same figures), and the
// section that mod_status shows of it.
#include "status_counters.h"

#include "http_config.h"
#include "http_log.h"
#include "http_protocol.h"
#include "mod_status.h"

#include <apr_optional_hooks.h>
#include <apr_shm.h>
#include <apr_strings.h>

#include <cstdint>
#include <cstring>
#include <string_view>
#include <vector>

#include "module_glue.h"

extern "C" {
// Ties the log calls below to the module's own log level, so its LogLevel setting filters the
// messages about the shared memory and the location overflow.
APLOG_USE_MODULE(quenlo);
}

namespace quenlo {

namespace {

// Close codes 1000 to 1015 each have a figure; the application range (3000-4999) shares one, and the
// drafts, which have no codes, another.
constexpr int FIRST_CODE = 1000;
// Figure index for a close code is code minus FIRST_CODE, so 1000 goes to index 0 and 1015 to
// index 15.
constexpr int NAMED_CODES = 16;
constexpr int ENDING_OTHER = NAMED_CODES;
constexpr int ENDING_DRAFT = NAMED_CODES + 1;
// Two figures after the named codes: index 16 for any other RFC 6455 code, index 17 for every
// draft connection.
constexpr int ENDINGS = NAMED_CODES + 2;
constexpr int WIRES = 3;  // indexed by Wire: DRAFT75, DRAFT76, RFC6455
constexpr std::size_t NAME_SIZE = 192;
// Slots 0 to 254 take names through slot_for; slot 255 is reached only once those are all named.
constexpr int MAX_LOCATIONS = 256;  // the last one also takes any location past the others

// Key under which the table's address is kept on the process pool, so each configuration reading
// finds the same segment.
constexpr const char* USERDATA_KEY = "quenlo-status-figures";
constexpr const char* DEFAULT_NAME = "(per-directory files)";
constexpr const char* OVERFLOW_NAME = "(other locations)";

}  // namespace

// The alignment rounds the struct up to a multiple of 64 bytes, so neighbouring slots in the table
// never share a 64-byte line.
struct alignas(64) LocationFigures {
    // slot_for never clears a name, so a slot once taken stays taken for the life of the segment.
    char name[NAME_SIZE];  // empty: the slot is free
    TrafficCounters traffic;
    std::uint64_t open[WIRES];
    std::uint64_t opened;
    std::uint64_t ended[ENDINGS];
};

namespace {

struct FigureTable {
    LocationFigures location[MAX_LOCATIONS];
};

// Set by post_config in the main process before any child exists, so children read it unlocked.
FigureTable* table = nullptr;
// Slot of the per-directory line, also used by figures_or_default for any location without its own
// slot.
LocationFigures* default_figures = nullptr;

// A location named in the configuration and the caller's pointer that attach_table fills in once
// the table exists.
struct Wanted {
    const char* location;
    LocationFigures** slot;
};
// The sections of the configuration being read; made again by each reading.
std::vector<Wanted>* wanted = nullptr;

// Runs with the configuration pool, so the next reading starts with no wanted locations.
apr_status_t forget_wanted(void*) {
    delete wanted;
    wanted = nullptr;
    return APR_SUCCESS;
}

// Cleared before each reading, so a failed shared-memory setup leaves both null and counting does
// nothing.
int reset_wanted(apr_pool_t*, apr_pool_t*, apr_pool_t*) {
    table = nullptr;
    default_figures = nullptr;
    return OK;
}

// Only the main process writes names, while it reads its configuration: a location keeps its slot
// (and its figures) across graceful restarts, and a new one takes a free slot.
LocationFigures* slot_for(const char* name, bool* overflowed) {
    // Truncated to the slot's size first, so a long name compares equal to the copy stored
    // earlier.
    char key[NAME_SIZE];
    apr_cpystrn(key, name, sizeof key);
    LocationFigures* free_slot = nullptr;
    // Looks for the name in every slot but the last, remembering the first free one; a match wins
    // even when it lies after that free slot.
    for (int i = 0; i < MAX_LOCATIONS - 1; ++i) {
        LocationFigures& figures = table->location[i];
        if (figures.name[0] == '\0') {
            if (free_slot == nullptr) {
                free_slot = &figures;
            }
        } else if (std::strcmp(figures.name, key) == 0) {
            return &figures;
        }
    }
    // No free slot left: the location shares the last slot, which gets the overflow name each
    // time.
    if (free_slot == nullptr) {
        *overflowed = true;
        free_slot = &table->location[MAX_LOCATIONS - 1];
        apr_cpystrn(free_slot->name, OVERFLOW_NAME, NAME_SIZE);
        return free_slot;
    }
    apr_cpystrn(free_slot->name, key, NAME_SIZE);
    return free_slot;
}

int attach_table(apr_pool_t*, apr_pool_t*, apr_pool_t*, server_rec* s) {
    apr_pool_t* process_pool = s->process->pool;
    void* data = nullptr;
    apr_pool_userdata_get(&data, USERDATA_KEY, process_pool);
    // Only the first reading makes the segment; later readings, such as graceful restarts, find it
    // on the process pool, which outlives them.
    if (data == nullptr) {
        apr_shm_t* shm = nullptr;
        // APR puts a header of its own before the address it hands out, so the table's cache-line
        // alignment is made here, from a segment one line longer.
        const apr_status_t status =
            apr_shm_create(&shm, sizeof(FigureTable) + alignof(FigureTable), nullptr, process_pool);
        if (status != APR_SUCCESS) {
            ap_log_error(APLOG_MARK, APLOG_ERR, status, s,
                         QNLNO(00017) "cannot make the shared memory of the WebSocket figures (%" APR_SIZE_T_FMT
                                      " bytes); server-status shows none",
                         sizeof(FigureTable));
            return OK;
        }
        const auto base = reinterpret_cast<std::uintptr_t>(apr_shm_baseaddr_get(shm));
        const std::uintptr_t line = alignof(FigureTable);
        // Rounds the base up to the next multiple of 64: a base ending in 0x1008 becomes 0x1040,
        // and the extra 64 bytes of the segment keep the table inside it.
        data = reinterpret_cast<void*>((base + line - 1) & ~(line - 1));
        std::memset(data, 0, sizeof(FigureTable));
        // apr_pool_cleanup_null: the userdata only points at the segment; its lifetime is the
        // process pool's.
        apr_pool_userdata_set(data, USERDATA_KEY, apr_pool_cleanup_null, process_pool);
    }
    table = static_cast<FigureTable*>(data);
    bool overflowed = false;
    // The default slot is named before the configured locations, so it takes one of the first 255
    // slots and leaves 254 for them, as the warning says.
    default_figures = slot_for(DEFAULT_NAME, &overflowed);
    if (wanted != nullptr) {
        for (const Wanted& want : *wanted) {
            *want.slot = slot_for(want.location, &overflowed);
        }
    }
    if (overflowed) {
        ap_log_error(APLOG_MARK, APLOG_WARNING, 0, s,
                     QNLNO(00018) "more than %d WebSocket locations: server-status counts the rest together as %s",
                     MAX_LOCATIONS - 2, OVERFLOW_NAME);
    }
    return OK;
}

// Example: an RFC 6455 close with 1006 gives 6, one with 4001 gives 16, and any close on a draft
// wire gives 17 whatever the code.
int ending_index(Wire wire, std::uint16_t code) {
    if (wire != Wire::RFC6455) {
        return ENDING_DRAFT;
    }
    return code >= FIRST_CODE && code < FIRST_CODE + NAMED_CODES ? code - FIRST_CODE : ENDING_OTHER;
}

const char* ending_label(int index, apr_pool_t* pool) {
    if (index == ENDING_OTHER) {
        return "Other";
    }
    if (index == ENDING_DRAFT) {
        return "Draft";
    }
    // Indexes 0 to 15 show as the close code itself, such as "1006".
    return apr_itoa(pool, FIRST_CODE + index);
}

constexpr const char* WIRE_LABELS[WIRES] = {"Draft75", "Draft76", "RFC6455"};

// A snapshot of one location's figures.
struct Figures {
    std::uint64_t open[WIRES] = {};
    std::uint64_t opened = 0;
    std::uint64_t messages_in = 0, messages_out = 0, bytes_in = 0, bytes_out = 0;
    std::uint64_t ended[ENDINGS] = {};

    void add(const Figures& other) {
        for (int w = 0; w < WIRES; ++w) {
            open[w] += other.open[w];
        }
        opened += other.opened;
        messages_in += other.messages_in;
        messages_out += other.messages_out;
        bytes_in += other.bytes_in;
        bytes_out += other.bytes_out;
        for (int e = 0; e < ENDINGS; ++e) {
            ended[e] += other.ended[e];
        }
    }
    std::uint64_t open_total() const { return open[0] + open[1] + open[2]; }
};

// Each field is read by its own count_read call while children may still add to it.
Figures read_figures(LocationFigures& slot) {
    Figures f;
    for (int w = 0; w < WIRES; ++w) {
        f.open[w] = count_read(slot.open[w]);
    }
    f.opened = count_read(slot.opened);
    f.messages_in = count_read(slot.traffic.messages_in);
    f.messages_out = count_read(slot.traffic.messages_out);
    f.bytes_in = count_read(slot.traffic.bytes_in);
    f.bytes_out = count_read(slot.traffic.bytes_out);
    for (int e = 0; e < ENDINGS; ++e) {
        f.ended[e] = count_read(slot.ended[e]);
    }
    return f;
}

void print_short(request_rec* r, const char* prefix, const Figures& f) {
    ap_rprintf(r, "%sConnections: %" APR_UINT64_T_FMT "\n", prefix, f.open_total());
    // Prints the wires from RFC 6455 down to draft 75, after the total of all three.
    for (int w = WIRES - 1; w >= 0; --w) {
        ap_rprintf(r, "%sConnections%s: %" APR_UINT64_T_FMT "\n", prefix, WIRE_LABELS[w], f.open[w]);
    }
    ap_rprintf(r, "%sConnectionsTotal: %" APR_UINT64_T_FMT "\n", prefix, f.opened);
    ap_rprintf(r, "%sMessagesIn: %" APR_UINT64_T_FMT "\n", prefix, f.messages_in);
    ap_rprintf(r, "%sMessagesOut: %" APR_UINT64_T_FMT "\n", prefix, f.messages_out);
    ap_rprintf(r, "%sBytesIn: %" APR_UINT64_T_FMT "\n", prefix, f.bytes_in);
    ap_rprintf(r, "%sBytesOut: %" APR_UINT64_T_FMT "\n", prefix, f.bytes_out);
    // Only codes that have ended at least one connection get a line.
    for (int e = 0; e < ENDINGS; ++e) {
        if (f.ended[e] != 0) {
            ap_rprintf(r, "%sClosed%s: %" APR_UINT64_T_FMT "\n", prefix, ending_label(e, r->pool), f.ended[e]);
        }
    }
}

// Builds text such as "1000: 5, 1006: 2" in the request's pool; empty when no connection has
// ended.
const char* endings_text(request_rec* r, const Figures& f) {
    const char* text = "";
    for (int e = 0; e < ENDINGS; ++e) {
        if (f.ended[e] != 0) {
            text = apr_psprintf(r->pool, "%s%s%s: %" APR_UINT64_T_FMT, text, *text != '\0' ? ", " : "",
                                ending_label(e, r->pool), f.ended[e]);
        }
    }
    return text;
}

// Both layouts show open connections in the order RFC 6455, draft 76, draft 75, matching the
// column headings written by status_section.
void print_row(request_rec* r, const char* name, const Figures& f, bool table_layout) {
    if (table_layout) {
        ap_rprintf(r,
                   "<tr><td>%s</td><td>%" APR_UINT64_T_FMT "</td><td>%" APR_UINT64_T_FMT "</td><td>%" APR_UINT64_T_FMT
                   "</td><td>%" APR_UINT64_T_FMT "</td><td>%" APR_UINT64_T_FMT "</td><td>%" APR_UINT64_T_FMT
                   "</td><td>%" APR_UINT64_T_FMT "</td><td>%" APR_UINT64_T_FMT "</td><td>%s</td></tr>\n",
                   name, f.open[static_cast<int>(Wire::RFC6455)], f.open[static_cast<int>(Wire::DRAFT76)],
                   f.open[static_cast<int>(Wire::DRAFT75)], f.opened, f.messages_in, f.messages_out, f.bytes_in,
                   f.bytes_out, endings_text(r, f));
    // same shape as websocket/httpd/status_counters.cpp (the table row above): the same figures in the
    // page's other layout; each format string shows the whole line it writes.
    } else {
        ap_rprintf(r,
                   "<dt>%s</dt><dd>open: %" APR_UINT64_T_FMT " RFC 6455, %" APR_UINT64_T_FMT " draft 76, %" APR_UINT64_T_FMT
                   " draft 75; opened %" APR_UINT64_T_FMT "; messages in %" APR_UINT64_T_FMT ", out %" APR_UINT64_T_FMT
                   "; bytes in %" APR_UINT64_T_FMT ", out %" APR_UINT64_T_FMT "; ended by close code: %s</dd>\n",
                   name, f.open[static_cast<int>(Wire::RFC6455)], f.open[static_cast<int>(Wire::DRAFT76)],
                   f.open[static_cast<int>(Wire::DRAFT75)], f.opened, f.messages_in, f.messages_out, f.bytes_in,
                   f.bytes_out, endings_text(r, f));
    }
}

// Nothing is shown when the table could not be made.
int status_section(request_rec* r, int flags) {
    if (table == nullptr) {
        return OK;
    }
    std::vector<std::pair<const char*, Figures>> rows;
    Figures total;
    for (LocationFigures& slot : table->location) {
        if (slot.name[0] == '\0') {
            continue;
        }
        const Figures f = read_figures(slot);
        // The shared line of per-directory files appears once something used it.
        if (&slot == default_figures && f.opened == 0) {
            continue;
        }
        // The total sums only the rows that are shown, so a hidden default slot adds nothing.
        total.add(f);
        rows.emplace_back(slot.name, f);
    }
    // The machine-readable form: one line per figure, with rows numbered by their place in this
    // list rather than by slot, such as WebSocketLocation[0]Name.
    if ((flags & AP_STATUS_SHORT) != 0) {
        print_short(r, "WebSocket", total);
        for (std::size_t i = 0; i < rows.size(); ++i) {
            const char* prefix = apr_psprintf(r->pool, "WebSocketLocation[%" APR_SIZE_T_FMT "]", i);
            ap_rprintf(r, "%sName: %s\n", prefix, rows[i].first);
            print_short(r, prefix, rows[i].second);
        }
        return OK;
    }
    // AP_STATUS_NOTABLE asks for the definition-list layout instead of a table.
    const bool table_layout = (flags & AP_STATUS_NOTABLE) == 0;
    ap_rputs("<hr />\n<h2>WebSocket connections</h2>\n", r);
    ap_rprintf(r, "<p>%" APR_UINT64_T_FMT " open, %" APR_UINT64_T_FMT " opened since the server started</p>\n",
               total.open_total(), total.opened);
    if (table_layout) {
        ap_rputs("<table border=\"0\"><tr><th>Location</th><th>Open RFC 6455</th><th>Open draft 76</th>"
                 "<th>Open draft 75</th><th>Opened</th><th>Messages in</th><th>Messages out</th><th>Bytes in</th>"
                 "<th>Bytes out</th><th>Ended by close code</th></tr>\n",
                 r);
    } else {
        ap_rputs("<dl>\n", r);
    }
    for (const auto& [name, f] : rows) {
        // Location names come from the configuration and are escaped before going into the page.
        print_row(r, ap_escape_html(r->pool, name), f, table_layout);
    }
    ap_rputs(table_layout ? "</table>\n" : "</dl>\n", r);
    return OK;
}

}  // namespace

void register_status_hooks() {
    ap_hook_pre_config(reset_wanted, nullptr, nullptr, APR_HOOK_MIDDLE);
    ap_hook_post_config(attach_table, nullptr, nullptr, APR_HOOK_MIDDLE);
    APR_OPTIONAL_HOOK(ap, status_hook, status_section, nullptr, nullptr, APR_HOOK_MIDDLE);
}

// Called while the configuration is read, before the table exists; attach_table writes the slot
// into *slot during post_config.
void want_figures(apr_pool_t* pconf, const char* location, LocationFigures** slot) {
    if (wanted == nullptr) {
        wanted = new std::vector<Wanted>;
        apr_pool_cleanup_register(pconf, nullptr, forget_wanted, apr_pool_cleanup_null);
    }
    wanted->push_back(Wanted{location, slot});
}

// A null result means no figures at all, which traffic_of and the count functions accept.
LocationFigures* figures_or_default(LocationFigures* own) { return own != nullptr ? own : default_figures; }

TrafficCounters* traffic_of(LocationFigures* figures) { return figures != nullptr ? &figures->traffic : nullptr; }

void count_opened(LocationFigures* figures, Wire wire) {
    if (figures != nullptr) {
        count_add(figures->opened, 1);
        count_add(figures->open[static_cast<int>(wire)], 1);
    }
}

// Must follow a count_opened on the same figures and wire, as it takes one off that wire's open
// count.
void count_ended(LocationFigures* figures, Wire wire, std::uint16_t code) {
    if (figures != nullptr) {
        // Adding the all-ones value wraps around modulo 2 to the 64th and so takes one away: 5
        // plus it gives 4.
        count_add(figures->open[static_cast<int>(wire)], static_cast<std::uint64_t>(-1));
        count_add(figures->ended[ending_index(wire, code)], 1);
    }
}

}  // namespace quenlo
