// Viewer core: the query walk, the boolean words and the count reading.
#include "viewer_core.h"

#include <apr_strings.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

namespace viewer {
namespace {

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

int hex_value(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    const char lower = ascii_lower(c);
    if (lower >= 'a' && lower <= 'f') {
        return lower - 'a' + 10;
    }
    return -1;
}

// Copies the text before the first `stop` and moves `*line` past the run of `stop` characters
// that follows it, the way the server's own word splitting does (so "a==b" splits into a and b).
char* next_word(apr_pool_t* pool, const char** line, char stop) {
    const char* start = *line;
    const char* end = std::strchr(start, stop);
    if (end == nullptr) {
        end = start + std::strlen(start);
    }
    char* word = apr_pstrmemdup(pool, start, static_cast<apr_size_t>(end - start));
    while (*end == stop && stop != '\0') {
        ++end;
    }
    *line = end;
    return word;
}

template <std::size_t N>
bool any_word(const char* word, const char* const (&fixed)[N]) {
    for (const char* candidate : fixed) {
        if (same_word(word, candidate)) {
            return true;
        }
    }
    return false;
}

}  // namespace

bool same_word(const char* word, const char* fixed) {
    if (word == nullptr || fixed == nullptr) {
        return false;
    }
    for (; *word != '\0' && *fixed != '\0'; ++word, ++fixed) {
        if (ascii_lower(*word) != ascii_lower(*fixed)) {
            return false;
        }
    }
    return *word == '\0' && *fixed == '\0';
}

bool is_on_word(const char* word) {
    static constexpr const char* ON_WORDS[] = {"enable", "true", "yes", "on", "1"};
    return any_word(word, ON_WORDS);
}

bool is_off_word(const char* word) {
    static constexpr const char* OFF_WORDS[] = {"disable", "false", "no", "off", "0"};
    return any_word(word, OFF_WORDS);
}

bool percent_decode(char* text) {
    bool ok = true;
    char* out = text;
    for (const char* in = text; *in != '\0'; ++in, ++out) {
        if (*in != '%') {
            *out = *in;
            continue;
        }
        const int high = hex_value(in[1]);
        const int low = high < 0 ? -1 : hex_value(in[2]);
        if (low < 0) {
            ok = false;
            *out = '%';
            continue;
        }
        const char decoded = static_cast<char>(high * 16 + low);
        // A decoded NUL would cut the text short and a decoded '/' is refused by the server's
        // unescaping too; the pair is dropped either way.
        if (decoded == '\0' || decoded == '/') {
            ok = false;
        }
        *out = decoded;
        in += 2;
    }
    *out = '\0';
    return ok;
}

QueryView walk_query(apr_pool_t* pool, const char* args) {
    QueryView view;
    const char* rest = args == nullptr ? "" : args;
    while (*rest != '\0') {
        const char* pair = next_word(pool, &rest, '&');
        char* key = next_word(pool, &pair, '=');
        char* value = apr_pstrdup(pool, pair);
        if (!percent_decode(key) || !percent_decode(value)) {
            continue;
        }
        if (same_word(key, "head")) {
            view.handler = VIEW_HEAD;
            view.lines = value;
        } else if (same_word(key, "tail")) {
            view.handler = VIEW_TAIL;
            view.lines = value;
        } else if (same_word(key, "view")) {
            if (std::strcmp(value, "0") == 0) {
                view.handler = VIEW_ALL;
            } else if (value[0] == '-') {
                view.handler = VIEW_TAIL;
            } else {
                view.handler = VIEW_HEAD;
            }
            view.lines = value;
        } else if (same_word(key, "pattern")) {
            view.pattern = value;
        } else if (same_word(key, "refresh")) {
            view.refresh = value;
        } else if (same_word(key, "stream")) {
            view.stream = is_on_word(value) ? STREAM_TRUE : STREAM_FALSE;
        }
    }
    return view;
}

std::int32_t line_count(const char* text) {
    if (text == nullptr) {
        return DEFAULT_COUNT;
    }
    const long value = std::strtol(text, nullptr, 10);
    if (value <= INT32_MIN) {
        // -INT32_MIN does not fit: the most negative count means "as many as there are".
        return INT32_MAX;
    }
    if (value >= INT32_MAX) {
        return INT32_MAX;
    }
    const auto count = static_cast<std::int32_t>(value);
    return count < 0 ? -count : count;
}

}  // namespace viewer
