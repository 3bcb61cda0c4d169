// Fuzzes the viewer's query walk, percent decoding and count reading. The walk leaves the query as it
// was, answers only with its own constants or with copies in the pool, and never with a piece of the
// query itself; decoding agrees with a plain reading whenever it succeeds; a count is the magnitude of
// the leading decimal number, capped at the largest 32-bit value.
#include "fuzz_apr.h"
#include "fuzz_check.h"
#include "viewer_core.h"

#include <apr_pools.h>
#include <apr_strings.h>

#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstdint>
#include <initializer_list>
#include <string>

namespace {

int hex(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// %XX decoded, '+' kept; false for a malformed escape or one that gives '/' or NUL.
bool reference_decode(const std::string& text, std::string& out) {
    bool ok = true;
    out.clear();
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size() && hex(text[i + 1]) >= 0 && hex(text[i + 2]) >= 0) {
            const char decoded = static_cast<char>(hex(text[i + 1]) * 16 + hex(text[i + 2]));
            ok = ok && decoded != '\0' && decoded != '/';
            out += decoded;
            i += 2;
        } else {
            ok = ok && text[i] != '%';
            out += text[i];
        }
    }
    return ok;
}

std::int32_t reference_count(const std::string& text) {
    std::size_t i = 0;
    while (i < text.size() && (text[i] == ' ' || (text[i] >= '\t' && text[i] <= '\r'))) {
        ++i;
    }
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
        ++i;
    }
    std::uint64_t magnitude = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        magnitude = std::min<std::uint64_t>(magnitude * 10 + static_cast<std::uint64_t>(text[i] - '0'), INT32_MAX);
    }
    return static_cast<std::int32_t>(magnitude);
}

bool inside(const char* pointer, const std::string& text) {
    return pointer >= text.data() && pointer <= text.data() + text.size();
}

bool one_of(const char* pointer, std::initializer_list<const char*> constants) {
    for (const char* constant : constants) {
        if (pointer == constant) {
            return true;
        }
    }
    return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // A query string is a C string.
    const std::string args = std::string(reinterpret_cast<const char*>(data), size).c_str();
    const std::string before = args;
    const InputPool input_pool;
    apr_pool_t* const pool = input_pool.get();

    const viewer::QueryView view = viewer::walk_query(pool, args.c_str());
    FUZZ_CHECK(args == before);
    FUZZ_CHECK(one_of(view.handler, {viewer::VIEW_HEAD, viewer::VIEW_TAIL, viewer::VIEW_ALL}));
    FUZZ_CHECK(one_of(view.stream, {nullptr, viewer::STREAM_TRUE, viewer::STREAM_FALSE}));
    FUZZ_CHECK(view.lines != nullptr);
    for (const char* piece : {view.lines, view.pattern, view.refresh}) {
        FUZZ_CHECK(piece == nullptr || !inside(piece, args));
    }
    FUZZ_CHECK(viewer::line_count(view.lines) == reference_count(view.lines));
    FUZZ_CHECK(viewer::line_count(nullptr) == viewer::DEFAULT_COUNT);
    FUZZ_CHECK(viewer::line_count(args.c_str()) == reference_count(args));

    char* copy = apr_pstrdup(pool, args.c_str());
    std::string expected;
    const bool decoded = viewer::percent_decode(copy);
    FUZZ_CHECK(decoded == reference_decode(args, expected));
    FUZZ_CHECK(!decoded || expected == copy);
    return 0;
}
