/*
 * Covers the desktop entry that starts a program at login: how its Exec value is quoted, and how
 * the file is written, compared and removed. AutostartEntry works below a temporary configuration
 * folder, so the user's own entries are not touched.
 */
#include "platform/autostart_entry.h"

#include "gtest/gtest.h"
#include "tests/support/test_support.h"

namespace platform {
namespace {

// Two escapes apply in turn. A quote, dollar, backtick or backslash gets a backslash inside the
// quoted argument, then each backslash is doubled for the string value: one backslash in the path
// becomes two, then four. A percent sign is doubled instead, since it would start a field code.
TEST(AutostartEntryTest, TheExecValueQuotesThePathByTheDesktopEntryRules) {
  const struct {
    const char* path;
    const char* exec;
  } kCases[] = {
      {"/opt/quillon/Quillon", R"("/opt/quillon/Quillon" /silent)"},
      {"/opt/my games/Quillon", R"("/opt/my games/Quillon" /silent)"},
      {"/opt/a\"b/Q", R"("/opt/a\\"b/Q" /silent)"},
      {"/opt/$HOME/Q", R"("/opt/\\$HOME/Q" /silent)"},
      {"/opt/`x`/Q", R"("/opt/\\`x\\`/Q" /silent)"},
      {"/opt/back\\slash/Q", R"("/opt/back\\\\slash/Q" /silent)"},
      {"/opt/100%/Q", R"("/opt/100%%/Q" /silent)"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(c.exec, AutostartExecValue(c.path));
  }
}

TEST(AutostartEntryTest, AnEntryIsWrittenComparedAndRemoved) {
  test::ScopedTempFolder config;
  AutostartEntry entry(config.path(), "Quillon");
  EXPECT_EQ(config.path() + "/autostart/Quillon.desktop", entry.path());
  EXPECT_FALSE(entry.IsCurrent("/opt/q/Quillon"));

  ASSERT_TRUE(entry.Write("/opt/q/Quillon"));
  EXPECT_EQ(
      "[Desktop Entry]\nType=Application\nName=Quillon\nExec=\"/opt/q/Quillon\" "
      "/silent\n",
      test::ReadFile(entry.path()));
  EXPECT_TRUE(entry.IsCurrent("/opt/q/Quillon"));
  EXPECT_FALSE(entry.IsCurrent("/elsewhere/Quillon")) << "a moved program is not ticked";

  EXPECT_TRUE(entry.Remove());
  EXPECT_FALSE(entry.IsCurrent("/opt/q/Quillon"));
  EXPECT_TRUE(entry.Remove()) << "nothing left to remove";
}

TEST(AutostartEntryTest, AnExecLineOutsideTheEntryGroupDoesNotCount) {
  test::ScopedTempFolder config;
  AutostartEntry entry(config.path(), "Quillon");
  ASSERT_TRUE(entry.Write("/opt/q/Quillon"));
  // The Exec line is the one Write produces for this path; only its group differs.
  ASSERT_TRUE(test::WriteFile(entry.path(),
                              "[Desktop Action x]\nExec=\"/opt/q/Quillon\" /silent\n"));
  EXPECT_FALSE(entry.IsCurrent("/opt/q/Quillon"));
}

}  // namespace
}  // namespace platform
