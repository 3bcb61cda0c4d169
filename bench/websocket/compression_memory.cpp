// Memory and ratio figures of permessage-deflate as the module configures it: the bytes zlib holds per
// stream (counted by the streams' own allocator), what 1,000 idle compressed connections hold with and
// without context takeover, and how well and how fast a 64 KiB JSON-like message and small messages
// compress at the candidate settings. Prints a table; docs/compression.md records a run.
#include "message_deflater.h"
#include "message_inflater.h"
#include "permessage_deflate.h"
#include "sample_text.h"
#include "zlib_streams.h"

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

namespace {

using namespace quenlo;

using testsupport::json_like;

// A sink that accepts and drops every byte, so inflating costs nothing beyond the inflater's own
// memory.
class Discard final : public MessageInflater::Sink {
public:
    bool write(const char*, std::size_t) override { return true; }
};

// Returns how far zlib_bytes_in_use grows when one stream of this config is created and has
// processed the message once; for an inflate stream, the input is first compressed with the same
// window bits.
std::size_t stream_bytes(const ZStreamConfig& config, const std::string& message) {
    std::string payload;
    if (!config.deflate) {
        DeflateAgreement agreement;
        agreement.server_window_bits = config.window_bits;
        CompressionOptions options;
        options.threshold = 0;
        MessageDeflater deflater(agreement, options);
        deflater.compress(message.data(), message.size(), payload);
        payload += std::string("\x00\x00\xFF\xFF", 4);
    }
    // The baseline is taken after drain_zlib_pool and after the deflater's block has closed, so
    // the difference counts only the stream created next.
    drain_zlib_pool();
    const std::size_t before = zlib_bytes_in_use();
    ZStream stream = ZStream::create(config);
    // Inflate allocates its window at the first output: run one message through.
    if (config.deflate) {
        // Output room is twice the message plus 64 bytes; the output is never read, since the call
        // is only there to make deflate allocate what it uses.
        std::string out(message.size() * 2 + 64, '\0');
        z_stream* z = stream.get();
        z->next_in = reinterpret_cast<Bytef*>(const_cast<char*>(message.data()));
        z->avail_in = static_cast<uInt>(message.size());
        z->next_out = reinterpret_cast<Bytef*>(out.data());
        z->avail_out = static_cast<uInt>(out.size());
        deflate(z, Z_SYNC_FLUSH);
    } else {
        z_stream* z = stream.get();
        // Room for the whole decompressed message plus 64 bytes.
        std::string out(message.size() + 64, '\0');
        z->next_in = reinterpret_cast<Bytef*>(payload.data());
        z->avail_in = static_cast<uInt>(payload.size());
        z->next_out = reinterpret_cast<Bytef*>(out.data());
        z->avail_out = static_cast<uInt>(out.size());
        inflate(z, Z_SYNC_FLUSH);
    }
    const std::size_t bytes = zlib_bytes_in_use() - before;
    return bytes;
}

// Builds 1,000 deflater and inflater pairs from one negotiated agreement and passes one message
// through each, then prints the zlib bytes they hold, with and without the thread's pool counted.
void idle_connections(bool takeover, const std::string& message) {
    constexpr int CONNECTIONS = 1000;
    CompressionOptions options;
    options.server_context_takeover = takeover;
    options.client_context_takeover = takeover;
    // Both directions follow `takeover`; the answer string printed below shows what the
    // negotiation made of this offer.
    const DeflateNegotiation agreed = negotiate_permessage_deflate("permessage-deflate; client_max_window_bits", options);
    drain_zlib_pool();
    const std::size_t before = zlib_bytes_in_use();
    std::vector<std::unique_ptr<MessageDeflater>> deflaters;
    std::vector<std::unique_ptr<MessageInflater>> inflaters;
    for (int i = 0; i < CONNECTIONS; ++i) {
        // Held by unique_ptr, each object keeps one address while the vectors grow.
        deflaters.push_back(std::make_unique<MessageDeflater>(agreed.agreement, options));
        inflaters.push_back(std::make_unique<MessageInflater>(agreed.agreement.client_window_bits,
                                                              agreed.agreement.client_context_takeover));
        // One message each way, then idle.
        std::string payload;
        deflaters.back()->compress(message.data(), message.size(), payload);
        Discard discard;
        // Limits of 1 << 20, which is 1,048,576 bytes, lie far above the 1 KiB message.
        inflaters.back()->feed(payload.data(), payload.size(), 1 << 20, discard);
        inflaters.back()->finish(1 << 20, discard);
    }
    // with_pool still includes what the pool holds; after drain_zlib_pool, held is what the
    // connections keep, and the printed pool figure is the difference of the two.
    const std::size_t with_pool = zlib_bytes_in_use() - before;
    drain_zlib_pool();
    const std::size_t held = zlib_bytes_in_use() - before;
    std::printf("%-22s zlib: %9zu bytes held by %d connections (%8.1f each), %7zu by the thread's pool;"
                " objects: %zu bytes each\n",
                takeover ? "context takeover on:" : "context takeover off:", held, CONNECTIONS,
                static_cast<double>(held) / CONNECTIONS, with_pool - held,
                sizeof(MessageDeflater) + sizeof(MessageInflater));
    std::printf("    (answer: %s)\n", agreed.answer.c_str());
}

// Compresses the message ROUNDS times with one deflater and prints the mean output size, its ratio
// to the input, and the mean microseconds per call.
void ratio(const char* label, const std::string& message, int bits, int mem_level, int level, bool takeover) {
    DeflateAgreement agreement;
    agreement.server_window_bits = bits;
    // With takeover on, each round can draw on the history of the previous identical message; the
    // small-message pairs in main print this next to the takeover-off row.
    agreement.server_context_takeover = takeover;
    CompressionOptions options;
    options.threshold = 0;
    options.mem_level = mem_level;
    options.level = level;
    MessageDeflater deflater(agreement, options);
    std::string out;
    constexpr int ROUNDS = 200;
    std::size_t total = 0;
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < ROUNDS; ++i) {
        deflater.compress(message.data(), message.size(), out);
        total += out.size();
    }
    // total / ROUNDS is integer division: e.g. 1,310,720 bytes over 200 rounds gives 6553, printed
    // as 10.0% of a 65536-byte message.
    const double us = std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count();
    std::printf("%-14s %6zu bytes  window %2d  memLevel %d  level %d  takeover %-3s -> %6zu bytes (%5.1f%%)  %7.1f us\n",
                label, message.size(), bits, mem_level, level, takeover ? "on" : "off", total / ROUNDS,
                100.0 * static_cast<double>(total / ROUNDS) / static_cast<double>(message.size()), us / ROUNDS);
}

}  // namespace

