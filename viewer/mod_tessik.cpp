// mod_tessik: shows a text file of the document space as plain text, chosen by the query string.
#include "file_lines.h"
#include "followed_path.h"
#include "line_matcher.h"
#include "viewer_core.h"

#include <httpd.h>
#include <http_config.h>
#include <http_core.h>
#include <http_log.h>
#include <http_protocol.h>
#include <http_request.h>
#include <ap_mpm.h>
#include <ap_regex.h>
#include <apr_buckets.h>
#include <apr_network_io.h>
#include <apr_portable.h>
#include <apr_strings.h>

#include "module_glue.h"

#include <poll.h>
#include <strings.h>

#include <cstring>
#include <new>

extern "C" {
APLOG_USE_MODULE(tessik);
}

namespace {

constexpr char VERSION_TOKEN[] = "mod_tessik/" QUENLO_PACKAGE_VERSION;
constexpr char BAD_WORD_MESSAGE[] = "Boolean word must be either true/false, on/off, yes/no, or 1/0";
constexpr char BAD_PATTERN_FORMAT[] = "Cannot compile regular expression:\n\n\t\"%s\"\n";
constexpr char COSTLY_PATTERN_FORMAT[] = "Regular expression too costly, output stopped: \"%s\"\n";
// Bytes read from the file per system call; the pieces the client sees are cut from this block.
constexpr apr_size_t READ_BLOCK_SIZE = 64 * 1024;
// Passing pieces are gathered up to this size before they go to httpd in one write.
constexpr apr_size_t WRITE_BATCH_SIZE = 32 * 1024;
// A whole file sent as it is goes out in portions of this size where it cannot be mapped (mapped
// files come in the portions APR maps, 4 MB).
constexpr apr_size_t UNMAPPED_PORTION = 256 * 1024;
// A portion is scanned for NULs and passed on in slices of this size: each slice is written while it
// is still in the processor's cache, and 64 KB is as much as httpd's core output filter keeps without
// blocking. Measured against 32 KB, 128 KB and whole 4 MB portions, it is the one that keeps up with
// the default handler (which does not scan).
constexpr apr_size_t SCAN_SLICE = 64 * 1024;

struct ViewerConfig {
    int enabled;
};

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

// A compressed (or otherwise encoded) file is no text to cut into lines: such a request is left to
// the rest of the server, which sends the file unchanged with its Content-Encoding.
bool encoded(const request_rec* r) {
    return r->content_encoding != nullptr && r->content_encoding[0] != '\0' &&
           strcasecmp(r->content_encoding, "identity") != 0;
}

void log_encoded(request_rec* r) {
    ap_log_rerror(APLOG_MARK, APLOG_DEBUG, 0, r,
                  QNLNO(03001) "%s has Content-Encoding %s: not viewed, left to the server unchanged", r->filename,
                  r->content_encoding);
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
    if (encoded(r)) {
        log_encoded(r);
        return DECLINED;
    }
    viewer_parse_query(r);
    return OK;
}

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

bool client_gone(const request_rec* r, int client_fd) {
    if (r->connection->aborted) {
        return true;
    }
    if (client_fd < 0) {
        return false;
    }
    pollfd hang_up{client_fd, POLLRDHUP, 0};
    return ::poll(&hang_up, 1, 0) > 0 && (hang_up.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) != 0;
}

bool server_stopping() {
    int state = AP_MPMQ_RUNNING;
    return ap_mpm_query(AP_MPMQ_MPM_STATE, &state) == APR_SUCCESS && state == AP_MPMQ_STOPPING;
}

// Why the lines of a response stopped coming before the file (or the count) ran out.
enum class Stop { NONE, TOO_COSTLY, CLIENT_GONE };

// The pattern of one request with the bounds on its work; without a pattern every piece passes.
class PieceTest {
public:
    PieceTest(request_rec* r, pcre2_code* code) : r_(r), client_fd_(client_descriptor(r->connection)) {
        if (code != nullptr) {
            matcher_ = new (apr_palloc(r->pool, sizeof(viewer::LineMatcher))) viewer::LineMatcher(code);
            apr_pool_cleanup_register(r->pool, matcher_, destroy_matcher, apr_pool_cleanup_null);
        }
    }

