// Bounded, piecewise inflation of permessage-deflate messages.
#include "message_inflater.h"

#include <algorithm>
#include <memory>

namespace quenlo {

namespace {

// What a sender's sync flush ends with, and leaves out of the message.
constexpr unsigned char TAIL[4] = {0x00, 0x00, 0xFF, 0xFF};

}  // namespace

MessageInflater::MessageInflater(int window_bits, bool context_takeover)
    : config_{.deflate = false, .window_bits = window_bits}, context_takeover_(context_takeover) {}

MessageInflater::Result MessageInflater::feed(const char* data, std::size_t size, std::uint64_t limit, Sink& sink) {
    if (size == 0) {
        return Result::OK;
    }
    fed_ = true;
    const Result result = run(reinterpret_cast<const unsigned char*>(data), size, false, limit, sink);
    if (result != Result::OK) {
        abandon();
    }
    return result;
}

MessageInflater::Result MessageInflater::finish(std::uint64_t limit, Sink& sink) {
    if (!fed_) {
        // A compressed message with no payload at all: taken as the empty message (a compressor
        // writes at least one byte for it, but no history can be changed by nothing).
        return Result::OK;
    }
    Result result = run(TAIL, sizeof TAIL, true, limit, sink);
    // With the tail in, the stream must rest between blocks: data cut inside a block is not a message.
    if (result == Result::OK && !ended_ && (stream_.get()->data_type & 128) == 0) {
        result = Result::INVALID_DATA;
    }
    if (result == Result::OK) {
        end_message();
    } else {
        abandon();
    }
    return result;
}

void MessageInflater::abandon() {
    inflated_ = 0;
    fed_ = false;
    ended_ = false;
    if (context_takeover_) {
        stream_.reset();
    } else {
        stream_.give_back();
    }
}

void MessageInflater::end_message() {
    inflated_ = 0;
    fed_ = false;
    if (!context_takeover_) {
        ended_ = false;
        stream_.give_back();
        return;
    }
    if (ended_) {
        // The sender ended its DEFLATE stream; its next message starts a new one that may still refer
        // to this one's history, so the window is carried over.
        ended_ = false;
        z_stream* z = stream_.get();
        auto window = std::make_unique<unsigned char[]>(std::size_t{1} << config_.window_bits);
        uInt length = 0;
        inflateGetDictionary(z, window.get(), &length);
        inflateReset(z);
        inflateSetDictionary(z, window.get(), length);
    }
}

MessageInflater::Result MessageInflater::run(const unsigned char* data, std::size_t size, bool tail,
                                             std::uint64_t limit, Sink& sink) {
    if (!stream_) {
        stream_ = context_takeover_ ? ZStream::create(config_) : ZStream::borrow(config_);
        if (!stream_) {
            return Result::NO_MEMORY;
        }
    }
    if (ended_) {
        // After a final block only the tail this side appends may follow.
        return size == 0 || tail ? Result::OK : Result::INVALID_DATA;
    }
    z_stream* z = stream_.get();
    unsigned char out[STEP];
    // zlib counts input in uInt: a very large piece goes in slices.
    while (size != 0 || tail) {
        const std::size_t slice = size < 0x40000000 ? size : 0x40000000;
        z->next_in = const_cast<unsigned char*>(data);
        z->avail_in = static_cast<uInt>(slice);
        data += slice;
        size -= slice;
        for (;;) {
            z->next_out = out;
            z->avail_out = STEP;
            const int status = inflate(z, Z_SYNC_FLUSH);
            if (status == Z_MEM_ERROR) {
                return Result::NO_MEMORY;
            }
            if (status != Z_OK && status != Z_STREAM_END && status != Z_BUF_ERROR) {
                return Result::INVALID_DATA;
            }
            const std::size_t produced = STEP - z->avail_out;
            if (produced != 0) {
                if (produced > limit - std::min(inflated_, limit)) {
                    return Result::TOO_BIG;
                }
                inflated_ += produced;
                if (!sink.write(reinterpret_cast<const char*>(out), produced)) {
                    return Result::REFUSED;
                }
            }
            if (status == Z_STREAM_END) {
                ended_ = true;
                return (z->avail_in == 0 && size == 0) || tail ? Result::OK : Result::INVALID_DATA;
            }
            // A step that did not fill the output has taken all the input it could.
            if (z->avail_out != 0) {
                break;
            }
        }
        if (tail) {
            break;
        }
    }
    return Result::OK;
}

}  // namespace quenlo
