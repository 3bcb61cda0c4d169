// RFC 6455 handshake pieces: the accept value, key form, request checks and the offered protocol list.
#include "apr_pool_test.h"
#include "rfc6455_handshake.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using quenlo::Rfc6455Request;
using quenlo::Rfc6455Verdict;

// The buffer is sized by ACCEPT_SIZE; compute_accept fills it with a NUL-terminated string, which
// is what EXPECT_STREQ reads.
TEST(Rfc6455Handshake, AcceptValueOfTheRfcExample) {
    char accept[quenlo::ACCEPT_SIZE];
    quenlo::compute_accept("dGhlIHNhbXBsZSBub25jZQ==", accept);
    EXPECT_STREQ(accept, "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
}

// A valid key is exactly 24 characters of base64 that decode to 16 bytes. Both lengths are
// checked: 23 or 25 characters fail, and so do 24 characters that decode to 17 bytes. Null, empty,
// embedded spaces and a comma-joined pair of keys are refused.
TEST(Rfc6455Handshake, KeyForm) {
    EXPECT_TRUE(quenlo::valid_key("dGhlIHNhbXBsZSBub25jZQ=="));
    EXPECT_TRUE(quenlo::valid_key("AAAAAAAAAAAAAAAAAAAAAA=="));
    EXPECT_FALSE(quenlo::valid_key(nullptr));
    EXPECT_FALSE(quenlo::valid_key(""));
    EXPECT_FALSE(quenlo::valid_key("dGhlIHNhbXBsZSBub25jZQ="));     // 23 characters
    EXPECT_FALSE(quenlo::valid_key("dGhlIHNhbXBsZSBub25jZQ==="));   // 25
    EXPECT_FALSE(quenlo::valid_key("dGhlIHNhbXBsZSBub25jZSE="));    // 17 bytes
    EXPECT_FALSE(quenlo::valid_key("dGhlIHNhbXBsZSBub25j"));        // 15 bytes, no padding
    EXPECT_FALSE(quenlo::valid_key("dGhlIHNhbXBsZSBub2 jZQ=="));    // not base64
    EXPECT_FALSE(quenlo::valid_key("dGhlIHNhbXBsZSBub25jZQ==, x")); // two keys joined
}

// header_has_token splits the value on commas, trims spaces and tabs around each element, and
// compares whole elements without regard to case. So "UPGRADE" matches but "upgrades" does not. A
// null or empty header holds no token.
TEST(Rfc6455Handshake, TokenLists) {
    EXPECT_TRUE(quenlo::header_has_token("Upgrade", "upgrade"));
    EXPECT_TRUE(quenlo::header_has_token("keep-alive, Upgrade", "upgrade"));
    EXPECT_TRUE(quenlo::header_has_token("keep-alive,\tUPGRADE ,x", "upgrade"));
    EXPECT_FALSE(quenlo::header_has_token("keep-alive", "upgrade"));
    EXPECT_FALSE(quenlo::header_has_token("upgrades", "upgrade"));
    EXPECT_FALSE(quenlo::header_has_token("", "upgrade"));
    EXPECT_FALSE(quenlo::header_has_token(nullptr, "upgrade"));
}

// A request that passes every check; each verdict case alters one or two fields of it.
// http_version uses the major*1000+minor form, so 1001 is HTTP/1.1, 1000 is HTTP/1.0 and 2000 is
// HTTP/2.
Rfc6455Request good() {
    Rfc6455Request r;
    r.is_get = true;
    r.http_version = 1001;
    r.host = "127.0.0.1";
    r.upgrade = "websocket";
    r.connection = "Upgrade";
    r.key = "dGhlIHNhbXBsZSBub25jZQ==";
    r.version = "13";
    return r;
}

// Each case carries a captureless lambda, converted to a plain function pointer, plus the expected
// verdict. Its name becomes the test name.
struct VerdictCase {
    const char* name;
    void (*change)(Rfc6455Request&);
    Rfc6455Verdict verdict;
};

class Verdicts : public ::testing::TestWithParam<VerdictCase> {};

// Each parameter starts from a fresh good() request, so one case's change never leaks into
// another.
TEST_P(Verdicts, OfTheRequest) {
    Rfc6455Request request = good();
    GetParam().change(request);
    EXPECT_EQ(quenlo::check_rfc6455_request(request), GetParam().verdict);
}

// The cases set the split between the two refusals. A well-formed version other than 13 (0, 8, 14,
// 255) asks the client to upgrade. A version that is not a plain number up to 255, such as "256",
// "013" or "thirteen", is a bad request. A bad key gives BAD_REQUEST even with version 8, so the
// key is judged before the version.
INSTANTIATE_TEST_SUITE_P(
    Requests, Verdicts,
    ::testing::Values(
        VerdictCase{"Good", [](Rfc6455Request&) {}, Rfc6455Verdict::ACCEPT},
        VerdictCase{"ListsAndCase",
                    [](Rfc6455Request& r) {
                        r.upgrade = "WebSocket";
                        r.connection = "keep-alive, Upgrade";
                    },
                    Rfc6455Verdict::ACCEPT},
        VerdictCase{"Http2Version", [](Rfc6455Request& r) { r.http_version = 2000; }, Rfc6455Verdict::ACCEPT},
        VerdictCase{"NotGet", [](Rfc6455Request& r) { r.is_get = false; }, Rfc6455Verdict::BAD_REQUEST},
        VerdictCase{"Http10", [](Rfc6455Request& r) { r.http_version = 1000; }, Rfc6455Verdict::BAD_REQUEST},
        VerdictCase{"NoHost", [](Rfc6455Request& r) { r.host = nullptr; }, Rfc6455Verdict::BAD_REQUEST},
        VerdictCase{"NoUpgrade", [](Rfc6455Request& r) { r.upgrade = nullptr; }, Rfc6455Verdict::BAD_REQUEST},
        VerdictCase{"OtherUpgrade", [](Rfc6455Request& r) { r.upgrade = "h2c"; }, Rfc6455Verdict::BAD_REQUEST},
        VerdictCase{"ConnectionWithoutUpgrade", [](Rfc6455Request& r) { r.connection = "keep-alive"; },
                    Rfc6455Verdict::BAD_REQUEST},
        VerdictCase{"NoKey", [](Rfc6455Request& r) { r.key = nullptr; }, Rfc6455Verdict::BAD_REQUEST},
        VerdictCase{"ShortKey", [](Rfc6455Request& r) { r.key = "c2hvcnQ="; }, Rfc6455Verdict::BAD_REQUEST},
        VerdictCase{"NoVersion", [](Rfc6455Request& r) { r.version = nullptr; }, Rfc6455Verdict::BAD_REQUEST},
        VerdictCase{"VersionNotANumber", [](Rfc6455Request& r) { r.version = "thirteen"; },
                    Rfc6455Verdict::BAD_REQUEST},
        VerdictCase{"Version8", [](Rfc6455Request& r) { r.version = "8"; }, Rfc6455Verdict::UPGRADE_REQUIRED},
        VerdictCase{"Version14", [](Rfc6455Request& r) { r.version = "14"; }, Rfc6455Verdict::UPGRADE_REQUIRED},
        VerdictCase{"Version255", [](Rfc6455Request& r) { r.version = "255"; }, Rfc6455Verdict::UPGRADE_REQUIRED},
        VerdictCase{"Version0", [](Rfc6455Request& r) { r.version = "0"; }, Rfc6455Verdict::UPGRADE_REQUIRED},
        VerdictCase{"VersionOver255", [](Rfc6455Request& r) { r.version = "256"; }, Rfc6455Verdict::BAD_REQUEST},
        VerdictCase{"VersionWithLeadingZero", [](Rfc6455Request& r) { r.version = "013"; },
                    Rfc6455Verdict::BAD_REQUEST},
        VerdictCase{"BadKeyWinsOverVersion",
                    [](Rfc6455Request& r) {
                        r.version = "8";
                        r.key = "x";
                    },
                    Rfc6455Verdict::BAD_REQUEST}),
    [](const auto& info) { return std::string(info.param.name); });

// Fixture supplying pool_; names() turns the pool-allocated protocol list into strings for
// comparison.
class Pool : public unit_test::AprPoolTest {
protected:
    std::vector<std::string> names(const char* value) {
        return unit_test::strings_of(quenlo::parse_offered_protocols(pool_, value));
    }
};

TEST_F(Pool, OfferedProtocolsAreCommaSeparated) {
    using V = std::vector<std::string>;
    EXPECT_EQ(names("chat"), V{"chat"});
    // Several headers arrive joined by ", ".
    EXPECT_EQ(names("chat, superchat,dumb-increment-protocol"), (V{"chat", "superchat", "dumb-increment-protocol"}));
    // Spaces and tabs around names are trimmed, and empty elements between or after commas are
    // dropped.
    EXPECT_EQ(names(" a ,, \tb\t,"), (V{"a", "b"}));
    EXPECT_EQ(names(""), V{});
    EXPECT_EQ(names(" , "), V{});
    // A null header and a header with no names both give a null list; the same input through
    // names() comes back as an empty vector.
    EXPECT_EQ(quenlo::parse_offered_protocols(pool_, nullptr), nullptr);
    EXPECT_EQ(quenlo::parse_offered_protocols(pool_, " , "), nullptr);
}

}  // namespace
