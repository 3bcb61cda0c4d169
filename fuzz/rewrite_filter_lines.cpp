// Fuzzes the filter's line cutter and rule pass (literal and regular-expression rules) over arbitrary
// bucket splits. A body is cut into
// buckets of every kind (transient ones die with the call that brought them, as in a real filter chain),
// spread over several filter calls with flushes and empty buckets between, and run as the filter runs
// it: assemble_lines with a small output bound into a LineRewriter, the output taken after each pass,
// hold_pending at the end of each call.
//
// Checked against plain readings of the whole body: the lines are the body's lines (for the any and dos
// schemes only when no bucket boundary follows a CR, since a CR and an LF in different buckets make no
// pair by design); always, no byte is lost or invented, every line but the last ends with its line end,
// and the output is each line rewritten by the rules in order, each rule replacing every
// non-overlapping match left to right within the pieces that the earlier rules left: the plain
// one-line-at-a-time reference of the unit tests, whose regular expressions run on PCRE2's
// interpreter as httpd calls it, while the filter searches runs of lines with the JIT.
#include "fuzz_apr.h"
#include "fuzz_check.h"
#include "line_assembly.h"
#include "line_end.h"
#include "regex_finder.h"
#include "rule_pass.h"

#include "../tests/unit/rewrite_filter/reference_rewrite.h"

#include <apr_buckets.h>
#include <apr_strings.h>

#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstdio>
#include <deque>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace {

using namespace rewrite_filter;

constexpr int SCHEMES[] = {LINE_END_ANY, LINE_END_UNIX, LINE_END_MAC, LINE_END_DOS, LINE_END_CUSTOM, LINE_END_NONE};

// Offset of the last byte of the line that starts at `from`, read over the whole text.
std::optional<std::size_t> reference_line_end(const LineEnd& rule, const std::string& text, std::size_t from) {
    for (std::size_t k = from; k < text.size(); ++k) {
        const char c = text[k];
        switch (rule.scheme) {
            case LINE_END_UNIX:
                if (c == '\n') return k;
                break;
            case LINE_END_MAC:
                if (c == '\r') return k;
                break;
            case LINE_END_CUSTOM:
                if (c == static_cast<char>(rule.custom_char)) return k;
                break;
            case LINE_END_DOS:
                if (c == '\n' && k > from && text[k - 1] == '\r') return k;
                break;
            case LINE_END_ANY:
                if (c == '\r' && k + 1 < text.size() && text[k + 1] == '\n') return k + 1;
                if (c == '\r' || c == '\n') return k;
                break;
            default:
                return std::nullopt;
        }
    }
    return std::nullopt;
}

std::vector<std::string> reference_lines(const LineEnd& rule, const std::string& text) {
    std::vector<std::string> lines;
    for (std::size_t start = 0; start < text.size();) {
        const auto end = reference_line_end(rule, text, start);
        const std::size_t stop = end ? *end + 1 : text.size();
        lines.push_back(text.substr(start, stop - start));
        start = stop;
    }
    return lines;
}

// Whether a line closes with the scheme's line end. Its first line end need not be its last byte: under
// dos a CR and an LF that came in different buckets stay inside the line.
bool ends_line(const LineEnd& rule, const std::string& line) {
    const char last = line.back();
    switch (rule.scheme) {
        case LINE_END_UNIX: return last == '\n';
        case LINE_END_MAC: return last == '\r';
        case LINE_END_CUSTOM: return last == static_cast<char>(rule.custom_char);
        case LINE_END_DOS: return line.size() >= 2 && last == '\n' && line[line.size() - 2] == '\r';
        case LINE_END_ANY: return last == '\r' || last == '\n';
        default: return false;
    }
}

namespace ref = rewrite_filter_reference;

// The texts that expansions made, kept while the output refers to them.
bool expand_for_fuzz(void* context, const char* replacement, const char* subject, const RegexGroup* groups,
                     const char** text, std::size_t* length) {
    std::pair<int, int> pairs[REGEX_GROUPS];
    for (std::size_t i = 0; i < REGEX_GROUPS; ++i) {
        pairs[i] = {groups[i].start, groups[i].end};
    }
    auto& texts = *static_cast<std::deque<std::string>*>(context);
    texts.emplace_back();
    if (!ref::expand(replacement, subject, pairs, texts.back())) {
        return false;
    }
    *text = texts.back().data();
    *length = texts.back().size();
    return true;
}

// Records the lines the cutter hands over, cutting runs of lines itself, and passes everything on.
class RecordingSink final : public LineSink {
public:
    RecordingSink(const LineEnd& rule, LineSink& next) : rule_(rule), next_(next) {}

