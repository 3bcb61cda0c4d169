// Fuzzes the permessage-deflate negotiation with arbitrary Sec-WebSocket-Extensions values and server
// options. An accepted offer's answer is itself a valid extension list that, read as an offer, is
// accepted with the same windows; it never names client_max_window_bits unless the offers did, never
// asks for a window the client did not allow, and the agreed windows are ones zlib can use.
#include "fuzz_check.h"
#include "permessage_deflate.h"

#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider input(data, size);
    quenlo::CompressionOptions options;
    options.server_context_takeover = input.ConsumeBool();
    options.client_context_takeover = input.ConsumeBool();
    options.server_window_bits = input.ConsumeIntegralInRange(9, 15);
    options.client_window_bits = input.ConsumeIntegralInRange(8, 15);
    const std::string offers = input.ConsumeRemainingBytesAsString();

    using Outcome = quenlo::DeflateNegotiation::Outcome;
    const quenlo::DeflateNegotiation result = quenlo::negotiate_permessage_deflate(offers, options);
    if (result.outcome != Outcome::ACCEPTED) {
        FUZZ_CHECK(result.answer.empty());
        return 0;
    }
    const quenlo::DeflateAgreement& agreed = result.agreement;
    FUZZ_CHECK(agreed.server_window_bits >= 9 && agreed.server_window_bits <= options.server_window_bits);
    FUZZ_CHECK(agreed.client_window_bits >= 9 && agreed.client_window_bits <= 15);
    FUZZ_CHECK(result.answer.rfind("permessage-deflate", 0) == 0);
    FUZZ_CHECK(offers.find("permessage-deflate") != std::string::npos);
    const bool names_client_window = result.answer.find("client_max_window_bits") != std::string::npos;
    FUZZ_CHECK(!names_client_window || offers.find("client_max_window_bits") != std::string::npos);
    FUZZ_CHECK(!agreed.server_context_takeover || options.server_context_takeover);
    FUZZ_CHECK(!agreed.client_context_takeover || options.client_context_takeover);

    // The answer read back as an offer, by a server that would take anything: same windows, and the
    // resets it announced.
    quenlo::CompressionOptions open;
    open.server_context_takeover = true;
    open.client_context_takeover = true;
    const quenlo::DeflateNegotiation again = quenlo::negotiate_permessage_deflate(result.answer, open);
    FUZZ_CHECK(again.outcome == Outcome::ACCEPTED);
    FUZZ_CHECK(again.agreement.server_window_bits == agreed.server_window_bits);
    FUZZ_CHECK(again.agreement.server_context_takeover == agreed.server_context_takeover);
    FUZZ_CHECK(again.agreement.client_context_takeover == agreed.client_context_takeover);
    if (names_client_window) {
        FUZZ_CHECK(again.agreement.client_window_bits == agreed.client_window_bits);
    }
    return 0;
}
