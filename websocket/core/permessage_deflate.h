// permessage-deflate: the server's compression options, and the negotiation that turns a client's
// Sec-WebSocket-Extensions offers into what both sides agreed and the answer header.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace quenlo {

// What the server is willing to do. The defaults aim at little memory per connection: an idle
// compressed connection holds no zlib state at all, because both sides reset their compressors after
// every message, so the server's deflate and inflate streams are taken from a small per-thread pool
// for one message and given back (see zlib_streams.h). The price is a worse ratio on streams of
// small, similar messages, which a shared window would have compressed better.
// docs/compression.md lists the measured memory of each setting.
struct CompressionOptions {
    // Keep the server's compressor window from one message to the next. Off: every message is
    // compressed on its own and the answer says server_no_context_takeover. On costs a deflate stream
    // (198 KiB at 15 window bits and memory level 7) held by every connection for its life.
    bool server_context_takeover = false;
    // Let the client keep its compressor window between messages. Off: the answer asks for
    // client_no_context_takeover, so the server's inflater is needed only while a message arrives.
    // On costs an inflate stream (39 KiB at 15 window bits) held by every connection.
    bool client_context_takeover = false;
    // Window of the server's compressor, 9-15 (zlib's raw deflate refuses 8). A window below 15 is
    // announced with server_max_window_bits so that clients may inflate with less memory. 15 keeps
    // the answers to browsers' offers free of window parameters; the stream is only lent per message.
    int server_window_bits = 15;
    // Largest window asked of a client that offered client_max_window_bits, 8-15. It also bounds the
    // inflater's window when the client named a smaller one.
    int client_window_bits = 15;
    // zlib's memory level (1-9) and compression level (0-9) for the server's compressor. Memory
    // level 7 takes 65 KiB less than zlib's default 8 for the same ratio on JSON-like text; level 1
    // takes about a third of level 6's time for about a fifth more bytes.
    int mem_level = 7;
    int level = 1;
    // Messages shorter than this are sent uncompressed: without a shared window, 64 bytes of JSON
    // shrink by 3% and 128 by 42%, while every compressed message pays for a compressor reset.
    std::size_t threshold = 256;
};

// What one connection agreed, from the server's point of view.
struct DeflateAgreement {
    bool server_context_takeover = false;  // the server's compressor keeps its window between messages
    bool client_context_takeover = false;  // the client's does, so the server's inflater must too
    int server_window_bits = 15;           // window the server's compressor uses (9-15)
    int client_window_bits = 15;           // window the server's inflater needs (9-15)
};

struct DeflateNegotiation {
    enum class Outcome {
        ACCEPTED,   // answer with Sec-WebSocket-Extensions: `answer`; messages may be compressed
        DECLINED_OFFERS,  // no acceptable offer (not DECLINED: httpd defines that name as a macro): no extension header, the connection goes on uncompressed
        MALFORMED,  // the header is not a valid extension list: refuse the handshake with 400
    };
    Outcome outcome = Outcome::DECLINED_OFFERS;
    DeflateAgreement agreement;
    std::string answer;
};

// Reads the client's offers (every Sec-WebSocket-Extensions header, joined with ", " in the order
// received) and accepts the first permessage-deflate offer the server can honour. Other extensions
// are passed over; an offer with an unknown, repeated or out-of-range parameter is declined and the
// next one tried. `options` must hold values within the ranges above.
DeflateNegotiation negotiate_permessage_deflate(std::string_view offers, const CompressionOptions& options = {});

}  // namespace quenlo
