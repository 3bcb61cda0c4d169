// Line assembly: find line ends in each bucket, join held-over pieces once, drop what must not pass.
#include "line_assembly.h"

#include <apu_version.h>

#include <cstdlib>
#include <new>

namespace rewrite_filter {
namespace {

// Portions of a file with long lines that is read rather than mapped: as large as the pieces a
// mapped file comes in.
constexpr apr_size_t LONG_LINE_PORTION = 4 * 1024 * 1024;
// A multiple of every page size in use.
constexpr apr_off_t MAP_ALIGNMENT = 64 * 1024;

// Joins `pending` (and `last`, when given) into one heap bucket and empties `pending`.
apr_bucket* join_line(apr_bucket_brigade* pending, apr_bucket* last = nullptr) {
    if (last != nullptr) {
        APR_BRIGADE_INSERT_TAIL(pending, last);
    }
    apr_off_t total = 0;
    apr_brigade_length(pending, 0, &total);
    apr_bucket_alloc_t* allocator = pending->bucket_alloc;
    apr_size_t size = static_cast<apr_size_t>(total);
    // From malloc rather than the bucket allocator: a line is often larger than the free memory an
    // httpd allocator keeps (MaxMemFree), and such a block would be handed back to the system after
    // every line and mapped afresh for the next, page by page.
    char* buffer = static_cast<char*>(std::malloc(size == 0 ? 1 : size));
    if (buffer == nullptr) {
        throw std::bad_alloc();
    }
    apr_brigade_flatten(pending, buffer, &size);
    apr_brigade_cleanup(pending);
    return apr_bucket_heap_create(buffer, size, std::free, allocator);
}

// Hands a joined line to the sink; the sink holds its own reference if it keeps the bytes.
void pass_joined(LineSink& sink, apr_bucket* joined) {
    const char* data = nullptr;
    apr_size_t length = 0;
    apr_bucket_read(joined, &data, &length, APR_BLOCK_READ);
    sink.line(joined, data, length);
    apr_bucket_destroy(joined);
}

// The line in `pending` has outgrown a whole bucket. If the body goes on with a file, long lines are
// what it holds: its later portions are mapped (or read large), so that they come in few pieces to join.
void take_long_lines(apr_bucket_brigade* input, LongLineFiles files) {
#if APU_MAJOR_VERSION > 1 || (APU_MAJOR_VERSION == 1 && APU_MINOR_VERSION >= 6)
    apr_bucket* next = APR_BRIGADE_FIRST(input);
    if (files == LongLineFiles::AS_GIVEN || next == APR_BRIGADE_SENTINEL(input) || !APR_BUCKET_IS_FILE(next)) {
        return;
    }
    if (files == LongLineFiles::MAP && apr_bucket_file_enable_mmap(next, 1) == APR_SUCCESS) {
        // A mapping must start on a page, and portions end anywhere: the stretch up to the next
        // boundary is cut off, fails to map and is read (the cut shares the file and its setting).
        const apr_off_t misalignment = next->start % MAP_ALIGNMENT;
        if (misalignment != 0 && static_cast<apr_off_t>(next->length) > MAP_ALIGNMENT - misalignment) {
            apr_bucket_split(next, static_cast<apr_size_t>(MAP_ALIGNMENT - misalignment));
        }
        return;
    }
    if (static_cast<apr_bucket_file*>(next->data)->read_size < LONG_LINE_PORTION) {
        apr_bucket_file_set_buf_size(next, LONG_LINE_PORTION);
    }
#else
    (void)input;
    (void)files;
#endif
}

}  // namespace

void read_files_in_portions(apr_bucket_brigade* input) {
#if APU_MAJOR_VERSION > 1 || (APU_MAJOR_VERSION == 1 && APU_MINOR_VERSION >= 6)
    for (apr_bucket* bucket = APR_BRIGADE_FIRST(input); bucket != APR_BRIGADE_SENTINEL(input);
         bucket = APR_BUCKET_NEXT(bucket)) {
        if (APR_BUCKET_IS_FILE(bucket)) {
            apr_bucket_file_enable_mmap(bucket, 0);
            apr_bucket_file_set_buf_size(bucket, FILE_PORTION);
        }
    }
#else
    (void)input;
#endif
}

std::optional<apr_size_t> parse_line_limit(const char* text) {
    if (text == nullptr || *text < '0' || *text > '9') {
        return std::nullopt;
    }
    apr_size_t value = 0;
    for (; *text >= '0' && *text <= '9'; ++text) {
        value = value * 10 + static_cast<apr_size_t>(*text - '0');
        if (value > MAX_LINE_LIMIT) {
            return std::nullopt;
        }
    }
    switch (*text) {
    case '\0':
        break;
    case 'k':
    case 'K':
        value <<= 10;
        ++text;
        break;
    case 'm':
    case 'M':
        value <<= 20;
        ++text;
        break;
    case 'g':
    case 'G':
        value <<= 30;
        ++text;
        break;
    default:
        return std::nullopt;
    }
    if (*text != '\0' || value == 0 || value > MAX_LINE_LIMIT) {
        return std::nullopt;
    }
    return value;
}

AssemblyStop assemble_lines(const LineEnd& rule, apr_bucket_brigade* input, apr_bucket_brigade* pending,
                            LineSink& sink, apr_size_t limit, LongLineFiles long_line_files, LineLimit* line_limit) {
    LineLimit unlimited;
    LineLimit& bound = line_limit != nullptr ? *line_limit : unlimited;
    const apr_size_t max_line = bound.max_length;
    // Runs of lines are at most this long, so that no line inside one can pass the limit unseen.
    const apr_size_t longest_run = max_line < limit ? max_line : limit;
    apr_size_t handed = 0;
    while (!APR_BRIGADE_EMPTY(input)) {
        apr_bucket* bucket = APR_BRIGADE_FIRST(input);
        if (APR_BUCKET_IS_EOS(bucket)) {
            if (!APR_BRIGADE_EMPTY(pending)) {
                pass_joined(sink, join_line(pending));
                bound.held = 0;
            }
            APR_BUCKET_REMOVE(bucket);
            sink.end_of_stream(bucket);
            return AssemblyStop::END_OF_STREAM;
        }
        if (APR_BUCKET_IS_METADATA(bucket)) {
            apr_bucket_delete(bucket);
            continue;
        }
        const char* data = nullptr;
        apr_size_t length = 0;
        const apr_status_t read = apr_bucket_read(bucket, &data, &length, APR_BLOCK_READ);
        if (read != APR_SUCCESS && line_limit != nullptr) {
            bound.read_status = read;
            return AssemblyStop::READ_FAILED;
        }
        if (read != APR_SUCCESS || length == 0) {
            apr_bucket_delete(bucket);
            continue;
        }
        if (!APR_BRIGADE_EMPTY(pending)) {
            // The first line end of this bucket completes the held-over line.
            const auto end = find_line_end(rule, data, length);
            const apr_size_t line_length = end ? *end + 1 : length;
            if (line_length > max_line - bound.held) {
                return AssemblyStop::LINE_TOO_LONG;
            }
            if (!end) {
                APR_BUCKET_REMOVE(bucket);
                APR_BRIGADE_INSERT_TAIL(pending, bucket);
                bound.held += length;
                take_long_lines(input, long_line_files);
                continue;
            }
            apr_bucket_split(bucket, line_length);
            apr_bucket* first = bucket;
            bucket = APR_BUCKET_NEXT(bucket);
            APR_BUCKET_REMOVE(first);
            pass_joined(sink, join_line(pending, first));
            bound.held = 0;
            data += line_length;
            length -= line_length;
            handed += line_length;
        }
        apr_size_t used = 0;  // bytes of this bucket already handed over as lines
        bool too_long = false;
        while (used < length && handed < limit) {
            const apr_size_t rest = length - used;
            apr_size_t window = rest < limit - handed ? rest : limit - handed;
            window = window < longest_run ? window : longest_run;
            auto last = find_last_line_end(rule, data + used, window);
            if (last && window < rest && *last + 1 == window && data[used + *last] == '\r' &&
                data[used + window] == '\n' && (rule.scheme == LINE_END_ANY || rule.scheme == LINE_END_UNSET)) {
                // The window cut a CR LF pair, which ends its line only after the LF.
                ++*last;
            }
            if (last && *last + 1 <= longest_run) {
                sink.lines(bucket, data + used, *last + 1);
                used += *last + 1;
                handed += *last + 1;
                continue;
            }
            // No line ends within the window: the next line is longer than it, or has no end here.
            const auto end = find_line_end(rule, data + used, rest);
            if ((end ? *end + 1 : rest) > max_line) {
                too_long = true;
                break;
            }
            if (!end) {
                break;
            }
            sink.line(bucket, data + used, *end + 1);
            used += *end + 1;
            handed += *end + 1;
        }
        // What was handed over leaves the input; the sink keeps its own references.
        if (used == length) {
            apr_bucket_delete(bucket);
        } else {
            if (used > 0) {
                apr_bucket_split(bucket, used);
                apr_bucket* rest = APR_BUCKET_NEXT(bucket);
                apr_bucket_delete(bucket);
                bucket = rest;
            }
            if (too_long) {
                return AssemblyStop::LINE_TOO_LONG;
            }
            if (handed < limit) {
                // No line end in the rest: it waits for the next bucket.
                APR_BUCKET_REMOVE(bucket);
                APR_BRIGADE_INSERT_TAIL(pending, bucket);
                bound.held = length - used;
            }
        }
        if (handed >= limit) {
            return AssemblyStop::LIMIT_REACHED;
        }
    }
    return AssemblyStop::INPUT_EMPTY;
}

void hold_pending(apr_bucket_brigade* pending, apr_pool_t* pool) {
    for (apr_bucket* bucket = APR_BRIGADE_FIRST(pending); bucket != APR_BRIGADE_SENTINEL(pending);
         bucket = APR_BUCKET_NEXT(bucket)) {
        if (APR_BUCKET_IS_TRANSIENT(bucket)) {
            const char* data = nullptr;
            apr_size_t length = 0;
            if (apr_bucket_read(bucket, &data, &length, APR_BLOCK_READ) == APR_SUCCESS) {
                apr_bucket* copy = apr_bucket_heap_create(data, length, nullptr, pending->bucket_alloc);
                APR_BUCKET_INSERT_BEFORE(bucket, copy);
                apr_bucket_delete(bucket);
                bucket = copy;
            }
            continue;
        }
        apr_bucket_setaside(bucket, pool);
    }
}

}  // namespace rewrite_filter