    bool ready() const { return matcher_ == nullptr || matcher_->ready(); }
    bool has_pattern() const { return matcher_ != nullptr; }
    viewer::WorkBudget& budget() { return budget_; }

    // Whether the piece passes; a stop ends the response.
    Stop test(const char* piece, apr_size_t length, bool* passes) {
        *passes = true;
        if (matcher_ == nullptr) {
            return Stop::NONE;
        }
        budget_.add_bytes(length);
        const viewer::Verdict verdict = matcher_->test(piece, length);
        if (verdict == viewer::Verdict::TOO_COSTLY) {
            return Stop::TOO_COSTLY;
        }
        *passes = verdict == viewer::Verdict::MATCH;
        if (matcher_->check_due()) {
            matcher_->checked();
            if (!budget_.within()) {
                return Stop::TOO_COSTLY;
            }
            if (client_gone(r_, client_fd_)) {
                return Stop::CLIENT_GONE;
            }
        }
        return Stop::NONE;
    }

private:
    static apr_status_t destroy_matcher(void* matcher) {
        static_cast<viewer::LineMatcher*>(matcher)->~LineMatcher();
        return APR_SUCCESS;
    }

    request_rec* r_;
    int client_fd_;
    viewer::LineMatcher* matcher_ = nullptr;
    viewer::WorkBudget budget_;
};

// Gathers the pieces that pass into large writes: handing httpd one small write per line costs
// more than reading the file does. The time spent writing is not charged to the pattern's budget.
class OutputBatch {
public:
    OutputBatch(request_rec* r, char* buffer, apr_size_t capacity, viewer::WorkBudget& budget)
        : r_(r), buffer_(buffer), capacity_(capacity), budget_(budget) {}

    // False when the client is gone.
    bool add(const char* piece, apr_size_t length) {
        const bool stays = used_ + length <= capacity_ || send();
        std::memcpy(buffer_ + used_, piece, length);
        used_ += length;
        return stays;
    }

    // Writes what was gathered; false when the client is gone.
    bool send() {
        if (used_ > 0) {
            budget_.stop();
            ends_line_ = buffer_[used_ - 1] == '\n';
            ap_rwrite(buffer_, static_cast<int>(used_), r_);
            used_ = 0;
            budget_.start();
        }
        return !r_->connection->aborted;
    }

