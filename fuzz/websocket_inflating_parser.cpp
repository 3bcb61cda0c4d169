// Fuzzes the RFC 6455 parser with permessage-deflate agreed, and the message inflater and deflater.
// Raw streams: fed in arbitrary reads (each read in a heap buffer of its own that dies after the feed)
// the parser reports exactly what it reports for the whole stream in one read; texts it delivers are
// valid UTF-8, no message passes the bound, errors are 1002, 1007 or 1009, and neither the message
// buffer nor (without context takeover) a zlib stream is held once the stream ended. Built streams:
// messages compressed by the server's own deflater (or sent plain), cut into frames, come out of the
// parser as they went in, or end with 1009 exactly when one passes the bound.
#include "fuzz_check.h"
#include "message_deflater.h"
#include "message_inflater.h"
#include "rfc6455_collect.h"
#include "rfc6455_frames.h"
#include "rfc6455_wire.h"
#include "utf8_checker.h"

#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace {

using quenlo::Rfc6455Parser;

struct Outcome {
    std::vector<std::pair<int, std::string>> messages;
    std::vector<std::string> replies;
    Rfc6455Parser::End end = Rfc6455Parser::End::NONE;
    std::uint16_t code = 0;
    bool operator==(const Outcome&) const = default;
};

Outcome run(const std::string& stream, const std::vector<std::size_t>& reads, std::uint64_t max_message,
            bool takeover) {
    quenlo::MessageInflater inflater(15, takeover);
    Rfc6455Parser parser(max_message);
    parser.enable_compression(&inflater);
    Outcome outcome;
    testsupport::Rfc6455Collect collect(outcome.messages, outcome.replies);
    std::size_t at = 0;
    for (std::size_t i = 0; at < stream.size(); ++i) {
        const std::size_t count = std::min(i < reads.size() ? reads[i] : std::size_t{16384}, stream.size() - at);
        auto read = std::make_unique<char[]>(count + 1);
        std::copy(stream.begin() + static_cast<std::ptrdiff_t>(at),
                  stream.begin() + static_cast<std::ptrdiff_t>(at + count), read.get());
        parser.feed(read.get(), count, collect);
        FUZZ_CHECK(parser.capacity() <= std::max<std::uint64_t>(max_message, 4096));
        FUZZ_CHECK(inflater.inflated() <= max_message);
        at += count;
    }
    outcome.end = parser.end();
    outcome.code = parser.close_code();
    if (outcome.end == Rfc6455Parser::End::PROTOCOL_ERROR) {
        FUZZ_CHECK(parser.capacity() == 0);
        FUZZ_CHECK(takeover || !inflater.holds_stream());
    }
    return outcome;
}

void check_built_stream(FuzzedDataProvider& input, bool takeover, std::uint64_t max_message,
                        const std::vector<std::size_t>& reads) {
    quenlo::DeflateAgreement agreement;
    agreement.server_context_takeover = takeover;
    agreement.server_window_bits = input.ConsumeIntegralInRange(9, 15);
    quenlo::CompressionOptions options;
    options.level = input.ConsumeIntegralInRange(0, 9);
    options.mem_level = input.ConsumeIntegralInRange(1, 9);
    options.threshold = input.ConsumeIntegralInRange<std::size_t>(0, 64);
    quenlo::MessageDeflater deflater(agreement, options);
    const std::string key("\x5A\x01\xC3\x7E", 4);

    std::string stream;
    Outcome expected;
    for (int count = input.ConsumeIntegralInRange(1, 6); count > 0 && input.remaining_bytes() > 0; --count) {
        const bool text = input.ConsumeBool();
        std::string message = input.ConsumeRandomLengthString(4096);
        if (input.ConsumeBool()) {
            // Repetition, so that some messages inflate far beyond their compressed size.
            const std::size_t times = input.ConsumeIntegralInRange<std::size_t>(1, 200);
            std::string repeated;
            for (std::size_t i = 0; i < times; ++i) {
                repeated += message;
            }
            message = std::move(repeated);
        }
        if (text && !quenlo::is_valid_utf8(message.data(), message.size())) {
            message.assign(message.size(), 'u');
        }
        std::string payload;
        const bool compressed =
            deflater.compress(message.data(), message.size(), payload) == quenlo::MessageDeflater::Result::COMPRESSED;
        if (!compressed) {
            payload = message;
        }
        // Cut into up to four frames, RSV1 on the first only.
        std::vector<std::size_t> cuts;
        for (int c = input.ConsumeIntegralInRange(0, 3); c > 0; --c) {
            cuts.push_back(input.ConsumeIntegralInRange<std::size_t>(0, payload.size()));
        }
        std::sort(cuts.begin(), cuts.end());
        cuts.push_back(payload.size());
        std::size_t from = 0;
        for (std::size_t i = 0; i < cuts.size(); ++i) {
            const int first = (i == 0 ? (text ? 0x1 : 0x2) | (compressed ? 0x40 : 0) : 0) |
                              (i + 1 == cuts.size() ? 0x80 : 0);
            stream += testsupport::rfc6455_frame(first, payload.substr(from, cuts[i] - from), key);
            from = cuts[i];
        }
        if (message.size() > max_message || payload.size() > max_message) {
            expected.end = Rfc6455Parser::End::PROTOCOL_ERROR;
            expected.code = quenlo::CLOSE_TOO_BIG;
            break;
        }
        expected.messages.emplace_back(text ? quenlo::MESSAGE_TYPE_TEXT : quenlo::MESSAGE_TYPE_BINARY, message);
    }
    const Outcome got = run(stream, reads, max_message, takeover);
    FUZZ_CHECK(got == expected);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider input(data, size);
    const bool built = input.ConsumeBool();
    const bool takeover = input.ConsumeBool();
    const std::uint64_t max_message =
        input.ConsumeBool() ? input.ConsumeIntegralInRange<std::uint64_t>(0, 5000) : quenlo::RFC6455_MAX_MESSAGE;
    std::vector<std::size_t> reads;
    for (int n = input.ConsumeIntegralInRange(0, 64); n > 0; --n) {
        reads.push_back(input.ConsumeIntegralInRange<std::size_t>(0, 16384));
    }
    if (built) {
        check_built_stream(input, takeover, max_message, reads);
        return 0;
    }
    const std::string stream = input.ConsumeRemainingBytesAsString();
    const Outcome pieces = run(stream, reads, max_message, takeover);
    const Outcome whole = run(stream, {stream.size()}, max_message, takeover);
    FUZZ_CHECK(pieces == whole);
    for (const auto& [type, message] : pieces.messages) {
        FUZZ_CHECK(type == quenlo::MESSAGE_TYPE_TEXT || type == quenlo::MESSAGE_TYPE_BINARY);
        FUZZ_CHECK(message.size() <= max_message);
        FUZZ_CHECK(type != quenlo::MESSAGE_TYPE_TEXT || quenlo::is_valid_utf8(message.data(), message.size()));
    }
    if (pieces.end == Rfc6455Parser::End::PROTOCOL_ERROR) {
        FUZZ_CHECK(pieces.code == 1002 || pieces.code == 1007 || pieces.code == 1009);
    }
    return 0;
}
