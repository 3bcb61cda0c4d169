// Draft-76 key arithmetic and the offered sub-protocol list.
#include "apr_pool_test.h"
#include "handshake.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Two lowercase digits per byte, high nibble first: 0x2a gives "2a".
std::string hex(const unsigned char* bytes, std::size_t n) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (std::size_t i = 0; i < n; ++i) {
        out += digits[bytes[i] >> 4];
        out += digits[bytes[i] & 15];
    }
    return out;
}

TEST(HandshakeKey, TheWellKnownExampleGivesItsAnswer) {
    // Only the first eight characters are used as key 3; the terminating NUL is not part of it.
    const auto* key3 = reinterpret_cast<const unsigned char*>("Tm[K T2u");
    unsigned char answer[quenlo::ANSWER_SIZE];
    // compute_answer returns 0 on success and -1 when it refuses; the answer is compared as raw
    // bytes.
    ASSERT_EQ(quenlo::compute_answer("18x 6]8vM;54 *(5:  {   U1]8  z [  8", "1_ tx7X d  <  nw  334J702) 7]o}` 0", key3,
                                     answer),
              0);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(answer), sizeof answer), "fQJ,fN/4F4!~K~MH");
}

struct KeyCase {
    const char* name;
    const char* key;
    std::uint32_t number;
    std::uint32_t spaces;
    const char* quotient_hex;  // block bytes 0-3 when used as key 1; null when the key is refused
};

class KeyBlock : public ::testing::TestWithParam<KeyCase> {};

TEST_P(KeyBlock, ParsesDigitsAndSpacesAndDividesOrRefuses) {
    const KeyCase& c = GetParam();
    // Preset to 99 so the test shows parse_key writes the count even when it is 0, as in NoSpace
    // and Empty.
    std::uint32_t spaces = 99;
    EXPECT_EQ(quenlo::parse_key(c.key, &spaces), c.number);
    EXPECT_EQ(spaces, c.spaces);

    const unsigned char key3[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    unsigned char block[16] = {};
    // Block layout checked below: bytes 0-3 hold key 1's number divided by its space count,
    // big-endian; bytes 4-7 hold key 2's, 42 / 1 = 0x2a; bytes 8-15 are key 3 as given.
    const int result = quenlo::build_key_block(c.key, "4 2", key3, block);  // key 2: 42 / 1
    if (c.quotient_hex == nullptr) {
        EXPECT_EQ(result, -1);
        // Tested as key 2 as well: a bad second key is refused too.
        EXPECT_EQ(quenlo::build_key_block("4 2", c.key, key3, block), -1);
        return;
    }
    ASSERT_EQ(result, 0);
    EXPECT_EQ(hex(block, 16), std::string(c.quotient_hex) + "0000002a" + "0102030405060708");
}

// " 3 0 " has digits 30 and three spaces, giving 10 (0x0a); "1 0  " leaves a remainder (10 / 3),
// so it is refused; no spaces at all is refused rather than divided by zero; 4294967296 = 2^32
// wraps to 0, and 0 / 1 is accepted. Bytes that are neither digits nor spaces are skipped.
INSTANTIATE_TEST_SUITE_P(
    Keys, KeyBlock,
    ::testing::Values(KeyCase{"TwelveOneSpace", "1 2", 12, 1, "0000000c"},
                      KeyCase{"WrapsModulo2To32", "4294967296 ", 0, 1, "00000000"},
                      KeyCase{"LettersBetweenDigitsIgnored", "1a2b 3c", 123, 1, "0000007b"},
                      KeyCase{"HighBytesIgnored", "\xC3\xA9" "8 8", 88, 1, "00000058"},
                      KeyCase{"DividedBySpaceCount", " 3 0 ", 30, 3, "0000000a"},
                      KeyCase{"NoSpace", "12", 12, 0, nullptr},
                      KeyCase{"Remainder", "1 0  ", 10, 3, nullptr},
                      KeyCase{"Empty", "", 0, 0, nullptr}),
    [](const auto& info) { return std::string(info.param.name); });

// A null in any one of the four arguments gives -1.
TEST(HandshakeKey, NullArgumentsAreRefused) {
    const unsigned char key3[8] = {};
    unsigned char answer[16];
    EXPECT_EQ(quenlo::compute_answer(nullptr, "1 2", key3, answer), -1);
    EXPECT_EQ(quenlo::compute_answer("1 2", nullptr, key3, answer), -1);
    EXPECT_EQ(quenlo::compute_answer("1 2", "1 2", nullptr, answer), -1);
    EXPECT_EQ(quenlo::compute_answer("1 2", "1 2", key3, nullptr), -1);
}

TEST(HandshakeKey, PutBe32WritesMostSignificantFirst) {
    unsigned char out[4];
    quenlo::put_be32(0x0102A0FFu, out);
    EXPECT_EQ(hex(out, 4), "0102a0ff");
}

class SubprotocolList : public unit_test::AprPoolTest {
protected:
    std::vector<std::string> names(const char* value) {
        const apr_array_header_t* list = quenlo::parse_subprotocol_list(pool_, value);
        // A null list is shown as "<null>" so it can be compared like any list of names.
        return list == nullptr ? std::vector<std::string>{"<null>"} : unit_test::strings_of(list);
    }
};

// Only the space character separates names: commas and tabs stay inside a name, runs of spaces
// give no empty names, and a blank, empty or null value gives a null list rather than an empty
// one.
TEST_F(SubprotocolList, CutsAtSpacesOnly) {
    using V = std::vector<std::string>;
    EXPECT_EQ(names("chat  superchat"), (V{"chat", "superchat"}));
    EXPECT_EQ(names("  a b   c "), (V{"a", "b", "c"}));
    EXPECT_EQ(names("a,b"), (V{"a,b"}));
    EXPECT_EQ(names("a\tb"), (V{"a\tb"}));
    EXPECT_EQ(names("   "), (V{"<null>"}));
    EXPECT_EQ(names(""), (V{"<null>"}));
    EXPECT_EQ(names(nullptr), (V{"<null>"}));
}

}  // namespace
