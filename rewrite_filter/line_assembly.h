// Cutting a response body into lines over APR brigades, holding an unfinished line across calls.
#pragma once

#include "line_end.h"

#include <apr_buckets.h>
#include <apr_pools.h>

namespace rewrite_filter {

enum class AssemblyStop {
    INPUT_EMPTY,    // every input bucket was used
    OUTPUT_FULL,    // the output reached the byte limit; the rest of the input is untouched
    END_OF_STREAM,  // the end-of-stream bucket was moved to the output (after the held line, if any)
};

// Moves the buckets at the front of `input` to `output` as whole lines: every data bucket added to
// the output is one line with its line end. A line within one input bucket is a split of that bucket
// (no copy); a line spread over several buckets is copied once, when its end arrives, into one heap
// buffer. Bytes after the last line end wait in `pending`. At end of stream whatever `pending` holds
// becomes the last line, then the end-of-stream bucket follows. Other metadata buckets (flushes
// included) and data buckets that cannot be read or are empty are dropped.
// Stops after a line once `output_limit` bytes have been added, so a caller can pass the output on
// in bounded portions whatever the size of the input brigade.
AssemblyStop assemble_lines(const LineEnd& rule, apr_bucket_brigade* input, apr_bucket_brigade* output,
                            apr_bucket_brigade* pending, apr_size_t output_limit);

// Makes the buckets of `pending` outlive the call that delivered them. Transient data is copied to
// the heap (not to `pool`, which would grow with every call of a long response); other buckets are
// set aside into `pool`.
void hold_pending(apr_bucket_brigade* pending, apr_pool_t* pool);

}  // namespace rewrite_filter
