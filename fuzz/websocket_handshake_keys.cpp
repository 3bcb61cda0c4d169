// Fuzzes the draft-76 key arithmetic and the sub-protocol list against plain reference readings: the
// key number is its digits modulo 2^32, a key is refused exactly when it has no space or its number is
// no multiple of its spaces, the answer is the MD5 of the reference key block; list names are the
// value's space-free runs, in order.
#include "fuzz_apr.h"
#include "fuzz_check.h"
#include "handshake.h"

#include <apr_md5.h>
#include <apr_pools.h>

#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace {

struct Key {
    std::uint32_t number = 0;
    std::uint32_t spaces = 0;
};

Key reference_key(const std::string& text) {
    Key key;
    std::uint64_t number = 0;
    for (const char c : text) {
        if (c >= '0' && c <= '9') {
            number = (number * 10 + static_cast<std::uint64_t>(c - '0')) % (std::uint64_t{1} << 32);
        } else if (c == ' ') {
            ++key.spaces;
        }
    }
    key.number = static_cast<std::uint32_t>(number);
    return key;
}

std::vector<std::string> reference_names(const std::string& value) {
    std::vector<std::string> names;
    std::string name;
    for (const char c : value + " ") {
        if (c != ' ') {
            name += c;
        } else if (!name.empty()) {
            names.push_back(name);
            name.clear();
        }
    }
    return names;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider input(data, size);
    // The keys are header values: C strings, so they end at a NUL.
    const std::string key1 = input.ConsumeRandomLengthString(128).c_str();
    const std::string key2 = input.ConsumeRandomLengthString(128).c_str();
    unsigned char key3[quenlo::KEY3_SIZE] = {};
    input.ConsumeData(key3, sizeof key3);
    const std::string protocols = input.ConsumeRemainingBytesAsString().c_str();

    const Key ref1 = reference_key(key1);
    const Key ref2 = reference_key(key2);
    std::uint32_t spaces = 0;
    FUZZ_CHECK(quenlo::parse_key(key1.c_str(), &spaces) == ref1.number && spaces == ref1.spaces);

    unsigned char answer[quenlo::ANSWER_SIZE] = {};
    const int status = quenlo::compute_answer(key1.c_str(), key2.c_str(), key3, answer);
    const bool acceptable = ref1.spaces != 0 && ref1.number % ref1.spaces == 0 && ref2.spaces != 0 &&
                            ref2.number % ref2.spaces == 0;
    FUZZ_CHECK((status == 0) == acceptable);
    if (acceptable) {
        unsigned char block[quenlo::KEY_BLOCK_SIZE];
        const std::uint32_t parts[2] = {ref1.number / ref1.spaces, ref2.number / ref2.spaces};
        for (int i = 0; i < 2; ++i) {
            for (int b = 0; b < 4; ++b) {
                block[4 * i + b] = static_cast<unsigned char>(parts[i] >> (24 - 8 * b));
            }
        }
        std::memcpy(block + 8, key3, sizeof key3);
        unsigned char expected[quenlo::ANSWER_SIZE];
        apr_md5(expected, block, sizeof block);
        FUZZ_CHECK(std::memcmp(answer, expected, sizeof expected) == 0);
    }

    const InputPool input_pool;
    apr_pool_t* const pool = input_pool.get();
    const apr_array_header_t* names = quenlo::parse_subprotocol_list(pool, protocols.c_str());
    const std::vector<std::string> expected_names = reference_names(protocols);
    if (expected_names.empty()) {
        FUZZ_CHECK(names == nullptr);
    } else {
        FUZZ_CHECK(names != nullptr && static_cast<std::size_t>(names->nelts) == expected_names.size());
        for (int i = 0; i < names->nelts; ++i) {
            FUZZ_CHECK(APR_ARRAY_IDX(names, i, const char*) == expected_names[static_cast<std::size_t>(i)]);
        }
    }
    return 0;
}
