// Fuzzes the RFC 6455 frame parser and the UTF-8 checker. The parser fed a stream in arbitrary reads
// (each read in a heap buffer of its own that dies after the feed) must report exactly what it reports
// for the whole stream in one read; every text it delivers is valid UTF-8 by a decoding check written
// apart; pongs are well-formed; nothing passes the message bound. The checker fed a text in arbitrary
// pieces fails exactly at the first byte after which no valid text can begin with what came so far.
#include "fuzz_check.h"
#include "fuzz_stream.h"
#include "rfc6455_collect.h"
#include "rfc6455_frames.h"
#include "utf8_checker.h"

#include <algorithm>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace {

using quenlo::Rfc6455Parser;

bool valid_code_point(std::uint32_t value, int length) {
    static const std::uint32_t minimum[5] = {0, 0, 0x80, 0x800, 0x10000};
    return value >= minimum[length] && value <= 0x10FFFF && !(value >= 0xD800 && value <= 0xDFFF);
}

// Whether some valid text begins with `text`: every whole sequence decodes to a valid code point of
// its length, and a cut-off last one can still be completed to one (its smallest or largest
// completion is valid).
bool valid_prefix(const std::string& text, bool must_be_complete) {
    std::size_t i = 0;
    while (i < text.size()) {
        const unsigned char lead = static_cast<unsigned char>(text[i]);
        int length = 0;
        std::uint32_t value = 0;
        if (lead < 0x80) {
            ++i;
            continue;
        } else if ((lead & 0xE0) == 0xC0) {
            length = 2;
            value = lead & 0x1F;
        } else if ((lead & 0xF0) == 0xE0) {
            length = 3;
            value = lead & 0x0F;
        } else if ((lead & 0xF8) == 0xF0) {
            length = 4;
            value = lead & 0x07;
        } else {
            return false;
        }
        int have = 1;
        for (; have < length && i + have < text.size(); ++have) {
            const unsigned char next = static_cast<unsigned char>(text[i + have]);
            if ((next & 0xC0) != 0x80) {
                return false;
            }
            value = (value << 6) | (next & 0x3F);
        }
        if (have < length) {
            if (must_be_complete) {
                return false;
            }
            const int missing = length - have;
            const std::uint32_t low = value << (6 * missing);
            const std::uint32_t high = low | ((1u << (6 * missing)) - 1);
            return valid_code_point(low, length) || valid_code_point(high, length);
        }
        if (!valid_code_point(value, length)) {
            return false;
        }
        i += static_cast<std::size_t>(length);
    }
    return true;
}

struct Outcome {
    std::vector<std::pair<int, std::string>> messages;
    std::vector<std::string> replies;
    Rfc6455Parser::End end = Rfc6455Parser::End::NONE;
    std::uint16_t code = 0;
    // Not compared: where within a read the parser stopped depends on where the read began.
    std::size_t examined = 0;
    bool operator==(const Outcome& other) const {
        return messages == other.messages && replies == other.replies && end == other.end && code == other.code;
    }
};

Outcome run(const std::string& stream, const std::vector<std::size_t>& reads, std::uint64_t max_message) {
    Rfc6455Parser parser(max_message);
    Outcome outcome;
    testsupport::Rfc6455Collect collect(outcome.messages, outcome.replies);
    feed_in_reads(stream, reads, 16384, [&](char* read, std::size_t count) {
        const bool was_ended = parser.end() != Rfc6455Parser::End::NONE;
        const std::size_t examined = parser.feed(read, count, collect);
        FUZZ_CHECK(examined <= count);
        FUZZ_CHECK(parser.end() != Rfc6455Parser::End::NONE || examined == count);
        FUZZ_CHECK(!was_ended || examined == 0);
        FUZZ_CHECK(parser.capacity() <= std::max<std::uint64_t>(max_message, 4096));
        outcome.examined += examined;
    });
    outcome.end = parser.end();
    outcome.code = parser.close_code();
    if (outcome.end != Rfc6455Parser::End::NONE) {
        FUZZ_CHECK(parser.capacity() == 0);
    }
    return outcome;
}

void check_utf8_checker(const std::string& text, const std::vector<std::size_t>& pieces) {
    // Where a strict checker must fail: at the first byte that no valid text can continue with.
    // Prefixes of a valid prefix are valid, so the first bad byte is found by bisection.
    std::size_t first_bad = text.size();
    if (!valid_prefix(text, false)) {
        std::size_t good = 0;        // longest prefix known valid
        std::size_t bad = text.size();  // shortest prefix known invalid
        while (bad - good > 1) {
            const std::size_t middle = good + (bad - good) / 2;
            (valid_prefix(text.substr(0, middle), false) ? good : bad) = middle;
        }
        first_bad = good;
    }
    quenlo::Utf8Checker checker;
    std::size_t at = 0;
    for (std::size_t i = 0; at < text.size(); ++i) {
        const std::size_t count = std::min(i < pieces.size() ? pieces[i] : text.size(), text.size() - at);
        const bool ok = checker.feed(text.data() + at, count);
        at += count;
        FUZZ_CHECK(ok == (at <= first_bad));
    }
    FUZZ_CHECK(checker.complete() == valid_prefix(text, true));
    FUZZ_CHECK(quenlo::is_valid_utf8(text.data(), text.size()) == valid_prefix(text, true));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider input(data, size);
    const bool utf8_only = input.ConsumeBool();
    const StreamInput taken = consume_stream_input(input, quenlo::RFC6455_MAX_MESSAGE, 16384);
    const std::uint64_t max_message = taken.bound;
    const std::vector<std::size_t>& reads = taken.reads;
    const std::string& stream = taken.stream;
    if (utf8_only) {
        check_utf8_checker(stream, reads);
        return 0;
    }

    const Outcome pieces = run(stream, reads, max_message);
    const Outcome whole = run(stream, {stream.size()}, max_message);
    FUZZ_CHECK(pieces == whole);
    for (const auto& [type, message] : pieces.messages) {
        FUZZ_CHECK(type == quenlo::MESSAGE_TYPE_TEXT || type == quenlo::MESSAGE_TYPE_BINARY);
        FUZZ_CHECK(message.size() <= max_message);
        FUZZ_CHECK(type != quenlo::MESSAGE_TYPE_TEXT || valid_prefix(message, true));
    }
    for (const std::string& pong : pieces.replies) {
        FUZZ_CHECK(pong.size() >= 2 && static_cast<unsigned char>(pong[0]) == 0x8A);
        FUZZ_CHECK(static_cast<unsigned char>(pong[1]) == pong.size() - 2 && pong.size() - 2 <= 125);
    }
    if (pieces.end == Rfc6455Parser::End::PEER_CLOSE) {
        FUZZ_CHECK(pieces.code == 0 || quenlo::close_code_sendable(pieces.code));
    }
    if (pieces.end == Rfc6455Parser::End::PROTOCOL_ERROR) {
        FUZZ_CHECK(pieces.code == 1002 || pieces.code == 1007 || pieces.code == 1009);
    }
    return 0;
}