int main() {
    const std::string json = json_like(64 * 1024);
    std::printf("zlib bytes per stream (after one 64 KiB message):\n");
    // Inflate streams are measured at window bits 9 to 15 except 11; the deflate loop below uses
    // 10 to 15 except 11, each with six memLevels at level 1.
    for (const int bits : {9, 10, 12, 13, 14, 15}) {
        std::printf("  inflate window %2d: %7zu\n", bits, stream_bytes({.deflate = false, .window_bits = bits}, json));
    }
    for (const int bits : {10, 12, 13, 14, 15}) {
        for (const int mem : {1, 4, 6, 7, 8, 9}) {
            std::printf("  deflate window %2d memLevel %d: %7zu\n", bits, mem,
                        stream_bytes({.deflate = true, .window_bits = bits, .mem_level = mem, .level = 1}, json));
        }
    }
    std::printf("\n1,000 idle connections after one 1 KiB message each way:\n");
    idle_connections(false, json_like(1024));
    idle_connections(true, json_like(1024));
    drain_zlib_pool();

    std::printf("\ncompression of a 64 KiB JSON-like message (mean of 200):\n");
    for (const int level : {1, 3, 6, 9}) {
        // Only the level varies here, with window 15, memLevel 7 and takeover off; the next two
        // loops vary window bits and memLevel in the same way.
        ratio("json", json, 15, 7, level, false);
    }
    for (const int bits : {10, 12, 13, 14}) {
        ratio("json", json, bits, 7, 1, false);
    }
    for (const int mem : {4, 6, 8, 9}) {
        ratio("json", json, 15, mem, 1, false);
    }
    std::printf("\nsmall messages without a shared history, and with one (the same message 200 times, level 1):\n");
    for (const std::size_t size : {64, 128, 256, 512, 1024, 4096}) {
        ratio("json", json_like(size, 3), 15, 7, 1, false);
        ratio("json", json_like(size, 3), 15, 7, 1, true);
    }
    return 0;
}
