// permessage-deflate negotiation: offers as browsers and other clients write them, and the answer or
// refusal each one gets, with the server's default options and with others.
#include "permessage_deflate.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using quenlo::CompressionOptions;
using quenlo::DeflateNegotiation;
using quenlo::negotiate_permessage_deflate;
using Outcome = quenlo::DeflateNegotiation::Outcome;

constexpr const char* BOTH_RESET = "permessage-deflate; server_no_context_takeover; client_no_context_takeover";

struct Case {
    const char* offers;
    Outcome outcome;
    std::string answer;  // when accepted
    int server_bits = 15;
    int client_bits = 15;
};

void expect_case(const Case& c, const CompressionOptions& options) {
    // Each failure inside this call is tagged with the offer string, so a failing row of a table
    // can be told apart from the others.
    SCOPED_TRACE(std::string("offers: ") + c.offers);
    const DeflateNegotiation result = negotiate_permessage_deflate(c.offers, options);
    // This is an ASSERT, so a wrong outcome returns from this helper only. The calling loop still
    // goes on to the next case, and no field of a result with the wrong outcome is checked.
    ASSERT_EQ(result.outcome, c.outcome);
    if (c.outcome == Outcome::ACCEPTED) {
        EXPECT_EQ(result.answer, c.answer);
        EXPECT_EQ(result.agreement.server_window_bits, c.server_bits);
        EXPECT_EQ(result.agreement.client_window_bits, c.client_bits);
        // Context takeover is expected only where the options allow it and the answer does not
        // announce the matching no_context_takeover. For example, with takeover allowed, the offer
        // "server_no_context_takeover" gives an answer containing "server_no". The expected values
        // are then server false and client true.
        EXPECT_EQ(result.agreement.server_context_takeover, options.server_context_takeover &&
                                                              result.answer.find("server_no") == std::string::npos);
        EXPECT_EQ(result.agreement.client_context_takeover, options.client_context_takeover &&
                                                              result.answer.find("client_no") == std::string::npos);
    } else {
        // A declined or malformed offer list carries no answer at all, not even a bare extension
        // name.
        EXPECT_EQ(result.answer, "");
    }
}

// Runs the cases with default-constructed options. Their answers show the defaults: 15-bit windows
// both ways, and no context takeover kept in either direction.
TEST(PermessageDeflateNegotiation, DefaultOptions) {
    const std::string both = BOTH_RESET;
    // The cases show how each offer is judged. client_max_window_bits=8 is accepted but bounds the
    // inflater at 9, and its answer stays bare. server_max_window_bits=8, a bare
    // server_max_window_bits, or 16 each decline only that offer, and the next offer in the list
    // is tried. A value with a leading zero or a sign, a parameter repeated, or a flag given a
    // value also decline one offer only. Any syntax fault makes the whole list MALFORMED.
    const std::vector<Case> cases = {
        // Chromium and Firefox, exactly as they send them.
        {"permessage-deflate; client_max_window_bits", Outcome::ACCEPTED, both},
        {"permessage-deflate", Outcome::ACCEPTED, both},
        // What the client asks for or announces is honoured; windows it names bound the inflater.
        {"permessage-deflate; server_no_context_takeover; client_no_context_takeover", Outcome::ACCEPTED, both},
        {"permessage-deflate; client_max_window_bits=10", Outcome::ACCEPTED, both, 15, 10},
        {"permessage-deflate; client_max_window_bits=\"10\"", Outcome::ACCEPTED, both, 15, 10},
        {"permessage-deflate; client_max_window_bits=8", Outcome::ACCEPTED, both, 15, 9},
        {"permessage-deflate; server_max_window_bits=10", Outcome::ACCEPTED, both + "; server_max_window_bits=10", 10},
        {"permessage-deflate; server_max_window_bits=\"9\"", Outcome::ACCEPTED, both + "; server_max_window_bits=9", 9},
        {"permessage-deflate;server_max_window_bits = 12 ;\tclient_max_window_bits", Outcome::ACCEPTED,
         both + "; server_max_window_bits=12", 12},
        // Offers the server cannot take are declined, and the next one is tried.
        {"permessage-deflate; server_max_window_bits=8", Outcome::DECLINED_OFFERS, ""},
        {"permessage-deflate; server_max_window_bits=8, permessage-deflate; client_max_window_bits", Outcome::ACCEPTED,
         both},
        {"permessage-deflate; server_max_window_bits", Outcome::DECLINED_OFFERS, ""},
        {"permessage-deflate; server_max_window_bits=16", Outcome::DECLINED_OFFERS, ""},
        {"permessage-deflate; client_max_window_bits=7", Outcome::DECLINED_OFFERS, ""},
        {"permessage-deflate; client_max_window_bits=09", Outcome::DECLINED_OFFERS, ""},
        {"permessage-deflate; client_max_window_bits=+9", Outcome::DECLINED_OFFERS, ""},
        {"permessage-deflate; server_no_context_takeover=1", Outcome::DECLINED_OFFERS, ""},
        {"permessage-deflate; client_no_context_takeover=\"x\"", Outcome::DECLINED_OFFERS, ""},
        {"permessage-deflate; server_no_context_takeover; server_no_context_takeover", Outcome::DECLINED_OFFERS, ""},
        {"permessage-deflate; client_max_window_bits; client_max_window_bits=10", Outcome::DECLINED_OFFERS, ""},
        {"permessage-deflate; x_unknown", Outcome::DECLINED_OFFERS, ""},
        {"permessage-deflate; x_unknown, permessage-deflate; server_max_window_bits=11", Outcome::ACCEPTED,
         both + "; server_max_window_bits=11", 11},
        // Other extensions are passed over; names are matched exactly.
        {"x-webkit-deflate-frame", Outcome::DECLINED_OFFERS, ""},
        {"Permessage-Deflate", Outcome::DECLINED_OFFERS, ""},
        {"x-webkit-deflate-frame; no_context_takeover, permessage-deflate", Outcome::ACCEPTED, both},
        {"foo; bar=\"a\\\"b\", permessage-deflate", Outcome::MALFORMED, ""},  // unquotes to a non-token
        {"foo; bar=\"a\\b\", permessage-deflate", Outcome::ACCEPTED, both},   // unquotes to the token ab
        // Several headers, joined in order as httpd joins them; empty elements are skipped.
        {"permessage-deflate; server_max_window_bits=8, permessage-deflate; client_max_window_bits=12",
         Outcome::ACCEPTED, both, 15, 12},
        {", permessage-deflate,, ", Outcome::ACCEPTED, both},
        // Not an extension list at all: the handshake is refused.
        {"", Outcome::MALFORMED, ""},
        {"  ", Outcome::MALFORMED, ""},
        {",", Outcome::MALFORMED, ""},
        {"permessage-deflate;", Outcome::MALFORMED, ""},
        {"permessage-deflate; ; client_max_window_bits", Outcome::MALFORMED, ""},
        {"permessage-deflate; =10", Outcome::MALFORMED, ""},
        {"permessage-deflate; client_max_window_bits=", Outcome::MALFORMED, ""},
        {"permessage-deflate; client_max_window_bits=\"10", Outcome::MALFORMED, ""},
        {"permessage-deflate; client_max_window_bits=\"\"", Outcome::MALFORMED, ""},
        {"permessage-deflate; client_max_window_bits=\"1 0\"", Outcome::MALFORMED, ""},
        {"permessage-deflate; client_max_window_bits=10=11", Outcome::MALFORMED, ""},
        {"permessage-deflate client_max_window_bits", Outcome::MALFORMED, ""},
        {"permessage-deflate=1", Outcome::MALFORMED, ""},
        {"; permessage-deflate", Outcome::MALFORMED, ""},
        {"permessage-deflate, \"quoted\"", Outcome::MALFORMED, ""},
        {"permessage-deflate; server_max_window_bits=1\xC3\xA9", Outcome::MALFORMED, ""},
        // A malformed list is malformed even when an acceptable offer comes first.
        {"permessage-deflate, x;", Outcome::MALFORMED, ""},
    };
    // Every row runs against the same default options; a failed row does not stop the rows after
    // it.
    for (const Case& c : cases) {
        expect_case(c, CompressionOptions{});
    }
}

