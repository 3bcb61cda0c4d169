// mod_tessik: shows a text file of the document space as plain text, chosen by the query string.
#include "file_lines.h"
#include "follow_wait.h"
#include "viewer_core.h"

#include <httpd.h>
#include <http_config.h>
#include <http_core.h>
#include <http_protocol.h>
#include <http_request.h>
#include <ap_mpm.h>
#include <ap_regex.h>
#include <apr_network_io.h>
#include <apr_portable.h>
#include <apr_strings.h>

#include <cstring>

extern "C" __attribute__((visibility("default"))) module tessik_module;

namespace {

constexpr char VERSION_TOKEN[] = "mod_tessik/2.2";
constexpr char BAD_WORD_MESSAGE[] = "Boolean word must be either true/false, on/off, yes/no, or 1/0";
constexpr char BAD_PATTERN_FORMAT[] = "Cannot compile regular expression:\n\n\t\"%s\"\n";
// Bytes read from the file per system call; the pieces the client sees are cut from this block.
constexpr apr_size_t READ_BLOCK_SIZE = 64 * 1024;
// Passing pieces are gathered up to this size before they go to httpd in one write.
constexpr apr_size_t WRITE_BATCH_SIZE = 32 * 1024;

struct ViewerConfig {
    int enabled;
};

// httpd's command table wants one untyped function pointer type under C++.
template <typename Function>
cmd_func as_cmd_func(Function function) {
    return reinterpret_cast<cmd_func>(reinterpret_cast<void (*)()>(function));
}

void* viewer_create_dir_config(apr_pool_t* pool, char* /*section*/) {
    auto* config = static_cast<ViewerConfig*>(apr_pcalloc(pool, sizeof(ViewerConfig)));
    config->enabled = 0;
    return config;
}

const char* set_view_enable(cmd_parms* /*cmd*/, void* config, const char* word) {
    auto* viewer_config = static_cast<ViewerConfig*>(config);
    if (viewer::is_on_word(word)) {
        viewer_config->enabled = 1;
        return nullptr;
    }
    viewer_config->enabled = 0;
    return viewer::is_off_word(word) ? nullptr : BAD_WORD_MESSAGE;
}

int viewer_post_config(apr_pool_t* pconf, apr_pool_t* /*plog*/, apr_pool_t* /*ptemp*/, server_rec* /*server*/) {
    ap_add_version_component(pconf, VERSION_TOKEN);
    return OK;
}

bool stream_requested(const request_rec* r) {
    return apr_table_get(r->notes, viewer::NOTE_STREAM) == viewer::STREAM_TRUE;
}

void viewer_parse_query(request_rec* r) {
    const viewer::QueryView view = viewer::walk_query(r->pool, r->args);
    r->handler = view.handler;
    apr_table_setn(r->notes, viewer::NOTE_LINES, view.lines);
    if (view.pattern != nullptr) {
        apr_table_setn(r->notes, viewer::NOTE_PATTERN, view.pattern);
    }
    if (view.stream != nullptr) {
        apr_table_setn(r->notes, viewer::NOTE_STREAM, view.stream);
    }
    if (view.refresh != nullptr) {
        apr_table_setn(r->headers_out, viewer::HEADER_REFRESH, view.refresh);
    }
    // A followed file never finishes loading, so a reload would only start it over.
    if (stream_requested(r)) {
        apr_table_unset(r->headers_out, viewer::HEADER_REFRESH);
    }
}

int viewer_fixups(request_rec* r) {
    if (r->method_number != M_GET) {
        return DECLINED;
    }
    const auto* config = static_cast<const ViewerConfig*>(ap_get_module_config(r->per_dir_config, &tessik_module));
    if (config == nullptr || config->enabled == 0 || r->args == nullptr) {
        return DECLINED;
    }
    viewer_parse_query(r);
    return OK;
}

void write_line(const char* line, apr_size_t length, request_rec* r) {
    if (length > 0) {
        ap_rwrite(line, static_cast<int>(length), r);
    }
}

bool passes(const ap_regex_t* pattern, const char* piece, apr_size_t length) {
    return pattern == nullptr || ap_regexec_len(pattern, piece, length, 0, nullptr, 0) == 0;
}

// Gathers the pieces that pass into large writes: handing httpd one small write per line costs
// more than reading the file does.
class OutputBatch {
public:
    OutputBatch(request_rec* r, char* buffer, apr_size_t capacity) : r_(r), buffer_(buffer), capacity_(capacity) {}

    void add(const char* piece, apr_size_t length) {
        if (used_ + length > capacity_) {
            send();
        }
        std::memcpy(buffer_ + used_, piece, length);
        used_ += length;
    }

