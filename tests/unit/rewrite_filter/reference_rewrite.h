// The rule pass written plainly, one line and one piece at a time, with regular expressions matched by
// PCRE2's interpreter called as httpd's ap_regexec_len calls it: the reference for the filter's fast paths.
#pragma once

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <cstddef>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace rewrite_filter_reference {

// Compiled as ap_regcomp compiles (ap_regex.h): duplicate names allowed, httpd's default options
// AP_REG_DOTALL and AP_REG_DOLLAR_ENDONLY, and AP_REG_ICASE (flag i) and AP_REG_NEWLINE (flag m)
// as caseless and multi-line. Null when PCRE2 refuses the pattern.
inline pcre2_code* compile_like_httpd(const std::string& pattern, bool ignore_case, bool multiline) {
    std::uint32_t options = PCRE2_DUPNAMES | PCRE2_DOTALL | PCRE2_DOLLAR_ENDONLY;
    options |= ignore_case ? PCRE2_CASELESS : 0;
    options |= multiline ? PCRE2_MULTILINE : 0;
    int error = 0;
    PCRE2_SIZE offset = 0;
    return pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.c_str()), PCRE2_ZERO_TERMINATED, options, &error,
                         &offset, nullptr);
}

struct CodeFree {
    void operator()(pcre2_code* code) const { pcre2_code_free(code); }
};
using Code = std::unique_ptr<pcre2_code, CodeFree>;

struct Rule {
    bool regex = false;
    std::string from;
    std::string to;
    bool ignore_case = false;
    bool multiline = false;
    Code code;  // regex rules: compiled like httpd
};

// A stand-in for ap_pregsub: $0 to $9 insert the groups' text, a backslash takes the next character
// as it is. Fails, as ap_pregsub does past its size limit, when the result would exceed `limit` bytes.
inline constexpr std::size_t EXPANSION_LIMIT = 64;
inline bool expand(const std::string& to, const char* subject, const std::pair<int, int>* groups, std::string& out,
                   std::size_t limit = EXPANSION_LIMIT) {
    out.clear();
    for (std::size_t i = 0; i < to.size(); ++i) {
        const char c = to[i];
        if (c == '$' && i + 1 < to.size() && to[i + 1] >= '0' && to[i + 1] <= '9') {
            const auto& group = groups[to[++i] - '0'];
            if (group.first >= 0 && group.first < group.second) {
                out.append(subject + group.first, static_cast<std::size_t>(group.second - group.first));
            }
        } else if (c == '\\' && i + 1 < to.size()) {
            out += to[++i];
        } else {
            out += c;
        }
    }
    return out.size() <= limit;
}

// A To-pattern that the filter inserts as it is, without an expansion per match.
inline bool plain_replacement(const std::string& to) {
    return to.size() < 8192 && to.find_first_of("$&\\") == std::string::npos;
}

inline char fold(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// The leftmost occurrence of a literal From-pattern at or after `from`, or npos.
inline std::size_t find_literal(const std::string& text, std::size_t from, const Rule& rule) {
    for (std::size_t at = from; at + rule.from.size() <= text.size(); ++at) {
        bool equal = true;
        for (std::size_t i = 0; i < rule.from.size() && equal; ++i) {
            equal = rule.ignore_case ? fold(text[at + i]) == fold(rule.from[i]) : text[at + i] == rule.from[i];
        }
        if (equal) {
            return at;
        }
    }
    return std::string::npos;
}

// One line through the rules: each rule replaces, in every piece that the earlier rules left, every
// non-overlapping match from left to right; a regular expression's subject is the piece up to its
// first NUL, searched afresh after each match, and steps one byte past an empty match.
inline std::string rewrite_line(const std::string& line, const std::vector<Rule>& rules) {
    std::vector<std::string> pieces{line};
    for (const Rule& rule : rules) {
        std::vector<std::string> next;
        const auto keep = [&next](std::string piece) {
            if (!piece.empty()) {
                next.push_back(std::move(piece));
            }
        };
        for (const std::string& piece : pieces) {
            std::size_t kept = 0;
            if (!rule.regex) {
                for (std::size_t at = find_literal(piece, 0, rule); at != std::string::npos;
                     at = find_literal(piece, kept, rule)) {
                    keep(piece.substr(kept, at - kept));
                    keep(rule.to);
                    kept = at + rule.from.size();
                }
                keep(piece.substr(kept));
                continue;
            }
            const std::size_t subject = piece.find('\0') == std::string::npos ? piece.size() : piece.find('\0');
            pcre2_match_data* data = pcre2_match_data_create_from_pattern(rule.code.get(), nullptr);
            for (std::size_t from = 0; from <= subject;) {
                const char* start = piece.data() + from;
                const int rc = pcre2_match(rule.code.get(), reinterpret_cast<PCRE2_SPTR>(start), subject - from, 0,
                                           PCRE2_NO_JIT, data, nullptr);
                if (rc < 0) {
                    break;
                }
                const PCRE2_SIZE* ovector = pcre2_get_ovector_pointer(data);
                std::pair<int, int> groups[10];
                for (int i = 0; i < 10; ++i) {
                    groups[i] = i < rc ? std::pair<int, int>(static_cast<int>(ovector[2 * i]), static_cast<int>(ovector[2 * i + 1]))
                                       : std::pair<int, int>(-1, -1);
                }
                const std::size_t match_start = from + ovector[0];
                const std::size_t match_end = from + ovector[1];
                std::string text = rule.to;
                if (!plain_replacement(rule.to) && !expand(rule.to, start, groups, text)) {
                    from = match_end == match_start ? match_start + 1 : match_end;
                    continue;
                }
                keep(piece.substr(kept, match_start - kept));
                keep(text);
                kept = match_end;
                from = match_end == match_start ? match_end + 1 : match_end;
            }
            pcre2_match_data_free(data);
            keep(piece.substr(kept));
        }
        pieces = std::move(next);
    }
    std::string out;
    for (const std::string& piece : pieces) {
        out += piece;
    }
    return out;
}

}  // namespace rewrite_filter_reference
