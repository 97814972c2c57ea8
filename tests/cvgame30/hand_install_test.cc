#include "cvgame30/hand_install.h"

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "cvgame30/hand_install_watcher.h"
#include "gtest/gtest.h"
#include "platform/registry_store.h"
#include "tests/desktop_support/fake_root.h"
#include "tests/support/local_games_fixture.h"
#include "tests/support/test_support.h"

namespace {

using std::chrono::milliseconds;

TEST(HandInstallTest, TheSetupIsTheLeastDeepSetupNamedFile) {
  const struct {
    std::vector<std::string> paths;
    std::string setup;
  } kCases[] = {
      {{"Game/bin/game", "Game/setup"}, "Game/setup"},
      {{"Game/SETUP.EXE", "setup.exe.txt"}, "Game/SETUP.EXE"},
      {{"a/b/setup", "z/Install.exe", "y/setup"}, "y/setup"},
      {{"setup/readme.txt", "Game/game.exe"}, ""},
      {{}, ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.setup);
    EXPECT_EQ(c.setup, SetupProgramOf(c.paths));
  }
}

TEST(HandInstallTest, TheFileKeepsEveryRecordAndSkipsUnfitOnes) {
  const std::vector<HandInstall> records = {{5, "m5", "/g/游戏 \"x\"", "Game/setup"},
                                            {68, "m68", "/g/y", ""}};
  std::vector<HandInstall> read;
  ASSERT_TRUE(ParseHandInstalls(FormatHandInstalls(records), &read));
  EXPECT_EQ(records, read);

  const struct {
    const char* text;
    bool parsed;
    size_t kept;
  } kCases[] = {
      {"", false, 0},
      {"[]", false, 0},
      {"{\"other\":[]}", false, 0},
      {"{\"hand_installs\":[{\"game\":5,\"package\":\"m\",\"folder\":\"/g\"}]}", true, 1},
      // No package, a relative folder, no game, no object.
      {"{\"hand_installs\":[{\"game\":5,\"folder\":\"/g\"},"
       "{\"game\":5,\"package\":\"m\",\"folder\":\"g\"},"
       "{\"package\":\"m\",\"folder\":\"/g\"},7]}",
       true, 0},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(c.parsed, ParseHandInstalls(c.text, &read));
    EXPECT_EQ(c.kept, read.size());
  }
}

TEST(HandInstallTest, TheStoreKeepsOneRecordPerGame) {
  test::ScopedTempFolder folder;
  HandInstallStore store(folder.Child("config/hand_installs.json"));
  HandInstall found;
  EXPECT_FALSE(store.Find(5, &found));
  EXPECT_TRUE(store.Forget(5));
  ASSERT_TRUE(store.Remember({5, "old", "/g/a", ""}));
  ASSERT_TRUE(store.Remember({6, "m6", "/g/b", "setup"}));
  ASSERT_TRUE(store.Remember({5, "new", "/g/c", "Game/setup"}));
  ASSERT_TRUE(store.Find(5, &found));
  EXPECT_EQ((HandInstall{5, "new", "/g/c", "Game/setup"}), found);
  EXPECT_EQ(2u, store.All().size());
  ASSERT_TRUE(store.Forget(5));
  EXPECT_FALSE(store.Find(5, &found));
  EXPECT_TRUE(store.Find(6, &found));
  // A damaged file reads as no records and is replaced by the next change.
  ASSERT_TRUE(test::WriteFile(folder.Child("config/hand_installs.json"), "{"));
  EXPECT_TRUE(store.All().empty());
  ASSERT_TRUE(store.Remember({7, "m7", "/g/d", ""}));
  EXPECT_EQ(1u, store.All().size());
}

// The watcher over a scripted root, a store and a registration store of
// its own, on a clock the test drives.
class HandInstallWatcherTest : public ::testing::Test {
 protected:
  HandInstallWatcherTest() {
    settings_.root = [this] { return &root_; };
    settings_.store_path = folder_.Child("hand_installs.json");
    settings_.registry_path = folder_.Child("registry");
    settings_.changed = [this](p2sp::gid game_id) { changed_.push_back(game_id); };
    settings_.look_period = milliseconds(1000);
    settings_.fallback_period = milliseconds(10000);
    game_folder_ = folder_.Child("games/Game");
    EXPECT_TRUE(test::WriteFileMakingFolders(game_folder_ + "/Game/setup", ""));
    root_.SetGame(test::GameRecord(5, p2sp::local_not_installed, u"Game"));
    watcher_ = std::make_unique<HandInstallWatcher>(settings_);
  }

