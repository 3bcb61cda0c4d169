// Pure pieces of the opening handshake: draft-76 key arithmetic and the offered sub-protocol list.
#pragma once

#include <apr_pools.h>
#include <apr_tables.h>

#include <cstdint>

namespace quenlo {

constexpr std::size_t KEY3_SIZE = 8;
constexpr std::size_t KEY_BLOCK_SIZE = 16;
constexpr std::size_t ANSWER_SIZE = 16;

// The number formed by the key's decimal digits (modulo 2^32) and the count of its spaces.
std::uint32_t parse_key(const char* value, std::uint32_t* space_count);

// Writes value as four bytes, most significant first.
void put_be32(std::uint32_t value, unsigned char* out);

// Fills the 16-byte block: key 1 / its spaces, key 2 / its spaces (big-endian), the eight key-3
// bytes. Returns 0, or -1 when a key has no space or its number is not a multiple of its spaces.
int build_key_block(const char* key1, const char* key2, const unsigned char* key3, unsigned char* block);

// MD5 of the key block into the 16-byte answer. Returns 0, or -1 on a null argument or a bad key.
int compute_answer(const char* key1, const char* key2, const unsigned char* key3, unsigned char* answer);

// Cuts a protocol header value at spaces into a pool array of names (a comma is part of a name).
// Returns null when the value is null or holds no name.
apr_array_header_t* parse_subprotocol_list(apr_pool_t* pool, const char* value);

}  // namespace quenlo
