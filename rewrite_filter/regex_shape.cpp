// A conservative reading of a regular expression: the bytes it can consume and its shortest match.
#include "regex_shape.h"

#include <bitset>

namespace rewrite_filter {
namespace {

using ByteSet = std::bitset<256>;

// ASCII digits only; other bytes, including those at 0x80 and above, are not digits.
bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }
// ASCII only. escape() uses this to refuse any letter or digit after a backslash that it does not
// list, such as back-references, \b, \x or \Q.
bool is_alnum(unsigned char c) { return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Gives the smallest byte in the set, or 0 for an empty set. bracket() uses it to turn a one-byte
// escape such as "\t" into a range endpoint.
unsigned char lowest(const ByteSet& set) {
    for (unsigned c = 0; c < 256; ++c) {
        if (set.test(c)) {
            return static_cast<unsigned char>(c);
        }
    }
    return 0;
}

// Inclusive on both ends, so range('0', '9') holds ten bytes. A `from` above `to` gives an empty
// set.
ByteSet range(unsigned from, unsigned to) {
    ByteSet set;
    for (unsigned c = from; c <= to; ++c) {
        set.set(c);
    }
    return set;
}

// Reads one pattern; any construct outside the grammar sets `ok` to false.
class Reader {
public:
    // `line_starts` and `line_ends` decide whether "^" and "$" are accepted. Without them, either
    // anchor makes the pattern unreadable.
    Reader(const char* pattern, bool ignore_case, bool line_starts, bool line_ends)
        : at_(reinterpret_cast<const unsigned char*>(pattern)), ignore_case_(ignore_case), line_starts_(line_starts),
          line_ends_(line_ends) {}

    // The shortest match of the whole pattern; `consumed` collects every byte a match can hold.
    std::size_t pattern() {
        const std::size_t shortest = alternation();
        if (*at_ != '\0') {
            ok = false;  // a ")" without its "("
        }
        return shortest;
    }

    // Once false it stays false: every loop stops on it, and the lengths and `consumed` are then
    // meaningless.
    bool ok = true;
    // Letters are in both cases when caseless. "." sets every byte, even where PCRE2 would not
    // match a newline with it, so the set can be too large but never too small.
    ByteSet consumed;

private:
    // A branch may be empty. For "ab|c" this gives min(2, 1) = 1, and for "a|" it gives 0.
    std::size_t alternation() {
        std::size_t shortest = sequence();
        while (ok && *at_ == '|') {
            ++at_;
            const std::size_t other = sequence();
            shortest = other < shortest ? other : shortest;
        }
        return shortest;
    }

    // Stops at "|" or ")" so the enclosing alternation or group can deal with them. For "a{3}b?"
    // this gives 1*3 + 1*0 = 3.
    std::size_t sequence() {
        std::size_t total = 0;
        while (ok && *at_ != '\0' && *at_ != '|' && *at_ != ')') {
            const std::size_t one = atom();
            total += one * quantifier();
        }
        return total;
    }

    // The fewest repetitions the quantifier after an atom allows (1 without one).
    std::size_t quantifier() {
        std::size_t least = 1;
        switch (*at_) {
        case '*':
        case '?':
            least = 0;
            ++at_;
            break;
        case '+':
            ++at_;
            break;
        case '{':
            least = counted();
            break;
        // No quantifier: nothing is consumed, and the atom counts once.
        default:
            return 1;
        }
        if (*at_ == '?') {
            ++at_;  // lazy: the same matches in another order of preference
        }
        // Anything after that would stack a second quantifier, which the grammar refuses.
        if (*at_ == '+' || *at_ == '*' || *at_ == '?' || *at_ == '{') {
            ok = false;  // possessive, or a quantifier of a quantifier
        }
        return least;
    }

    // {n}, {n,} or {n,m}; any other use of "{" is refused.
    std::size_t counted() {
        // Only the lower bound counts toward the shortest match, so the upper bound's digits are
        // skipped and not checked. "{2,5}" gives 2, and "{,5}" is refused.
        ++at_;
        std::size_t least = 0;
        if (!is_digit(*at_)) {
            ok = false;
            return 0;
        }
        for (; is_digit(*at_); ++at_) {
            least = least * 10 + (*at_ - '0');
            // Refusing large counts keeps `least` and the products in sequence() from overflowing.
            if (least > 65535) {
                ok = false;
                return 0;
            }
        }
        if (*at_ == ',') {
            ++at_;
            while (is_digit(*at_)) {
                ++at_;
            }
        }
        if (*at_ != '}') {
            ok = false;
            return 0;
        }
        ++at_;
        return least;
    }

    void add(const ByteSet& set) {
        consumed |= fold(set);
    }

    // For each ASCII letter, if either case is in the set, both are set. Bytes outside a-z and A-Z
    // are left as they are.
    ByteSet fold(ByteSet set) const {
        if (ignore_case_) {
            for (unsigned c = 'a'; c <= 'z'; ++c) {
                if (set.test(c) || set.test(c - 'a' + 'A')) {
                    set.set(c);
                    set.set(c - 'a' + 'A');
                }
            }
        }
        return set;
    }

    // The set of an escape's bytes after the backslash; false for escapes outside the grammar.
    bool escape(ByteSet& set, bool& single) {
        const unsigned char c = *at_;
        if (c == '\0') {
            return false;
        }
        ++at_;
        single = false;
        const ByteSet digits = range('0', '9');
        const ByteSet word = digits | range('a', 'z') | range('A', 'Z') | range('_', '_');
        // Tab through carriage return plus space, so the vertical tab (0x0b) is included.
        const ByteSet space = range('\t', '\r') | range(' ', ' ');
        switch (c) {
        case 'd': set = digits; return true;
        case 'D': set = ~digits; return true;
        case 'w': set = word; return true;
        case 'W': set = ~word; return true;
        case 's': set = space; return true;
        case 'S': set = ~space; return true;
        default: break;
        }
        single = true;
        set.reset();
        switch (c) {
        case 't': set.set('\t'); return true;
        case 'n': set.set('\n'); return true;
        case 'r': set.set('\r'); return true;
        case 'f': set.set('\f'); return true;
        case 'e': set.set(0x1b); return true;
        case 'a': set.set(0x07); return true;
        default: break;
        }
        // A backslash before ASCII punctuation stands for that byte itself, for example "\." for
        // ".".
        if (c < 0x80 && !is_alnum(c)) {
            set.set(c);
            return true;
        }
        return false;
    }

    // Returns the shortest number of bytes the atom can match, and adds the bytes it can match to
    // `consumed`.
    std::size_t atom() {
        const unsigned char c = *at_;
        switch (c) {
        case '(': {
            ++at_;
            // Plain capturing groups and "(?:" are read. Every other "(?" or "(*" form is refused.
            if (*at_ == '?') {
                if (at_[1] != ':') {
                    ok = false;  // look-arounds, named and atomic groups, options, comments
                    return 0;
                }
                at_ += 2;
            } else if (*at_ == '*') {
                ok = false;  // verbs
                return 0;
            }
            const std::size_t shortest = alternation();
            if (*at_ != ')') {
                ok = false;
                return 0;
            }
            ++at_;
            return shortest;
        }
        // A class always matches exactly one byte.
        case '[':
            bracket();
            return 1;
        case '.':
            consumed.set();
            ++at_;
            return 1;
        case '\\': {
            ++at_;
            ByteSet set;
            bool single = false;
            if (!escape(set, single)) {
                ok = false;
                return 0;
            }
            add(set);
            return 1;
        }
        case '^':
        case '$':
            // An anchor matches nothing, so it adds 0 to the length.
            if (c == '^' ? line_starts_ : line_ends_) {
                ++at_;
                return 0;
            }
            ok = false;
            return 0;
        // A quantifier with nothing before it, and "}" or "]" used as literals, are refused.
        case '*':
        case '+':
        case '?':
        case '{':
        case '}':
        case ']':
            ok = false;
            return 0;
        // Any other byte, including bytes at 0x80 and above, matches itself.
        default: {
            ++at_;
            ByteSet set;
            set.set(c);
            add(set);
            return 1;
        }
        }
    }

    // [...] and [^...] of bytes, ranges and the escapes above.
    void bracket() {
        ++at_;
        const bool negated = *at_ == '^';
        if (negated) {
            ++at_;
        }
        ByteSet set;
        bool first = true;
        // `first` lets a "]" right after "[" or "[^" count as a member and not close the class.
        while (ok && (*at_ != ']' || first)) {
            first = false;
            unsigned char low = *at_;
            bool single = true;
            ByteSet item;
            if (low == '\0' || low == '[') {
                ok = false;  // unterminated, or a POSIX class
                return;
            }
            if (low == '\\') {
                ++at_;
                if (!escape(item, single)) {
                    ok = false;
                    return;
                }
                if (single) {
                    low = lowest(item);
                }
            } else {
                ++at_;
                item.set(low);
            }
            // A "-" right before "]" is a literal member. After a class escape such as \d, which
            // is not single, the "-" is read as a literal on the next pass.
            if (single && at_[0] == '-' && at_[1] != ']' && at_[1] != '\0') {
                ++at_;
                unsigned char high = *at_;
                if (high == '[') {
                    ok = false;
                    return;
                }
                if (high == '\\') {
                    ++at_;
                    ByteSet end;
                    bool end_single = false;
                    // A range may only end in a one-byte escape. "[a-\d]" is refused.
                    if (!escape(end, end_single) || !end_single) {
                        ok = false;
                        return;
                    }
                    high = lowest(end);
                } else {
                    ++at_;
                }
                // A reversed range such as "z-a" is refused.
                if (high < low) {
                    ok = false;
                    return;
                }
                item = range(low, high);
            }
            set |= item;
        }
        if (*at_ != ']') {
            ok = false;
            return;
        }
        ++at_;
        // A caseless class matches both cases of its letters, and a caseless negated class neither.
        set = fold(set);
        add(negated ? ~set : set);
    }

    const unsigned char* at_;
    bool ignore_case_;
    bool line_starts_;  // ^ is allowed
    bool line_ends_;    // $ is allowed
};

}  // namespace

// True only when the whole pattern can be read, it cannot match the empty string, and none of the
// bytes it can consume ends a line under `line_end`. Each match then lies within one line.
bool regex_is_line_safe(const char* pattern, bool ignore_case, const LineEnd& line_end, bool multiline_lf) {
    // "^" is accepted only for a multi-line pattern with LF newlines, when each line ends in LF;
    // DOS lines end in "\r\n". "$" needs only `multiline_lf`.
    const bool every_line_ends_with_lf = line_end.scheme == LINE_END_UNIX || line_end.scheme == LINE_END_DOS;
    Reader reader(pattern, ignore_case, multiline_lf && every_line_ends_with_lf, multiline_lf);
    const std::size_t shortest = reader.pattern();
    // Patterns that can match nothing, such as "a*" or "^", are refused.
    if (!reader.ok || shortest == 0) {
        return false;
    }
    switch (line_end.scheme) {
    case LINE_END_UNIX:
    case LINE_END_DOS:
        // For DOS only LF is tested, so a pattern that consumes "\r" can still be line safe.
        return !reader.consumed.test('\n');
    case LINE_END_MAC:
        return !reader.consumed.test('\r');
    case LINE_END_CUSTOM:
        return !reader.consumed.test(line_end.custom_char);
    case LINE_END_NONE:
        return true;
    // For any other scheme, neither CR nor LF may be consumed.
    default:
        return !reader.consumed.test('\n') && !reader.consumed.test('\r');
    }
}

}  // namespace rewrite_filter