    void line(apr_bucket* source, const char* data, apr_size_t length) override {
        FUZZ_CHECK(length > 0);
        lines_.emplace_back(data, length);
        next_.line(source, data, length);
    }
    void lines(apr_bucket* source, const char* data, apr_size_t length) override {
        FUZZ_CHECK(length > 0);
        const std::vector<std::string> run = reference_lines(rule_, std::string(data, length));
        for (const std::string& line : run) {
            // A run holds complete lines only.
            FUZZ_CHECK(ends_line(rule_, line));
        }
        lines_.insert(lines_.end(), run.begin(), run.end());
        next_.lines(source, data, length);
    }
    void end_of_stream(apr_bucket* eos) override {
        FUZZ_CHECK(!ended_);
        ended_ = true;
        next_.end_of_stream(eos);
    }

    const std::vector<std::string>& recorded() const { return lines_; }
    bool ended() const { return ended_; }

private:
    const LineEnd& rule_;
    LineSink& next_;
    std::vector<std::string> lines_;
    bool ended_ = false;
};

std::string take_output(apr_bucket_brigade* output) {
    std::string text;
    for (apr_bucket* b = APR_BRIGADE_FIRST(output); b != APR_BRIGADE_SENTINEL(output); b = APR_BUCKET_NEXT(b)) {
        if (APR_BUCKET_IS_EOS(b)) {
            FUZZ_CHECK(APR_BUCKET_NEXT(b) == APR_BRIGADE_SENTINEL(output));
            continue;
        }
        FUZZ_CHECK(!APR_BUCKET_IS_METADATA(b));
        const char* data = nullptr;
        apr_size_t length = 0;
        FUZZ_CHECK(apr_bucket_read(b, &data, &length, APR_BLOCK_READ) == APR_SUCCESS);
        text.append(data, length);
    }
    apr_brigade_cleanup(output);
    return text;
}

struct Piece {
    std::size_t length;
    int kind;
    bool flush_before;
    bool call_ends;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider input(data, size);
    LineEnd rule;
    rule.scheme = input.PickValueInArray(SCHEMES);
    rule.custom_char = input.ConsumeIntegral<unsigned char>();
    std::vector<ref::Rule> rules;
    for (int n = input.ConsumeIntegralInRange(0, 3); n > 0; --n) {
        // Both patterns are configuration strings: they end at a NUL (so no replacement brings a NUL
        // into a line, and only the line's own bytes can end a regular expression's subject early).
        ref::Rule r;
        r.from = input.ConsumeRandomLengthString(8).c_str();
        r.to = input.ConsumeRandomLengthString(8).c_str();
        r.ignore_case = input.ConsumeBool();
        const std::uint8_t kind = input.ConsumeIntegral<std::uint8_t>();
        r.regex = (kind & 1) != 0;
        r.multiline = (kind & 2) != 0;
        if (r.regex) {
            r.code.reset(ref::compile_like_httpd(r.from, r.ignore_case, r.multiline));
            if (r.code == nullptr) {
                continue;
            }
        }
        if (!r.from.empty()) {
            rules.push_back(std::move(r));
        }
    }
    const apr_size_t limit = input.ConsumeIntegralInRange<apr_size_t>(1, 256);
    const std::size_t small_piece = input.ConsumeIntegralInRange<std::size_t>(0, 100);
    std::vector<Piece> pieces;
    for (int n = input.ConsumeIntegralInRange(0, 48); n > 0; --n) {
        const std::uint8_t bits = input.ConsumeIntegral<std::uint8_t>();
        pieces.push_back({input.ConsumeIntegralInRange<std::size_t>(0, 64), bits & 3, (bits & 4) != 0, (bits & 8) != 0});
    }
    const std::string body = input.ConsumeRemainingBytesAsString();

    const InputPool input_pool;
    apr_pool_t* const pool = input_pool.get();
    apr_bucket_alloc_t* allocator = apr_bucket_alloc_create(pool);
    apr_bucket_brigade* pending = apr_brigade_create(pool, allocator);
    apr_bucket_brigade* output = apr_brigade_create(pool, allocator);
    std::vector<std::unique_ptr<Finder>> finders;
    std::vector<Finder*> finder_list;
    std::vector<ref::Code> copies;
    std::deque<std::string> expansions;
    for (const ref::Rule& r : rules) {
        if (r.regex) {
            copies.emplace_back(copy_for_matching(r.code.get()));
            FUZZ_CHECK(copies.back() != nullptr);
            finders.push_back(std::make_unique<PcreFinder>(copies.back().get(), r.from.c_str(), r.to.c_str(),
                                                           expand_for_fuzz, &expansions, ref::EXPANSION_LIMIT + 1));
        } else {
            finders.push_back(std::make_unique<LiteralFinder>(r.from.data(), r.from.size(), r.ignore_case, r.to.data(),
                                                              r.to.size()));
        }
        finder_list.push_back(finders.back().get());
    }
    LineRewriter rewriter(output, small_piece);
    rewriter.set_rules(finder_list.data(), finder_list.size(), rule);
    RecordingSink sink(rule, rewriter);

