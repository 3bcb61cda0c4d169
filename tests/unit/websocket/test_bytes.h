// Byte strings written as lists of byte values, for the WebSocket unit tests.
#pragma once

#include <initializer_list>
#include <string>

namespace websocket_test {

inline std::string bytes(std::initializer_list<int> values) {
    std::string out;
    for (const int v : values) {
        out += static_cast<char>(v);
    }
    return out;
}

}  // namespace websocket_test
