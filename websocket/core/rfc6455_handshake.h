// RFC 6455 opening handshake, server side: the request's checks, the accept value and the offered
// sub-protocol list. Plain strings in, so unit tests need only APR.
#pragma once

#include <apr_pools.h>
#include <apr_tables.h>

#include <cstddef>

namespace quenlo {

// The accept value is 28 base64 characters; with its NUL.
constexpr std::size_t ACCEPT_SIZE = 29;

// What the checks found.
enum class Rfc6455Verdict {
    ACCEPT,            // a well-formed version-13 request
    BAD_REQUEST,       // malformed: 400
    UPGRADE_REQUIRED,  // well-formed but another version: 426 naming version 13
};

// The request's parts the checks read; a null header is an absent one.
struct Rfc6455Request {
    bool is_get = false;
    int http_version = 0;  // as httpd numbers it: 1001 for HTTP/1.1
    const char* host = nullptr;
    const char* upgrade = nullptr;
    const char* connection = nullptr;
    const char* key = nullptr;
    const char* version = nullptr;
};

// reason, if not null, gets what a refused request lacks (a static string), or null.
Rfc6455Verdict check_rfc6455_request(const Rfc6455Request& request, const char** reason = nullptr);

// True when the comma-separated header value holds token, compared without regard to case.
bool header_has_token(const char* value, const char* token);

// True when key is base64 for exactly 16 bytes: 22 base64 characters and "==".
bool valid_key(const char* key);

// base64(SHA-1(key + the protocol's GUID)) into out (ACCEPT_SIZE bytes, NUL-terminated).
void compute_accept(const char* key, char* out);

// The names in a comma-separated protocol header value (several headers arrive joined by commas),
// space and tab around them trimmed, empty elements skipped. Null when there is none.
apr_array_header_t* parse_offered_protocols(apr_pool_t* pool, const char* value);

}  // namespace quenlo
