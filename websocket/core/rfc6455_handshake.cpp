// RFC 6455 request checks and the accept value through APR-util's SHA-1 and base64.
#include "rfc6455_handshake.h"

#include <apr_base64.h>
#include <apr_sha1.h>
#include <apr_strings.h>

#include <cstdlib>
#include <cstring>
#include <strings.h>

namespace quenlo {

namespace {

// The protocol's fixed GUID, appended to the client's key before hashing in compute_accept.
constexpr const char* ACCEPT_GUID = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
// httpd numbers versions as major * 1000 + minor, so HTTP/1.1 is 1001 and any lower value is
// refused.
constexpr int HTTP_1_1 = 1001;

// Only space and tab are trimmed around list elements.
bool is_space(char c) { return c == ' ' || c == '\t'; }

bool is_base64(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
}

// Calls visit(begin, length) for every trimmed, non-empty element of a comma-separated value;
// stops early when visit returns true, and returns whether it did.
template <typename Visit>
bool for_each_element(const char* value, Visit visit) {
    // A null value is an absent header: nothing is visited, so header_has_token reports false for
    // it.
    if (value == nullptr) {
        return false;
    }
    const char* at = value;
    for (;;) {
        const char* end = std::strchr(at, ',');
        // The element runs to the next comma or, for the last one, to the terminating NUL.
        const char* stop = end != nullptr ? end : at + std::strlen(at);
        const char* begin = at;
        while (begin < stop && is_space(*begin)) {
            ++begin;
        }
        const char* last = stop;
        while (last > begin && is_space(last[-1])) {
            --last;
        }
        // Elements that trim to nothing are skipped. For example, "a, ,b" visits only "a" and "b".
        if (last > begin && visit(begin, static_cast<std::size_t>(last - begin))) {
            return true;
        }
        if (end == nullptr) {
            return false;
        }
        // A trailing comma leaves an empty last element, which is skipped before the loop returns
        // false.
        at = end + 1;
    }
}

}  // namespace

bool header_has_token(const char* value, const char* token) {
    const std::size_t token_length = std::strlen(token);
    // For example, "keep-alive, Upgrade" with token "upgrade" matches on its second element, of
    // length 7, regardless of case.
    return for_each_element(value, [&](const char* begin, std::size_t length) {
        return length == token_length && strncasecmp(begin, token, length) == 0;
    });
}

bool valid_key(const char* key) {
    // Sixteen bytes take 24 base64 characters, and because 16 mod 3 is 1 the last two are padding.
    if (key == nullptr || std::strlen(key) != 24 || key[22] != '=' || key[23] != '=') {
        return false;
    }
    for (int i = 0; i < 22; ++i) {
        if (!is_base64(key[i])) {
            return false;
        }
    }
    // The alphabet check above makes APR's decoder agree; it confirms the 16 bytes.
    unsigned char decoded[32];
    // apr_base64_decode_len bounds the output before decoding into the fixed buffer, and the
    // decoder's returned length must be exactly 16.
    return apr_base64_decode_len(key) <= static_cast<int>(sizeof decoded) &&
           apr_base64_decode_binary(decoded, key) == 16;
}

Rfc6455Verdict check_rfc6455_request(const Rfc6455Request& request, const char** reason) {
    const char* unused = nullptr;
    // Binding why to the caller's slot, or to a local when reason is null, lets every assignment
    // below work the same way.
    const char*& why = reason != nullptr ? *reason : unused;
    why = nullptr;
    // The checks run in order and only the first failure's reason is kept.
    if (!request.is_get) {
        why = "not a GET request";
    } else if (request.http_version < HTTP_1_1) {
        why = "HTTP older than 1.1";
    } else if (request.host == nullptr) {
        why = "no Host";
    } else if (!header_has_token(request.upgrade, "websocket")) {
        why = "Upgrade does not name websocket";
    } else if (!header_has_token(request.connection, "upgrade")) {
        why = "Connection does not name Upgrade";
    } else if (!valid_key(request.key)) {
        why = request.key == nullptr ? "no Sec-WebSocket-Key" : "Sec-WebSocket-Key is not 16 bytes in base64";
    } else if (request.version == nullptr) {
        why = "no Sec-WebSocket-Version";
    }
    if (why != nullptr) {
        return Rfc6455Verdict::BAD_REQUEST;
    }
    // The version is a number from 0 to 255 written without leading zeros; anything else is not a
    // version at all.
    const std::size_t digits = std::strspn(request.version, "0123456789");
    // At most three digits keeps atoi in range. For example, "013" (leading zero) and "256" (over
    // 255) are malformed, while "8" passes here.
    if (digits == 0 || digits > 3 || request.version[digits] != '\0' || (digits > 1 && request.version[0] == '0') ||
        std::atoi(request.version) > 255) {
        why = "Sec-WebSocket-Version is not a version number";
        return Rfc6455Verdict::BAD_REQUEST;
    }
    // A well-formed version other than 13 gets 426 rather than 400.
    if (std::strcmp(request.version, "13") != 0) {
        why = "Sec-WebSocket-Version is not 13";
        return Rfc6455Verdict::UPGRADE_REQUIRED;
    }
    return Rfc6455Verdict::ACCEPT;
}

void compute_accept(const char* key, char* out) {
    apr_sha1_ctx_t context;
    apr_sha1_init(&context);
    apr_sha1_update(&context, key, static_cast<unsigned int>(std::strlen(key)));
    apr_sha1_update(&context, ACCEPT_GUID, static_cast<unsigned int>(std::strlen(ACCEPT_GUID)));
    unsigned char digest[APR_SHA1_DIGESTSIZE];
    apr_sha1_final(digest, &context);
    // The 20-byte digest encodes to 28 characters plus a NUL, which is exactly ACCEPT_SIZE.
    apr_base64_encode_binary(out, digest, APR_SHA1_DIGESTSIZE);
}

apr_array_header_t* parse_offered_protocols(apr_pool_t* pool, const char* value) {
    if (pool == nullptr || value == nullptr) {
        return nullptr;
    }
    // The array holds pool-allocated copies of each name, so the names outlive value for as long
    // as the pool lives.
    apr_array_header_t* names = apr_array_make(pool, 1, sizeof(const char*));
    for_each_element(value, [&](const char* begin, std::size_t length) {
        *static_cast<const char**>(apr_array_push(names)) = apr_pstrmemdup(pool, begin, length);
        // Returning false makes for_each_element visit every element.
        return false;
    });
    // A value with no non-empty element, such as " , ", yields null just like an absent header.
    return names->nelts > 0 ? names : nullptr;
}

}  // namespace quenlo
