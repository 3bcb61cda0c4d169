// Cutting a response body into lines over APR brigades, holding an unfinished line across calls.
#pragma once

#include "line_end.h"

#include <apr_buckets.h>
#include <apr_pools.h>

#include <optional>

namespace rewrite_filter {

// Receives the lines that assemble_lines finds, in order.
class LineSink {
public:
    virtual ~LineSink() = default;
    // One complete line (its line end included; the last line of a body may lack one). The bytes lie
    // inside `source`'s data; a sink that wants to keep them without a copy refers to `source`
    // (apr_bucket_copy) before returning.
    virtual void line(apr_bucket* source, const char* data, apr_size_t length) = 0;
    // Several complete lines in a row, all within `source`, as the scheme cuts them when searched
    // from `data` on (find_line_end, line by line). A sink may cut them itself or, where no rule can
    // tell, treat them as one.
    virtual void lines(apr_bucket* source, const char* data, apr_size_t length) = 0;
    // The end-of-stream bucket, handed over after the last line.
    virtual void end_of_stream(apr_bucket* eos) = 0;
};

enum class AssemblyStop {
    INPUT_EMPTY,    // every input bucket was used
    LIMIT_REACHED,  // `limit` bytes of lines went to the sink; the rest of the input is untouched
    END_OF_STREAM,  // the end-of-stream bucket went to the sink (after the held line, if any)
    LINE_TOO_LONG,  // a line is longer than LineLimit::max_length: see LineLimit
    READ_FAILED,    // a data bucket could not be read: see LineLimit
};

// What one response's assembly keeps across calls besides `pending`: the longest line it accepts,
// the bytes of the unfinished line that `pending` holds, and the status of a failed read.
// A line longer than `max_length` (whether held over or within one bucket) stops the assembly with
// LINE_TOO_LONG before any of it reaches the sink; the lines before it have gone to the sink, and
// the input from that line on is left as it is. So `pending` never holds more than `max_length`
// bytes. A data bucket that cannot be read stops it with READ_FAILED, its status in `read_status`:
// what the body holds after that point is unknown, so no later line can be trusted to be whole.
struct LineLimit {
    apr_size_t max_length = static_cast<apr_size_t>(-1);
    apr_size_t held = 0;
    apr_status_t read_status = APR_SUCCESS;
};

// The value of a line-length directive: a number of bytes from 1 to MAX_LINE_LIMIT, optionally
// followed by K, M or G (either case; binary multiples). Nothing for anything else.
inline constexpr apr_size_t MAX_LINE_LIMIT = apr_size_t{1} << 30;
std::optional<apr_size_t> parse_line_limit(const char* text);

// What assemble_lines does when a line outgrows a whole bucket and the body goes on with a file.
enum class LongLineFiles {
    AS_GIVEN,    // nothing: the file is read as its bucket says
    MAP,         // the rest of the file is mapped into memory in large pieces, as httpd does by default
    READ_LARGE,  // the rest is read in large portions (for a server that must not map its files)
};

// Has the file buckets of `input` read with read(), FILE_PORTION bytes at a time, instead of mapped
// into memory. Every byte of a rewritten body is read anyway, and faulting the pages of a mapping in
// costs far more than reading them into a buffer that stays in the cache (several times more on
// virtual machines), except for lines far longer than a portion: see LongLineFiles.
inline constexpr apr_size_t FILE_PORTION = 64 * 1024;
void read_files_in_portions(apr_bucket_brigade* input);

// Takes the buckets at the front of `input` and hands every complete line to `sink`. Lines within one
// input bucket are handed over in place, as runs of lines (no copy, no bucket of their own, and only
// the last line end of a run is searched for); a line spread over several buckets is joined once,
// when its end arrives, into one heap buffer. Bytes after the last line end
// wait in `pending`. At end of stream whatever `pending` holds becomes the last line. Other metadata
// buckets (flushes included) and data buckets that cannot be read or are empty are dropped.
// Stops after a line once `limit` bytes have gone to the sink, so a caller can pass its output on in
// bounded portions whatever the size of the input brigade. Without `line_limit` lines have no length
// limit and an unreadable bucket is dropped. Throws std::bad_alloc when the memory for joining a line
// cannot be had.
AssemblyStop assemble_lines(const LineEnd& rule, apr_bucket_brigade* input, apr_bucket_brigade* pending,
                            LineSink& sink, apr_size_t limit, LongLineFiles long_line_files = LongLineFiles::AS_GIVEN,
                            LineLimit* line_limit = nullptr);

// Makes the buckets of `pending` outlive the call that delivered them. Transient data is copied to
// the heap (not to `pool`, which would grow with every call of a long response); other buckets are
// set aside into `pool`.
void hold_pending(apr_bucket_brigade* pending, apr_pool_t* pool);

}  // namespace rewrite_filter
