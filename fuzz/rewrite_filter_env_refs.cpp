// Fuzzes ${NAME} expansion against a plain reading: each ${NAME} (ending at the first "}") becomes NAME's
// value from the environment (names compared as the request table compares them, ASCII case ignored),
// nothing when absent; a "${" with no later "}" stays; values are not scanned again; a text without a
// reference comes back as the same pointer.
#include "env_refs.h"
#include "fuzz_apr.h"
#include "fuzz_check.h"

#include <apr_pools.h>
#include <apr_tables.h>

#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <map>
#include <string>

namespace {

std::string folded(std::string text) {
    for (char& c : text) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return text;
}

std::string reference_expand(const std::string& text, const std::map<std::string, std::string>& environment) {
    std::string out;
    std::size_t rest = 0;
    for (;;) {
        const std::size_t open = text.find("${", rest);
        const std::size_t close = open == std::string::npos ? open : text.find('}', open + 2);
        if (close == std::string::npos) {
            return out + text.substr(rest);
        }
        out += text.substr(rest, open - rest);
        const auto value = environment.find(folded(text.substr(open + 2, close - open - 2)));
        if (value != environment.end()) {
            out += value->second;
        }
        rest = close + 1;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider input(data, size);
    const InputPool input_pool;
    apr_pool_t* const pool = input_pool.get();
    apr_table_t* table = apr_table_make(pool, 4);
    std::map<std::string, std::string> environment;
    for (int n = input.ConsumeIntegralInRange(0, 6); n > 0; --n) {
        // Table keys and values are C strings.
        const std::string name = input.ConsumeRandomLengthString(12).c_str();
        const std::string value = input.ConsumeRandomLengthString(24).c_str();
        apr_table_set(table, name.c_str(), value.c_str());
        environment[folded(name)] = value;
    }
    const std::string text = input.ConsumeRemainingBytesAsString().c_str();

    const char* expanded = rewrite_filter::expand_env_refs(pool, text.c_str(), table);
    FUZZ_CHECK(expanded != nullptr);
    FUZZ_CHECK(expanded == reference_expand(text, environment));
    const bool has_reference = text.find("${") != std::string::npos &&
                               text.find('}', text.find("${") + 2) != std::string::npos;
    FUZZ_CHECK(has_reference || expanded == text.c_str());
    return 0;
}
