/*
 * Tests the engine's text helpers: conversions between text, numbers and bools, case changes,
 * trimming, splitting, replacing, marker search, wildcards, escaping and path splitting. The
 * functions share no state, so most tests are tables of inputs with expected results, and a new
 * case is one more row. Many rows pin down edge cases such as empty texts, empty markers and
 * values out of range, where the result is a fixed convention and callers can't guess it.
 */
#include "engineString.h"

#include <limits.h>
#include <locale.h>

#include <ios>
#include <limits>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "tests/support/comma_locale.h"

namespace Engine {
namespace {

typedef std::vector<std::string> Pieces;

// Conversion takes the number at the start of the text, after any blanks, and ignores what
// follows; with no number there the result is 0. Values out of range stop at the limit of the type
// and do not wrap, so 4294967296 gives UINT_MAX and not 0. For stringToUInt "-1" ends at UINT_MAX
// as well.
TEST(EngineStringTest, TextToNumbers) {
  EXPECT_EQ(12, stringToInt("12abc"));
  EXPECT_EQ(0, stringToInt("abc"));
  EXPECT_EQ(-7, stringToInt("  \t-7"));
  EXPECT_EQ(INT_MAX, stringToInt("99999999999999999999"));
  EXPECT_EQ(INT_MIN, stringToInt("-99999999999"));

  EXPECT_EQ(42u, stringToUInt("42 apples"));
  EXPECT_EQ(4294967295u, stringToUInt("4294967295"));
  EXPECT_EQ(UINT_MAX, stringToUInt("4294967296"));
  EXPECT_EQ(UINT_MAX, stringToUInt("-1"));
  EXPECT_EQ(0u, stringToUInt(""));

  EXPECT_EQ(-123456789012L, stringToLong("-123456789012"));
  EXPECT_EQ(8UL, stringToULong("+8"));

  EXPECT_EQ(18446744073709551615ULL, stringToUInt64("18446744073709551615"));
  EXPECT_EQ(std::numeric_limits<uint64>::max(),
            stringToUInt64("99999999999999999999999"));
  EXPECT_EQ(3690412345678ULL, stringToUInt64("3690412345678"));
  EXPECT_EQ(0ULL, stringToUInt64("x1"));
  EXPECT_EQ(12ULL, stringToUInt64("12.5"));

  EXPECT_FLOAT_EQ(2.5f, stringToFloat("2.5kg"));
  EXPECT_FLOAT_EQ(0.0f, stringToFloat("kg"));
}

// In a locale with a decimal comma, the C library's number functions would stop at the '.' and
// read "1.25" as 1. The test is skipped where no such locale is installed.
TEST(EngineStringTest, FloatConversionIgnoresTheProcessLocale) {
  test::ScopedCommaDecimalLocale locale;
  if (!locale.active())
    GTEST_SKIP() << "no locale with a decimal comma";
  EXPECT_FLOAT_EQ(1.25f, stringToFloat("1.25"));
  EXPECT_TRUE(isFloatText("1.25"));
  EXPECT_EQ("1.5", numberToText(1.5f));
}

// The second argument depends on the type: for integers it is the least width, filled with the
// third argument, and for floats it is the number of significant digits, so 3.14159 with 3 gives
// "3.14". The last argument takes std::ios flags as an int.
TEST(EngineStringTest, NumberToText) {
  EXPECT_EQ("42", numberToText(42));
  EXPECT_EQ("0042", numberToText(42, 4, '0'));
  EXPECT_EQ("-5", numberToText(-5L));
  EXPECT_EQ("4294967295", numberToText(4294967295u));
  EXPECT_EQ("18446744073709551615", numberToText(std::numeric_limits<uint64>::max()));
  EXPECT_EQ("18446744073709551615", numberToText(18446744073709551615ULL));
  EXPECT_EQ("1.5", numberToText(1.5f));
  EXPECT_EQ("3.14", numberToText(3.14159f, 3));
  EXPECT_EQ("+42", numberToText(42, 0, ' ', static_cast<int>(std::ios::showpos)));
  EXPECT_EQ("7   ", numberToText(7, 4, ' ', static_cast<int>(std::ios::left)));
}

TEST(EngineStringTest, BoolsAndText) {
  EXPECT_EQ("true", boolToText(true));
  EXPECT_EQ("false", boolToText(false));
  EXPECT_EQ("yes", boolToText(true, true));
  EXPECT_EQ("no", boolToText(false, true));

  // Only the start of the text counts, in any letter case, so "yes please" is true. A leading
  // space already makes the result false, and so do "1" and "on".
  const struct {
    const char* text;
    bool value;
  } kCases[] = {
      {"TRUE", true}, {"Yes", true}, {"yes please", true}, {"true", true},
      {"1", false},   {"on", false}, {"", false},          {" true", false},
  };
  for (const auto& c : kCases)
    EXPECT_EQ(c.value, textToBool(c.text)) << c.text;

  // Unlike stringToFloat(), which accepts "2.5kg", this check wants the whole text to be a number,
  // so even one trailing space fails it.
  EXPECT_TRUE(isFloatText("1.5"));
  EXPECT_TRUE(isFloatText("-2e3"));
  EXPECT_FALSE(isFloatText("1.5 "));
  EXPECT_FALSE(isFloatText("1.5x"));
  EXPECT_FALSE(isFloatText(""));
  EXPECT_FALSE(isFloatText("x"));
}

TEST(EngineStringTest, CaseChangesTouchOnlyAsciiLetters) {
  std::string text = "ABCDEF0123";
  toLowerInPlace(text);
  EXPECT_EQ("abcdef0123", text);

  // The two bytes in the middle are one UTF-8 letter. Changing either of them by a locale's rules
  // would damage the text, so bytes outside ASCII have to pass through unchanged.
  std::string high = "Z\xC3\x89z";
  toLowerInPlace(high);
  EXPECT_EQ("z\xC3\x89z", high);
  toUpperInPlace(high);
  EXPECT_EQ("Z\xC3\x89Z", high);
}

// Blanks here are space, tab and carriage return, but not line feed. In the first row the right
// side ends in a line feed, so nothing is cut there, though a space and a carriage return stand
// before it.
TEST(EngineStringTest, TrimSpaces) {
  const struct {
    const char* text;
    bool left;
    bool right;
    const char* expected;
  } kCases[] = {
      {" \tx \r\n", true, true, "x \r\n"},  // the line feed stops the trimming
      {" \tx \r", true, true, "x"},        {"  x  ", true, false, "x  "},
      {"  x  ", false, true, "  x"},       {"  x  ", false, false, "  x  "},
      {" \t\r ", true, true, ""},          {"", true, true, ""},
  };
  for (const auto& c : kCases) {
    std::string text = c.text;
    trimSpaces(text, c.left, c.right);
    EXPECT_EQ(c.expected, text) << '"' << c.text << '"';
  }
}

// Each character of the delimiters is a separator of its own, and empty pieces are dropped, so
// ";;" gives no pieces at all. An empty text is the exception and gives one empty piece. The limit
// counts cuts, not pieces: with 1, "a;b;c" becomes "a" and "b;c", and 0 means no limit.
TEST(EngineStringTest, SplitString) {
  const struct {
    const char* text;
    const char* delimiters;
    unsigned max_parts;
    Pieces expected;
  } kCases[] = {
      {"a;b;;c", ";", 0, {"a", "b", "c"}},
      {";a;", ";", 0, {"a"}},
      {";;", ";", 0, {}},
      {"", ";", 0, {""}},
      {"a;b;c", ";", 1, {"a", "b;c"}},
      {"a;b;c", ";", 2, {"a", "b", "c"}},
      {"a,b;c", ",;", 0, {"a", "b", "c"}},
      {"abc", ";", 0, {"abc"}},
      {"1.2.3.4", ".", 0, {"1", "2", "3", "4"}},
  };
  for (const auto& c : kCases)
    EXPECT_EQ(c.expected, splitString(c.text, c.delimiters, c.max_parts)) << c.text;

  EXPECT_EQ(Pieces({"one", "two", "three"}), splitWords(" one\ttwo\n three "));
  EXPECT_EQ("a b c", joinWithSpaces({"a", "b", "c"}));
  EXPECT_EQ("", joinWithSpaces({}));
}

// The replacement contains the searched text, so the search must go on after the inserted part or
// it would find its own output without end. An empty search text is refused with false and changes
// nothing.
TEST(EngineStringTest, ReplaceAndErase) {
  std::string text = "aXbXc";
  EXPECT_TRUE(replaceAllText(text, "X", "XX"));
  EXPECT_EQ("aXXbXXc", text);
  EXPECT_FALSE(replaceAllText(text, "", "y"));
  EXPECT_EQ("aXXbXXc", text);

  text = "a-b_c.d";
  // The second argument is a set of characters, and each one found is replaced by the whole third
  // text.
  EXPECT_TRUE(replaceAnyChar(text, "-_.", "::"));
  EXPECT_EQ("a::b::c::d", text);
  EXPECT_FALSE(replaceAnyChar(text, "", "x"));

  // The markers go together with the text between them. A limit of 0 erases all pairs. An opening
  // marker without a closing one leaves the text alone but still returns true, because false is
  // kept for empty markers.
  const struct {
    const char* text;
    const char* begin;
    const char* end;
    unsigned max_count;
    bool result;
    const char* expected;
  } kErase[] = {
      {"a<!x!>b<!y!>c", "<!", "!>", 0, true, "abc"},
      {"a<!x!>b<!y!>c", "<!", "!>", 1, true, "ab<!y!>c"},
      {"a<!x b", "<!", "!>", 0, true, "a<!x b"},
      {"x<>y<>z", "<>", "<>", 0, true, "xyz"},  // equal markers erase the marker only
      {"abc", "", "c", 0, false, "abc"},
      {"abc", "a", "", 0, false, "abc"},
  };
  for (const auto& c : kErase) {
    std::string edited = c.text;
    EXPECT_EQ(c.result, eraseBetween(edited, c.begin, c.end, c.max_count)) << c.text;
    EXPECT_EQ(c.expected, edited) << c.text;
  }
}

// Only the first pair is taken, and the closing marker is searched for after the opening one,
// which is what makes equal markers such as "|" work. An empty result has two meanings: a marker
// is missing, or nothing stands between the two.
TEST(EngineStringTest, ExtractMarkers) {
  EXPECT_EQ("[b]", extractWithMarkers("a[b]c[d]", "[", "]"));
  EXPECT_EQ("b", extractBetweenMarkers("a[b]c[d]", "[", "]"));
  EXPECT_EQ("", extractWithMarkers("a[b", "[", "]"));
  EXPECT_EQ("", extractBetweenMarkers("ab]", "[", "]"));
  EXPECT_EQ("", extractBetweenMarkers("a[]c", "[", "]"));
  EXPECT_EQ("|x|", extractWithMarkers("a|x|b", "|", "|"));
  EXPECT_EQ("x", extractBetweenMarkers("a|x|b", "|", "|"));
}

// The last argument lowers the case of the text only, so callers that set it must pass a prefix or
// suffix already in lower case. An empty prefix or suffix does not match, and neither does one
// longer than the text.
TEST(EngineStringTest, PrefixAndSuffix) {
  EXPECT_TRUE(startsWithText("HelloWorld", "hello", true));
  EXPECT_FALSE(startsWithText("HelloWorld", "hello", false));
  EXPECT_FALSE(startsWithText("HelloWorld", "Hello", true));  // the prefix is not lowered
  EXPECT_TRUE(startsWithText("HelloWorld", "Hello", false));
  EXPECT_FALSE(startsWithText("Hi", "", false));
  EXPECT_FALSE(startsWithText("Hi", "Hi!", false));

  EXPECT_TRUE(endsWithText("File.TXT", ".txt", true));
  EXPECT_FALSE(endsWithText("File.TXT", ".txt", false));
  EXPECT_FALSE(endsWithText("txt", "", false));
  EXPECT_FALSE(endsWithText("t", ".txt", true));
}

// A '*' inside the pattern may stand for nothing, as "ac" against "a*c" shows, but a '*' at the
// end needs at least one character left, so "ab*" does not match "ab". In "abxbc" the first 'b'
// after the star leads nowhere, and the match has to go on to the later "bc".
TEST(EngineStringTest, WildcardMatch) {
  const struct {
    const char* text;
    const char* pattern;
    bool case_sensitive;
    bool expected;
  } kCases[] = {
      {"abc", "a*c", true, true},         {"ac", "a*c", true, true},
      {"abc", "*", true, true},           {"", "*", true, false},
      {"ab", "ab*", true, false},         {"ba", "a*", true, false},
      {"abc", "abc", true, true},         {"abc", "abd", true, false},
      {"ABC", "a*c", true, false},        {"ABC", "a*c", false, true},
      {"abxbc", "a*bc", true, true},      {"file.txt", "*.txt", true, true},
      {"file.txt", "*.doc", true, false}, {"", "", true, true},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(c.expected, wildcardMatch(c.text, c.pattern, c.case_sensitive))
        << c.text << " ~ " << c.pattern;
  }
}

TEST(EngineStringTest, EscapingAndPaths) {
  // The explicit length keeps the leading zero byte, which would otherwise end the string at once.
  EXPECT_EQ("00ff10", bytesToHex(std::string("\x00\xff\x10", 3)));
  EXPECT_EQ("", bytesToHex(""));

  EXPECT_EQ("a%20b", urlEscapeText("a b"));
  // Bytes outside ASCII are escaped with lower-case hex digits, while '/', '?', '=' and '&' stay,
  // so a whole address can be passed without losing its structure.
  EXPECT_EQ("%e4%b8%ad/x?y=1&z", urlEscapeText("\xE4\xB8\xAD/x?y=1&z"));

  // Backslashes become slashes and one slash is added at the end if it is missing. An empty folder
  // therefore turns into the root "/".
  EXPECT_EQ("/", toSlashFolder(""));
  EXPECT_EQ("a/b/", toSlashFolder("a\\b"));
  EXPECT_EQ("a/b/", toSlashFolder("a/b/"));

  const struct {
    const char* path;
    const char* name;
    const char* folder;
  } kCases[] = {
      {"c:\\dir\\file.txt", "file.txt", "c:/dir/"},
      {"/g/seed/x.xml", "x.xml", "/g/seed/"},
      {"name.txt", "name.txt", ""},
      {"dir/", "", "dir/"},
  };
  for (const auto& c : kCases) {
    // Both outputs start with a leftover value, so a part that is absent must be cleared and not
    // merely skipped: for "name.txt" the folder has to become empty. The folder keeps its final
    // slash, so folder plus name gives the path again, with slashes for backslashes.
    std::string name = "old";
    std::string folder = "old";
    splitFolderAndName(c.path, &name, &folder);
    EXPECT_EQ(c.name, name) << c.path;
    EXPECT_EQ(c.folder, folder) << c.path;
  }
  std::string name;
  // A caller that needs only the name may pass null for the folder.
  splitFolderAndName("a/b", &name, nullptr);
  EXPECT_EQ("b", name);
}

}  // namespace
}  // namespace Engine