    std::string rewritten;
    bool cr_before_boundary = false;
    std::size_t at = 0;
    std::size_t next_piece = 0;
    while (!sink.ended()) {
        // One filter call: its buckets, then the end of stream once the body is used up.
        apr_pool_t* call_pool = nullptr;
        apr_pool_create(&call_pool, pool);
        apr_bucket_brigade* call = apr_brigade_create(call_pool, allocator);
        std::vector<std::unique_ptr<char[]>> transient_data;
        for (bool call_ends = false; at < body.size() && !call_ends; ++next_piece) {
            const Piece piece = next_piece < pieces.size() ? pieces[next_piece] : Piece{body.size(), 1, false, true};
            const std::size_t length = std::min(piece.length, body.size() - at);
            const char* bytes = body.data() + at;
            if (piece.flush_before) {
                APR_BRIGADE_INSERT_TAIL(call, apr_bucket_flush_create(allocator));
            }
            apr_bucket* bucket = nullptr;
            switch (piece.kind) {
                case 0:
                    transient_data.push_back(std::make_unique<char[]>(length + 1));
                    std::copy(bytes, bytes + length, transient_data.back().get());
                    bucket = apr_bucket_transient_create(transient_data.back().get(), length, allocator);
                    break;
                case 1:
                    bucket = apr_bucket_heap_create(bytes, length, nullptr, allocator);
                    break;
                case 2:
                    bucket = apr_bucket_immortal_create(bytes, length, allocator);
                    break;
                default:
                    bucket = apr_bucket_pool_create(static_cast<const char*>(apr_pmemdup(call_pool, bytes, length)),
                                                    length, call_pool, allocator);
                    break;
            }
            APR_BRIGADE_INSERT_TAIL(call, bucket);
            at += length;
            cr_before_boundary = cr_before_boundary || (length > 0 && at < body.size() && bytes[length - 1] == '\r');
            call_ends = piece.call_ends;
        }
        if (at == body.size()) {
            APR_BRIGADE_INSERT_TAIL(call, apr_bucket_eos_create(allocator));
        }

        for (AssemblyStop stop = AssemblyStop::LIMIT_REACHED; stop == AssemblyStop::LIMIT_REACHED;) {
            const std::size_t lines_before = sink.recorded().size();
            stop = assemble_lines(rule, call, pending, sink, limit);
            FUZZ_CHECK(sink.ended() == (stop == AssemblyStop::END_OF_STREAM));
            // The bound holds up to the run of lines that crossed it.
            std::size_t added = 0;
            for (std::size_t i = lines_before; i < sink.recorded().size(); ++i) {
                added += sink.recorded()[i].size();
            }
            FUZZ_CHECK(stop != AssemblyStop::LIMIT_REACHED || added >= limit);
            // The output is passed on here, while the call's buckets still live.
            rewritten += take_output(output);
            rewriter.reset_output();
        }
        // What the call brought dies with it; held bytes must have been made to outlive it.
        hold_pending(pending, pool);
        apr_brigade_destroy(call);
        apr_pool_destroy(call_pool);
        transient_data.clear();
    }
    FUZZ_CHECK(APR_BRIGADE_EMPTY(pending));

    const std::vector<std::string>& lines = sink.recorded();
    std::string joined;
    std::string expected;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        joined += lines[i];
        FUZZ_CHECK(i + 1 == lines.size() || ends_line(rule, lines[i]));
        expected += ref::rewrite_line(lines[i], rules);
    }
    FUZZ_CHECK(joined == body);
    if (rewritten != expected) {
        // What went in and what differs, for the record of the crash.
        const auto show = [](const std::string& text) {
            std::string shown;
            for (const unsigned char c : text) {
                char hex[8];
                std::snprintf(hex, sizeof hex, c >= 32 && c < 127 && c != '\\' ? "%c" : "\\x%02x", c);
                shown += hex;
            }
            return shown;
        };
        std::fprintf(stderr, "scheme %d custom %d\n", rule.scheme, rule.custom_char);
        for (const ref::Rule& r : rules) {
            std::fprintf(stderr, "rule %s '%s' -> '%s'%s%s\n", r.regex ? "R" : "", show(r.from).c_str(),
                         show(r.to).c_str(), r.ignore_case ? " i" : "", r.multiline ? " m" : "");
        }
        std::fprintf(stderr, "body     '%s'\nexpected '%s'\ngot      '%s'\n", show(body).c_str(), show(expected).c_str(),
                     show(rewritten).c_str());
    }
    FUZZ_CHECK(rewritten == expected);
    const bool pairs_may_split = rule.scheme == LINE_END_ANY || rule.scheme == LINE_END_DOS;
    if (!(pairs_may_split && cr_before_boundary)) {
        FUZZ_CHECK(lines == reference_lines(rule, body));
    }
    return 0;
}
