// ${NAME} references in a To-pattern, expanded from a request's environment table.
#pragma once

#include <apr_pools.h>
#include <apr_tables.h>

namespace rewrite_filter {

// Replaces each ${NAME} in `text` with the value of NAME in `environment` (nothing when NAME is
// absent). A "${" without a later "}" stays as it is; a reference ends at the first "}", and values
// are not scanned again. Returns `text` itself when it holds no reference; new strings come from
// `pool`. Iterative: the number of references does not bound the stack.
const char* expand_env_refs(apr_pool_t* pool, const char* text, const apr_table_t* environment);

}  // namespace rewrite_filter
