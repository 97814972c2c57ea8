// test::MygameRealRootTest: test::RealRootTest for the my-games pane: each
// test starts without the user's registry store (the local check of the
// games reads it) and with an empty my-games list, and leaves no store
// behind. GUI thread.
#ifndef TESTS_DESKTOP_SUPPORT_MYGAME_REAL_ROOT_FIXTURE_H_
#define TESTS_DESKTOP_SUPPORT_MYGAME_REAL_ROOT_FIXTURE_H_

#include <stdio.h>

#include <QString>

#include "cvgame30/program_folder.h"
#include "cvgame30/settings_file.h"
#include "gtest/gtest.h"
#include "platform/registry_store.h"
#include "tests/desktop_support/real_root_fixture.h"

namespace test {

class MygameRealRootTest : public RealRootTest {
 protected:
  // Derived SetUps call this first and stop when IsSkipped() or
  // HasFatalFailure().
  void SetUp() override {
    remove(platform::RegistryStore::DefaultPath().c_str());
    RealRootTest::SetUp();
    if (IsSkipped() || HasFatalFailure())
      return;
    ASSERT_TRUE(
        SettingsFile(SettingsFilePath()).WriteText(SettingsKey::kGamesMyGame, QString()));
  }

  void TearDown() override {
    RealRootTest::TearDown();
    remove(platform::RegistryStore::DefaultPath().c_str());
  }
};

}  // namespace test

#endif  // TESTS_DESKTOP_SUPPORT_MYGAME_REAL_ROOT_FIXTURE_H_
