// Draft-76 key arithmetic and sub-protocol list parsing, free of httpd so unit tests link it with APR.
#include "handshake.h"

#include <apr_md5.h>
#include <apr_strings.h>

#include <cstring>

namespace quenlo {

std::uint32_t parse_key(const char* value, std::uint32_t* space_count) {
    std::uint32_t number = 0;
    std::uint32_t spaces = 0;
    // Characters other than digits and spaces are skipped. A null value yields 0 with no spaces,
    // which build_key_block then rejects.
    for (const unsigned char* at = reinterpret_cast<const unsigned char*>(value); at != nullptr && *at != 0; ++at) {
        if (*at >= '0' && *at <= '9') {
            // Unsigned arithmetic wraps modulo 2^32, which is what clients compute as well.
            number = number * 10u + static_cast<std::uint32_t>(*at - '0');
        } else if (*at == ' ') {
            ++spaces;
        }
    }
    if (space_count != nullptr) {
        *space_count = spaces;
    }
    return number;
}

void put_be32(std::uint32_t value, unsigned char* out) {
    out[0] = static_cast<unsigned char>(value >> 24);
    out[1] = static_cast<unsigned char>(value >> 16);
    out[2] = static_cast<unsigned char>(value >> 8);
    out[3] = static_cast<unsigned char>(value);
}

int build_key_block(const char* key1, const char* key2, const unsigned char* key3, unsigned char* block) {
    const char* keys[2] = {key1, key2};
    for (int i = 0; i < 2; ++i) {
        std::uint32_t spaces = 0;
        const std::uint32_t number = parse_key(keys[i], &spaces);
        // Testing spaces first avoids a division by zero. Example: digits 12 with 3 spaces give 4,
        // written as 00 00 00 04.
        if (spaces == 0 || number % spaces != 0) {
            return -1;
        }
        put_be32(number / spaces, block + 4 * i);
    }
    // key3 fills bytes 8 to 15, after the two four-byte quotients, completing KEY_BLOCK_SIZE.
    std::memcpy(block + 8, key3, KEY3_SIZE);
    return 0;
}

int compute_answer(const char* key1, const char* key2, const unsigned char* key3, unsigned char* answer) {
    // This is the only null check. parse_key tolerates a null key, but key3 and answer are copied
    // and written without one.
    if (key1 == nullptr || key2 == nullptr || key3 == nullptr || answer == nullptr) {
        return -1;
    }
    unsigned char block[KEY_BLOCK_SIZE] = {};
    if (build_key_block(key1, key2, key3, block) != 0) {
        return -1;
    }
    // The 16-byte digest fills exactly ANSWER_SIZE bytes of answer.
    apr_md5(answer, block, sizeof block);
    return 0;
}

apr_array_header_t* parse_subprotocol_list(apr_pool_t* pool, const char* value) {
    if (pool == nullptr || value == nullptr) {
        return nullptr;
    }
    // apr_strtok writes NULs into the string it cuts, so it works on a pool copy. The names point
    // into that copy and live as long as the pool.
    char* copy = apr_pstrdup(pool, value);
    apr_array_header_t* names = apr_array_make(pool, 1, sizeof(const char*));
    char* last = nullptr;
    // Runs of spaces are skipped, so "a  b" and " a " give no empty names.
    for (char* name = apr_strtok(copy, " ", &last); name != nullptr; name = apr_strtok(nullptr, " ", &last)) {
        *static_cast<const char**>(apr_array_push(names)) = name;
    }
    // An empty or all-space value gives null rather than an empty array.
    return names->nelts > 0 ? names : nullptr;
}

}  // namespace quenlo
