// Whole-message compression for permessage-deflate.
#include "message_deflater.h"

#include <algorithm>
#include <cstring>

namespace quenlo {

namespace {

constexpr unsigned char TAIL[4] = {0x00, 0x00, 0xFF, 0xFF};

}  // namespace

MessageDeflater::MessageDeflater(const DeflateAgreement& agreement, const CompressionOptions& options)
    : config_{.deflate = true,
              .window_bits = agreement.server_window_bits,
              .mem_level = options.mem_level,
              .level = options.level},
      context_takeover_(agreement.server_context_takeover),
      threshold_(options.threshold) {}

MessageDeflater::Result MessageDeflater::compress(const char* data, std::size_t size, std::string& out) {
    out.clear();
    if (size < threshold_) {
        return Result::PLAIN;
    }
    if (size == 0) {
        // After a sync flush the compressor rests on a byte boundary, where 00 followed by the
        // left-out tail is an empty stored block: the empty message, with no change to the history.
        out.assign(1, '\0');
        return Result::COMPRESSED;
    }
    if (!stream_) {
        stream_ = context_takeover_ ? ZStream::create(config_) : ZStream::borrow(config_);
        if (!stream_) {
            return Result::FAILED;
        }
    }
    z_stream* z = stream_.get();
    // Room for the worst case in one go, as a rule; the loop grows it should zlib need more.
    std::size_t room = deflateBound(z, static_cast<uLong>(size)) + 16;
    out.resize(room);
    std::size_t written = 0;
    const auto* next = reinterpret_cast<const unsigned char*>(data);
    std::size_t left = size;
    bool failed = false;
    for (;;) {
        const std::size_t slice = left < 0x40000000 ? left : 0x40000000;
        z->next_in = const_cast<unsigned char*>(next);
        z->avail_in = static_cast<uInt>(slice);
        const int flush = slice == left ? Z_SYNC_FLUSH : Z_NO_FLUSH;
        do {
            if (room - written < 64) {
                room += room / 2 + 64;
                out.resize(room);
            }
            const std::size_t space = std::min<std::size_t>(room - written, 0x40000000);
            z->next_out = reinterpret_cast<unsigned char*>(out.data()) + written;
            z->avail_out = static_cast<uInt>(space);
            const int status = deflate(z, flush);
            written += space - z->avail_out;
            if (status != Z_OK && status != Z_BUF_ERROR) {
                failed = true;
                break;
            }
        } while (z->avail_out == 0);
        next += slice;
        left -= slice;
        if (failed || left == 0) {
            break;
        }
    }
    // A sync flush ends with an empty stored block, whose last four bytes are the ones left out.
    failed = failed || written < sizeof TAIL || std::memcmp(out.data() + written - sizeof TAIL, TAIL, sizeof TAIL) != 0;
    out.resize(failed ? 0 : written - sizeof TAIL);
    if (!context_takeover_) {
        stream_.give_back();
        if (!failed && out.size() >= size) {
            return Result::PLAIN;  // incompressible: nothing is lost by sending it as it is
        }
    } else if (failed) {
        stream_ = ZStream();  // its history no longer matches the client's
    }
    return failed ? Result::FAILED : Result::COMPRESSED;
}

}  // namespace quenlo
