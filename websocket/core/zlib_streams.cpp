// zlib streams with a counting allocator, and the per-thread pool that lends them out.
#include "zlib_streams.h"

#include <atomic>
#include <cstdlib>
#include <new>
#include <utility>

namespace quenlo {

namespace {

std::atomic<std::size_t> bytes_in_use{0};

// Each block carries its size in front, so that the free knows what to subtract.
constexpr std::size_t BLOCK_HEAD = alignof(std::max_align_t);

voidpf counted_alloc(voidpf, uInt items, uInt size) {
    const std::size_t bytes = static_cast<std::size_t>(items) * size;
    auto* block = static_cast<unsigned char*>(std::malloc(BLOCK_HEAD + bytes));
    if (block == nullptr) {
        return Z_NULL;
    }
    *reinterpret_cast<std::size_t*>(block) = bytes;
    bytes_in_use.fetch_add(bytes, std::memory_order_relaxed);
    return block + BLOCK_HEAD;
}

void counted_free(voidpf, voidpf address) {
    if (address == Z_NULL) {
        return;
    }
    auto* block = static_cast<unsigned char*>(address) - BLOCK_HEAD;
    bytes_in_use.fetch_sub(*reinterpret_cast<std::size_t*>(block), std::memory_order_relaxed);
    std::free(block);
}

// Set once the calling thread's pool is gone (the thread is ending). Trivially destructible, so it
// stays readable while other thread-local objects are destroyed: a stream given back from one of
// their destructors (a connection freed at thread exit) is then freed, not put in a dead pool.
thread_local bool pool_gone = false;

// The pooled streams of one thread, freed when the thread ends.
struct Pool {
    ZStream inflaters[POOLED_STREAMS_PER_THREAD];
    ZStream deflaters[POOLED_STREAMS_PER_THREAD];
    ~Pool() { pool_gone = true; }
    ZStream* slots(bool deflate) { return deflate ? deflaters : inflaters; }
};

thread_local Pool pool;

}  // namespace

ZStream::ZStream(ZStream&& other) noexcept
    : stream_(std::exchange(other.stream_, nullptr)), config_(other.config_) {}

ZStream& ZStream::operator=(ZStream&& other) noexcept {
    if (this != &other) {
        free();
        stream_ = std::exchange(other.stream_, nullptr);
        config_ = other.config_;
    }
    return *this;
}

ZStream ZStream::create(const ZStreamConfig& config) {
    ZStream made;
    auto* stream = new (std::nothrow) z_stream{};
    if (stream == nullptr) {
        return made;
    }
    stream->zalloc = counted_alloc;
    stream->zfree = counted_free;
    const int result = config.deflate ? deflateInit2(stream, config.level, Z_DEFLATED, -config.window_bits,
                                                     config.mem_level, Z_DEFAULT_STRATEGY)
                                      : inflateInit2(stream, -config.window_bits);
    if (result != Z_OK) {
        delete stream;
        return made;
    }
    made.stream_ = stream;
    made.config_ = config;
    return made;
}

ZStream ZStream::borrow(const ZStreamConfig& config) {
    if (pool_gone) {
        return create(config);
    }
    ZStream* slots = pool.slots(config.deflate);
    for (std::size_t i = 0; i < POOLED_STREAMS_PER_THREAD; ++i) {
        if (slots[i] && slots[i].config_ == config) {
            return std::move(slots[i]);
        }
    }
    return create(config);
}

void ZStream::give_back() {
    if (stream_ == nullptr) {
        return;
    }
    if (pool_gone) {
        free();
        return;
    }
    reset();
    ZStream* slots = pool.slots(config_.deflate);
    ZStream* free_slot = nullptr;
    for (std::size_t i = 0; i < POOLED_STREAMS_PER_THREAD; ++i) {
        if (!slots[i]) {
            free_slot = &slots[i];
            break;
        }
    }
    if (free_slot == nullptr) {
        // Full: the newest configuration takes the first slot, as it is the likelier one next.
        free_slot = slots[0].config_ == config_ ? nullptr : &slots[0];
    }
    if (free_slot != nullptr) {
        *free_slot = std::move(*this);
    }
    free();
}

void ZStream::reset() {
    if (stream_ != nullptr) {
        config_.deflate ? deflateReset(stream_) : inflateReset(stream_);
    }
}

void ZStream::free() {
    if (stream_ == nullptr) {
        return;
    }
    config_.deflate ? deflateEnd(stream_) : inflateEnd(stream_);
    delete stream_;
    stream_ = nullptr;
}

std::size_t zlib_bytes_in_use() { return bytes_in_use.load(std::memory_order_relaxed); }

void drain_zlib_pool() {
    if (pool_gone) {
        return;
    }
    for (bool deflate : {false, true}) {
        ZStream* slots = pool.slots(deflate);
        for (std::size_t i = 0; i < POOLED_STREAMS_PER_THREAD; ++i) {
            slots[i] = ZStream();
        }
    }
}

}  // namespace quenlo
