// Text that compresses the way real feeds do, for the compression tests and benchmarks (header-only,
// so that targets built without the test tree can use it too).
#pragma once

#include <cstddef>
#include <string>

namespace testsupport {

// JSON-like text: repeated keys, varying numbers; `seed` gives another text of the same kind.
inline std::string json_like(std::size_t size, unsigned seed = 1) {
    std::string out = "[";
    for (unsigned i = 0; out.size() < size; ++i) {
        out += "{\"id\":" + std::to_string(seed * 7919 + i * 31) + ",\"name\":\"item " + std::to_string(i % 97) +
               "\",\"price\":" + std::to_string((seed + i) * 13 % 1000) + ".5,\"tags\":[\"a\",\"b\"]},";
    }
    out.resize(size);
    return out;
}

}  // namespace testsupport
