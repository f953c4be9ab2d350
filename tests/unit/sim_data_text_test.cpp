// The data text encoding as twsim writes and reads it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "data_text.h"

namespace {

using twsim::decode_data_text;
using twsim::encode_data_text;

// Copies each character as one byte, so "" gives an empty vector.
std::vector<uint8_t> bytes_of(const std::string& s) {
    return {s.begin(), s.end()};
}

struct known_text {
    const char* bytes;
    const char* text;
};

// Each pair is checked both ways. The closing characters differ from standard base64: one byte
// gives "YQAA==" where standard base64 gives "YQ==".
TEST(SimDataText, EncodesWithItsOwnClosingCharacters) {
    const known_text cases[] = {
        {"", ""},        {"abc", "YWJj"},        {"a", "YQAA=="},
        {"ab", "YWIA="}, {"abcd", "YWJjZAAA=="}, {"abcde", "YWJjZGUA="},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(encode_data_text(bytes_of(c.bytes)), c.text) << c.bytes;
        const auto decoded = decode_data_text(c.text);
        ASSERT_TRUE(decoded) << c.text;
        EXPECT_EQ(*decoded, bytes_of(c.bytes)) << c.text;
    }
}

// The vector passed in has `length` bytes, from 0 to 299. Because 7 is coprime with 256, length *
// 7 + 3 takes every byte value over any 256 consecutive lengths.
TEST(SimDataText, RoundTripsEveryByteValueAndLength) {
    std::vector<uint8_t> all;
    for (int length = 0; length < 300; ++length) {
        const auto decoded = decode_data_text(encode_data_text(all));
        ASSERT_TRUE(decoded) << length;
        ASSERT_EQ(*decoded, all) << length;
        all.push_back(static_cast<uint8_t>(length * 7 + 3));
    }
}

// The last two texts carry too much padding and a space between groups.
TEST(SimDataText, RefusesTextsThatDoNotDecode) {
    const char* bad[] = {
        "YQ==", // the common padding: length less P is not a multiple of 4
        "YWI=", // likewise
        "=",    // negative size
        "==",   // negative size
        "YWJ",  // three symbols
        "YW*j", // outside the alphabet
        "YW=j", // '=' among the symbols
        "YWJjY===", "YWJj YWJj",
    };
    for (const char* text : bad)
        EXPECT_FALSE(decode_data_text(text)) << text;
}

// Authorization headers use standard base64 with ordinary '=' padding, not the data text closing
// characters.
TEST(SimDataText, StandardBase64ForAuthorization) {
    EXPECT_EQ(twsim::encode_standard_base64("admin:twsim"), "YWRtaW46dHdzaW0=");
    EXPECT_EQ(twsim::encode_standard_base64("a"), "YQ==");
    EXPECT_EQ(twsim::encode_standard_base64("abc"), "YWJj");
}

} // namespace
