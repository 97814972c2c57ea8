/*
 * Checks conversion between text and numbers in both directions, mostly through tables of input,
 * expected value and expected result flag. The parsers report success only when the whole input is
 * a valid number in range, yet the tables also pin the value they store on failure, so both parts
 * are compared in each row. Narrow and 16-bit strings are expected to agree. Formatters are
 * checked against fixed text, against the C library, and by parsing their output back. The last
 * fixture repeats a selection under a locale with a decimal comma.
 */
#include "base/string_number_conversions.h"

#include <locale.h>
#include <stdio.h>
#include <stdlib.h>

#include <cmath>
#include <limits>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/comma_locale.h"
#include "tests/support/test_support.h"


namespace base {
namespace {

// The output is expected even when success is false, because callers can see the stored value
// either way.
struct IntCase {
  const char* input;
  int output;
  bool success;
};

// A refused input still stores something: the digits read before the bad character ("4x2" gives
// 4), the nearest limit on overflow, or 0 when no digit was read. Leading whitespace is skipped
// but makes the result false. In "21474836470x" the overflow is met before the x, so the limit is
// stored, not a prefix.
const IntCase kIntCases[] = {
    {"42", 42, true},
    {"+42", 42, true},
    {"-42", -42, true},
    {"-0", 0, true},
    {"0", 0, true},
    {" 42", 42, false},
    {"\t\n\v\f\r42", 42, false},
    {"42 ", 42, false},
    {"4x2", 4, false},
    {"x42", 0, false},
    {"", 0, false},
    {"-", 0, false},
    {"+", 0, false},
    {" ", 0, false},
    {"+-1", 0, false},
    {"-+1", 0, false},
    {"--1", 0, false},
    {" -7", -7, false},
    {"-7x", -7, false},
    {"0x10", 0, false},
    {"1.5", 1, false},
    {"2147483647", 2147483647, true},
    {"2147483648", 2147483647, false},
    {"-2147483648", std::numeric_limits<int>::min(), true},
    {"-2147483649", std::numeric_limits<int>::min(), false},
    {"99999999999999999999", 2147483647, false},
    {"-99999999999999999999", std::numeric_limits<int>::min(), false},
    {"00000000000000000007", 7, true},
    {"21474836470x", 2147483647, false},
};

TEST(StringNumberConversionsTest, StringToInt) {
  for (const IntCase& c : kIntCases) {
    // No row expects 12345, so a parser that forgets to write its output fails the comparison. The
    // value is put back before each form for the same reason.
    int output = 12345;
    EXPECT_EQ(c.success, StringToInt(std::string(c.input), &output)) << c.input;
    EXPECT_EQ(c.output, output) << c.input;

    // The wide and range forms behave the same on the same digits.
    const std::string narrow(c.input);
    // Widening character by character is enough because the inputs are plain ASCII.
    const string16 wide(narrow.begin(), narrow.end());
    output = 12345;
    EXPECT_EQ(c.success, StringToInt(wide, &output)) << c.input;
    EXPECT_EQ(c.output, output) << c.input;
    output = 12345;
    EXPECT_EQ(c.success, StringToInt(narrow.begin(), narrow.end(), &output)) << c.input;
    EXPECT_EQ(c.output, output) << c.input;
    output = 12345;
    EXPECT_EQ(c.success, StringToInt(wide.data(), wide.data() + wide.size(), &output))
        << c.input;
    EXPECT_EQ(c.output, output) << c.input;
  }
}

TEST(StringNumberConversionsTest, StringToIntStopsAtEmbeddedNul) {
  int output = 0;
  // The explicit length of 4 keeps the NUL inside the string. The literal is split because "\03"
  // would be read as a single octal escape.
  EXPECT_FALSE(StringToInt(std::string("12\0"
                                       "3",
                                       4),
                           &output));
  EXPECT_EQ(12, output);
}

TEST(StringNumberConversionsTest, StringToIntOverRange) {
  const std::string text = "123456";
  int output = 0;
  // The end is exclusive, so offsets 1 to 4 cover "234" and the digits after the range are not
  // read.
  EXPECT_TRUE(StringToInt(text.begin() + 1, text.begin() + 4, &output));
  EXPECT_EQ(234, output);
  // An empty range fails like an empty string and overwrites the earlier 234 with 0.
  EXPECT_FALSE(StringToInt(text.begin(), text.begin(), &output));
  EXPECT_EQ(0, output);
}

TEST(StringNumberConversionsTest, WideWhitespaceIsSkippedButRefused) {
  int output = 0;
  // The ideographic space U+3000 and the no-break space U+00A0 count as leading whitespace: the
  // number after them is stored, but the call returns false.
  EXPECT_FALSE(StringToInt(string16(u"\u300012"), &output));
  EXPECT_EQ(12, output);
  EXPECT_FALSE(StringToInt(string16(u"\u00A0-3"), &output));
  EXPECT_EQ(-3, output);
  // A full-width digit is not a digit.
  EXPECT_FALSE(StringToInt(string16(u"1\uFF12"), &output));
  EXPECT_EQ(1, output);
}

TEST(StringNumberConversionsTest, StringToInt64) {
  const int64 kMax = std::numeric_limits<int64>::max();
  const int64 kMin = std::numeric_limits<int64>::min();
  // The two inputs just above the maximum overflow at different steps. For ...5808 the leading
  // digits still fit and only the last digit, 8 against a limit of 7, is too large; for ...5817
  // the leading digits alone already exceed a tenth of the maximum. 18446744073709551615 would
  // become -1 if it were allowed to wrap.
  const struct {
    const char* input;
    int64 output;
    bool success;
  } cases[] = {
      {"0", 0, true},
      {"42", 42, true},
      {"-42", -42, true},
      {"4294967296", 4294967296LL, true},
      {"-2147483649", -2147483649LL, true},
      {"9223372036854775807", kMax, true},
      {"9223372036854775808", kMax, false},
      {"9223372036854775817", kMax, false},
      {"-9223372036854775808", kMin, true},
      {"-9223372036854775809", kMin, false},
      {"18446744073709551615", kMax, false},
      {"123456789012345678901234567890", kMax, false},
      {" 12", 12, false},
      {"12 ", 12, false},
      {"1a", 1, false},
      {"", 0, false},
      {"-", 0, false},
  };
  for (const auto& c : cases) {
    int64 output = 12345;
    EXPECT_EQ(c.success, StringToInt64(std::string(c.input), &output)) << c.input;
    EXPECT_EQ(c.output, output) << c.input;

    const std::string narrow(c.input);
    const string16 wide(narrow.begin(), narrow.end());
    output = 12345;
    EXPECT_EQ(c.success, StringToInt64(wide, &output)) << c.input;
    EXPECT_EQ(c.output, output) << c.input;
  }
}

TEST(StringNumberConversionsTest, HexStringToInt) {
  // Up to eight significant hex digits are taken as a 32-bit pattern, so "80000000" is the minimum
  // and "FFFFFFFF" is -1, both successes. Leading zeros do not count towards the eight. Too large
  // a positive input stores -1, all bits set, and too large a negative one stores the minimum. A
  // bare "0x" is accepted as 0, while "x" without the zero is not.
  const struct {
    const char* input;
    int output;
    bool success;
  } cases[] = {
      {"ff", 255, true},
      {"FF", 255, true},
      {"0xff", 255, true},
      {"0XfF", 255, true},
      {"+0x1A", 26, true},
      {"0x", 0, true},
      {"-0x", 0, true},
      {"x", 0, false},
      {"-0x10", -16, true},
      {"7fffffff", 0x7FFFFFFF, true},
      {"80000000", std::numeric_limits<int>::min(), true},
      {"FFFFFFFF", -1, true},
      {"00000000FFFFFFFF", -1, true},
      {"100000000", -1, false},
      {"800000000", -1, false},
      {"FFFFFFFFFFFFFFFFFFFF", -1, false},
      {"-80000000", std::numeric_limits<int>::min(), true},
      {"-80000001", std::numeric_limits<int>::min(), false},
      {"0x0x1", 0, false},
      {"1g", 1, false},
      {" ff", 255, false},
      {"ff ", 255, false},
      {"", 0, false},
      {"-", 0, false},
  };
  for (const auto& c : cases) {
    int output = 12345;
    EXPECT_EQ(c.success, HexStringToInt(std::string(c.input), &output)) << c.input;
    EXPECT_EQ(c.output, output) << c.input;

    // Both range pointers must come from the same buffer, so the string needs a name here.
    const std::string text(c.input);
    output = 12345;
    EXPECT_EQ(c.success, HexStringToInt(text.data(), text.data() + text.size(), &output))
        << c.input;
    EXPECT_EQ(c.output, output) << c.input;
  }
}

TEST(StringNumberConversionsTest, StringToDouble) {
  // 9007199254740993 is 2^53 + 1, which a double cannot hold; it rounds to the even neighbour
  // ending in 992 and still counts as success. "1,5" stops at the comma and stores 1.
  const struct {
    const char* input;
    double output;
    bool success;
  } cases[] = {
      {"1.5", 1.5, true},     {"-2e3", -2000.0, true},
      {"0", 0.0, true},       {"+.25", 0.25, true},
      {"1e308", 1e308, true}, {"9007199254740993", 9007199254740992.0, true},
      {"1.5 ", 1.5, false},   {"1.5x", 1.5, false},
      {"1,5", 1.0, false},
  };
  for (const auto& c : cases) {
    double output = -1;
    EXPECT_EQ(c.success, StringToDouble(c.input, &output)) << c.input;
    EXPECT_DOUBLE_EQ(c.output, output) << c.input;
  }

  double output = 0;
  EXPECT_FALSE(StringToDouble(" 1.5", &output));
  EXPECT_FALSE(StringToDouble("\n1.5", &output));
  EXPECT_FALSE(StringToDouble("", &output));
  EXPECT_FALSE(StringToDouble("1e999", &output));  // Overflow.
  EXPECT_TRUE(std::isinf(output));
  EXPECT_FALSE(StringToDouble("-1e999", &output));
  EXPECT_FALSE(StringToDouble("1e-999", &output));  // Underflow.
  // The text before the NUL is stored although the call fails. As with the integers, the literal
  // is split so that the 2 does not join the octal escape.
  EXPECT_FALSE(StringToDouble(std::string("1.5\0"
                                          "2",
                                          5),
                              &output));
  EXPECT_EQ(1.5, output);
}

TEST(StringNumberConversionsTest, DoubleRoundTrips) {
  // Formatting keeps six decimals, so exact equality holds only for values that six decimals can
  // identify. 1e-6 is at that limit; adding something like 1e-7 would fail, as it prints as zero.
  const double values[] = {0.0,   1.0,      -1.0,       0.5,  1234567.125,
                           -0.25, 1e15 + 3, 4294967296, 1e-6, 123.456789};
  for (double value : values) {
    double parsed = 0;
    EXPECT_TRUE(StringToDouble(DoubleToString(value), &parsed)) << value;
    EXPECT_EQ(value, parsed) << value;
  }
  // Shortest and longest forms of strtod-style input read back exactly.
  double parsed = 0;
  EXPECT_TRUE(StringToDouble("2.2250738585072014e-308", &parsed));
  // For a double, min() is the smallest positive normal value, not the most negative one.
  EXPECT_EQ(std::numeric_limits<double>::min(), parsed);
  EXPECT_TRUE(StringToDouble("1.7976931348623157e308", &parsed));
  EXPECT_EQ(std::numeric_limits<double>::max(), parsed);
  EXPECT_TRUE(StringToDouble("0.1", &parsed));
  EXPECT_EQ(0.1, parsed);
}

TEST(StringNumberConversionsTest, DoubleToString) {
  // The output has six decimals and no exponent, whatever the size. Large values show the digits
  // of the stored double: 1e23 is not representable, so its neighbour 99999999999999991611392
  // appears. Negative zero keeps its sign, and 0.0000004 rounds to zero.
  const struct {
    double input;
    const char* output;
  } cases[] = {
      {1.5, "1.500000"},
      {0.0, "0.000000"},
      {-0.0, "-0.000000"},
      {-0.25, "-0.250000"},
      {1e20, "100000000000000000000.000000"},
      {0.0000015, "0.000002"},
      {0.0000004, "0.000000"},
      {123456.789, "123456.789000"},
      {1e23, "99999999999999991611392.000000"},
      {-1e23, "-99999999999999991611392.000000"},
      {1e24, "999999999999999983222784.000000"},
      {-1e24, "-999999999999999983222784.000000"},
      {std::numeric_limits<double>::infinity(), "inf"},
      {-std::numeric_limits<double>::infinity(), "-inf"},
      {std::numeric_limits<double>::quiet_NaN(), "nan"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(c.output, DoubleToString(c.input)) << c.output;

  // Rounding agrees with the C library's "%f" (this program runs in the "C" locale).
  const double values[] = {0.0000005,          2.5e-7,        0.1234565, 2.675,
                           1.0000005,          -7.5e-7,       5e-324,    1e-300,
                           33554432.000000119, 123456789.0125};
  // Several values sit near a half at the seventh decimal, such as 0.0000005, so the result
  // depends on the exact binary value and not on the decimal text. 5e-324 is the smallest positive
  // double and must still print as zero.
  for (double value : values) {
    char expected[64];
    snprintf(expected, sizeof(expected), "%f", value);
    EXPECT_EQ(expected, DoubleToString(value)) << value;
  }
}

TEST(StringNumberConversionsTest, DoubleToStringOfHugeValuesIsComplete) {
  const std::string text = DoubleToString(1e308);
  // 1e308 has 309 integer digits; the other 7 characters are the point and six decimals.
  ASSERT_EQ(309u + 7u, text.size());
  // These digits go past the 17 that identify a double, so padding with zeros after them would be
  // caught.
  EXPECT_EQ("1000000000000000010979", text.substr(0, 22));
  EXPECT_EQ(".000000", text.substr(309));

  const std::string most_negative = DoubleToString(-std::numeric_limits<double>::max());
  // The extra character is the minus sign.
  EXPECT_EQ(1u + 309u + 7u, most_negative.size());
  double parsed = 0;
  EXPECT_TRUE(StringToDouble(most_negative, &parsed));
  EXPECT_EQ(-std::numeric_limits<double>::max(), parsed);

  // Agrees with the C library's own "%f" in the "C" locale.
  char expected[400];
  // 3.0e250 needs 251 digits, a point, six decimals and the terminator, 259 bytes in all, which
  // fits the 400-byte buffer.
  snprintf(expected, sizeof(expected), "%f", 3.0e250);
  EXPECT_EQ(expected, DoubleToString(3.0e250));
}

TEST(StringNumberConversionsTest, IntegerFormatting) {
  EXPECT_EQ("0", IntToString(0));
  EXPECT_EQ("42", IntToString(42));
  EXPECT_EQ("-42", IntToString(-42));
  EXPECT_EQ("2147483647", IntToString(std::numeric_limits<int>::max()));
  // The minimum has no positive counterpart in int, so a formatter cannot simply negate the value
  // and print its digits.
  EXPECT_EQ("-2147483648", IntToString(std::numeric_limits<int>::min()));
  EXPECT_EQ(u"-2147483648", IntToWString(std::numeric_limits<int>::min()));
  EXPECT_EQ(u"7", IntToWString(7));

  EXPECT_EQ("0", UintToString(0));
  EXPECT_EQ("4294967295", UintToString(std::numeric_limits<unsigned int>::max()));
  EXPECT_EQ(u"4294967295", UintToWString(std::numeric_limits<unsigned int>::max()));

  EXPECT_EQ("0", Int64ToString(0));
  EXPECT_EQ("9223372036854775807", Int64ToString(std::numeric_limits<int64>::max()));
  EXPECT_EQ("-9223372036854775808", Int64ToString(std::numeric_limits<int64>::min()));
  EXPECT_EQ(u"-9223372036854775808", Int64ToWString(std::numeric_limits<int64>::min()));

  EXPECT_EQ("0", Uint64ToString(0));
  EXPECT_EQ("10", Uint64ToString(10));
  EXPECT_EQ("18446744073709551615", Uint64ToString(std::numeric_limits<uint64>::max()));
  EXPECT_EQ(u"18446744073709551615", Uint64ToWString(std::numeric_limits<uint64>::max()));
}

TEST(StringNumberConversionsTest, FormattedIntegersParseBack) {
  // Both ends of the range are included because they are the values that parse successfully with
  // no room to spare; one step further would overflow.
  const int64 values[] = {0,
                          1,
                          -1,
                          999,
                          -1000,
                          4294967295LL,
                          std::numeric_limits<int64>::max(),
                          std::numeric_limits<int64>::min()};
  for (int64 value : values) {
    int64 parsed = 0;
    EXPECT_TRUE(StringToInt64(Int64ToString(value), &parsed)) << value;
    EXPECT_EQ(value, parsed);
    EXPECT_TRUE(StringToInt64(Int64ToWString(value), &parsed)) << value;
    EXPECT_EQ(value, parsed);
  }
}

TEST(StringNumberConversionsTest, HexEncode) {
  // A zero length yields an empty string even with a null pointer.
  EXPECT_EQ("", HexEncode(nullptr, 0));
  const uint8 bytes[] = {0x01, 0xAB};
  // Each byte becomes two upper-case digits, high half first, and 0x01 keeps its leading zero.
  EXPECT_EQ("01AB", HexEncode(bytes, sizeof(bytes)));
  const uint8 all_digits[] = {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF, 0x00, 0xFF};
  EXPECT_EQ("0123456789ABCDEF00FF", HexEncode(all_digits, sizeof(all_digits)));
}

TEST(StringNumberConversionsTest, HexStringToBytes) {
  // Digits are read in pairs, and pairs decoded before a bad one stay in the output: "010g" leaves
  // 0x01. An odd length is refused before anything is stored, so "1ab" leaves nothing. No prefix
  // is recognised, and "0x01" fails on its first pair.
  const struct {
    const char* input;
    std::vector<uint8> output;
    bool success;
  } cases[] = {
      {"01ab", {0x01, 0xAB}, true},
      {"0123456789ABCDEFabcdef",
       {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF, 0xAB, 0xCD, 0xEF},
       true},
      {"", {}, false},
      {"1ab", {}, false},
      {"0g", {}, false},
      {"010g", {0x01}, false},
      {"01 2", {0x01}, false},
      {"0x01", {}, false},
  };
  for (const auto& c : cases) {
    // A new vector for each row keeps bytes from an earlier case out of the comparison.
    std::vector<uint8> output;
    EXPECT_EQ(c.success, HexStringToBytes(c.input, &output)) << c.input;
    EXPECT_EQ(c.output, output) << c.input;
  }

  const uint8 bytes[] = {0x00, 0x7F, 0x80, 0xFF};
  std::vector<uint8> decoded;
  EXPECT_TRUE(HexStringToBytes(HexEncode(bytes, sizeof(bytes)), &decoded));
  EXPECT_EQ(std::vector<uint8>(bytes, bytes + sizeof(bytes)), decoded);
}

// Runs with the process locale set to one whose decimal point is a comma.
class CommaLocaleTest : public testing::Test {
 protected:
  // Skipping here prevents the test body from running, but TearDown still runs and releases the
  // locale object.
  void SetUp() override {
    locale_.reset(new test::ScopedCommaDecimalLocale);
    if (!locale_->active())
      GTEST_SKIP() << "no locale with a comma decimal point is available";
  }
  void TearDown() override { locale_.reset(); }

 private:
  std::unique_ptr<test::ScopedCommaDecimalLocale> locale_;
};

TEST_F(CommaLocaleTest, ConversionsKeepThePoint) {
  // C library formatting would print a comma under this locale, so these fail if the conversion
  // follows the process locale.
  EXPECT_EQ("1.500000", DoubleToString(1.5));
  EXPECT_EQ("-1234567.250000", DoubleToString(-1234567.25));

  double output = 0;
  EXPECT_TRUE(StringToDouble("1.5", &output));
  EXPECT_EQ(1.5, output);
  // The locale's own separator must be refused too; otherwise the same text would parse
  // differently from one machine to another.
  EXPECT_FALSE(StringToDouble("1,5", &output));
  EXPECT_TRUE(StringToDouble("-2e3", &output));
  EXPECT_EQ(-2000.0, output);

  // Large integers must come out without grouping separators.
  EXPECT_EQ("1234567", IntToString(1234567));
  EXPECT_EQ("18446744073709551615", Uint64ToString(std::numeric_limits<uint64>::max()));
  int value = 0;
  EXPECT_TRUE(StringToInt("1234567", &value));
  EXPECT_EQ(1234567, value);
}

}  // namespace
}  // namespace base
