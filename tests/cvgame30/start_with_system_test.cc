/*
 * Ticks and unticks the start with the system and checks the desktop entry behind it, named after
 * the running test program. Both tests use the same entry and leave it unticked.
 */
#include "cvgame30/start_with_system.h"

#include <QCoreApplication>

#include "gtest/gtest.h"
#include "platform/autostart_entry.h"
#include "platform/folders.h"
#include "tests/support/test_support.h"

namespace {

TEST(StartWithSystemTest, TickingWritesTheEntryAndUntickingRemovesIt) {
  const std::string entry = platform::ConfigHome() + "/autostart/" +
                            QCoreApplication::applicationName().toStdString() +
                            ".desktop";
  EXPECT_FALSE(IsStartWithSystemTicked());
  ASSERT_TRUE(SetStartWithSystem(true));
  EXPECT_TRUE(IsStartWithSystemTicked());
  const std::string program = QCoreApplication::applicationFilePath().toStdString();
  // The newline before Exec ties it to the start of a line; the path is quoted and /silent stands
  // outside the quotes.
  EXPECT_NE(std::string::npos,
            test::ReadFile(entry).find("\nExec=\"" + program + "\" /silent\n"));
  ASSERT_TRUE(SetStartWithSystem(false));
  EXPECT_FALSE(IsStartWithSystemTicked());
  EXPECT_EQ("", test::ReadFile(entry));
}

TEST(StartWithSystemTest, AnEntryForAnotherProgramPathIsNotTicked) {
  platform::AutostartEntry entry(platform::ConfigHome(),
                                 QCoreApplication::applicationName().toStdString());
  ASSERT_TRUE(entry.Write("/opt/old/Quillon"));
  // An entry exists, but ticked means one for this program's own path.
  EXPECT_FALSE(IsStartWithSystemTicked());
  ASSERT_TRUE(SetStartWithSystem(true));
  EXPECT_TRUE(IsStartWithSystemTicked());
  ASSERT_TRUE(SetStartWithSystem(false));
}

}  // namespace
