// Raw-DEFLATE zlib streams for permessage-deflate: created with an allocator that counts the bytes
// zlib holds, and lent out one message at a time from a small per-thread pool, so that connections
// between messages hold none.
#pragma once

#include <cstddef>

#include <zlib.h>

namespace quenlo {

// Streams each thread keeps for reuse, per kind (inflate, deflate). One suffices for a thread that
// handles one message at a time; the pool's cost is per thread, never per connection.
constexpr std::size_t POOLED_STREAMS_PER_THREAD = 1;

struct ZStreamConfig {
    bool deflate = false;
    int window_bits = 15;  // raw deflate: 9-15; inflate: 8-15
    int mem_level = 7;     // deflate only
    int level = 1;         // deflate only
    bool operator==(const ZStreamConfig&) const = default;
};

// One z_stream, owned; moved, never copied. Empty when creation failed (zlib found no memory).
class ZStream {
public:
    ZStream() = default;
    ~ZStream() { free(); }
    ZStream(ZStream&& other) noexcept;
    ZStream& operator=(ZStream&& other) noexcept;
    ZStream(const ZStream&) = delete;
    ZStream& operator=(const ZStream&) = delete;

    // A new stream, ready for its first message.
    static ZStream create(const ZStreamConfig& config);
    // One from this thread's pool when it holds one of that configuration, else a new one.
    static ZStream borrow(const ZStreamConfig& config);
    // Resets the stream and leaves it in this thread's pool, or frees it when the pool is full.
    // The handle is empty afterwards.
    void give_back();
    // Forgets the history (window, pending bits) and keeps the memory.
    void reset();

    explicit operator bool() const { return stream_ != nullptr; }
    z_stream* get() const { return stream_; }
    const ZStreamConfig& config() const { return config_; }

private:
    void free();

    z_stream* stream_ = nullptr;
    ZStreamConfig config_;
};

// Bytes zlib holds right now for every stream of this process, pooled ones included.
std::size_t zlib_bytes_in_use();
// Frees the streams pooled by the calling thread.
void drain_zlib_pool();

}  // namespace quenlo
