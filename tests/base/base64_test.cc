/*
 * Tests Base64Encode and Base64Decode against a table of known pairs, a round trip over all byte
 * values, and malformed text. Most tests fill the output with a marker first, to show that success
 * replaces it and failure leaves it alone.
 */
#include "base/base64.h"

#include <string>

#include "gtest/gtest.h"

namespace base {
namespace {

// Both sides are std::string, so a plain text may contain zero bytes when built with an explicit
// length.
struct Vector {
  std::string plain;
  std::string encoded;
};

// RFC 4648 section 10, and a few binary inputs.
const Vector kVectors[] = {
    {"", ""},
    {"f", "Zg=="},
    {"fo", "Zm8="},
    {"foo", "Zm9v"},
    {"foob", "Zm9vYg=="},
    {"fooba", "Zm9vYmE="},
    {"foobar", "Zm9vYmFy"},
    {"a", "YQ=="},
    {"ab", "YWI="},
    {"abc", "YWJj"},
    {std::string("\0", 1), "AA=="},
    {std::string("\0\0\0", 3), "AAAA"},
    {"\xFF\xFF\xFF", "////"},
    {"\xFB\xEF\xBE", "++++"},
    {std::string(
         "\x00\x10\x83\x10\x51\x87\x20\x92\x8B\x30\xD3\x8F\x41\x14\x93\x51\x55\x97"
         "\x61\x96\x9B\x71\xD7\x9F\x82\x18\xA3\x92\x59\xA7\xA2\x9A\xAB\xB2\xDB\xAF"
         "\xC3\x1C\xB3\xD3\x5D\xB7\xE3\x9E\xBB\xF3\xDF\xBF",
         48),
     "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/"},
};

TEST(Base64Test, EncodesVectors) {
  for (const Vector& v : kVectors) {
    std::string out = "previous";
    EXPECT_TRUE(Base64Encode(v.plain, &out));
    EXPECT_EQ(v.encoded, out) << v.encoded;
  }
}

TEST(Base64Test, DecodesVectors) {
  for (const Vector& v : kVectors) {
    std::string out = "previous";
    EXPECT_TRUE(Base64Decode(v.encoded, &out)) << v.encoded;
    EXPECT_EQ(v.plain, out) << v.encoded;
  }
}

TEST(Base64Test, RoundTripsEveryByteValueAndLength) {
  std::string all;
  for (int i = 0; i < 256; ++i)
    all.push_back(static_cast<char>(i));
  for (size_t length = 0; length <= all.size(); ++length) {
    // Takes the tail of the byte sequence, so length 1 is the byte 0xFF and length 256 covers
    // every value.
    const std::string plain = all.substr(all.size() - length);
    std::string encoded, decoded;
    ASSERT_TRUE(Base64Encode(plain, &encoded));
    // Each started group of three bytes gives four characters: 4 bytes make (4 + 2) / 3 = 2
    // groups, hence 8 characters.
    EXPECT_EQ((length + 2) / 3 * 4, encoded.size());
    ASSERT_TRUE(Base64Decode(encoded, &decoded));
    EXPECT_EQ(plain, decoded);
  }
}

TEST(Base64Test, IgnoresLowBitsOfTheLastCharacter) {
  std::string out;
  // Q is 010000 and R is 010001. One output byte needs just the top two bits of the second
  // character, so both decode to "a".
  EXPECT_TRUE(Base64Decode("YR==", &out));
  EXPECT_EQ("a", out);
  EXPECT_TRUE(Base64Decode("YWJ=", &out));
  EXPECT_EQ("ab", out);
  EXPECT_TRUE(Base64Decode("YWL=", &out));
  EXPECT_EQ("ab", out);
}

TEST(Base64Test, RejectsMalformedInputAndKeepsTheOutput) {
  // Covers incomplete groups, misplaced or excess padding, whitespace, the URL-safe characters,
  // non-ASCII bytes and an embedded zero.
  const std::string kBad[] = {"YQ",
                              "YQ=",
                              "Y",
                              "YQ=A",
                              "A===",
                              "====",
                              "YQ==\n",
                              "Y Q=",
                              "YQ==YQ==x",
                              "YW\nJj",
                              "YW-j",
                              "YW_j",
                              "YWJj====",
                              "=YWJ",
                              "YW=j",
                              "Y===",
                              "YWJjYQ=A",
                              "\xC3\xA9YQ",
                              std::string("YW\0j", 4)};
  for (const std::string& bad : kBad) {
    std::string out = "unchanged";
    EXPECT_FALSE(Base64Decode(bad, &out)) << bad;
    // Holds even when a valid group precedes the error, as in "YWJj====", so no partial result may
    // reach the output.
    EXPECT_EQ("unchanged", out) << bad;
  }
}

TEST(Base64Test, EmptyInput) {
  std::string out = "x";
  EXPECT_TRUE(Base64Decode(StringSlice(), &out));
  EXPECT_EQ("", out);
  out = "x";
  EXPECT_TRUE(Base64Encode(StringSlice(), &out));
  EXPECT_EQ("", out);
}

// The output grows from 6 to 8 characters here, so the input must not be overwritten while it is
// still being read.
TEST(Base64Test, OutputMayBeTheInputString) {
  std::string text = "foobar";
  EXPECT_TRUE(Base64Encode(text, &text));
  EXPECT_EQ("Zm9vYmFy", text);
  EXPECT_TRUE(Base64Decode(text, &text));
  EXPECT_EQ("foobar", text);
}

}  // namespace
}  // namespace base