// With context takeover allowed both ways, nothing needs announcing. A bare offer, or one with a
// bare client_max_window_bits, gets the bare name back. A reset the client asks for is still
// answered, and only for that direction.
TEST(PermessageDeflateNegotiation, ContextTakeoverAllowed) {
    CompressionOptions options;
    // Both flags are set, so any no_context_takeover in an answer here comes from the offer
    // itself.
    options.server_context_takeover = true;
    options.client_context_takeover = true;
    const std::vector<Case> cases = {
        {"permessage-deflate", Outcome::ACCEPTED, "permessage-deflate"},
        {"permessage-deflate; client_max_window_bits", Outcome::ACCEPTED, "permessage-deflate"},
        {"permessage-deflate; server_no_context_takeover", Outcome::ACCEPTED,
         "permessage-deflate; server_no_context_takeover"},
        {"permessage-deflate; client_no_context_takeover", Outcome::ACCEPTED,
         "permessage-deflate; client_no_context_takeover"},
    };
    for (const Case& c : cases) {
        expect_case(c, options);
    }
}

// Smaller windows on both sides: the server bound is always answered, and the client bound only
// when offered.
TEST(PermessageDeflateNegotiation, SmallerWindows) {
    CompressionOptions options;
    // A server window of 12 is announced even when the client named none. It also caps a larger
    // offer, so an offer of 14 becomes 12. A smaller offer is kept: 9 gives
    // server_max_window_bits=9 and a 9-bit server window.
    options.server_window_bits = 12;
    // The client bound of 10 goes into the answer only when the client offered
    // client_max_window_bits. A bare offer leaves the client window at 15. A client offer of 9,
    // below 10, is kept as 9 and leaves the parameter out of the answer. An offer of 12 is
    // answered with 10.
    options.client_window_bits = 10;
    const std::string both = BOTH_RESET;
    const std::vector<Case> cases = {
        // A smaller server window is announced; a client window only where the client offered to
        // honour one, since a client fails on an answer parameter it did not offer.
        {"permessage-deflate", Outcome::ACCEPTED, both + "; server_max_window_bits=12", 12, 15},
        {"permessage-deflate; client_max_window_bits", Outcome::ACCEPTED,
         both + "; server_max_window_bits=12; client_max_window_bits=10", 12, 10},
        {"permessage-deflate; client_max_window_bits=12", Outcome::ACCEPTED,
         both + "; server_max_window_bits=12; client_max_window_bits=10", 12, 10},
        {"permessage-deflate; client_max_window_bits=9", Outcome::ACCEPTED, both + "; server_max_window_bits=12", 12, 9},
        {"permessage-deflate; server_max_window_bits=14", Outcome::ACCEPTED, both + "; server_max_window_bits=12", 12,
         15},
        {"permessage-deflate; server_max_window_bits=9", Outcome::ACCEPTED, both + "; server_max_window_bits=9", 9, 15},
    };
    for (const Case& c : cases) {
        expect_case(c, options);
    }
}

}  // namespace
