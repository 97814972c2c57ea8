/*
 * Checks the string helpers by fixed input and expected output, covering encoding, white space,
 * comparison, wildcards, replacement, placeholders, formatting and copying. Many cases run on both
 * narrow and UTF-16 text, since the two overloads can treat the same character differently.
 * Several tests pass one string as input and output to show that aliasing works. Calls that break
 * a precondition are checked twice over: for the result they give, and, through a capture object
 * that redirects log lines for its lifetime, for the exact message they log.
 */
#include "base/string_util.h"

#include <string>
#include <vector>

#include "base/logging.h"
#include "base/utf_string_conversions.h"
#include "gtest/gtest.h"

namespace base {
namespace {

// Collects the debug-check lines written while it exists, with checks on.
class ScopedDcheckCapture {
 public:
  // The message list is static and outlives each capture, so it is emptied first. The old check
  // state is saved before it is overwritten, for the destructor to put back.
  ScopedDcheckCapture() : saved_state_(logging::g_dcheck_state) {
    messages_.clear();
    logging::g_dcheck_state = logging::ENABLE_DCHECK;
    logging::SetLogLineHandler(&Handle);
  }
  // The handler is reset to null, not to an earlier one, and the list is shared, so use one
  // capture at a time and do not nest them.
  ~ScopedDcheckCapture() {
    logging::SetLogLineHandler(nullptr);
    logging::g_dcheck_state = saved_state_;
  }
  // Refers to the live list, which grows with later failures. A reference to a single element may
  // dangle once another message is added.
  const std::vector<std::string>& messages() const { return messages_; }

 private:
  // Static because the logger is given a plain function pointer with no object to go with it; the
  // messages therefore have to live in a static member.
  static bool Handle(int severity,
                     const char* file,
                     int line,
                     size_t message_start,
                     const std::string& text) {
    // Text before message_start is a prefix that is cut off, and one trailing newline is dropped,
    // so tests can compare the whole message exactly.
    std::string message = text.substr(message_start);
    if (!message.empty() && message.back() == '\n')
      message.pop_back();
    messages_.push_back(message);
    return true;
  }

