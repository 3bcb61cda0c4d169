// Command-line options of the WebSocket bench clients: one table-driven parser, and the options that
// every client takes to name its server and its messages.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "ws_bench.h"

namespace wsbench {

// One option: its name ("--port"), and what to do with its value; false rejects the value.
// A flag (takes_value false) is called with an empty value.
struct Option {
    const char* name;
    std::function<bool(const char*)> set;
    bool takes_value = true;
};

inline std::function<bool(const char*)> to_int(int& target) {
    return [&target](const char* text) {
        char* end = nullptr;
        const long value = std::strtol(text, &end, 10);
        target = static_cast<int>(value);
        return *text != '\0' && *end == '\0';
    };
}

inline std::function<bool(const char*)> to_size(std::size_t& target) {
    return [&target](const char* text) {
        char* end = nullptr;
        target = std::strtoul(text, &end, 10);
        return *text != '\0' && *text != '-' && *end == '\0';
    };
}

inline std::function<bool(const char*)> to_double(double& target) {
    return [&target](const char* text) {
        char* end = nullptr;
        target = std::strtod(text, &end);
        return *text != '\0' && *end == '\0';
    };
}

inline std::function<bool(const char*)> to_string(std::string& target) {
    return [&target](const char* text) {
        target = text;
        return true;
    };
}

inline std::function<bool(const char*)> to_protocol(Protocol& target, bool raw_allowed) {
    return [&target, raw_allowed](const char* text) {
        const auto protocol = protocol_named(text);
        if (!protocol || (*protocol == Protocol::RAW && !raw_allowed)) return false;
        target = *protocol;
        return true;
    };
}

// The server and the messages every client talks about.
struct Target {
    std::string address = "127.0.0.1";
    int port = 0;
    std::string path = "/echo";
    Protocol protocol = Protocol::RFC6455;
    std::size_t message_size = 30;
    double seconds = 5;
};

inline std::vector<Option> target_options(Target& t, bool raw_allowed) {
    return {
        {"--address", to_string(t.address)},
        {"--port", to_int(t.port)},
        {"--path", to_string(t.path)},
        {"--protocol", to_protocol(t.protocol, raw_allowed)},
        {"--size", to_size(t.message_size)},
        {"--seconds", to_double(t.seconds)},
    };
}

// Applies argv to the options; false on an unknown option, a missing value or a value rejected.
inline bool parse_options(int argc, char** argv, const std::vector<Option>& options) {
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const Option* found = nullptr;
        for (const Option& option : options) {
            if (arg == option.name) found = &option;
        }
        if (found == nullptr) {
            std::fprintf(stderr, "unknown option %s\n", argv[i]);
            return false;
        }
        const char* value = "";
        if (found->takes_value) {
            if (i + 1 >= argc) {
                std::fprintf(stderr, "%s needs a value\n", found->name);
                return false;
            }
            value = argv[++i];
        }
        if (!found->set(value)) {
            std::fprintf(stderr, "%s: bad value '%s'\n", found->name, value);
            return false;
        }
    }
    return true;
}

inline std::vector<Option> joined(std::vector<Option> first, const std::vector<Option>& second) {
    first.insert(first.end(), second.begin(), second.end());
    return first;
}

}  // namespace wsbench
