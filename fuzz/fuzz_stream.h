// A byte stream and the reads it arrives in, as the stream parsers' fuzz targets take them from an input.
#pragma once

#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

struct StreamInput {
    std::uint64_t bound = 0;          // the parser's size limit
    std::vector<std::size_t> reads;   // sizes of the first reads, each up to max_read
    std::string stream;
};

// Takes the bound, the read sizes and the stream, in this order, from what is left of `input`. A small
// bound (0 to 300) reaches the too-long paths with short inputs; `real_bound` checks the real one.
inline StreamInput consume_stream_input(FuzzedDataProvider& input, std::uint64_t real_bound, std::size_t max_read) {
    StreamInput taken;
    taken.bound = input.ConsumeBool() ? input.ConsumeIntegralInRange<std::uint64_t>(0, 300) : real_bound;
    for (int n = input.ConsumeIntegralInRange(0, 64); n > 0; --n) {
        taken.reads.push_back(input.ConsumeIntegralInRange<std::size_t>(0, max_read));
    }
    taken.stream = input.ConsumeRemainingBytesAsString();
    return taken;
}

// Calls feed(data, size) for each read of `stream`: the sizes in `reads`, then `rest_size` bytes at a
// time. Each read is a writable heap buffer of its own (a parser may unmask in place) that is freed
// after the call, so a parser that keeps a pointer into an earlier read is caught by the address
// sanitizer.
template <typename Feed>
void feed_in_reads(const std::string& stream, const std::vector<std::size_t>& reads, std::size_t rest_size,
                   Feed&& feed) {
    std::size_t at = 0;
    for (std::size_t i = 0; at < stream.size(); ++i) {
        const std::size_t count = std::min(i < reads.size() ? reads[i] : rest_size, stream.size() - at);
        auto read = std::make_unique<char[]>(count + 1);
        std::copy(stream.begin() + static_cast<std::ptrdiff_t>(at),
                  stream.begin() + static_cast<std::ptrdiff_t>(at + count), read.get());
        feed(read.get(), count);
        at += count;
    }
}