  static std::vector<std::string> messages_;
  int saved_state_;
};

std::vector<std::string> ScopedDcheckCapture::messages_;

// Encoding tests and narrowing.

TEST(StringUtilTest, IsStringASCII) {
  EXPECT_TRUE(IsStringASCII(""));
  // The explicit length keeps the embedded NUL in the string; NUL and 0x7F are the two ends of the
  // ASCII range.
  EXPECT_TRUE(IsStringASCII(std::string("a\0\x7F", 3)));
  EXPECT_FALSE(IsStringASCII("a\x80"));
  EXPECT_FALSE(IsStringASCII("\xFF"));
  EXPECT_TRUE(IsStringASCII(string16()));
  EXPECT_TRUE(IsStringASCII(string16(u"a\x7F")));
  EXPECT_FALSE(IsStringASCII(string16(u"a\x80")));
  // The low byte of 0xFF41 is 0x41, the letter 'A', so a test of the low byte alone would wrongly
  // accept this unit.
  EXPECT_FALSE(IsStringASCII(string16(1, 0xFF41)));
}

TEST(StringUtilTest, IsStringUTF8) {
  // Several entries sit right beside forbidden ranges: U+D7FF comes just before the surrogates,
  // U+FDCF and U+FDF0 enclose the noncharacters U+FDD0 to U+FDEF, and U+10FFFD is the last code
  // point before the final two noncharacters.
  const std::string kGood[] = {
      "",
      "abc",
      std::string("a\0b", 3),
      "\xC3\xA9",
      "\xE4\xB8\xAD",
      "\xF0\x9F\x98\x80",
      "\xEF\xBF\xBD",
      "\xEF\xB7\x8F",
      "\xEF\xB7\xB0",
      "\xF4\x8F\xBF\xBD",
      "\xED\x9F\xBF",
  };
  for (const std::string& s : kGood)
    EXPECT_TRUE(IsStringUTF8(s)) << testing::PrintToString(s);

  // Covers stray continuation bytes, overlong forms, encoded surrogates, values above U+10FFFF,
  // five- and six-byte forms and cut-off sequences. The last entries are well-formed noncharacters
  // such as U+FFFE and U+FDD0, which this function also refuses.
  const std::string kBad[] = {
      "\x80",
      "a\xBF",
      "\xFE",
      "\xFF",
      "\xC0\x80",
      "\xC1\xBF",
      "\xE0\x80\x80",
      "\xF0\x80\x80\x80",
      "\xED\xA0\x80",
      "\xED\xBF\xBF",
      "\xF4\x90\x80\x80",
      "\xF8\x88\x80\x80\x80",
      "\xFC\x84\x80\x80\x80\x80",
      "\xE4\xB8",
      "abc\xC3",
      "\xE4\x41\x42",
      "\xEF\xBF\xBE",
      "\xEF\xBF\xBF",
      "\xEF\xB7\x90",
      "\xEF\xB7\xAF",
      "\xF0\x9F\xBF\xBE",
      "\xF4\x8F\xBF\xBF",
  };
  for (const std::string& s : kBad)
    EXPECT_FALSE(IsStringUTF8(s)) << testing::PrintToString(s);
}

TEST(StringUtilTest, NarrowsToASCII) {
  EXPECT_EQ("abc", WideToASCII(u"abc"));
  EXPECT_EQ("abc", UTF16ToASCII(u"abc"));
  EXPECT_EQ(std::string("a\0", 2), UTF16ToASCII(string16(u"a\0", 2)));
  // Outside the contract: the low 8 bits.
  EXPECT_EQ("\xE9\x41", WideToASCII(string16({0x00E9, 0x4E41})));
}

TEST(StringUtilTest, WideToLatin1) {
  std::string out = "old";
  EXPECT_TRUE(WideToLatin1(u"caf\u00E9\u00FF", &out));
  EXPECT_EQ("caf\xE9\xFF", out);
  // Conversion is all or nothing: U+0100 does not fit in one byte, so the output ends up empty
  // instead of holding "ab".
  EXPECT_FALSE(WideToLatin1(u"ab\u0100c", &out));
  EXPECT_EQ("", out);
  out = "old";
  EXPECT_TRUE(WideToLatin1(u"", &out));
  EXPECT_EQ("", out);
}

// The size is an upper bound in bytes, and the cut moves back to the end of the last complete
// valid character. With "ab" plus a three-byte character, a limit of 4 would split that character,
// so 2 bytes remain; a limit of 5 keeps everything.
TEST(StringUtilTest, TruncateUTF8) {
  struct Case {
    std::string input;
    size_t byte_size;
    std::string expected;
  } kCases[] = {
      {"ab\xE4\xB8\xAD", 4, "ab"},
      {"ab\xE4\xB8\xAD", 5, "ab\xE4\xB8\xAD"},
      {"ab\xE4\xB8\xAD", 6, "ab\xE4\xB8\xAD"},
      {"ab\xE4\xB8\xAD", 100, "ab\xE4\xB8\xAD"},
      {"ab\xE4\xB8\xAD", 3, "ab"},
      {"ab\xE4\xB8\xAD", 2, "ab"},
      {"ab\xE4\xB8\xAD", 1, "a"},
      {"ab\xE4\xB8\xAD", 0, ""},
      {"", 0, ""},
      {"\xF0\x9F\x98\x80z", 4, "\xF0\x9F\x98\x80"},
      {"\xF0\x9F\x98\x80z", 3, ""},
      {"\xE4\xB8\xAD\xE4\xB8", 5, "\xE4\xB8\xAD"},
      // Noncharacters and invalid sequences do not end the text.
      {"a\xEF\xBF\xBF", 4, "a"},
      {"a\xED\xA0\x80", 4, "a"},
      {"\x80\x80\x80", 3, ""},
      {"a\xFE\xFF", 3, "a"},
      // Trailing bytes that do not make a character are dropped.
      {"a\xC3", 2, "a"},
      {"ab\x80", 3, "ab"},
  };
  for (const Case& c : kCases) {
    std::string out = "junk";
    TruncateUTF8(c.input, c.byte_size, &out);
    EXPECT_EQ(c.expected, out) << testing::PrintToString(c.input) << " " << c.byte_size;
  }
  std::string in_place = "ab\xE4\xB8\xAD";
  // Source and destination may be the same string.
  TruncateUTF8(in_place, 4, &in_place);
  EXPECT_EQ("ab", in_place);
}

// White space and trimming.

TEST(StringUtilTest, WhitespaceSets) {
  // The length excludes the terminating zero, so zero is not an element of the set and the loop
  // below never reaches it; IsWhitespaceChar(0) is tested separately.
  EXPECT_EQ(27u, std::char_traits<char16>::length(kWideWhitespaceChars));
  EXPECT_EQ(std::string("\t\n\v\f\r "), kAsciiWhitespaceChars);
  for (const char16* p = kWideWhitespaceChars; *p; ++p)
    EXPECT_TRUE(IsWhitespaceChar(*p)) << *p;
  EXPECT_TRUE(IsWhitespaceChar(0));
  EXPECT_TRUE(IsWhitespaceChar(0x200C));
  EXPECT_FALSE(IsWhitespaceChar(0x200B));
  EXPECT_FALSE(IsWhitespaceChar('a'));
  EXPECT_FALSE(IsWhitespaceChar(0xFEFF));

  EXPECT_TRUE(IsAsciiWhitespaceChar(' '));
  EXPECT_TRUE(IsAsciiWhitespaceChar('\t'));
  EXPECT_TRUE(IsAsciiWhitespaceChar('\n'));
  EXPECT_TRUE(IsAsciiWhitespaceChar('\r'));
  // This predicate accepts fewer characters than kAsciiWhitespaceChars holds: vertical tab and
  // form feed are in the set but fail here.
  EXPECT_FALSE(IsAsciiWhitespaceChar('\v'));
  EXPECT_FALSE(IsAsciiWhitespaceChar('\f'));
  EXPECT_FALSE(IsAsciiWhitespaceChar('\0'));
}

// The return value names the sides where something was removed, not the sides asked for: "a " with
// kTrimBoth gives kTrimTrailing. When the whole input is white space the requested sides come
// back, as there is no telling them apart. Empty input gives kTrimNone. NUL is not trimmed,
// although IsWhitespaceChar accepts it.
TEST(StringUtilTest, TrimWhitespace) {
  struct Case {
    string16 input;
    TrimSides sides;
    string16 output;
    TrimSides result;
  } kCases[] = {
      {u"  a b  ", kTrimBoth, u"a b", kTrimBoth},
      {u"  a b  ", kTrimLeading, u"a b  ", kTrimLeading},
      {u"  a b  ", kTrimTrailing, u"  a b", kTrimTrailing},
      {u"  a b  ", kTrimNone, u"  a b  ", kTrimNone},
      {u"ab", kTrimBoth, u"ab", kTrimNone},
      {u"   ", kTrimBoth, u"", kTrimBoth},
      {u"   ", kTrimLeading, u"", kTrimLeading},
      {u"", kTrimBoth, u"", kTrimNone},
      {u" a", kTrimTrailing, u" a", kTrimNone},
      {u"a ", kTrimBoth, u"a", kTrimTrailing},
      {u"\u3000\u00A0x\u2029", kTrimBoth, u"x", kTrimBoth},
      {u"\u200Bx\u200B", kTrimBoth, u"\u200Bx\u200B", kTrimNone},
      {string16(u"\0x\0", 3), kTrimBoth, string16(u"\0x\0", 3), kTrimNone},
  };
  for (const Case& c : kCases) {
    string16 out = u"junk";
    EXPECT_EQ(c.result, TrimWhitespace(c.input, c.sides, &out)) << UTF16ToUTF8(c.input);
    EXPECT_EQ(c.output, out) << UTF16ToUTF8(c.input);
  }
  string16 in_place = u" x ";
  EXPECT_EQ(kTrimBoth, TrimWhitespace(in_place, kTrimBoth, &in_place));
  EXPECT_EQ(u"x", in_place);
}

TEST(StringUtilTest, TrimAsciiWhitespaceAndChars) {
  std::string out;
  // Trimming uses the full ASCII set, so vertical tab and form feed go too, while the inner tab
  // stays.
  EXPECT_EQ(kTrimBoth, TrimAsciiWhitespace("\v\f a\tb \r\n", kTrimBoth, &out));
  EXPECT_EQ("a\tb", out);
  // As a narrow byte 0xA0 is ordinary data; the wide overload does trim U+00A0.
  EXPECT_EQ(kTrimNone, TrimAsciiWhitespace("\xA0x\xA0", kTrimBoth, &out));
  EXPECT_EQ("\xA0x\xA0", out);
  EXPECT_EQ(kTrimTrailing, TrimAsciiWhitespace("x  ", kTrimBoth, &out));
  EXPECT_EQ("x", out);

  EXPECT_EQ(kTrimLeading, TrimCharsAt(std::string("xxaxx"), "x", kTrimLeading, &out));
  EXPECT_EQ("axx", out);
  // TrimChars works on both ends and reports just whether it removed anything, where TrimCharsAt
  // takes the sides and reports them. The output is written even when the result is false.
  EXPECT_TRUE(TrimChars(std::string("--a-b--"), "-", &out));
  EXPECT_EQ("a-b", out);
  EXPECT_FALSE(TrimChars(std::string("a-b"), "-", &out));
  EXPECT_EQ("a-b", out);
  EXPECT_FALSE(TrimChars(std::string(""), "-", &out));
  // A set of nothing trims nothing.
  EXPECT_FALSE(TrimChars(std::string(" a "), "", &out));
  EXPECT_EQ(" a ", out);

  string16 wide_out;
  EXPECT_TRUE(TrimChars(string16(u"\u4E2Dab\u4E2D"), u"\u4E2D", &wide_out));
  EXPECT_EQ(u"ab", wide_out);
  // Every character trimmed: empty output, requested sides returned.
  EXPECT_TRUE(TrimChars(string16(u"aaa"), u"a", &wide_out));
  EXPECT_EQ(u"", wide_out);
}

// Each inner run becomes one space, and runs at either end disappear. With trim_line_breaks set,
// an inner run that holds a line break disappears as well: "a \n b" becomes "ab", but the plain
// space in "a\nb c" survives. NUL counts as white space here, unlike in TrimWhitespace.
TEST(StringUtilTest, CollapseWhitespaceRuns) {
  struct Case {
    string16 input;
    bool trim_line_breaks;
    string16 output;
  } kCases[] = {
      {u"  a \t b  ", false, u"a b"},
      {u"a \n b", true, u"ab"},
      {u"a \n b", false, u"a b"},
      {u"a\r\nb", true, u"ab"},
      {u"a\nb c", true, u"ab c"},
      {u"\n a", true, u"a"},
      {u"a \n", true, u"a"},
      {u"", true, u""},
      {u"   ", false, u""},
      {u"abc", false, u"abc"},
      {string16(u"a\0b", 3), false, u"a b"},
      {u"a\u3000\u00A0b\u200Bc", false, u"a b\u200Bc"},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(c.output, CollapseWhitespaceRuns(c.input, c.trim_line_breaks))
        << UTF16ToUTF8(c.input);
  }
  EXPECT_EQ("a b", CollapseWhitespaceRuns(std::string("  a \t\v\f b  "), false));
  EXPECT_EQ("ab", CollapseWhitespaceRuns(std::string("a \n b"), true));
  // The literal is split because a hex escape takes in every hex digit that follows, and 'b' is
  // one. The bytes 0xA0 and 0x85 must pass through the narrow overload untouched.
  EXPECT_EQ(
      "a\xA0"
      "b",
      CollapseWhitespaceRuns(std::string("a\xA0"
                                         "b"),
                             false));
  EXPECT_EQ(
      "a\x85"
      "b",
      CollapseWhitespaceRuns(std::string("a\x85"
                                         "b"),
                             false));
  EXPECT_EQ("a b", CollapseWhitespaceRuns(std::string("a\0b", 3), false));
}

TEST(StringUtilTest, ContainsOnlyWhitespace) {
  EXPECT_TRUE(ContainsOnlyWhitespace(u""));
  EXPECT_TRUE(ContainsOnlyWhitespace(u" \t\u3000"));
  // An embedded NUL counts as white space for the wide check.
  EXPECT_TRUE(ContainsOnlyWhitespace(string16(u" \0", 2)));
  EXPECT_FALSE(ContainsOnlyWhitespace(u" a "));
  EXPECT_FALSE(ContainsOnlyWhitespace(u"\u200B"));

  EXPECT_TRUE(ContainsOnlyAsciiWhitespace(""));
  EXPECT_TRUE(ContainsOnlyAsciiWhitespace(" \t\r\n"));
  // The narrow check follows the smaller set of IsAsciiWhitespaceChar, so vertical tab and form
  // feed fail.
  EXPECT_FALSE(ContainsOnlyAsciiWhitespace("\v"));
  EXPECT_FALSE(ContainsOnlyAsciiWhitespace("\f"));
  EXPECT_FALSE(ContainsOnlyAsciiWhitespace(" x"));
}

// Case and comparisons.

TEST(StringUtilTest, ToLowerAscii) {
  EXPECT_EQ('a', ToLowerAscii('A'));
  EXPECT_EQ('z', ToLowerAscii('Z'));
  EXPECT_EQ('a', ToLowerAscii('a'));
  // '@' and '[' are the neighbours of 'A' and 'Z', which catches a range that is off by one at
  // either end.
  EXPECT_EQ('@', ToLowerAscii('@'));
  EXPECT_EQ('[', ToLowerAscii('['));
  EXPECT_EQ('\xC9', ToLowerAscii('\xC9'));
  EXPECT_EQ(char16{'q'}, ToLowerAscii(char16{'Q'}));
  EXPECT_EQ(char16{0x00C9}, ToLowerAscii(char16{0x00C9}));
  // U+FF21 is the fullwidth capital A; letters outside ASCII keep their case.
  EXPECT_EQ(char16{0xFF21}, ToLowerAscii(char16{0xFF21}));
}

// Case is folded in the first argument alone, so the second has to be lowercase already: "abc"
// against "ABC" is false even though the texts match without regard to case.
TEST(StringUtilTest, EqualsLowerAscii) {
  EXPECT_TRUE(EqualsLowerAscii(std::string("AbC"), "abc"));
  EXPECT_FALSE(EqualsLowerAscii(std::string("abc"), "ABC"));
  EXPECT_FALSE(EqualsLowerAscii(std::string("ab"), "abc"));
  EXPECT_FALSE(EqualsLowerAscii(std::string("abcd"), "abc"));
  EXPECT_TRUE(EqualsLowerAscii(std::string(""), ""));
  // The full length takes part in the comparison, so a trailing NUL makes the strings differ.
  EXPECT_FALSE(EqualsLowerAscii(std::string("a\0", 2), "a"));
  EXPECT_TRUE(EqualsLowerAscii(string16(u"FOO.TXT"), "foo.txt"));
  EXPECT_FALSE(EqualsLowerAscii(string16(u"\u00C9"), "\xE9"));
  const string16 wide = u"xxABC";
  EXPECT_TRUE(EqualsLowerAscii(wide.begin() + 2, wide.end(), "abc"));
  const char* narrow = "HELLO";
  // The end pointer is exclusive, which leaves out the final 'O'.
  EXPECT_TRUE(EqualsLowerAscii(narrow, narrow + 4, "hell"));
}

TEST(StringUtilTest, EqualsAscii) {
  EXPECT_TRUE(EqualsAscii(u"abc", "abc"));
  EXPECT_FALSE(EqualsAscii(u"abc", "abd"));
  EXPECT_FALSE(EqualsAscii(u"ab", "abc"));
  EXPECT_TRUE(EqualsAscii(u"", ""));
  // Bytes above 0x7F match nothing, not even the Latin-1 character with the same value.
  EXPECT_FALSE(EqualsAscii(u"\u00E9", "\xE9"));
  // 0xFFE9 is what the byte 0xE9 becomes when a signed char is widened to 16 bits, so a comparison
  // that sign-extends the byte would match by mistake.
  EXPECT_FALSE(EqualsAscii(string16(1, 0xFFE9), "\xE9"));
}

TEST(StringUtilTest, StartsWithAndEndsWith) {
  EXPECT_FALSE(StartsWith(u"abc", u"ABC", true));
  EXPECT_TRUE(StartsWith(u"abc", u"ABC", false));
  EXPECT_FALSE(StartsWith(u"ab", u"abc", true));
  EXPECT_FALSE(StartsWith(u"ab", u"abc", false));
  EXPECT_TRUE(StartsWith(u"abc", u"", true));
  EXPECT_TRUE(StartsWith(u"abc", u"", false));
  EXPECT_TRUE(StartsWith(u"/Home/x", u"/home", false));
  // Ignoring case folds ASCII letters alone, so the accented capital and its small form stay
  // different.
  EXPECT_FALSE(StartsWith(u"\u00C9x", u"\u00E9", false));

  EXPECT_TRUE(StartsWithAscii("abcdef", "abc", true));
  EXPECT_FALSE(StartsWithAscii("abcdef", "ABC", true));
  EXPECT_TRUE(StartsWithAscii("abcdef", "ABC", false));
  EXPECT_FALSE(StartsWithAscii("ab", "abc", false));
  EXPECT_FALSE(StartsWithAscii("ab", "abc", true));

  EXPECT_TRUE(EndsWith(std::string("file.TXT"), std::string(".txt"), false));
  EXPECT_FALSE(EndsWith(std::string("file.TXT"), std::string(".txt"), true));
  EXPECT_FALSE(EndsWith(std::string("txt"), std::string(".txt"), false));
  EXPECT_TRUE(EndsWith(std::string("abc"), std::string(), true));
  EXPECT_TRUE(EndsWith(string16(u"file.TXT"), string16(u".Txt"), false));
  EXPECT_FALSE(EndsWith(string16(u"file.TXT"), string16(u".Txt"), true));
}

// The count limits how many characters are compared, so "Hello" and "hELP" are equal for 3. The
// sign gives the order after folding, and a string that ends first sorts first, because its NUL is
// below any letter.
TEST(StringUtilTest, CompareAsciiNoCase) {
  EXPECT_EQ(0, CompareAsciiNoCase("Hello", "hELLO", 5));
  EXPECT_EQ(0, CompareAsciiNoCase("Hello", "hELP", 3));
  EXPECT_LT(CompareAsciiNoCase("abc", "ABD", 3), 0);
  EXPECT_GT(CompareAsciiNoCase("abd", "ABC", 3), 0);
  EXPECT_LT(CompareAsciiNoCase("ab", "abc", 5), 0);
  EXPECT_EQ(0, CompareAsciiNoCase("ab", "AB", 10));  // Stops at the NUL.
  EXPECT_EQ(0, CompareAsciiNoCase("x", "y", 0));
  EXPECT_NE(0, CompareAsciiNoCase("\xC9", "\xE9", 1));
}

TEST(StringUtilTest, ContainsOnlyChars) {
  // Empty text passes for any set, even an empty one, because it holds no character that could
  // fail.
  EXPECT_TRUE(ContainsOnlyChars(std::string(""), std::string("")));
  EXPECT_TRUE(ContainsOnlyChars(std::string(""), std::string("ab")));
  EXPECT_TRUE(ContainsOnlyChars(std::string("abba"), std::string("ab")));
  EXPECT_FALSE(ContainsOnlyChars(std::string("abc"), std::string("ab")));
  EXPECT_FALSE(ContainsOnlyChars(std::string("a"), std::string("")));
  EXPECT_TRUE(ContainsOnlyChars(string16(u"1.5"), string16(u"0123456789.")));
  EXPECT_FALSE(ContainsOnlyChars(string16(u"1,5"), string16(u"0123456789.")));
}

// The text comes first and the pattern second. "?" stands for zero or one character, so "ab?c"
// matches "abc" but "a?c" does not match "abbc". A backslash makes the next character literal. In
// "abcbc" against "a*bc" the star has to give up the first "bc" and stretch to the last one, so
// matching must be able to backtrack.
TEST(StringUtilTest, MatchWildcard) {
  struct Case {
    std::string eval;
    std::string pattern;
    bool match;
  } kCases[] = {
      {"abc", "a*c", true},
      {"abc", "a?c", true},
      {"abc", "ab?c", true},
      {"abc", "a\\*c", false},
      {"a*c", "a\\*c", true},
      {"a?c", "a\\?c", true},
      {"abc", "a\\?c", false},
      {"a\\c", "a\\\\c", true},
      {"", "*?*", true},
      {"", "", true},
      {"", "a", false},
      {"a", "", false},
      {"abc", "*", true},
      {"abc", "***", true},
      {"abc", "abc", true},
      {"abc", "abd", false},
      {"abc", "ab", false},
      {"ab", "abc", false},
      {"abc", "a*", true},
      {"abc", "*c", true},
      {"abc", "*d", false},
      {"abcbc", "a*bc", true},
      {"ac", "a?c", true},
      {"abbc", "a?c", false},
      {"Hello", "hello", false},
      {"\xE4\xB8\xAD\xE6\x96\x87", "?\xE6\x96\x87", true},
      {"\xE4\xB8\xAD\xE6\x96\x87", "\xE4\xB8\xAD?", true},
      {"x\xE4\xB8\xADy", "x?y", true},
      {"\x80", "\x80", false},  // An invalid sequence never matches.
      {"a\x80", "a*", true},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(c.match, MatchWildcard(c.eval, c.pattern)) << c.eval << " ~ " << c.pattern;
    // Rows with invalid UTF-8 cannot be carried over to UTF-16 unchanged, so they are run through
    // the narrow overload alone.
    if (IsStringUTF8(c.eval) && IsStringUTF8(c.pattern)) {
      EXPECT_EQ(c.match, MatchWildcard(UTF8ToUTF16(c.eval), UTF8ToUTF16(c.pattern)))
          << c.eval << " ~ " << c.pattern;
    }
  }
  // A character outside the BMP is one character to "?".
  EXPECT_TRUE(MatchWildcard(string16(u"a\U0001F600b"), string16(u"a?b")));
  EXPECT_TRUE(MatchWildcard(StringSlice("a\xF0\x9F\x98\x80"
                                        "b"),
                            StringSlice("a?b")));
  // A lone surrogate never matches, not even itself.
  EXPECT_FALSE(MatchWildcard(string16(1, 0xD800), string16(1, 0xD800)));
}

TEST(StringUtilTest, MatchWildcardBoundsItsRecursion) {
  // Many "?" would need a deep recursion; the depth limit gives up.
  const std::string text(40, 'a');
  // Each "?" may take a character or skip it, so 20 of them open up to 2^20, about a million,
  // paths. The text has no 'b', so false is also what a complete search would return.
  EXPECT_FALSE(MatchWildcard(text, std::string(20, '?') + "b"));
  // Runs of "*" collapse, so a long run costs nothing.
  EXPECT_TRUE(MatchWildcard(text, std::string(1000, '*')));
  EXPECT_TRUE(MatchWildcard(text, "*a*a*a*a*a*a*a*a*a*a*a*a*a*a*"));
}

// Search and replace.

TEST(StringUtilTest, ReplaceSubstringsAfter) {
  std::string s = "aaa";
  // Inserted text is not searched again: each of the three letters is doubled once, giving six,
  // where rescanning would never end.
  ReplaceSubstringsAfter(&s, 0, "a", "aa");
  EXPECT_EQ("aaaaaa", s);

  s = "abcabc";
  // The search starts at offset 1, so the match at 0 is passed over and the one at 3 is replaced.
  ReplaceSubstringsAfter(&s, 1, "abc", "x");
  EXPECT_EQ("abcx", s);
  s = "abcabc";
  ReplaceSubstringsAfter(&s, 6, "abc", "x");  // Offset equal to the length.
  EXPECT_EQ("abcabc", s);
  // An offset beyond the end is accepted and changes nothing.
  ReplaceSubstringsAfter(&s, std::string::npos, "abc", "x");
  EXPECT_EQ("abcabc", s);
  ReplaceSubstringsAfter(&s, 0, "abc", "");
  EXPECT_EQ("", s);

  s = "abcabc";
  ReplaceFirstSubstringAfter(&s, 0, "abc", "x");
  EXPECT_EQ("xabc", s);
  s = "abcabc";
  ReplaceFirstSubstringAfter(&s, 1, "bc", "");
  EXPECT_EQ("aabc", s);

  string16 w = u"a.b.c";
  ReplaceSubstringsAfter(&w, 0, u".", u"::");
  EXPECT_EQ(u"a::b::c", w);
  w = u"a.b.c";
  // Offset 2 lies after the first dot, so the dot at index 3 is the first match.
  ReplaceFirstSubstringAfter(&w, 2, u".", u"-");
  EXPECT_EQ(u"a.b-c", w);
}

// An empty search string breaks a precondition, which DebugChecksReportCallerErrors sees logged.
// It would match at every position, so the call has to return early and leave the string as it
// was.
TEST(StringUtilTest, ReplaceWithEmptySearchEndsAndChangesNothing) {
  std::string s = "abc";
  ReplaceSubstringsAfter(&s, 0, "", "x");
  EXPECT_EQ("abc", s);
  ReplaceFirstSubstringAfter(&s, 0, "", "x");
  EXPECT_EQ("abc", s);
}

TEST(StringUtilTest, ReplaceAllAndAnyCharInPlace) {
  std::string s = "a-b-c";
  EXPECT_TRUE(ReplaceAllInPlace(&s, "-", "--"));
  EXPECT_EQ("a--b--c", s);
  // True means the search string was usable, not that anything was replaced; an empty search
  // string gives false.
  EXPECT_TRUE(ReplaceAllInPlace(&s, "x", "y"));
  EXPECT_EQ("a--b--c", s);
  EXPECT_FALSE(ReplaceAllInPlace(&s, "", "y"));
  EXPECT_EQ("a--b--c", s);

  s = "a,b;c";
  // Each listed character is replaced once by the whole replacement. The new commas belong to the
  // set too, but are not replaced again.
  EXPECT_TRUE(ReplaceAnyCharInPlace(&s, ",;", ",,"));
  EXPECT_EQ("a,,b,,c", s);
  EXPECT_FALSE(ReplaceAnyCharInPlace(&s, "", "x"));
  EXPECT_TRUE(ReplaceAnyCharInPlace(&s, ",", ""));
  EXPECT_EQ("abc", s);

  string16 w = u"x\u4E2Dy";
  EXPECT_TRUE(ReplaceAllInPlace(&w, string16(u"\u4E2D"), string16(u"--")));
  EXPECT_EQ(u"x--y", w);
  EXPECT_TRUE(ReplaceAnyCharInPlace(&w, string16(u"xy"), string16(u"z")));
  EXPECT_EQ(u"z--z", w);
}

// The result tells whether a character was removed. The output is filled either way, so "junk" is
// overwritten by a plain copy when nothing matches.
TEST(StringUtilTest, EraseChars) {
  std::string out = "junk";
  EXPECT_TRUE(EraseChars(std::string("a-b_c"), "-_", &out));
  EXPECT_EQ("abc", out);
  EXPECT_FALSE(EraseChars(std::string("abc"), "-_", &out));
  EXPECT_EQ("abc", out);
  EXPECT_FALSE(EraseChars(std::string("abc"), "", &out));
  EXPECT_EQ("abc", out);
  std::string in_place = "a b c";
  EXPECT_TRUE(EraseChars(in_place, " ", &in_place));
  EXPECT_EQ("abc", in_place);
  string16 w;
  EXPECT_TRUE(EraseChars(string16(u"a\u3000b"), u"\u3000", &w));
  EXPECT_EQ(u"ab", w);
}

// The result includes both delimiters. The last argument counts opening delimiters from 1, and 0
// acts like 1. For 2, the second "<" is at index 3 and the next ">" at index 5, giving "<b>". Too
// few openings, or no closing delimiter after the chosen one, gives an empty string.
TEST(StringUtilTest, ExtractBetween) {
  const std::string src = "<a><b>x</b></a>";
  EXPECT_EQ("<b>", ExtractBetween(src, "<", ">", 2));
  EXPECT_EQ("<a>", ExtractBetween(src, "<", ">", 1));
  EXPECT_EQ("<a>", ExtractBetween(src, "<", ">", 0));
  EXPECT_EQ("</b>", ExtractBetween(src, "<", ">", 3));
  EXPECT_EQ("", ExtractBetween(src, "<", ">", 9));
  EXPECT_EQ("", ExtractBetween(src, "<", "]", 1));
  EXPECT_EQ("", ExtractBetween(src, "{", ">", 1));
  EXPECT_EQ("<b>x</b>", ExtractBetween(src, "<b>", "</b>", 1));
  // Occurrences may overlap.
  EXPECT_EQ("aa]", ExtractBetween(std::string("aaa]"), "aa", "]", 2));
  EXPECT_EQ(u"[y]",
            ExtractBetween(string16(u"[x][y]"), string16(u"["), string16(u"]"), 2));
}

TEST(StringUtilTest, SubstitutePlaceholders) {
  std::vector<size_t> offsets;
  EXPECT_EQ("x y", SubstitutePlaceholders(std::string("$1 $2"), {"x", "y"}, &offsets));
  EXPECT_EQ((std::vector<size_t>{0, 2}), offsets);

  offsets.assign(1, 99);  // Appended to, not cleared.
  // Offsets are positions in the result, listed by placeholder number and not by place in the
  // text: "$1" lands at 2 and "$2" at 0, so 2 is stored first.
  EXPECT_EQ("y x", SubstitutePlaceholders(std::string("$2 $1"), {"x", "y"}, &offsets));
  EXPECT_EQ((std::vector<size_t>{99, 2, 0}), offsets);

  // A run of dollar signs loses one and the rest is literal, so the digit after it is not a
  // placeholder: "$$1" gives "$1" and "$$$$1" gives "$$$1". A number without a value expands to
  // nothing, and a lone "$" at the end is dropped.
  EXPECT_EQ("a$1", SubstitutePlaceholders(std::string("a$$1"), {"x"}, nullptr));
  EXPECT_EQ("$$$1", SubstitutePlaceholders(std::string("$$$$1"), {"x"}, nullptr));
  EXPECT_EQ("", SubstitutePlaceholders(std::string("$3"), {"x", "y"}, nullptr));
  EXPECT_EQ("ab", SubstitutePlaceholders(std::string("ab$"), {"x"}, nullptr));
  EXPECT_EQ("$", SubstitutePlaceholders(std::string("$$"), {}, nullptr));
  EXPECT_EQ("no placeholders",
            SubstitutePlaceholders(std::string("no placeholders"), {"x"}, nullptr));

  offsets.clear();
  EXPECT_EQ(u"abab", SubstitutePlaceholders(string16(u"$1$1"), {u"ab"}, &offsets));
  // When a placeholder repeats, its later position is listed first. The first value is two units
  // long, so the second copy starts at 2.
  EXPECT_EQ((std::vector<size_t>{2, 0}), offsets);

  // Placeholders have a single digit from 1 to 9, so nine values are the most a call may pass.
  std::vector<string16> nine;
  for (int i = 1; i <= 9; ++i)
    nine.push_back(ASCIIToUTF16(std::to_string(i)));
  EXPECT_EQ(u"9-1-5", SubstitutePlaceholders(string16(u"$9-$1-$5"), nine, nullptr));
}

TEST(StringUtilTest, SubstitutePlaceholdersOneValue) {
  size_t offset = 0;
  EXPECT_EQ(u"Hello, you!",
            SubstitutePlaceholders(string16(u"Hello, $1!"), u"you", &offset));
  EXPECT_EQ(7u, offset);
  EXPECT_EQ(u"x", SubstitutePlaceholders(string16(u"$1"), u"x", nullptr));
  // Starts from 0 to prove that npos is really written when the text has no placeholder.
  offset = 0;
  EXPECT_EQ(u"none", SubstitutePlaceholders(string16(u"none"), u"x", &offset));
  EXPECT_EQ(string16::npos, offset);
}

// Each step makes one bad call and expects exactly one more message, so the steps depend on their
// order. The count is asserted before indexing because ASSERT_EQ leaves the test on a mismatch,
// which keeps the index within the vector.
TEST(StringUtilTest, DebugChecksReportCallerErrors) {
  ScopedDcheckCapture capture;
  SubstitutePlaceholders(std::string("$0"), {"x"}, nullptr);
  ASSERT_EQ(1u, capture.messages().size());
  EXPECT_EQ("Check failed: '$'==*i || '1'<=*i. Invalid placeholder: 0",
            capture.messages()[0]);

  SubstitutePlaceholders(std::string("$1"), std::vector<std::string>(10, "x"), nullptr);
  ASSERT_EQ(2u, capture.messages().size());
  EXPECT_EQ("Check failed: substitutions < 10. ", capture.messages()[1]);

  std::string s = "abc";
  ReplaceSubstringsAfter(&s, 0, "", "x");
  ASSERT_EQ(3u, capture.messages().size());
  EXPECT_EQ("Check failed: !find_this.empty(). ", capture.messages()[2]);

  // As a signed char 0xA0 is negative, so widening it gives 0xFFA0 and not 0x00A0. The result is
  // still produced after the check fails.
  EXPECT_EQ(string16(1, 0xFFA0), ASCIIToWide("\xA0"));
  ASSERT_EQ(4u, capture.messages().size());
  EXPECT_EQ("Check failed: IsStringASCII(ascii). \xA0", capture.messages()[3]);

  // The returned byte is the low half of the unit, while the message shows the same character as
  // two UTF-8 bytes.
  EXPECT_EQ("\xE9", UTF16ToASCII(u"\u00E9"));
  ASSERT_EQ(5u, capture.messages().size());
  EXPECT_EQ("Check failed: IsStringASCII(utf16). \xC3\xA9", capture.messages()[4]);

  // Two placeholders produce two offsets, but the single-value overload expects exactly one. The
  // check runs even when the caller passes no offset pointer.
  SubstitutePlaceholders(string16(u"$1 $1"), u"x", nullptr);
  ASSERT_EQ(6u, capture.messages().size());
  EXPECT_EQ("Check failed: offsets.size() == 1. ", capture.messages()[5]);

  // Valid uses report nothing.
  ASCIIToUTF16("plain");
  WideToASCII(u"plain");
  EXPECT_EQ(6u, capture.messages().size());
}

// Formatting, escaping, tokenising, joining, copying.

TEST(StringUtilTest, FormatByteSize) {
  struct Case {
    int64 bytes;
    string16 text;
  } kCases[] = {
      {0, u"0 B"},
      {1, u"1 B"},
      {1023, u"1023 B"},
      {1024, u"1.0 kB"},
      {1536, u"1.5 kB"},
      {102399, u"100.0 kB"},
      {102400, u"100 kB"},
      {1048575, u"1024 kB"},
      {1048576, u"1.0 MB"},
      {1073741824, u"1.0 GB"},
      {1099511627776LL, u"1.0 TB"},
      {1125899906842624LL, u"1.0 PB"},
      {1LL << 60, u"1024 PB"},
      {kint64max, u"8192 PB"},
      {-5, u"-5 B"},
      {-2048, u"-2048 B"},
  };
  for (const Case& c : kCases)
    EXPECT_EQ(c.text, FormatByteSize(c.bytes)) << c.bytes;
}

TEST(StringUtilTest, EscapeForURL) {
  EXPECT_EQ("a%20b", EscapeForURL(std::string("a b")));
  EXPECT_EQ("%e4%b8%ad", EscapeForURL(std::string("\xE4\xB8\xAD")));
  // Reserved characters and "%" pass through, so text that is already escaped is not escaped
  // twice: "%25" stays "%25".
  EXPECT_EQ("http://h/p?q=1&r=%25#f+g",
            EscapeForURL(std::string("http://h/p?q=1&r=%25#f+g")));
  EXPECT_EQ("%%?&#+", EscapeForURL(std::string("%%?&#+")));
  // Control characters cannot reach the request line.
  EXPECT_EQ("/a%0d%0aHost:%20x%00%09%7f",
            EscapeForURL(std::string("/a\r\nHost: x\0\t\x7F", 14)));
  EXPECT_EQ("", EscapeForURL(std::string()));

  EXPECT_EQ(u"a%20b", EscapeForURL(string16(u"a b")));
  // One UTF-16 unit yields one escape built from its low byte, so 0x4E2D gives "%2d"; the narrow
  // overload escapes each UTF-8 byte.
  EXPECT_EQ(u"%2d", EscapeForURL(string16(u"\u4E2D")));
  EXPECT_EQ(u"%e9%0a?&%", EscapeForURL(string16(u"\u00E9\n?&%")));
}

// Runs of delimiters produce no empty tokens. The vector is emptied on entry, so one can be reused
// between calls, and the return value is the number of tokens found. With no delimiters the whole
// text is one token.
TEST(StringUtilTest, SplitIntoTokens) {
  std::vector<std::string> tokens = {"stale"};
  EXPECT_EQ(2u, SplitIntoTokens(std::string(",a,,b,"), std::string(","), &tokens));
  EXPECT_EQ((std::vector<std::string>{"a", "b"}), tokens);
  EXPECT_EQ(0u, SplitIntoTokens(std::string(",,,"), std::string(","), &tokens));
  EXPECT_TRUE(tokens.empty());
  EXPECT_EQ(0u, SplitIntoTokens(std::string(""), std::string(","), &tokens));
  EXPECT_EQ(3u, SplitIntoTokens(std::string(" a\tbb  c"), std::string(" \t"), &tokens));
  EXPECT_EQ((std::vector<std::string>{"a", "bb", "c"}), tokens);
  EXPECT_EQ(1u, SplitIntoTokens(std::string("abc"), std::string(), &tokens));
  EXPECT_EQ("abc", tokens[0]);

  std::vector<string16> wide;
  EXPECT_EQ(2u, SplitIntoTokens(string16(u"\u3000x\u3000y"), string16(u"\u3000"), &wide));
  EXPECT_EQ((std::vector<string16>{u"x", u"y"}), wide);

  const std::string text = ";one;;two";
  std::vector<StringSlice> slices;
  EXPECT_EQ(2u, SplitIntoTokens(StringSlice(text), StringSlice(";"), &slices));
  EXPECT_EQ("one", slices[0].as_string());
  EXPECT_EQ("two", slices[1].as_string());
  // Slices point into the original characters, so the text has to outlive them.
  EXPECT_EQ(text.data() + 1, slices[0].data());  // Views into the input.
  EXPECT_EQ(0u, SplitIntoTokens(StringSlice(), StringSlice(";"), &slices));
}

TEST(StringUtilTest, JoinWithSeparator) {
  EXPECT_EQ("", JoinWithSeparator(std::vector<std::string>(), ','));
  EXPECT_EQ("a", JoinWithSeparator(std::vector<std::string>{"a"}, ','));
  // Empty elements still get their separators, so the number of pieces can be read back from the
  // result.
  EXPECT_EQ("a,,b", JoinWithSeparator(std::vector<std::string>{"a", "", "b"}, ','));
  EXPECT_EQ(u"x/y", JoinWithSeparator(std::vector<string16>{u"x", u"y"}, u'/'));
}

// The size counts the terminator, and the return value is the full source length, so a result
// equal to or above the size means the copy was cut. Size 3 stores "he" and a NUL and leaves
// buffer[3] alone.
TEST(StringUtilTest, CopyBounded) {
  char buffer[8];
  memset(buffer, 'z', sizeof(buffer));
  EXPECT_EQ(5u, CopyBounded(buffer, "hello", 3));
  EXPECT_STREQ("he", buffer);
  EXPECT_EQ('z', buffer[3]);

  memset(buffer, 'z', sizeof(buffer));
  // With size 0 nothing is written, not even the terminator.
  EXPECT_EQ(5u, CopyBounded(buffer, "hello", 0));
  EXPECT_EQ('z', buffer[0]);

  EXPECT_EQ(5u, CopyBounded(buffer, "hello", 6));
  EXPECT_STREQ("hello", buffer);
  EXPECT_EQ(5u, CopyBounded(buffer, "hello", 5));
  EXPECT_STREQ("hell", buffer);
  EXPECT_EQ(0u, CopyBounded(buffer, "", 8));
  EXPECT_STREQ("", buffer);

  char16 wide[4];
  // For wide text the size is in units, not bytes: 4 leaves room for three characters and the
  // terminator.
  EXPECT_EQ(6u, CopyBounded(wide, u"\u4E2Dabcde", 4));
  EXPECT_EQ(string16(u"\u4E2Dab"), string16(wide));
}

TEST(StringUtilTest, EmptyStrings) {
  EXPECT_TRUE(EmptyNarrowString().empty());
  EXPECT_TRUE(EmptyWideString().empty());
  // Every call yields the same object, so callers can return it by reference.
  EXPECT_EQ(&EmptyNarrowString(), &EmptyNarrowString());
  EXPECT_EQ(&EmptyWideString(), &EmptyWideString());
}

}  // namespace
}  // namespace base