    void send() {
        write_line(buffer_, used_, r_);
        used_ = 0;
    }

private:
    request_rec* r_;
    char* buffer_;
    apr_size_t capacity_;
    apr_size_t used_ = 0;
};

// The client's socket, watched for a hang-up while the file is idle; -1 when the connection does not
// own one: an HTTP/2 stream runs on a secondary connection whose socket is not the client's (polling
// it reports a hang-up at once). Such a request ends through the aborted mark or a failed flush.
int client_descriptor(conn_rec* c) {
    if (c->master != nullptr) {
        return -1;
    }
    apr_socket_t* socket = ap_get_conn_socket(c);
    apr_os_sock_t fd = -1;
    if (socket == nullptr || apr_os_sock_get(&fd, socket) != APR_SUCCESS) {
        return -1;
    }
    return fd;
}

bool server_stopping() {
    int state = AP_MPMQ_RUNNING;
    return ap_mpm_query(AP_MPMQ_MPM_STATE, &state) == APR_SUCCESS && state == AP_MPMQ_STOPPING;
}

// Sends what the file gains until the client goes, a write fails or the server winds down.
// While the file is idle the thread sleeps in GrowthWatch::wait instead of rereading at once.
void follow(request_rec* r, viewer::LineReader& reader, const ap_regex_t* pattern) {
    ap_rflush(r);
    viewer::GrowthWatch watch(r->filename);
    const int client_fd = client_descriptor(r->connection);
    for (;;) {
        const char* piece = nullptr;
        apr_size_t length = 0;
        const apr_status_t status = reader.next(&piece, &length);
        const bool at_end = APR_STATUS_IS_EOF(status);
        if (status != APR_SUCCESS && !at_end) {
            return;
        }
        if (r->connection->aborted) {
            return;
        }
        if (length > 0 && passes(pattern, piece, length)) {
            write_line(piece, length, r);
        }
        if (ap_rflush(r) != 0) {
            return;
        }
        if (at_end) {
            if (watch.wait(client_fd) == viewer::WaitResult::CLIENT_GONE || server_stopping()) {
                return;
            }
        }
    }
}

int viewer_handler(request_rec* r) {
    if (r->handler == nullptr || ap_strcmp_match(r->handler, "view-*") != 0) {
        return DECLINED;
    }
    ap_set_content_type(r, "text/plain");
    if (r->header_only) {
        return OK;
    }

    ap_regex_t* pattern = nullptr;
    if (const char* text = apr_table_get(r->notes, viewer::NOTE_PATTERN); text != nullptr) {
        pattern = ap_pregcomp(r->pool, text, 0);
        if (pattern == nullptr) {
            ap_rprintf(r, BAD_PATTERN_FORMAT, text);
            return OK;
        }
    }

    auto* block = static_cast<char*>(apr_palloc(r->pool, READ_BLOCK_SIZE));
    auto* out = static_cast<char*>(apr_palloc(r->pool, WRITE_BATCH_SIZE));
    if (block == nullptr || out == nullptr) {
        return HTTP_INTERNAL_SERVER_ERROR;
    }
    apr_file_t* file = nullptr;
    if (r->filename == nullptr ||
        apr_file_open(&file, r->filename, APR_FOPEN_READ, APR_OS_DEFAULT, r->pool) != APR_SUCCESS) {
        return HTTP_INTERNAL_SERVER_ERROR;
    }

    const std::int32_t count = viewer::line_count(apr_table_get(r->notes, viewer::NOTE_LINES));
    const bool whole_file = r->handler == viewer::VIEW_ALL;
    if (r->handler == viewer::VIEW_TAIL && viewer::position_at_tail(file, r->finfo.size, count) != APR_SUCCESS) {
        return HTTP_INTERNAL_SERVER_ERROR;
    }

    viewer::LineReader reader(file, block, READ_BLOCK_SIZE);
    OutputBatch batch(r, out, WRITE_BATCH_SIZE);
    for (std::int64_t read = 0; whole_file || read < count; ++read) {
        const char* piece = nullptr;
        apr_size_t length = 0;
        if (reader.next(&piece, &length) != APR_SUCCESS) {
            break;
        }
        if (passes(pattern, piece, length)) {
            batch.add(piece, length);
        }
    }
    batch.send();

    if (stream_requested(r)) {
        follow(r, reader, pattern);
    }
    apr_file_close(file);
    return OK;
}

void viewer_register_hooks(apr_pool_t* /*pool*/) {
    ap_hook_post_config(viewer_post_config, nullptr, nullptr, APR_HOOK_MIDDLE);
    ap_hook_fixups(viewer_fixups, nullptr, nullptr, APR_HOOK_MIDDLE);
    ap_hook_handler(viewer_handler, nullptr, nullptr, APR_HOOK_MIDDLE);
}

const command_rec viewer_cmds[] = {
    AP_INIT_TAKE1("ViewEnable", as_cmd_func(set_view_enable), nullptr, OR_FILEINFO,
                  "Enable or disable view processing."),
    {nullptr, {nullptr}, nullptr, 0, RAW_ARGS, nullptr},
};

}  // namespace

extern "C" {
module tessik_module = {
    MODULE_MAGIC_NUMBER_MAJOR,
    MODULE_MAGIC_NUMBER_MINOR,
    -1,
    "mod_tessik.c",
    nullptr,
    nullptr,
    MODULE_MAGIC_COOKIE,
    nullptr,
    viewer_create_dir_config,
    nullptr,
    nullptr,
    nullptr,
    viewer_cmds,
    viewer_register_hooks,
    0,
};
}
