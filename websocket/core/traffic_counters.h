// The figures every connection of a location adds to, from any thread of any server process: kept in
// memory the processes share, one relaxed atomic add per figure and event.
#pragma once

#include <atomic>
#include <cstdint>

namespace quenlo {

struct TrafficCounters {
    std::uint64_t messages_in;
    std::uint64_t messages_out;
    std::uint64_t bytes_in;
    std::uint64_t bytes_out;
};

// The one add per figure; the reader sums with relaxed loads too, as nothing else is ordered by them.
// QUENLO_NO_TRAFFIC_COUNTERS compiles the adds out (for the benchmark that prices them).
inline void count_add(std::uint64_t& counter, std::uint64_t amount) {
#ifndef QUENLO_NO_TRAFFIC_COUNTERS
    std::atomic_ref<std::uint64_t>(counter).fetch_add(amount, std::memory_order_relaxed);
#else
    (void)counter;
    (void)amount;
#endif
}

inline std::uint64_t count_read(std::uint64_t& counter) {
    return std::atomic_ref<std::uint64_t>(counter).load(std::memory_order_relaxed);
}

// One connection's own figures, for the line that logs its end; plain numbers, as each has one writer
// at a time (input: the thread serving the connection; output: under the stream's lock).
struct ConnectionTraffic {
    std::uint64_t messages_in = 0;
    std::uint64_t messages_out = 0;
    std::uint64_t bytes_in = 0;
    std::uint64_t bytes_out = 0;
};

}  // namespace quenlo
