#include "platform/code_page.h"

#include <string>

#include "gtest/gtest.h"

namespace platform {
namespace {

// "版本" (version) in both encodings.
const char kGbk[] = "\xB0\xE6\xB1\xBE";
const char kUtf8[] = "\xE7\x89\x88\xE6\x9C\xAC";

TEST(CodePageTest, ConvertsBothWays) {
  std::string utf8;
  ASSERT_TRUE(GbkToUtf8(std::string("v=") + kGbk + "\r\n", &utf8));
  EXPECT_EQ(std::string("v=") + kUtf8 + "\r\n", utf8);
  std::string gbk;
  ASSERT_TRUE(Utf8ToGbk(kUtf8, &gbk));
  EXPECT_EQ(kGbk, gbk);
}

TEST(CodePageTest, RefusesInvalidInputAndLeavesTheOutput) {
  struct Case {
    const char* name;
    std::string input;
    bool gbk_input;
  } cases[] = {
      {"truncated GBK pair", std::string("a\xB0"), true},
      {"invalid GBK lead", std::string("\xFF\xFF"), true},
      {"invalid UTF-8", std::string("\xC3"), false},
      {"not in GBK", std::string("\xF0\x9F\x98\x80"), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string out = "kept";
    EXPECT_FALSE(c.gbk_input ? GbkToUtf8(c.input, &out) : Utf8ToGbk(c.input, &out));
    EXPECT_EQ("kept", out);
  }
}

TEST(CodePageTest, EmptyAndLongTexts) {
  std::string out = "x";
  ASSERT_TRUE(GbkToUtf8("", &out));
  EXPECT_EQ("", out);
  std::string long_gbk;
  for (int i = 0; i < 5000; ++i)
    long_gbk += kGbk;
  ASSERT_TRUE(GbkToUtf8(long_gbk, &out));
  EXPECT_EQ(5000u * 6, out.size());
}

TEST(CodePageTest, Utf16LittleEndianBothWays) {
  const std::u16string text = u"v\u7248\U0001F600";
  const std::string bytes = Utf16ToUtf16Le(text);
  EXPECT_EQ(std::string("v\0\x48\x72\x3D\xD8\x00\xDE", 8), bytes);
  EXPECT_EQ(text, Utf16LeToUtf16(bytes));
  EXPECT_EQ(text, Utf16LeToUtf16(bytes + "x"));  // an odd byte is dropped
  EXPECT_EQ(u"", Utf16LeToUtf16(""));
}

}  // namespace
}  // namespace platform
