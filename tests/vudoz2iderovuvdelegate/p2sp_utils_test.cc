/*
 * Checks the number conversions, text splitting and replacing, and path joining that the delegate
 * relies on, mostly through tables of input and expected result. The tests call the functions
 * directly and share no state, so they may run in any order. A failed number conversion shows as
 * the caller's fallback value, and a failed path join as an output left at its preset text.
 */
#include "vudoz2iderovuvdelegate/p2sp_utils.h"

#include <limits.h>

#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "tests/support/comma_locale.h"

namespace {

TEST(P2spUtilsTest, ToStringWritesPlainDecimal) {
  EXPECT_EQ("42", string_conversions::toString(42));
  EXPECT_EQ("-7", string_conversions::toString(-7));
  EXPECT_EQ("1000000", string_conversions::toString(1000000));
  // Width 4 with fill '0' pads 42 on the left to 0042; the width of 0 below pads nothing.
  EXPECT_EQ("0042", string_conversions::toString(42, 4, '0'));
  EXPECT_EQ("+42", string_conversions::toString(42, 0, ' ', std::ios_base::showpos));
}

// The fallback of -1 shows both for text without a leading number and for one beyond int:
// 99999999999 falls back, while 2147483647 is still read. Leading whitespace is skipped and text
// after the digits is ignored.
TEST(P2spUtilsTest, ParseIntReadsLeadingNumberOrFallsBack) {
  struct Case {
    const char* text;
    int expected;
  } cases[] = {
      {"42", 42},    {"  42x", 42}, {"-5", -5},          {"+8", 8},
      {"x42", -1},   {"", -1},      {"99999999999", -1}, {"2147483647", INT_MAX},
      {"12abc", 12}, {"\t\n3", 3},  {"-", -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(c.expected, string_conversions::parseInt(c.text, -1));
  }
}

TEST(P2spUtilsTest, ParseUnsignedLongLongReadsLeadingNumberOrFallsBack) {
  EXPECT_EQ(12345678901234ull,
            string_conversions::parseUnsignedLongLong("12345678901234"));
  EXPECT_EQ(18446744073709551615ull,
            string_conversions::parseUnsignedLongLong("18446744073709551615"));
  EXPECT_EQ(0u, string_conversions::parseUnsignedLongLong("abc"));
  EXPECT_EQ(7u, string_conversions::parseUnsignedLongLong("", 7));
  // This is 2^64, one past the largest value: it gives the fallback, neither wrapping to 0 nor
  // stopping at the maximum.
  EXPECT_EQ(7u, string_conversions::parseUnsignedLongLong("18446744073709551616", 7));
  EXPECT_EQ(10u, string_conversions::parseUnsignedLongLong("10 20"));
}

TEST(P2spUtilsTest, NumbersIgnoreTheProcessLocale) {
  test::ScopedCommaDecimalLocale locale;
  EXPECT_EQ("1234567", string_conversions::toString(1234567));
  EXPECT_EQ(1234, string_conversions::parseInt("1234", 0));
}

TEST(P2spUtilsTest, SplitDropsEmptyPieces) {
  struct Case {
    std::string text;
    std::string delimiters;
    size_t limit;
    // A limit counts the cuts, not the pieces: 2 turns a.b.c.d into a, b and the uncut rest c.d,
    // and 0 sets no limit. Empty text still gives one empty piece, while text made of delimiters
    // alone gives none.
    std::vector<std::string> expected;
  } cases[] = {
      {"a\\\\b\\", "\\", 0, {"a", "b"}},
      {"", "\\", 0, {""}},
      {"\\\\\\", "\\", 0, {}},
      {"1.2.3.4", "-_.", 0, {"1", "2", "3", "4"}},
      {"2-5_1", "-_.", 0, {"2", "5", "1"}},
      {"1..2", "-_.", 0, {"1", "2"}},
      {".a", ".", 0, {"a"}},
      {"a.b.c.d", ".", 2, {"a", "b", "c.d"}},
      {"abc", ".", 0, {"abc"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(c.expected, p2sp::split(c.text, c.delimiters, c.limit));
  }
  EXPECT_EQ((std::vector<base::string16>{u"a", u"b"}), p2sp::split(u"a//b", u"/", 0));
}

TEST(P2spUtilsTest, ReplaceAllDoesNotRescanReplacements) {
  EXPECT_EQ("a|a", p2sp::replace_all("a a", " ", "|"));
  // Scanning the replacement again would find a new "a" each time and never end. An empty search
  // text, two lines down, changes nothing.
  EXPECT_EQ("aa", p2sp::replace_all("a", "a", "aa"));
  EXPECT_EQ("xbxb", p2sp::replace_all("abab", "a", "x"));
  EXPECT_EQ("abc", p2sp::replace_all("abc", "", "x"));
  EXPECT_EQ(u"a/b/c", p2sp::replace_all(u"a\\b\\c", u"\\", u"/"));
  const std::string original = "keep";
  p2sp::replace_all(original, "e", "o");
  EXPECT_EQ("keep", original);
}

TEST(P2spUtilsTest, ResolvePathJoinsAndNormalises) {
  struct Case {
    base::string16 base;
    base::string16 relative;
    // With drop_last the base loses its last part before the join: /games/g/bin/game becomes
    // /games/g/bin, and ".." then takes bin away. An empty relative path drops nothing, and an
    // absolute one replaces the base. Climbing above the start fails, as with /a and ../x.
    bool drop_last;
    bool ok;
    base::string16 expected;
  } cases[] = {
      {u"/games/g/bin/game", u"../config/element/version.sw", true, true,
       u"/games/g/config/element/version.sw"},
      {u"/games/g/bin/game", u"..\\config\\element\\version.sw", true, true,
       u"/games/g/config/element/version.sw"},
      {u"\\games\\g\\bin\\game", u"./x.ini", true, true, u"/games/g/bin/x.ini"},
      {u"/games/g/bin/game", u"/data/x.ini", true, true, u"/data/x.ini"},
      {u"/games/g/bin/game", u"\\data\\x.ini", false, true, u"/data/x.ini"},
      {u"/a", u"../x", true, false, u"untouched"},
      {u"/opt/q/Quillon", u"config/m0.xml", true, true, u"/opt/q/config/m0.xml"},
      {u"/opt/q", u"config\\m0.xml", false, true, u"/opt/q/config/m0.xml"},
      {u"/opt/q/", u"config/", false, true, u"/opt/q/config"},
      {u"//server/share/x", u"y", true, true, u"/server/share/y"},
      {u"a/b", u"../..", false, false, u"untouched"},
      {u"a/b", u"..", false, true, u"a"},
      {u"/a/b", u"../..", false, true, u"/"},
      {u"/a", u"", true, true, u"/a"},
      {u"x\\y", u"", false, true, u"x/y"},
      {u"", u"x", false, false, u"untouched"},
      {u"/", u"x", false, false, u"untouched"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.base.begin(), c.base.end()) + " + " +
                 std::string(c.relative.begin(), c.relative.end()));
    // The preset text shows that a failed call leaves the output as it was.
    base::string16 out = u"untouched";
    EXPECT_EQ(c.ok, p2sp::resolve_path(c.base, c.relative, &out, c.drop_last));
    EXPECT_EQ(c.expected, out);
  }
  EXPECT_FALSE(p2sp::resolve_path(u"/a", u"b", nullptr, false));
}

}  // namespace
