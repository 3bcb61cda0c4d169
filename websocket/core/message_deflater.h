// Compresses the messages the server sends: a whole message in, the payload of a frame with RSV1 out
// (raw DEFLATE ended by a sync flush whose last four bytes, 00 00 FF FF, are left out).
#pragma once

#include <cstddef>
#include <string>

#include "permessage_deflate.h"
#include "zlib_streams.h"

namespace quenlo {

class MessageDeflater {
public:
    enum class Result {
        COMPRESSED,  // send `out` with RSV1 set
        PLAIN,       // send the message as it is, RSV1 clear (below the threshold, or not smaller)
        FAILED,      // zlib failed (out of memory): send it plain as well
    };

    // With the agreement's server_context_takeover the stream lives as long as this object (about
    // 270 KiB at 15 window bits and memory level 8, from the first compressed message on); without
    // it the stream is borrowed from the thread's pool for one message: idle, this holds nothing.
    MessageDeflater(const DeflateAgreement& agreement, const CompressionOptions& options);
    MessageDeflater(const MessageDeflater&) = delete;
    MessageDeflater& operator=(const MessageDeflater&) = delete;

    // Compresses one whole message into `out` (replacing its content).
    Result compress(const char* data, std::size_t size, std::string& out);

    bool holds_stream() const { return static_cast<bool>(stream_); }

private:
    ZStreamConfig config_;
    bool context_takeover_;
    std::size_t threshold_;
    ZStream stream_;
};

}  // namespace quenlo
