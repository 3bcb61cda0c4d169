// Line assembly: split buckets at line ends, join held-over pieces once, drop what must not pass.
#include "line_assembly.h"

namespace rewrite_filter {
namespace {

// Joins `pending` (and `last`, when given) into one heap bucket and empties `pending`.
apr_bucket* join_line(apr_bucket_brigade* pending, apr_bucket* last = nullptr) {
    if (last != nullptr) {
        APR_BRIGADE_INSERT_TAIL(pending, last);
    }
    apr_off_t total = 0;
    apr_brigade_length(pending, 0, &total);
    apr_bucket_alloc_t* allocator = pending->bucket_alloc;
    apr_size_t size = static_cast<apr_size_t>(total);
    char* buffer = static_cast<char*>(apr_bucket_alloc(size == 0 ? 1 : size, allocator));
    apr_brigade_flatten(pending, buffer, &size);
    apr_brigade_cleanup(pending);
    return apr_bucket_heap_create(buffer, size, apr_bucket_free, allocator);
}

}  // namespace

AssemblyStop assemble_lines(const LineEnd& rule, apr_bucket_brigade* input, apr_bucket_brigade* output,
                            apr_bucket_brigade* pending, apr_size_t output_limit) {
    apr_size_t added = 0;
    while (!APR_BRIGADE_EMPTY(input)) {
        apr_bucket* bucket = APR_BRIGADE_FIRST(input);
        if (APR_BUCKET_IS_EOS(bucket)) {
            if (!APR_BRIGADE_EMPTY(pending)) {
                apr_bucket* line = join_line(pending);
                APR_BRIGADE_INSERT_TAIL(output, line);
            }
            APR_BUCKET_REMOVE(bucket);
            APR_BRIGADE_INSERT_TAIL(output, bucket);
            return AssemblyStop::END_OF_STREAM;
        }
        if (APR_BUCKET_IS_METADATA(bucket)) {
            apr_bucket_delete(bucket);
            continue;
        }
        const char* data = nullptr;
        apr_size_t length = 0;
        if (apr_bucket_read(bucket, &data, &length, APR_BLOCK_READ) != APR_SUCCESS || length == 0) {
            apr_bucket_delete(bucket);
            continue;
        }
        for (;;) {
            const auto end = find_line_end(rule, data, length);
            if (!end) {
                APR_BUCKET_REMOVE(bucket);
                APR_BRIGADE_INSERT_TAIL(pending, bucket);
                break;
            }
            const apr_size_t line_length = *end + 1;
            if (line_length < length) {
                apr_bucket_split(bucket, line_length);
            }
            apr_bucket* line = bucket;
            bucket = APR_BUCKET_NEXT(bucket);
            APR_BUCKET_REMOVE(line);
            if (!APR_BRIGADE_EMPTY(pending)) {
                line = join_line(pending, line);
            }
            APR_BRIGADE_INSERT_TAIL(output, line);
            added += line->length;
            data += line_length;
            length -= line_length;
            if (length == 0 || added >= output_limit) {
                break;
            }
        }
        if (added >= output_limit) {
            return AssemblyStop::OUTPUT_FULL;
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
