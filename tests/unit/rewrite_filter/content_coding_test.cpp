// Which Content-Encoding values leave a body as text.
#include "content_coding.h"

#include <gtest/gtest.h>

namespace {

// No value, an empty value and one holding only commas count as identity. A list counts only if
// every entry is identity, matched without regard to case and with blanks and tabs trimmed;
// "ident" and "identityx" are not identity.
TEST(ContentCoding, OnlyIdentityLeavesTheBodyAsText) {
    const std::pair<const char*, bool> cases[] = {
        {nullptr, true},
        {"", true},
        {"identity", true},
        {"IDENTITY", true},
        {" identity ,\tIdentity", true},
        {",", true},
        {"gzip", false},
        {"x-gzip", false},
        {"br", false},
        {"identity, gzip", false},
        {"gzip, identity", false},
        {"identityx", false},
        {"ident", false},
        {"some-coding-nobody-knows", false},
    };
    for (const auto& [value, identity] : cases) {
        EXPECT_EQ(rewrite_filter::is_identity_coding(value), identity) << (value != nullptr ? value : "(none)");
    }
}

}  // namespace
