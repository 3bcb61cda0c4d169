// Inflates the compressed messages a client sends: fed a message's payload piece by piece as its
// frames arrive, it hands the inflated bytes on in bounded steps and stops the moment they pass the
// message bound, so a small bomb never inflates beyond it.
#pragma once

#include <cstddef>
#include <cstdint>

#include "zlib_streams.h"

namespace quenlo {

class MessageInflater {
public:
    enum class Result {
        OK,
        TOO_BIG,       // the inflated message passed the bound (close with 1009)
        INVALID_DATA,  // not DEFLATE data, or data after its final block (close with 1007)
        NO_MEMORY,     // zlib found no memory for its stream (close with 1011)
        REFUSED,       // the sink refused bytes; it has said why
    };

    // Where the inflated bytes go, a step at a time (at most STEP bytes per call).
    class Sink {
    public:
        // False stops the inflater: it returns REFUSED.
        virtual bool write(const char* data, std::size_t size) = 0;

    protected:
        ~Sink() = default;
    };

    static constexpr std::size_t STEP = 16 * 1024;

    // window_bits: the window the client compresses with (9-15). With context_takeover the client's
    // history runs across messages, so the stream lives as long as this object (about 40 KiB at 15
    // bits, from the first compressed message on). Without it the stream is borrowed from the
    // thread's pool when a message starts and given back when it ends: idle, this holds nothing.
    MessageInflater(int window_bits, bool context_takeover);
    MessageInflater(const MessageInflater&) = delete;
    MessageInflater& operator=(const MessageInflater&) = delete;

    // The next piece of the current message's compressed payload. `limit` bounds the inflated bytes
    // of the whole message.
    Result feed(const char* data, std::size_t size, std::uint64_t limit, Sink& sink);
    // Ends the message: inflates the tail the sender left out and checks that the data ended where a
    // message may end. Whatever the result, the next feed starts a new message.
    Result finish(std::uint64_t limit, Sink& sink);
    // Drops the current message (the connection is failing).
    void abandon();

    // Inflated bytes of the current message so far.
    std::uint64_t inflated() const { return inflated_; }
    // Whether a zlib stream is held now.
    bool holds_stream() const { return static_cast<bool>(stream_); }

private:
    Result run(const unsigned char* data, std::size_t size, bool tail, std::uint64_t limit, Sink& sink);
    void end_message();

    ZStreamConfig config_;
    bool context_takeover_;
    ZStream stream_;
    std::uint64_t inflated_ = 0;
    bool fed_ = false;    // some compressed bytes of the current message came in
    bool ended_ = false;  // the sender closed its DEFLATE stream with a final block
};

}  // namespace quenlo