  size_t Rechecks() { return root_.lines().CountPrefix("refresh_game 5"); }
  // Ticks at |ms| after the start.
  void TickAt(int ms) { watcher_->Tick(start_ + milliseconds(ms)); }
  void Register() {
    platform::RegistryStore store(settings_.registry_path);
    bool created = false;
    ASSERT_EQ(
        platform::kErrorSuccess,
        store.CreateKey(platform::RegistryRoot::kCurrentUser, u"",
                        u"Software\\Game" + std::u16string(1, u'a' + registrations_++),
                        &created));
  }

  test::ScopedTempFolder folder_;
  std::string game_folder_;
  test::FakeRoot root_{nullptr, nullptr};
  HandInstallWatcherSettings settings_;
  std::vector<p2sp::gid> changed_;
  int registrations_ = 0;
  const HandInstallWatcher::Clock::time_point start_ = HandInstallWatcher::Clock::now();
  std::unique_ptr<HandInstallWatcher> watcher_;
};

TEST_F(HandInstallWatcherTest, NothingIsCheckedWhileNoGameWaits) {
  Register();
  for (int ms = 0; ms < 30000; ms += 500)
    TickAt(ms);
  EXPECT_EQ(0u, Rechecks());
}

// A waiting game is re-checked at once, then when the registration store
// changes (at the next look) and otherwise once per fallback period.
TEST_F(HandInstallWatcherTest, AWaitingGameIsRecheckedWhenTheStoreChangesOrAtTheLatest) {
  ASSERT_TRUE(
      HandInstallStore(settings_.store_path).Remember({5, "m", game_folder_, ""}));
  TickAt(0);
  EXPECT_EQ(1u, Rechecks());
  TickAt(500);
  TickAt(1000);
  TickAt(2000);
  EXPECT_EQ(1u, Rechecks());
  Register();
  TickAt(2500);  // no look due yet
  EXPECT_EQ(1u, Rechecks());
  TickAt(3000);
  EXPECT_EQ(2u, Rechecks());
  TickAt(4000);
  TickAt(12000);
  EXPECT_EQ(2u, Rechecks());
  TickAt(13000);
  EXPECT_EQ(3u, Rechecks());
  EXPECT_TRUE(changed_.empty());
  HandInstall kept;
  EXPECT_TRUE(HandInstallStore(settings_.store_path).Find(5, &kept));
}

// A game found installed, or whose folder is gone, loses its record and is
// reported once; its re-checks end.
TEST_F(HandInstallWatcherTest, AnInstalledGameOrAGoneFolderEndsTheWait) {
  const struct {
    const char* name;
    bool installed;
    bool folder_gone;
  } kCases[] = {{"installed", true, false}, {"folder gone", false, true}};
  int at = 0;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    changed_.clear();
    ASSERT_TRUE(test::WriteFileMakingFolders(game_folder_ + "/Game/setup", ""));
    root_.SetGame(test::GameRecord(5, p2sp::local_not_installed, u"Game"));
    ASSERT_TRUE(
        HandInstallStore(settings_.store_path).Remember({5, "m", game_folder_, ""}));
    Register();
    TickAt(at += 1000);
    EXPECT_TRUE(changed_.empty());
    if (c.installed)
      root_.SetGame(test::GameRecord(5, p2sp::local_playable, u"Game"));
    if (c.folder_gone)
      test::RemoveTree(game_folder_);
    Register();
    TickAt(at += 1000);
    EXPECT_EQ(std::vector<p2sp::gid>{5}, changed_);
    HandInstall kept;
    EXPECT_FALSE(HandInstallStore(settings_.store_path).Find(5, &kept));
    const size_t rechecks = Rechecks();
    Register();
    TickAt(at += 1000);
    TickAt(at += 20000);
    EXPECT_EQ(rechecks, Rechecks());
    EXPECT_EQ(std::vector<p2sp::gid>{5}, changed_);
  }
}

}  // namespace
