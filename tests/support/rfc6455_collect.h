// What the RFC 6455 parser reports, recorded for the unit tests and the fuzz target that compare runs.
#pragma once

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include "rfc6455_frames.h"

namespace testsupport {

// Appends each delivered message as (type, bytes) and each reply frame (a pong) to the caller's lists.
class Rfc6455Collect final : public quenlo::Rfc6455Parser::Events {
public:
    Rfc6455Collect(std::vector<std::pair<int, std::string>>& messages, std::vector<std::string>& replies)
        : messages_(messages), replies_(replies) {}
    void message(int type, const char* data, std::size_t size) override {
        messages_.emplace_back(type, std::string(data, size));
    }
    void reply(const char* frame, std::size_t size) override { replies_.emplace_back(frame, size); }

private:
    std::vector<std::pair<int, std::string>>& messages_;
    std::vector<std::string>& replies_;
};

}  // namespace testsupport
