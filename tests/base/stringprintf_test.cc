/*
 * Checks printf-style formatting into std::string, string16 and fixed buffers, in narrow and wide
 * form. Small inputs pin down conversions, widths and precisions, while larger ones probe buffer
 * sizes and kMaxFormattedLength. Errors are judged by what they leave behind: an append keeps its
 * destination as it was, and a function returning a new string gives an empty one. The last test
 * runs under a locale with a decimal comma and expects points all the same.
 */
#include "base/stringprintf.h"

#include <locale.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "base/string_util.h"
#include "base/utf_string_conversions.h"
#include "gtest/gtest.h"
#include "tests/support/comma_locale.h"
#include "tests/support/test_support.h"

namespace base {
namespace {

// Variadic front end that builds the va_list StringAppendV needs; it returns a copy of the
// destination so that a test can compare it in one expression.
std::string CallStringAppendV(std::string* dst, const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  StringAppendV(dst, format, ap);
  va_end(ap);
  return *dst;
}

std::string CallStringPrintV(const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  std::string result = StringPrintV(format, ap);
  va_end(ap);
  return result;
}

TEST(StringPrintfTest, FormatsNarrow) {
  EXPECT_EQ("", StringPrintf("%s", ""));
  EXPECT_EQ("1 two 3.50 ff X 100%",
            StringPrintf("%d %s %.2f %x %c %d%%", 1, "two", 3.5, 255, 'X', 100));
  // The casts give %lld and %llu exactly the argument types they ask for, whatever int64 and
  // uint64 are defined as.
  EXPECT_EQ("-9223372036854775808 18446744073709551615",
            StringPrintf("%lld %llu", static_cast<long long>(kint64min),
                         static_cast<unsigned long long>(kuint64max)));
  EXPECT_EQ("[   ab][ab   ]", StringPrintf("[%5s][%-5s]", "ab", "ab"));
  EXPECT_EQ("a\xC3\xA9", StringPrintf("a%s", "\xC3\xA9"));
  EXPECT_EQ("xyz", CallStringPrintV("%s%s", "xy", "z"));
}

TEST(StringPrintfTest, AssignAndAppend) {
  std::string s = "old";
  EXPECT_EQ("n=7", StringAssignF(&s, "n=%d", 7));
  EXPECT_EQ("n=7", s);
  StringAppendF(&s, ", m=%s", "x");
  EXPECT_EQ("n=7, m=x", s);
  EXPECT_EQ("n=7, m=x!", CallStringAppendV(&s, "%c", '!'));
}

TEST(StringPrintfTest, LongOutputsAroundTheStackBuffer) {
  // With a terminating null, 1023 characters fill 1024 bytes and 1024 no longer fit. The append
  // below adds one more character, so it crosses that edge one length earlier.
  for (size_t length : {1022u, 1023u, 1024u, 1025u, 4096u, 100000u}) {
    const std::string text(length, 'q');
    EXPECT_EQ(text, StringPrintf("%s", text.c_str())) << length;
    std::string dst = "<";
    StringAppendF(&dst, "%s>", text.c_str());
    EXPECT_EQ("<" + text + ">", dst) << length;
  }
  // Width-generated text as long as allowed.
  const std::string padded = StringPrintf("%*d", 1 << 20, 7);
  ASSERT_EQ(static_cast<size_t>(1 << 20), padded.size());
  EXPECT_EQ('7', padded.back());
  EXPECT_EQ(' ', padded.front());
}

TEST(StringPrintfTest, TooLongOutputLeavesTheDestination) {
  // The limit itself is still allowed; one character more gives no output at all rather than a
  // shortened one.
  EXPECT_EQ(kMaxFormattedLength,
            StringPrintf("%*d", static_cast<int>(kMaxFormattedLength), 1).size());
  EXPECT_EQ("", StringPrintf("%*d", static_cast<int>(kMaxFormattedLength) + 1, 1));
  std::string dst = "keep";
  StringAppendF(&dst, "%*d", static_cast<int>(kMaxFormattedLength) + 1, 1);
  EXPECT_EQ("keep", dst);
  EXPECT_EQ("", StringAssignF(&dst, "%*d", static_cast<int>(kMaxFormattedLength) + 1, 1));
}

TEST(StringPrintfTest, FormatToBuffer) {
  char buffer[8];
  // The result is the full length, 11, though only 7 characters and the null fit in the 8 bytes.
  EXPECT_EQ(11, FormatToBuffer(buffer, sizeof(buffer), "%s", "hello world"));
  EXPECT_STREQ("hello w", buffer);
  EXPECT_EQ(2, FormatToBuffer(buffer, sizeof(buffer), "%d", 42));
  EXPECT_STREQ("42", buffer);
  EXPECT_EQ(3, FormatToBuffer(nullptr, 0, "%d", 123));

  char16 wide[6];
  // The size counts char16 units, not bytes: 6 units hold "abc-1" and the null, out of 9
  // characters.
  EXPECT_EQ(9, FormatToBufferW(wide, 6, u"%ls-%d", u"abc", 12345));
  EXPECT_EQ(string16(u"abc-1"), string16(wide));
  EXPECT_EQ(3, FormatToBufferW(nullptr, 0, u"%d", 123));
}

TEST(StringPrintfTest, FormatsWide) {
  EXPECT_EQ(u"", StringPrintf(u"%ls", u""));
  EXPECT_EQ(u"1 two 3.50 ff X 100%",
            StringPrintf(u"%d %ls %.2f %x %lc %d%%", 1, u"two", 3.5, 255, 'X', 100));
  EXPECT_EQ(u"\u4E2D\u6587 \U0001F600",
            StringPrintf(u"%ls %ls", u"\u4E2D\u6587", u"\U0001F600"));
  // The argument is two units long, so a width of 4 adds two spaces, and a precision of 1 keeps
  // only the first unit.
  EXPECT_EQ(u"[  \u4E2Db][\u4E2Db  ][\u4E2D]",
            StringPrintf(u"[%4ls][%-4ls][%.1ls]", u"\u4E2Db", u"\u4E2Db", u"\u4E2Db"));
  // A negative width argument means left alignment with its absolute value: 5 minus 2 characters
  // leaves three trailing spaces.
  EXPECT_EQ(u"[ab   ]", StringPrintf(u"[%*ls]", -5, u"ab"));
  EXPECT_EQ(u"[a]", StringPrintf(u"[%.*ls]", 1, u"ab"));
  EXPECT_EQ(u"-42 0042 +7 2a 052 1e+03 0.5 ab",
            StringPrintf(u"%hd %04ld %+lld %zx %#o %.0e %g %ls", -42, 42L, 7LL,
                         static_cast<size_t>(42), 42, 1000.0, 0.5, u"ab"));
  EXPECT_EQ(u"(null)", StringPrintf(u"%ls", static_cast<const char16*>(nullptr)));
  EXPECT_EQ(u"\u4E2D", StringPrintf(u"%lc", 0x4E2D));
  // A narrow argument is UTF-8.
  EXPECT_EQ(u"caf\u00E9", StringPrintf(u"%s", "caf\xC3\xA9"));
  // Precision bounds what is read of an unterminated array.
  const char16 unterminated[] = {'a', 'b', 'c'};
  EXPECT_EQ(u"ab", StringPrintf(u"%.2ls", unterminated));

  string16 s = u"x";
  StringAppendF(&s, u"%d", 5);
  EXPECT_EQ(u"x5", s);
  EXPECT_EQ(u"y", StringAssignF(&s, u"%ls", u"y"));

  const string16 long_text(5000, u'w');
  EXPECT_EQ(long_text + u"!", StringPrintf(u"%ls!", long_text.c_str()));
}

TEST(StringPrintfTest, WideFormatErrorsLeaveTheDestination) {
  string16 s = u"keep";
  int count = 0;
  // The %d in front is valid, yet its "1" must not reach s either, and count staying 0 shows that
  // %n stored nothing.
  StringAppendF(&s, u"%d%n", 1, &count);
  StringAppendF(&s, u"%1$d", 1);
  StringAppendF(&s, u"%");
  StringAppendF(&s, u"abc%");
  StringAppendF(&s, u"%y", 1);
  StringAppendF(&s, u"%Ld", 1);
  StringAppendF(&s, u"%*d", static_cast<int>(kMaxFormattedLength) + 1, 1);
  EXPECT_EQ(u"keep", s);
  EXPECT_EQ(0, count);
  EXPECT_EQ(u"", StringPrintf(u"ok %n", &count));
}

TEST(StringPrintfTest, IsWprintfFormatPortable) {
  // One refused directive is enough to refuse the whole format, as in "%ls %s". In "%%s" the first
  // two characters form a complete directive, so the s is plain text.
  struct Case {
    string16 format;
    bool portable;
  } kCases[] = {
      {u"", true},
      {u"plain", true},
      {u"%d %x %ls %lc %%", true},
      {u"%5.2f %lld %llu", true},
      {u"%s", false},
      {u"%c", false},
      {u"%S", false},
      {u"%C", false},
      {u"%F", false},
      {u"%D", false},
      {u"%O", false},
      {u"%U", false},
      {u"%ls %s", false},
      {u"%5", true},  // The text ends inside a conversion directive.
      {u"%%s", true},
  };
  for (const Case& c : kCases)
    EXPECT_EQ(c.portable, IsWprintfFormatPortable(c.format.c_str()))
        << UTF16ToUTF8(c.format);
}

TEST(StringPrintfTest, FormattingIgnoresTheProcessLocale) {
  test::ScopedCommaDecimalLocale locale;
  if (!locale.active())
    GTEST_SKIP() << "no locale with a decimal comma could be set";

  // The ' flag asks for the locale's digit grouping; the "C" locale has none, so 1234567 stays
  // unbroken.
  EXPECT_EQ("1.5 1234567", StringPrintf("%.1f %'d", 1.5, 1234567));
  EXPECT_EQ(u"2.25 1234567", StringPrintf(u"%.2f %'d", 2.25, 1234567));
  std::string s;
  StringAppendF(&s, "%g", 0.5);
  EXPECT_EQ("0.5", s);
  char buffer[16];
  FormatToBuffer(buffer, sizeof(buffer), "%.3f", 0.125);
  EXPECT_STREQ("0.125", buffer);
  EXPECT_EQ(u"1.5 kB", FormatByteSize(1536));
  // The thread's own locale is back afterwards.
  EXPECT_TRUE(test::ScopedCommaDecimalLocale::DecimalPointIsComma());
}

}  // namespace
}  // namespace base
