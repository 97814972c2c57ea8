/*
 * Runs IsPlainFileName over a table of names, each paired with the answer expected. Separators of
 * either slash kind, control bytes, malformed UTF-8 and the bare dot names must be refused, and
 * the length limit is tried at the limit and one byte over.
 */
#include "base/plain_file_name.h"

#include <string>

#include "gtest/gtest.h"

namespace base {
namespace {

TEST(PlainFileNameTest, OnlyOnePlainComponentIsAccepted) {
  const struct {
    // A std::string keeps all 3 bytes of the row with an embedded NUL.
    std::string name;
    bool plain;
  } kCases[] = {
      {"game_1.0.7z", true},
      {"a b (1).exe", true},
      {"..pak", true},
      {".hidden", true},
      {"x:y", true},
      {"caf\xc3\xa9.zip", true},
      {std::string(kMaxPlainFileNameBytes, 'n'), true},
      {"", false},
      {".", false},
      {"..", false},
      {"../../x", false},
      {"/abs", false},
      {"a/b", false},
      {"a/", false},
      {"a\\b", false},
      {"..\\..\\x", false},
      {std::string("x\0y", 3), false},
      {"tab\tname", false},
      {"line\nname", false},
      {"\x1f", false},
      {"\x7f", false},
      {"\xff\xfe", false},      // not UTF-8
      {"caf\xc3", false},       // cut inside a character
      {"\xed\xa0\x80", false},  // a surrogate
      {"\xef\xbf\xbe", false},  // a noncharacter
      {std::string(kMaxPlainFileNameBytes + 1, 'n'), false},
  };
  for (const auto& c : kCases) {
    // PrintToString escapes control bytes, so the failing row stays readable.
    SCOPED_TRACE(testing::PrintToString(c.name));
    EXPECT_EQ(c.plain, IsPlainFileName(c.name));
  }
}

}  // namespace
}  // namespace base
