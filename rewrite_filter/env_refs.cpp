// Expansion of ${NAME} references, one left-to-right scan collecting the output pieces.
#include "env_refs.h"

#include <apr_strings.h>

#include <sys/uio.h>

#include <cstring>

namespace rewrite_filter {
namespace {

// The first "${" at or after `text`, found byte by byte through strchr so that the scan stays linear
// (a strstr interceptor, as sanitizers install, may measure the whole rest on every call).
const char* find_open(const char* text) {
    for (const char* dollar = std::strchr(text, '$'); dollar != nullptr; dollar = std::strchr(dollar + 1, '$')) {
        if (dollar[1] == '{') {
            return dollar;
        }
    }
    return nullptr;
}

void add_piece(apr_array_header_t* pieces, const char* data, std::size_t length) {
    if (length == 0) {
        return;
    }
    auto* piece = static_cast<iovec*>(apr_array_push(pieces));
    piece->iov_base = const_cast<char*>(data);
    piece->iov_len = length;
}

}  // namespace

const char* expand_env_refs(apr_pool_t* pool, const char* text, const apr_table_t* environment) {
    const char* open = find_open(text);
    const char* close = open == nullptr ? nullptr : std::strchr(open + 2, '}');
    if (close == nullptr) {
        return text;
    }
    apr_array_header_t* pieces = apr_array_make(pool, 8, sizeof(iovec));
    const char* rest = text;
    while (close != nullptr) {
        add_piece(pieces, rest, static_cast<std::size_t>(open - rest));
        const char* name = apr_pstrmemdup(pool, open + 2, static_cast<apr_size_t>(close - open - 2));
        if (const char* value = apr_table_get(environment, name)) {
            add_piece(pieces, value, std::strlen(value));
        }
        rest = close + 1;
        open = find_open(rest);
        close = open == nullptr ? nullptr : std::strchr(open + 2, '}');
    }
    add_piece(pieces, rest, std::strlen(rest));
    return apr_pstrcatv(pool, reinterpret_cast<const iovec*>(pieces->elts), static_cast<apr_size_t>(pieces->nelts),
                        nullptr);
}

}  // namespace rewrite_filter
