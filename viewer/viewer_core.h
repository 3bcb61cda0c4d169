// Viewer core: the query walk, the boolean words and the count reading, free of httpd symbols.
#pragma once

#include <apr_pools.h>

#include <cstdint>

namespace viewer {

// The handler names and note values the fix-up stores. They are stored by reference, and the
// handler recognises them by address: a note or handler name with the same text that came from
// anywhere else (the configuration, another module) does not count as ours.
inline constexpr char VIEW_HEAD[] = "view-head";
inline constexpr char VIEW_TAIL[] = "view-tail";
inline constexpr char VIEW_ALL[] = "view-all";
inline constexpr char STREAM_TRUE[] = "true";
inline constexpr char STREAM_FALSE[] = "false";
inline constexpr char DEFAULT_LINES[] = "100";

inline constexpr char NOTE_LINES[] = "view-lines";
inline constexpr char NOTE_PATTERN[] = "view-pattern";
inline constexpr char NOTE_STREAM[] = "view-stream";
inline constexpr char HEADER_REFRESH[] = "Refresh";

// Count used when a request carries no "view-lines" note (a viewer handler named by the configuration).
inline constexpr std::int32_t DEFAULT_COUNT = 100;

// Whole-word, ASCII case-insensitive comparison; '*' and '?' in `word` are ordinary characters.
bool same_word(const char* word, const char* fixed);

// "enable", "true", "yes", "on", "1" (any case).
bool is_on_word(const char* word);
// "disable", "false", "no", "off", "0" (any case).
bool is_off_word(const char* word);

// Decodes %XX escapes in place, leaving '+' alone. Returns false, like the server's URL unescaping,
// when an escape is malformed or decodes to '/' or NUL; the text is then unusable.
bool percent_decode(char* text);

// What a query string asks the viewer for. Null members were not given; `handler`, `lines` and
// `stream` point to the constants above or into copies made in the walk's pool.
struct QueryView {
    const char* handler = VIEW_TAIL;
    const char* lines = DEFAULT_LINES;
    const char* pattern = nullptr;
    const char* stream = nullptr;   // STREAM_TRUE, STREAM_FALSE or null
    const char* refresh = nullptr;
};

// Walks "key=value&..." pairs left to right (later pairs win). Every piece is copied into `pool`;
// `args` is not changed. Pairs whose key or value fails to decode are skipped.
QueryView walk_query(apr_pool_t* pool, const char* args);

// Reads a "view-lines" text as a signed decimal number (strtol rules, clamped to 32 bits) and
// returns its magnitude; the most negative value reads as the largest count, null as DEFAULT_COUNT.
std::int32_t line_count(const char* text);

}  // namespace viewer
