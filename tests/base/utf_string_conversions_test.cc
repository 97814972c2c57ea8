/*
 * Tests conversion of whole texts between UTF-8 and 16-bit strings, checking the text produced and
 * the flag that tells whether the input was well formed. Two parameterized suites, one for each
 * direction, pass their rows through the functions that return a string and those that fill an
 * output and return the flag. Bad input does not end a conversion: U+FFFD takes its place and the
 * rest is still converted. Plain tests add round trips, slices, null input and ASCII widening.
 */
#include "base/utf_string_conversions.h"

#include <string>
#include <vector>

#include "base/utf_string_conversion_utils.h"
#include "gtest/gtest.h"

namespace base {
namespace {

// A row that expects string16(2, kFFFD) says that its input holds two separate errors.
const char16 kFFFD = 0xFFFD;

// The valid flag applies to the forms with an output, as the returning forms have no way to report
// an error. The string members carry their own length, so a row can contain zero units.
struct UTF8Case {
  const char* name;
  std::string utf8;
  string16 expected;
  bool valid;
};

// Keeps the registered test names short: a case prints as its name.
void PrintTo(const UTF8Case& c, std::ostream* os) {
  *os << c.name;
}

class UTF8ToWideTest : public ::testing::TestWithParam<UTF8Case> {};

// Wide text is string16 here, so the Wide and UTF16 functions share one expected value.
TEST_P(UTF8ToWideTest, Converts) {
  const UTF8Case& c = GetParam();
  EXPECT_EQ(c.expected, UTF8ToWide(c.utf8));
  EXPECT_EQ(c.expected, UTF8ToUTF16(c.utf8));

  // The junk shows that a conversion replaces the old output rather than appending to it.
  string16 out = u"junk";
  EXPECT_EQ(c.valid, UTF8ToWide(c.utf8.data(), c.utf8.size(), &out));
  EXPECT_EQ(c.expected, out);
  out = u"junk";
  EXPECT_EQ(c.valid, UTF8ToUTF16(c.utf8.data(), c.utf8.size(), &out));
  EXPECT_EQ(c.expected, out);
}

// Replacements follow the extent of each failed read: F4 90 80 before an A gives one for three
// bytes and keeps the A, while 80 80 gives two. Some literals are split before the A because a hex
// escape would otherwise swallow it as another digit.
const UTF8Case kUTF8Cases[] = {
    {"Empty", "", u"", true},
    {"Ascii", "hello", u"hello", true},
    {"EmbeddedNul", std::string("a\0b", 3), string16(u"a\0b", 3), true},
    {"TwoByte", "\xC3\xA9", u"\u00E9", true},
    {"ThreeByte", "\xE4\xB8\xAD", u"\u4E2D", true},
    {"FourByte", "\xF0\x9F\x98\x80", u"\U0001F600", true},
    {"Highest", "\xF4\x8F\xBF\xBF", u"\U0010FFFF", true},
    {"ReplacementInInput", "\xEF\xBF\xBD", u"\uFFFD", true},
    {"NoncharacterFFFE", "\xEF\xBF\xBE", u"\uFFFE", true},
    {"NoncharacterFDD0", "\xEF\xB7\x90", u"\uFDD0", true},
    {"OverlongNul", "\xC0\x80", string16(1, kFFFD), false},
    {"OverlongSlash3", "\xE0\x80\xAF", string16(1, kFFFD), false},
    {"OverlongSlash4", "\xF0\x80\x80\xAF", string16(1, kFFFD), false},
    {"EncodedLeadSurrogate", "\xED\xA0\x80", string16(1, kFFFD), false},
    {"EncodedTrailSurrogate", "\xED\xBF\xBF", string16(1, kFFFD), false},
    {"AboveMax", "\xF4\x90\x80\x80", string16(1, kFFFD), false},
    {"AboveMaxF7", "\xF7\xBF\xBF\xBF", string16(1, kFFFD), false},
    {"FiveByte", "\xF8\x88\x80\x80\x80", string16(1, kFFFD), false},
    {"SixByte", "\xFC\x84\x80\x80\x80\x80", string16(1, kFFFD), false},
    {"TwoStrayContinuations", "\x80\x80", string16(2, kFFFD), false},
    {"FE", "\xFE", string16(1, kFFFD), false},
    {"FF", "x\xFFy", u"x\uFFFDy", false},
    {"TruncatedAtEnd", "a\xE4\xB8", u"a\uFFFD", false},
    {"LeadAtEnd", "a\xC3", u"a\uFFFD", false},
    {"LeadThenAscii", "\xE4\x41\x42", u"\uFFFDAB", false},
    {"CutSequenceThenAscii",
     "\xE4\xB8"
     "A",
     u"\uFFFDA", false},
    {"AboveMaxThenAscii",
     "\xF4\x90\x80"
     "A",
     u"\uFFFDA", false},
    {"TwoInvalidSequences", "\xC0\x80\xC0\x80", string16(2, kFFFD), false},
    {"ValidAfterInvalid", "\xC0\x80\xC3\xA9", u"\uFFFD\u00E9", false},
    {"TruncatedFourByteThenValid", "\xF0\x9F\x98\xC3\xA9", u"\uFFFD\u00E9", false},
};

INSTANTIATE_TEST_SUITE_P(Cases,
                         UTF8ToWideTest,
                         ::testing::ValuesIn(kUTF8Cases),
                         [](const ::testing::TestParamInfo<UTF8Case>& info) {
                           // gtest builds the test name from this, so names must be unique in the
                           // table and hold just letters, digits or underscores.
                           return std::string(info.param.name);
                         });

struct WideCase {
  const char* name;
  string16 wide;
  std::string expected;
  bool valid;
};

void PrintTo(const WideCase& c, std::ostream* os) {
  *os << c.name;
}

class WideToUTF8Test : public ::testing::TestWithParam<WideCase> {};

TEST_P(WideToUTF8Test, Converts) {
  const WideCase& c = GetParam();
  EXPECT_EQ(c.expected, WideToUTF8(c.wide));
  EXPECT_EQ(c.expected, UTF16ToUTF8(c.wide));

  std::string out = "junk";
  EXPECT_EQ(c.valid, WideToUTF8(c.wide.data(), c.wide.size(), &out));
  EXPECT_EQ(c.expected, out);
  out = "junk";
  EXPECT_EQ(c.valid, UTF16ToUTF8(c.wide.data(), c.wide.size(), &out));
  EXPECT_EQ(c.expected, out);
}

// An unpaired surrogate costs one unit and becomes EF BF BD, which is U+FFFD in UTF-8. In D800
// D83D DE00 the first lead is replaced alone, and the pair behind it still converts.
const WideCase kWideCases[] = {
    {"Empty", u"", "", true},
    {"Ascii", u"abc", "abc", true},
    {"EmbeddedNul", string16(u"a\0b", 3), std::string("a\0b", 3), true},
    {"TwoByte", u"\u07FF", "\xDF\xBF", true},
    {"ThreeByte", u"\u0800\uFFFF", "\xE0\xA0\x80\xEF\xBF\xBF", true},
    {"Pair", string16({0xD83D, 0xDE00}), "\xF0\x9F\x98\x80", true},
    {"HighestPair", string16({0xDBFF, 0xDFFF}), "\xF4\x8F\xBF\xBF", true},
    {"ReplacementInInput", u"\uFFFD", "\xEF\xBF\xBD", true},
    {"LoneTrailThenA", string16({0xDC00, 'a'}),
     "\xEF\xBF\xBD"
     "a",
     false},
    {"LeadAtEnd", string16({'a', 0xD800}), "a\xEF\xBF\xBD", false},
    {"LeadThenA", string16({0xD800, 'a'}),
     "\xEF\xBF\xBD"
     "a",
     false},
    {"TwoLeads", string16({0xD800, 0xD800}), "\xEF\xBF\xBD\xEF\xBF\xBD", false},
    {"TrailThenLead", string16({0xDC00, 0xD800}), "\xEF\xBF\xBD\xEF\xBF\xBD", false},
    {"LeadThenPair", string16({0xD800, 0xD83D, 0xDE00}), "\xEF\xBF\xBD\xF0\x9F\x98\x80",
     false},
};

INSTANTIATE_TEST_SUITE_P(Cases,
                         WideToUTF8Test,
                         ::testing::ValuesIn(kWideCases),
                         [](const ::testing::TestParamInfo<WideCase>& info) {
                           return std::string(info.param.name);
                         });

TEST(UTFStringConversionsTest, RoundTripsEveryCodePointClass) {
  // No surrogates appear here, since an unpaired one turns into U+FFFD and could not make the
  // round trip.
  const unsigned int kCodePoints[] = {0x0,     0x7F,    0x80,    0x7FF,    0x800,
                                      0xD7FF,  0xE000,  0xFDD0,  0xFFFD,   0xFFFF,
                                      0x10000, 0x1F600, 0xFFFFF, 0x100000, 0x10FFFF};
  string16 wide;
  std::string utf8;
  for (unsigned int cp : kCodePoints) {
    // Both texts grow from the same code points in the same order, so each is the expected
    // conversion of the other.
    AppendCodePoint(cp, &wide);
    AppendCodePoint(cp, &utf8);
  }
  EXPECT_EQ(utf8, WideToUTF8(wide));
  EXPECT_EQ(wide, UTF8ToWide(utf8));
  EXPECT_EQ(wide, UTF8ToWide(WideToUTF8(wide)));
}

TEST(UTFStringConversionsTest, ConvertsLongMixedText) {
  std::string utf8;
  for (int i = 0; i < 10000; ++i)
    utf8 += "a\xC3\xA9\xE4\xB8\xAD\xF0\x9F\x98\x80";
  string16 wide = UTF8ToWide(utf8);
  // Each round adds characters of one, two, three and four bytes. The last needs a surrogate pair,
  // so a round makes 1 + 1 + 1 + 2 = 5 units, and 10000 rounds make 50000.
  EXPECT_EQ(50000u, wide.size());
  EXPECT_EQ(utf8, WideToUTF8(wide));
}

TEST(UTFStringConversionsTest, UTF8ToWideTakesASlice) {
  const char kText[] = "abc\xC3\xA9xyz";
  // Four bytes from b cover b, c and both bytes of U+00E9.
  EXPECT_EQ(u"bc\u00E9", UTF8ToWide(StringSlice(kText + 1, 4)));
  EXPECT_EQ(u"", UTF8ToWide(StringSlice()));
  // The cast gives the null a C string type; it converts to empty text.
  EXPECT_EQ(u"", UTF8ToWide(static_cast<const char*>(nullptr)));
}

TEST(UTFStringConversionsTest, PointerFormsClearTheOutput) {
  string16 wide = u"old";
  EXPECT_TRUE(UTF8ToWide("", 0, &wide));
  EXPECT_TRUE(wide.empty());
  std::string narrow = "old";
  EXPECT_TRUE(WideToUTF8(u"", 0, &narrow));
  EXPECT_TRUE(narrow.empty());
}

TEST(UTFStringConversionsTest, WideUTF16CopiesAreIdentity) {
  // The lone lead surrogate is deliberate: these functions copy units without checking them, so it
  // passes unchanged and the result is still true.
  const string16 text({0xD800, 'a', 0xFFFF});
  EXPECT_EQ(text, WideToUTF16(text));
  EXPECT_EQ(text, UTF16ToWide(text));
  string16 out = u"junk";
  EXPECT_TRUE(WideToUTF16(text.data(), text.size(), &out));
  EXPECT_EQ(text, out);
  out = u"junk";
  // Length 1 limits the copy to the surrogate, although the string goes on.
  EXPECT_TRUE(UTF16ToWide(text.data(), 1, &out));
  EXPECT_EQ(string16(1, 0xD800), out);
}

TEST(UTFStringConversionsTest, ASCIIWidening) {
  EXPECT_EQ(u"Hello, 1!", ASCIIToWide("Hello, 1!"));
  EXPECT_EQ(u"", ASCIIToUTF16(""));
  EXPECT_EQ(string16(u"a\0b", 3), ASCIIToUTF16(std::string("a\0b", 3)));
  // Bytes beyond ASCII are outside the contract; they widen as signed values.
  EXPECT_EQ(string16(1, 0xFFA0), ASCIIToWide("\xA0"));
  // As signed bytes 80 is -128 and FF is -1, which become FF80 and FFFF in 16 bits.
  EXPECT_EQ(string16({0xFF80, 0xFFFF}), ASCIIToUTF16("\x80\xFF"));
}

}  // namespace
}  // namespace base
