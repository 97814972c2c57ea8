#include "cvgame30/hand_install.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "base/utf_string_conversions.h"
#include "cvgame30/hand_install_watcher.h"
#include "gtest/gtest.h"
#include "platform/registry_store.h"
#include "tests/desktop_support/debug_output.h"
#include "tests/desktop_support/fake_root.h"
#include "tests/desktop_support/wait_for.h"
#include "tests/support/hung_share.h"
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
  // The file holds what the store holds.
  HandInstallStore again(folder.Child("config/hand_installs.json"));
  EXPECT_EQ(store.All(), again.All());
  // A record is dropped only while it is still its game's.
  EXPECT_TRUE(store.ForgetRecord({6, "m6", "/g/other", "setup"}));
  EXPECT_TRUE(store.Find(6, &found));
  ASSERT_TRUE(store.ForgetRecord({6, "m6", "/g/b", "setup"}));
  EXPECT_FALSE(store.Find(6, &found));
}

// What is in place of the records without being records (damaged text, a
// file too large, a FIFO, a folder) reads as no records without waiting, is
// set aside with a log line, and is never written over: the next change
// writes a new file.
TEST(HandInstallTest, AnythingButRecordsIsSetAsideNotOverwritten) {
  const std::string kDamaged = "{\"hand_installs\":[{\"game\":5,";
  const struct {
    const char* name;
    std::function<bool(const std::string& path)> make;
    // The content the set-aside file keeps (a regular file), else empty.
    std::string kept;
  } kCases[] = {
      {"damaged",
       [&](const std::string& path) { return test::WriteFile(path, kDamaged); },
       kDamaged},
      {"not an object",
       [](const std::string& path) { return test::WriteFile(path, "[]"); }, "[]"},
      {"too large",
       [](const std::string& path) {
         return test::WriteFile(path, std::string(kMaxHandInstallFileBytes + 1, ' '));
       },
       std::string(kMaxHandInstallFileBytes + 1, ' ')},
      {"FIFO", [](const std::string& path) { return mkfifo(path.c_str(), 0600) == 0; },
       ""},
      {"folder", [](const std::string& path) { return mkdir(path.c_str(), 0700) == 0; },
       ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    test::ScopedTempFolder folder;
    const std::string path = folder.Child("hand_installs.json");
    ASSERT_TRUE(c.make(path));
    test::DebugOutput log;
    // A FIFO without a writer would hold an open that waits.
    auto made = std::async(std::launch::async,
                           [&] { return std::make_unique<HandInstallStore>(path); });
    ASSERT_EQ(std::future_status::ready, made.wait_for(std::chrono::seconds(10)))
        << "the store waited on the file";
    const std::unique_ptr<HandInstallStore> store = made.get();
    EXPECT_TRUE(store->All().empty());
    EXPECT_TRUE(log.Holds("were set aside as")) << c.name;
    struct stat st;
    ASSERT_EQ(0, lstat((path + ".damaged").c_str(), &st));
    if (!c.kept.empty()) {
      EXPECT_EQ(c.kept, test::ReadFile(path + ".damaged"));
    }
    EXPECT_NE(0, lstat(path.c_str(), &st));

    ASSERT_TRUE(store->Remember({7, "m7", "/g/d", ""}));
    EXPECT_EQ(1u, HandInstallStore(path).All().size());
    if (!c.kept.empty()) {
      EXPECT_EQ(c.kept, test::ReadFile(path + ".damaged"));
    }
  }
}

// A second damaged file takes the next free name; with every name taken,
// the damaged file stays where it is and no change writes over it.
TEST(HandInstallTest, ADamagedFileIsNeverWrittenOver) {
  test::ScopedTempFolder folder;
  const std::string path = folder.Child("hand_installs.json");
  ASSERT_TRUE(test::WriteFile(path, "first"));
  { HandInstallStore store(path); }
  ASSERT_TRUE(test::WriteFile(path, "second"));
  { HandInstallStore store(path); }
  EXPECT_EQ("first", test::ReadFile(path + ".damaged"));
  EXPECT_EQ("second", test::ReadFile(path + ".damaged.1"));
  for (int n = 2; n < 10; ++n)
    ASSERT_TRUE(test::WriteFile(path + ".damaged." + std::to_string(n), ""));
  ASSERT_TRUE(test::WriteFile(path, "third"));
  test::DebugOutput log;
  HandInstallStore store(path);
  EXPECT_TRUE(log.Holds("cannot be set aside"));
  EXPECT_TRUE(store.All().empty());
  EXPECT_FALSE(store.Remember({7, "m7", "/g/d", ""}));
  HandInstall found;
  EXPECT_TRUE(store.Find(7, &found));  // kept in memory
  EXPECT_EQ("third", test::ReadFile(path));
}

// The file changed by another hand is read again at the next look or
// change: other records, a damaged file (set aside), no file.
TEST(HandInstallTest, AChangedFileIsReadAgain) {
  test::ScopedTempFolder folder;
  const std::string path = folder.Child("hand_installs.json");
  HandInstallStore store(path);
  ASSERT_TRUE(store.Remember({5, "m5", "/g/a", ""}));
  store.ReloadIfChanged();
  EXPECT_EQ(1u, store.All().size());

  // Another hand's file adds to the records in memory, and its record of a
  // game is the newer one; the file written back holds them all.
  ASSERT_TRUE(test::WriteFile(
      path, FormatHandInstalls({{6, "m6", "/g/b", ""}, {5, "m5", "/g/e", ""}})));
  EXPECT_EQ(1u, store.All().size());  // memory until the next look
  store.ReloadIfChanged();
  const std::vector<HandInstall> two = {{6, "m6", "/g/b", ""}, {5, "m5", "/g/e", ""}};
  EXPECT_EQ(two, store.All());
  EXPECT_EQ(two, HandInstallStore(path).All());

  // A change reads the file first: it writes over nothing, and the records
  // in memory stay.
  const std::vector<HandInstall> three = {
      {6, "m6", "/g/b", ""}, {5, "m5", "/g/e", ""}, {8, "m8", "/g/d", ""}};
  ASSERT_TRUE(test::WriteFile(path, "{"));
  ASSERT_TRUE(store.Remember({8, "m8", "/g/d", ""}));
  EXPECT_EQ("{", test::ReadFile(path + ".damaged"));
  EXPECT_EQ(three, store.All());
  EXPECT_EQ(three, HandInstallStore(path).All());

  // A damaged file found at a look: set aside, the records written in its
  // place; no file: the records written again.
  ASSERT_TRUE(test::WriteFile(path, "[]"));
  store.ReloadIfChanged();
  EXPECT_EQ("[]", test::ReadFile(path + ".damaged.1"));
  EXPECT_EQ(three, store.All());
  EXPECT_EQ(three, HandInstallStore(path).All());
  ASSERT_EQ(0, unlink(path.c_str()));
  store.ReloadIfChanged();
  EXPECT_EQ(three, store.All());
  EXPECT_EQ(three, HandInstallStore(path).All());
}

// A file that cannot be opened (no permission, a socket) keeps the records
// in memory look after look, is logged once and is not written over; the
// changes made meanwhile go into the file once it can be read, over the
// records it holds then.
TEST(HandInstallTest, AnUnreadableFileKeepsTheRecordsAndIsLoggedOnce) {
  test::ScopedTempFolder folder;
  const std::string path = folder.Child("hand_installs.json");
  HandInstallStore store(path);
  ASSERT_TRUE(store.Remember({5, "m5", "/g/a", ""}));
  ASSERT_TRUE(store.Remember({6, "m6", "/g/b", ""}));
  const std::string written = test::ReadFile(path);
  int opens = 0;
  bool refused = true;
  store.SetOpenerForTesting([&](const char* file, int flags) {
    ++opens;
    if (refused) {
      errno = EACCES;
      return -1;
    }
    return open(file, flags);
  });
  test::DebugOutput log;
  ASSERT_EQ(0, chmod(path.c_str(), 0));
  for (int look = 0; look < 5; ++look)
    store.ReloadIfChanged();
  EXPECT_EQ(5, opens);
  EXPECT_EQ(2u, store.All().size());
  size_t lines = 0;
  for (const std::string& line : log.Lines())
    lines += line.find(path + " cannot be opened: ") != std::string::npos;
  EXPECT_EQ(1u, lines);

  // Changes are kept in memory, and the file is not written over.
  EXPECT_FALSE(store.Remember({7, "m7", "/g/c", ""}));
  EXPECT_FALSE(store.Forget(5));
  EXPECT_EQ((std::vector<HandInstall>{{6, "m6", "/g/b", ""}, {7, "m7", "/g/c", ""}}),
            store.All());
  EXPECT_EQ(written, test::ReadFile(path));

  // Readable again, holding another game meanwhile.
  refused = false;
  ASSERT_TRUE(test::WriteFile(
      path, FormatHandInstalls({{5, "m5", "/g/a", ""}, {9, "m9", "/g/e", ""}})));
  store.ReloadIfChanged();
  const std::vector<HandInstall> merged = {
      {9, "m9", "/g/e", ""}, {6, "m6", "/g/b", ""}, {7, "m7", "/g/c", ""}};
  EXPECT_EQ(merged, store.All());
  EXPECT_EQ(merged, HandInstallStore(path).All());
  const int seen = opens;
  store.ReloadIfChanged();
  EXPECT_EQ(seen, opens);  // read again only once it changes
}

// With every set-aside name taken, a damaged file found at a look stays
// where it is, the records stay in memory, and the notice comes once; once
// the names are free again, the next look sets it aside and writes the
// records.
TEST(HandInstallTest, WithEverySetAsideNameTakenTheUserIsToldOnce) {
  test::ScopedTempFolder folder;
  const std::string path = folder.Child("hand_installs.json");
  HandInstallStore store(path);
  std::vector<std::string> told;
  store.SetFullNotice([&](const std::string& file) { told.push_back(file); });
  ASSERT_TRUE(store.Remember({5, "m5", "/g/a", ""}));
  std::vector<std::string> names = {path + ".damaged"};
  for (int n = 1; n < 10; ++n)
    names.push_back(path + ".damaged." + std::to_string(n));
  for (const std::string& name : names)
    ASSERT_TRUE(test::WriteFile(name, "before"));

  ASSERT_TRUE(test::WriteFile(path, "{"));
  store.ReloadIfChanged();
  EXPECT_EQ(std::vector<std::string>{path}, told);
  EXPECT_FALSE(store.Remember({6, "m6", "/g/b", ""}));
  EXPECT_EQ("{", test::ReadFile(path));
  ASSERT_TRUE(test::WriteFile(path, "[]"));
  store.ReloadIfChanged();
  EXPECT_EQ(std::vector<std::string>{path}, told);
  EXPECT_EQ(2u, store.All().size());

  ASSERT_EQ(0, unlink(names.back().c_str()));
  store.ReloadIfChanged();
  EXPECT_EQ("[]", test::ReadFile(names.back()));
  EXPECT_EQ(store.All(), HandInstallStore(path).All());
  EXPECT_EQ(2u, store.All().size());
}

// One store per file for the whole process while anybody holds it.
TEST(HandInstallTest, TheSharedStoreIsOnePerFile) {
  test::ScopedTempFolder folder;
  const std::string path = folder.Child("hand_installs.json");
  std::shared_ptr<HandInstallStore> first = HandInstallStore::Shared(path);
  EXPECT_EQ(first, HandInstallStore::Shared(path));
  EXPECT_NE(first, HandInstallStore::Shared(folder.Child("other.json")));
  ASSERT_TRUE(first->Remember({5, "m5", "/g/a", ""}));
  first.reset();
  HandInstall found;
  EXPECT_TRUE(HandInstallStore::Shared(path)->Find(5, &found));
}

// The watcher over a scripted root, a store and a registration store of
// its own, on a clock the test drives.
class HandInstallWatcherTest : public ::testing::Test {
 protected:
  HandInstallWatcherTest() {
    settings_.root = [this] { return &root_; };
    settings_.store = HandInstallStore::Shared(folder_.Child("hand_installs.json"));
    settings_.registry_path = folder_.Child("registry");
    settings_.changed = [this](p2sp::gid game_id) { changed_.push_back(game_id); };
    settings_.look_period = milliseconds(1000);
    settings_.fallback_period = milliseconds(10000);
    // These folders answer: their looks are waited for whole however busy
    // the machine is (the tests of a folder that does not answer set less).
    settings_.folder_wait = std::chrono::seconds(20);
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
  ASSERT_TRUE(settings_.store->Remember({5, "m", game_folder_, ""}));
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
  EXPECT_TRUE(settings_.store->Find(5, &kept));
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
    ASSERT_TRUE(settings_.store->Remember({5, "m", game_folder_, ""}));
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
    EXPECT_FALSE(settings_.store->Find(5, &kept));
    EXPECT_FALSE(HandInstallStore(folder_.Child("hand_installs.json")).Find(5, &kept));
    const size_t rechecks = Rechecks();
    Register();
    TickAt(at += 1000);
    TickAt(at += 20000);
    EXPECT_EQ(rechecks, Rechecks());
    EXPECT_EQ(std::vector<p2sp::gid>{5}, changed_);
  }
}

// The records file changed under the watcher: the next look reads it again,
// re-checks a game it names and sets a damaged file aside, keeping the
// game.
TEST_F(HandInstallWatcherTest, AChangedRecordsFileIsReadAtTheNextLook) {
  const std::string path = folder_.Child("hand_installs.json");
  TickAt(0);
  ASSERT_TRUE(test::WriteFile(path, FormatHandInstalls({{5, "m", game_folder_, ""}})));
  TickAt(1000);
  EXPECT_EQ(1u, Rechecks());
  ASSERT_TRUE(test::WriteFile(path, "{"));
  TickAt(2000);
  EXPECT_EQ("{", test::ReadFile(path + ".damaged"));
  // The waiting game stays, in memory and in the file written in the
  // damaged one's place, and is re-checked as before.
  EXPECT_EQ(1u, settings_.store->All().size());
  EXPECT_EQ(settings_.store->All(), HandInstallStore(path).All());
  EXPECT_EQ(1u, Rechecks());
  TickAt(20000);
  EXPECT_EQ(2u, Rechecks());
}

// Started, the watch ticks on a thread of its own. Stop returns while a
// waiting game's folder does not answer, to the look at it or to the game's
// checks that read it (a share that answers attributes but not reads), and
// once it answers nothing more touches the root, the store or |changed|.
TEST_F(HandInstallWatcherTest, AStopReturnsWhileTheWatchWaitsOnAFolder) {
  const struct {
    const char* name;
    bool reads_only;
  } kCases[] = {{"the look hangs", false}, {"the checks' reads hang", true}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    test::HungShare share(folder_.Child("share-backing"), folder_.Child("share"));
    if (!share.Mount())
      GTEST_SKIP() << share.why();
    const std::string shared_folder = share.mount_point() + "/Game";
    ASSERT_TRUE(test::WriteFileMakingFolders(shared_folder + "/Game/setup", ""));
    // The checks read the game's program there.
    p2sp::game game = test::GameRecord(5, p2sp::local_not_installed, u"Game");
    game.exe_path_ = base::UTF8ToUTF16(shared_folder + "/Game/setup");
    root_.SetGame(game);
    std::atomic<int> changed{0};
    settings_.changed = [&changed](p2sp::gid) { ++changed; };
    settings_.look_period = milliseconds(5);
    settings_.fallback_period = milliseconds(5);
    settings_.folder_wait = milliseconds(1000);
    // A game whose setup the user ran is found on the watch's own thread.
    const std::string installed_folder = folder_.Child("games/Installed");
    ASSERT_TRUE(test::WriteFileMakingFolders(installed_folder + "/setup", ""));
    root_.SetGame(test::GameRecord(6, p2sp::local_playable, u"Installed"));
    ASSERT_TRUE(settings_.store->Remember({6, "m6", installed_folder, ""}));
    auto watcher = std::make_shared<HandInstallWatcher>(settings_);
    const std::weak_ptr<HandInstallWatcher> watching = watcher;
    watcher->Start();
    ASSERT_TRUE(test::WaitFor([&] { return changed == 1; }));

    ASSERT_TRUE(c.reads_only ? share.BlockReads() : share.Block());
    ASSERT_TRUE(settings_.store->Remember({5, "m", shared_folder, ""}));
    ASSERT_TRUE(share.WaitForHeld(1));
    const size_t rechecks = Rechecks();
    {
      // A stop that waits for the share is let go, and fails.
      test::ShareWatchdog watchdog(&share, std::chrono::seconds(10));
      auto stop = std::async(std::launch::async, [&] { watcher->Stop(); });
      EXPECT_EQ(std::future_status::ready, stop.wait_for(std::chrono::seconds(5)))
          << "the stop waited on the folder";
      stop.wait();
      EXPECT_FALSE(watchdog.fired()) << "the share had to be let go";
    }
    watcher.reset();

    // Found installed, the folder gone: a look would end the wait.
    root_.SetGame(test::GameRecord(5, p2sp::local_playable, u"Game"));
    test::RemoveTree(share.backing() + "/Game");
    ASSERT_TRUE(share.Release());
    ASSERT_TRUE(test::WaitFor([&] { return watching.expired(); }));
    EXPECT_EQ(1, changed);
    EXPECT_EQ(rechecks, Rechecks());
    HandInstall kept;
    EXPECT_TRUE(settings_.store->Find(5, &kept));
    ASSERT_TRUE(settings_.store->ForgetRecord(kept));
    HandInstall other;
    ASSERT_TRUE(!settings_.store->Find(6, &other) ||
                settings_.store->ForgetRecord(other));
  }
}

// A waiting game's folder that does not answer holds only that game's
// check: another waiting game is found installed all the same; the folder
// is looked at once until it answers, and its game is checked after that.
TEST_F(HandInstallWatcherTest, AFolderThatDoesNotAnswerHoldsOnlyItsOwnGame) {
  test::HungShare share(folder_.Child("share-backing"), folder_.Child("share"));
  if (!share.Mount())
    GTEST_SKIP() << share.why();
  const std::string shared_folder = share.mount_point() + "/Game";
  ASSERT_TRUE(test::WriteFileMakingFolders(shared_folder + "/Game/setup", ""));
  settings_.folder_wait = milliseconds(50);
  watcher_ = std::make_unique<HandInstallWatcher>(settings_);
  const std::string other_folder = folder_.Child("games/Other");
  ASSERT_TRUE(test::WriteFileMakingFolders(other_folder + "/setup", ""));
  root_.SetGame(test::GameRecord(6, p2sp::local_playable, u"Other"));
  ASSERT_TRUE(share.Block());
  ASSERT_TRUE(settings_.store->Remember({5, "m", shared_folder, ""}));
  ASSERT_TRUE(settings_.store->Remember({6, "m6", other_folder, ""}));
  // Each tick a check, as at the end of each fallback period.
  int at = 0;
  ASSERT_TRUE(test::WaitFor([&] {
    TickAt(at += 10000);
    return !changed_.empty();
  }));
  EXPECT_EQ(std::vector<p2sp::gid>{6}, changed_);
  ASSERT_TRUE(share.WaitForHeld(1));
  TickAt(at += 10000);
  EXPECT_EQ(1, share.held());
  EXPECT_EQ(0u, Rechecks());
  HandInstall kept;
  EXPECT_TRUE(settings_.store->Find(5, &kept));

  ASSERT_TRUE(share.Release());
  ASSERT_TRUE(test::WaitFor([&] {
    TickAt(at += 10000);
    return Rechecks() == 1;
  }));
  EXPECT_EQ(std::vector<p2sp::gid>{6}, changed_);
  EXPECT_TRUE(settings_.store->Find(5, &kept));
}

}  // namespace
