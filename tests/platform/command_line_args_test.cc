#include "platform/command_line_args.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

struct SplitCase {
  const char16_t* text;
  std::vector<std::u16string> expected;
};

TEST(CommandLineToArgvTest, SplitsByTheWindowsRules) {
  const SplitCase kCases[] = {
      {u"prog", {u"prog"}},
      {u"prog a b", {u"prog", u"a", u"b"}},
      {u"prog \t a\t\tb  ", {u"prog", u"a", u"b"}},
      {u"  prog a", {u"prog", u"a"}},
      // The program: quotes delimit, backslashes are plain.
      {u"\"/opt/my dir/prog\" a", {u"/opt/my dir/prog", u"a"}},
      {u"\"C:\\dir\\\" a", {u"C:\\dir\\", u"a"}},
      {u"a\\\"b c", {u"a\\\"b", u"c"}},
      {u"\"prog\"x y", {u"prog", u"x", u"y"}},
      {u"\"unterminated prog", {u"unterminated prog"}},
      // Quoted parts.
      {u"p \"a b\" c", {u"p", u"a b", u"c"}},
      {u"p a\"b c\"d", {u"p", u"ab cd"}},
      {u"p \"\" x", {u"p", u"", u"x"}},
      {u"p \"\"", {u"p", u""}},
      {u"p \"open to the end", {u"p", u"open to the end"}},
      // Backslashes.
      {u"p a\\b \\\\server", {u"p", u"a\\b", u"\\\\server"}},
      {u"p a\\\\\"b c\"", {u"p", u"a\\b c"}},
      {u"p a\\\"b", {u"p", u"a\"b"}},
      {u"p a\\\\\\\"b", {u"p", u"a\\\"b"}},
      {u"p \"dir\\\\\" x", {u"p", u"dir\\", u"x"}},
      {u"p \"tail\\", {u"p", u"tail\\"}},
      // Runs of quotes.
      {u"p \"a\"\"b\" c", {u"p", u"a\"b c"}},
      {u"p \"\"\"", {u"p", u"\""}},
      {u"p \"\"\"\"\"\" x", {u"p", u"\"\"", u"x"}},
      {u"p \"a \"\" b\"", {u"p", u"a \"", u"b"}},
      {u"p \\\"\" x", {u"p", u"\" x"}},
      // Switch forms pass through untouched.
      {u"p /silent --a=b -x", {u"p", u"/silent", u"--a=b", u"-x"}},
      {u"p --path=\"/a b\"", {u"p", u"--path=/a b"}},
      // Non-ASCII text.
      {u"p \u4e0b\u8f7d \"\u6e38 \u620f\"", {u"p", u"\u4e0b\u8f7d", u"\u6e38 \u620f"}},
  };
  for (size_t i = 0; i < sizeof(kCases) / sizeof(kCases[0]); ++i)
    EXPECT_EQ(kCases[i].expected, platform::CommandLineToArgv(kCases[i].text))
        << "case " << i;
}

TEST(CommandLineToArgvTest, BlankTextGivesNothing) {
  EXPECT_TRUE(platform::CommandLineToArgv(u"").empty());
  EXPECT_TRUE(platform::CommandLineToArgv(u" \t ").empty());
}

TEST(GetProcessArgumentsTest, ReadsThisProgramsArguments) {
  std::vector<std::string> arguments = platform::GetProcessArguments();
  ASSERT_FALSE(arguments.empty());
  EXPECT_NE(std::string::npos, arguments[0].find("command_line_args_test"));
  // The test's own name filter or option, when the runner passed one, is kept
  // whole.
  for (size_t i = 1; i < arguments.size(); ++i)
    EXPECT_EQ(std::string::npos, arguments[i].find('\0'));
}

}  // namespace