    bool ends_line() const { return used_ > 0 ? buffer_[used_ - 1] == '\n' : ends_line_; }

private:
    request_rec* r_;
    char* buffer_;
    apr_size_t capacity_;
    viewer::WorkBudget& budget_;
    apr_size_t used_ = 0;
    bool ends_line_ = true;
};

// Ends the body with the one line that says why it stops early, on a line of its own.
void report_costly(request_rec* r, const char* pattern, bool at_line_start, const viewer::WorkBudget& budget) {
    ap_log_rerror(APLOG_MARK, APLOG_INFO, 0, r,
                  QNLNO(03002) "pattern \"%s\" too costly for %s after %" APR_INT64_T_FMT
                               " ms of CPU time; the response is cut",
                  pattern, r->filename, static_cast<apr_int64_t>(budget.used_ns() / 1'000'000));
    if (!at_line_start) {
        ap_rputs("\n", r);
    }
    ap_rprintf(r, COSTLY_PATTERN_FORMAT, pattern);
}

void log_client_gone(request_rec* r) {
    ap_log_rerror(APLOG_MARK, APLOG_DEBUG, 0, r, QNLNO(03003) "client gone: stopped reading %s", r->filename);
}

void log_read_error(request_rec* r, apr_status_t status) {
    ap_log_rerror(APLOG_MARK, APLOG_ERR, status, r, QNLNO(03004) "cannot read %s: the response ends here",
                  r->filename);
}

struct PortionOut {
    apr_bucket* portion;
    const char* data;
    apr_size_t length;
    apr_bucket_brigade* out;
    bool taken = false;
};

void emit_stretch(void* context, const char* data, apr_size_t length) {
    auto* out = static_cast<PortionOut*>(context);
    if (data == out->data && length == out->length) {
        APR_BRIGADE_INSERT_TAIL(out->out, out->portion);
        out->taken = true;
        return;
    }
    // Only a portion with a NUL byte gets here: its stretches are copied.
    APR_BRIGADE_INSERT_TAIL(out->out, apr_bucket_heap_create(data, length, nullptr, out->out->bucket_alloc));
}

// The whole file with nothing to test: it goes to httpd in the portions the default handler would
// send (mapped where EnableMMAP allows, else read), each passed on as it is unless it holds a NUL.
Stop send_whole_file(request_rec* r, apr_file_t* file) {
    apr_finfo_t info;
    if (apr_file_info_get(&info, APR_FINFO_SIZE, file) != APR_SUCCESS || info.size <= 0) {
        return Stop::NONE;
    }
    conn_rec* c = r->connection;
    apr_bucket_brigade* in = apr_brigade_create(r->pool, c->bucket_alloc);
    apr_bucket_brigade* out = apr_brigade_create(r->pool, c->bucket_alloc);
    apr_brigade_insert_file(in, file, 0, info.size, r->pool);
    const auto* core = static_cast<const core_dir_config*>(ap_get_core_module_config(r->per_dir_config));
    for (apr_bucket* b = APR_BRIGADE_FIRST(in); b != APR_BRIGADE_SENTINEL(in); b = APR_BUCKET_NEXT(b)) {
        if (core->enable_mmap == ENABLE_MMAP_OFF) {
            apr_bucket_file_enable_mmap(b, 0);
        }
        apr_bucket_file_set_buf_size(b, UNMAPPED_PORTION);
    }
    viewer::PieceFilter filter;
    Stop stop = Stop::NONE;
    while (!APR_BRIGADE_EMPTY(in)) {
        apr_bucket* b = APR_BRIGADE_FIRST(in);
        const char* data = nullptr;
        apr_size_t length = 0;
        // A file bucket reads one portion and leaves the rest of the file in a bucket behind it.
        const apr_status_t status = apr_bucket_read(b, &data, &length, APR_BLOCK_READ);
        if (status != APR_SUCCESS) {
            log_read_error(r, status);
            break;
        }
        // Scanned and written in slices small enough to stay in the processor's cache between the two.
        if (length > SCAN_SLICE) {
            apr_bucket_split(b, SCAN_SLICE);
            length = SCAN_SLICE;
        }
        APR_BUCKET_REMOVE(b);
        PortionOut portion{b, data, length, out};
        filter.feed(data, length, emit_stretch, &portion);
        if (!portion.taken) {
            apr_bucket_destroy(b);
        }
        if (ap_pass_brigade(r->output_filters, out) != APR_SUCCESS || c->aborted) {
            stop = Stop::CLIENT_GONE;
            break;
        }
        apr_brigade_cleanup(out);
    }
    apr_brigade_cleanup(out);
    apr_brigade_cleanup(in);
    return stop;
}

// Sends what the file at the path gains, across rotations, until the client goes, a write fails,
// the server winds down or the pattern's budget is spent. While the file is idle the thread sleeps
// in the watch instead of rereading at once.
void follow(request_rec* r, apr_file_t* file, viewer::LineReader& reader, PieceTest& test, const char* pattern) {
    ap_rflush(r);
    viewer::FollowedPath followed(r->filename, file, r->pool);
    if (!followed.watching()) {
        ap_log_rerror(APLOG_MARK, APLOG_WARNING, 0, r,
                      QNLNO(03005) "cannot watch %s for changes (inotify): looking at it every %d ms instead",
                      r->filename, viewer::POLLED_TIMEOUT_MS);
    }
    apr_off_t start = 0;
    apr_file_seek(file, APR_CUR, &start);
    ap_log_rerror(APLOG_MARK, APLOG_DEBUG, 0, r, QNLNO(03006) "follow %s: starts at offset %" APR_OFF_T_FMT,
                  r->filename, start);
    const int client_fd = client_descriptor(r->connection);
    viewer::WorkBudget& budget = test.budget();
    bool at_line_start = true;
    const char* reason = "the client is gone";
    for (;;) {
        budget.start();
        const char* piece = nullptr;
        apr_size_t length = 0;
        const apr_status_t status = reader.next(&piece, &length);
        const bool at_end = APR_STATUS_IS_EOF(status);
        if (status != APR_SUCCESS && !at_end) {
            log_read_error(r, status);
            reason = "read error";
            break;
        }
        if (r->connection->aborted) {
            break;
        }
        bool passes = true;
        const Stop stop = length > 0 ? test.test(piece, length, &passes) : Stop::NONE;
        budget.stop();
        if (stop == Stop::TOO_COSTLY) {
            report_costly(r, pattern, at_line_start, budget);
            reason = "pattern too costly";
            break;
        }
        if (stop == Stop::CLIENT_GONE) {
            break;
        }
        if (length > 0 && passes) {
            ap_rwrite(piece, static_cast<int>(length), r);
            at_line_start = piece[length - 1] == '\n';
        }
        if (ap_rflush(r) != 0) {
            reason = "a write failed";
            break;
        }
        if (!at_end) {
            continue;
        }
        const viewer::PathChange change = followed.check();
        if (change == viewer::PathChange::NEW_FILE) {
            ap_log_rerror(APLOG_MARK, APLOG_DEBUG, 0, r, QNLNO(03007) "follow %s: a new file is at the path; "
                          "following it from its start", r->filename);
        } else if (change == viewer::PathChange::TRUNCATED) {
            ap_log_rerror(APLOG_MARK, APLOG_DEBUG, 0, r, QNLNO(03008) "follow %s: the file shrank; "
                          "following it from its start", r->filename);
        } else if (change == viewer::PathChange::GONE) {
            ap_log_rerror(APLOG_MARK, APLOG_DEBUG, 0, r, QNLNO(03009) "follow %s: no file at the path; "
                          "waiting for one", r->filename);
        }
        if (change == viewer::PathChange::NEW_FILE || change == viewer::PathChange::TRUNCATED) {
            reader.restart(followed.file());
        }
        if (change != viewer::PathChange::NONE) {
            continue;
        }
        if (followed.wait(client_fd) == viewer::WaitResult::CLIENT_GONE) {
            break;
        }
        if (server_stopping()) {
            reason = "the server is stopping";
            break;
        }
    }
    ap_log_rerror(APLOG_MARK, APLOG_DEBUG, 0, r, QNLNO(03010) "follow %s: ends: %s", r->filename, reason);
}

const char* mode_name(const char* handler) {
    if (handler == viewer::VIEW_ALL) {
        return "whole file";
    }
    return handler == viewer::VIEW_TAIL ? "last lines" : "first lines";
}

int viewer_handler(request_rec* r) {
    if (r->handler == nullptr || ap_strcmp_match(r->handler, "view-*") != 0) {
        return DECLINED;
    }
    if (encoded(r)) {
        log_encoded(r);
        return DECLINED;
    }
    ap_set_content_type(r, "text/plain");
    if (r->header_only) {
        return OK;
    }

    const char* pattern_text = apr_table_get(r->notes, viewer::NOTE_PATTERN);
    ap_regex_t* pattern = nullptr;
    if (pattern_text != nullptr) {
        // Compiled by httpd, so the syntax and options (RegexDefaultOptions) are those of its other
        // patterns; matched here with PCRE2 directly, for the limits.
        pattern = ap_pregcomp(r->pool, pattern_text, 0);
        if (pattern == nullptr) {
            ap_log_rerror(APLOG_MARK, APLOG_INFO, 0, r, QNLNO(03011) "pattern \"%s\" does not compile", pattern_text);
            ap_rprintf(r, BAD_PATTERN_FORMAT, pattern_text);
            return OK;
        }
    }

    apr_file_t* file = nullptr;
    apr_status_t status = APR_ENOENT;
    if (r->filename == nullptr ||
        (status = apr_file_open(&file, r->filename, APR_FOPEN_READ, APR_OS_DEFAULT, r->pool)) != APR_SUCCESS) {
        // A file that is not there is the client's doing; one the server cannot read is not.
        const int level = APR_STATUS_IS_ENOENT(status) || APR_STATUS_IS_ENOTDIR(status) ? APLOG_INFO : APLOG_ERR;
        ap_log_rerror(APLOG_MARK, level, status, r, QNLNO(03012) "cannot open %s",
                      r->filename != nullptr ? r->filename : "(no file)");
        return HTTP_INTERNAL_SERVER_ERROR;
    }

    const std::int32_t count = viewer::line_count(apr_table_get(r->notes, viewer::NOTE_LINES));
    const bool whole_file = r->handler == viewer::VIEW_ALL;
    const bool streaming = stream_requested(r);
    const bool as_is = whole_file && pattern == nullptr && !streaming;
    ap_log_rerror(APLOG_MARK, APLOG_DEBUG, 0, r,
                  QNLNO(03013) "view %s: %s%s%s, pattern %s%s%s, %s; read %s", r->filename, mode_name(r->handler),
                  whole_file ? "" : " ", whole_file ? "" : apr_itoa(r->pool, count),
                  pattern_text != nullptr ? "\"" : "", pattern_text != nullptr ? pattern_text : "none",
                  pattern_text != nullptr ? "\"" : "", streaming ? "then followed" : "not followed",
                  as_is ? "in portions passed on as they are" : "in line pieces");

    if (r->handler == viewer::VIEW_TAIL &&
        (status = viewer::position_at_tail(file, r->finfo.size, count)) != APR_SUCCESS) {
        ap_log_rerror(APLOG_MARK, APLOG_ERR, status, r,
                      QNLNO(03014) "cannot find the last lines of %s (did it shrink since the request began?)",
                      r->filename);
        return HTTP_INTERNAL_SERVER_ERROR;
    }

    if (as_is) {
        if (send_whole_file(r, file) == Stop::CLIENT_GONE) {
            log_client_gone(r);
        }
        apr_file_close(file);
        return OK;
    }

    PieceTest test(r, pattern != nullptr ? static_cast<pcre2_code*>(pattern->re_pcre) : nullptr);
    if (!test.ready()) {
        ap_log_rerror(APLOG_MARK, APLOG_ERR, APR_ENOMEM, r, QNLNO(03015) "cannot set up matching for pattern \"%s\"",
                      pattern_text);
        return HTTP_INTERNAL_SERVER_ERROR;
    }
    auto* block = static_cast<char*>(apr_palloc(r->pool, READ_BLOCK_SIZE));
    auto* out = static_cast<char*>(apr_palloc(r->pool, WRITE_BATCH_SIZE));
    viewer::LineReader reader(file, block, READ_BLOCK_SIZE);
    OutputBatch batch(r, out, WRITE_BATCH_SIZE, test.budget());
    test.budget().start();
    Stop stop = Stop::NONE;
    for (std::int64_t read = 0; whole_file || read < count; ++read) {
        const char* piece = nullptr;
        apr_size_t length = 0;
        if ((status = reader.next(&piece, &length)) != APR_SUCCESS) {
            if (!APR_STATUS_IS_EOF(status)) {
                log_read_error(r, status);
            }
            break;
        }
        bool passes = true;
        if ((stop = test.test(piece, length, &passes)) != Stop::NONE) {
            break;
        }
        if (passes && !batch.add(piece, length)) {
            stop = Stop::CLIENT_GONE;
            break;
        }
    }
    const bool client_stays = batch.send();
    test.budget().stop();
    if (stop == Stop::TOO_COSTLY) {
        report_costly(r, pattern_text, batch.ends_line(), test.budget());
    } else if (stop == Stop::CLIENT_GONE || !client_stays) {
        log_client_gone(r);
    } else if (streaming) {
        // The follower takes the file over and closes it.
        follow(r, file, reader, test, pattern_text);
        return OK;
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
    AP_INIT_TAKE1("ViewEnable", quenlo_glue::as_command(set_view_enable), nullptr, OR_FILEINFO,
                  "Enable or disable view processing."),
    {nullptr, {nullptr}, nullptr, 0, RAW_ARGS, nullptr},
};

}  // namespace

// same shape as rewrite_filter/mod_varnel.cpp: every module ends with its command table and its
// AP_DECLARE_MODULE record, the form httpd asks of each module; only the names differ.
namespace module_record {
extern "C" {
QUENLO_MODULE_EXPORT AP_DECLARE_MODULE(tessik) = {
    STANDARD20_MODULE_STUFF,
    viewer_create_dir_config,
    nullptr,
    nullptr,
    nullptr,
    viewer_cmds,
    viewer_register_hooks,
    0,
};
}
}  // namespace module_record
