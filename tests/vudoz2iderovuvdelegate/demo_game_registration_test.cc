// The main job's tools that make games found installed, run as programs:
// the demo game's patcher ("-register" after extraction) and quillon_store
// (games registered before the desktop program starts, its deployment values
// and "p2sp" overrides), read back by the delegate layer's local detection.
#include <sys/stat.h>
#include <sys/wait.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "base/utf_string_conversions.h"
#include "gtest/gtest.h"
#include "platform/code_page.h"
#include "platform/registry_store.h"
#include "tests/support/local_games_fixture.h"
#include "tests/support/test_support.h"
#include "tools/demo_games.h"
#include "vudoz2iderovuvdelegate/p2sp_check_games.h"
#include "vudoz2iderovuvdelegate/p2sp_local_reader.h"

namespace p2sp {
namespace {

// Runs the tools as child processes against a registry store in a temporary folder, then reads the
// outcome back through the delegate's own detection code. A test places files under folder_,
// starts a tool with Run, and judges it by exit status, by Detect and by the files it leaves. The
// tools and the checks share nothing but the disk, so a value counts only once it was written to
// the store. Each test gets a new fixture, hence an empty store and no games.
class DemoGameRegistrationTest : public ::testing::Test {
 protected:
  // The patcher is given no store path, so XDG_CONFIG_HOME must lead it to the same file that
  // store_ names. folder_ has to stay declared first, since both other members are built from it.
  DemoGameRegistrationTest()
      : config_home_("XDG_CONFIG_HOME", folder_.Child("config")),
        store_(folder_.Child("config") + "/quillon/registry") {}

  // Runs |argv|; its exit status, -1 when it did not exit.
  int Run(const std::vector<std::string>& argv) {
    const pid_t pid = test::SpawnWithOutput(argv, folder_.Child("output.txt"));
    if (pid <= 0)
      return -1;
    const int status = test::WaitForExit(pid);
    // A child ended by a signal gives -1, so a crash cannot pass for the statuses 1 and 2 that
    // tests expect as refusals.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  // The patcher as extraction leaves it below |games|.
  std::string PlacePatcher(const std::string& games) {
    const std::string patcher = games + "/" + demo::kAstrevonPatcher;
    std::error_code error;
    std::filesystem::create_directories(std::filesystem::path(patcher).parent_path());
    // Without an overwrite option the copy fails if the patcher is already there, so call this
    // once per games folder.
    std::filesystem::copy_file(DEMO_PATCHER, patcher, error);
    EXPECT_FALSE(error) << error.message();
    chmod(patcher.c_str(), 0755);
    return patcher;
  }

  // Builds a new reader on each call, so nothing read before a tool ran is carried over. The tests
  // take an empty local_ver_ to mean that the game was not found installed.
  game Detect(gid id, const std::string& registrykey) {
    game g;
    g.gid_ = id;
    g.registrykey_ = registrykey;
    check_game(&g, *make_registry_local_game_reader(store_));
    return g;
  }

  std::string StoredText(const std::u16string& key, const std::u16string& name) {
    platform::RegistryStore store(store_);
    platform::RegistryValue value;
    if (store.GetValue(platform::RegistryRoot::kCurrentUser, key, name, &value) !=
        platform::kErrorSuccess) {
      // A marker rather than an empty string keeps a missing value apart from one stored empty.
      return "(none)";
    }
    std::u16string text = platform::Utf16LeToUtf16(value.data);
    // Drops one stored terminator, so the text compares equal whether or not the data includes it.
    if (!text.empty() && text.back() == u'\0')
      text.pop_back();
    return base::UTF16ToUTF8(text);
  }

  test::ScopedTempFolder folder_;
  test::ScopedEnvironment config_home_;
  std::string store_;
};

version V(const std::string& text) {
  version v;
  v.parse(text, ".");
  return v;
}

TEST_F(DemoGameRegistrationTest, PatcherRegistersTheGameBesideIt) {
  const std::string games = folder_.Child("Games");
  const std::string patcher = PlacePatcher(games);
  ASSERT_TRUE(test::WriteFile(games + "/" + demo::kAstrevonProgram, "program"));
  // The program alone must not count as installed; otherwise the check after the run would prove
  // nothing about the patcher.
  EXPECT_TRUE(Detect(demo::kAstrevonGid, demo::kAstrevonKey).local_ver_.empty());

  ASSERT_EQ(0, Run({patcher, "-register"}));
  const game g = Detect(demo::kAstrevonGid, demo::kAstrevonKey);
  EXPECT_EQ(V(demo::kAstrevonVersion), g.local_ver_);
  EXPECT_EQ(base::UTF8ToUTF16(games + "/" + demo::kAstrevonProgram), g.exe_path_);
  EXPECT_EQ(std::string(demo::kAstrevonVersion) + "\r\n",
            test::ReadFile(games + "/AstrevonOL/config/game_ver.sw"));
}

TEST_F(DemoGameRegistrationTest, PatcherWithoutRegisterChangesNothing) {
  const std::string patcher = PlacePatcher(folder_.Child("Games"));
  // No argument, a different switch, and the right switch with one argument too many: only
  // "-register" alone is accepted. The program is missing here too, yet the status is 1 and not 2,
  // so bad arguments are reported ahead of a missing program.
  const std::vector<std::vector<std::string>> commands = {
      {patcher}, {patcher, "-autoclose"}, {patcher, "-register", "x"}};
  for (const std::vector<std::string>& command : commands) {
    SCOPED_TRACE(command.size());
    EXPECT_EQ(1, Run(command));
  }
  EXPECT_TRUE(Detect(demo::kAstrevonGid, demo::kAstrevonKey).local_ver_.empty());
  EXPECT_FALSE(
      std::filesystem::exists(folder_.Child("Games/AstrevonOL/config/game_ver.sw")));
}

// Without Astrevon's program beside it, the patcher registers nothing.
TEST_F(DemoGameRegistrationTest, PatcherWithoutTheProgramRegistersNothing) {
  const std::string patcher = PlacePatcher(folder_.Child("Games"));
  EXPECT_EQ(2, Run({patcher, "-register"}));
  EXPECT_TRUE(Detect(demo::kAstrevonGid, demo::kAstrevonKey).local_ver_.empty());
  EXPECT_FALSE(
      std::filesystem::exists(folder_.Child("Games/AstrevonOL/config/game_ver.sw")));
}

// In the archive of a game of the patcher's routine (game 28), beside the
// game's own setup, the patcher registers nothing and exits 0: the setup
// installs the game.
TEST_F(DemoGameRegistrationTest, PatcherBesideAGamesOwnSetupLeavesItToTheSetup) {
  const std::string games = folder_.Child("Games");
  const std::string patcher = PlacePatcher(games);
  for (const demo::HandInstalledGame& hand : demo::kHandInstalledGames) {
    if (!hand.patcher)
      continue;
    SCOPED_TRACE(hand.name);
    const std::string setup = games + "/" + hand.name + "/" + demo::kSetupProgram;
    ASSERT_TRUE(test::WriteFileMakingFolders(setup, "setup"));
    // With the program in place, its absence cannot be the reason that nothing is registered.
    ASSERT_TRUE(test::WriteFileMakingFolders(games + "/" + hand.program, "program"));
    EXPECT_EQ(0, Run({patcher, "-register"}));
    EXPECT_TRUE(Detect(hand.gid, hand.registrykey).local_ver_.empty());
    EXPECT_TRUE(Detect(demo::kAstrevonGid, demo::kAstrevonKey).local_ver_.empty());
    std::error_code error;
    // Clears this game's folder so that its setup is not lying beside the patcher on the next
    // pass.
    std::filesystem::remove_all(games + "/" + hand.name, error);
  }
}

// Each other demo game's archive holds its setup: run by the user in the
// folder the archive was extracted into, it makes the game found installed at
// its version with its program, through the game's own detection routine.
TEST_F(DemoGameRegistrationTest, SetupRegistersItsGameForItsDetectionRoutine) {
  const std::string games = folder_.Child("Games");
  for (const demo::HandInstalledGame& hand : demo::kHandInstalledGames) {
    SCOPED_TRACE(hand.name);
    const std::string setup = games + "/" + hand.name + "/" + demo::kSetupProgram;
    std::error_code error;
    std::filesystem::create_directories(std::filesystem::path(setup).parent_path());
    // The setup is the same binary as the patcher under another name and folder. Placed like this
    // it registers when run without arguments and refuses "-register" with 1, the reverse of the
    // patcher.
    std::filesystem::copy_file(DEMO_PATCHER, setup, error);
    ASSERT_FALSE(error) << error.message();
    chmod(setup.c_str(), 0755);
    const std::string program = games + "/" + hand.program;
    EXPECT_EQ(2, Run({setup})) << "without its program";
    ASSERT_TRUE(test::WriteFileMakingFolders(program, "program"));
    // Also shows that the failed run above left no registration behind that would surface once the
    // program exists.
    EXPECT_TRUE(Detect(hand.gid, hand.registrykey).local_ver_.empty());
    EXPECT_EQ(1, Run({setup, "-register"}));

    ASSERT_EQ(0, Run({setup}));
    const game g = Detect(hand.gid, hand.registrykey);
    EXPECT_EQ(V(hand.version), g.local_ver_);
    EXPECT_EQ(base::UTF8ToUTF16(program), g.exe_path_);
  }
  // A setup in a folder of no demo game registers nothing.
  const std::string stray = folder_.Child("Other/") + demo::kSetupProgram;
  std::filesystem::create_directories(folder_.Child("Other"));
  std::filesystem::copy_file(DEMO_PATCHER, stray);
  chmod(stray.c_str(), 0755);
  // The status is the same 2 as for a missing program.
  EXPECT_EQ(2, Run({stray}));
}

TEST_F(DemoGameRegistrationTest, StoreToolWritesValuesAndInstalledGames) {
  const std::string program = folder_.Child("Taldrune/bin/taldrune");
  // One command line mixes all three options: "--value" and "--p2sp" take two arguments each,
  // "--installed-game" takes four (id, key, program, version).
  ASSERT_EQ(0, Run({QUILLON_STORE, "--store", store_, "--value", "EventPage",
                    "http://127.0.0.1:1/event.html", "--p2sp", "22",
                    "http://127.0.0.1:1/p2sp_n/p2sp.xml", "--p2sp", "2801/31",
                    "http://127.0.0.1:1/details/2801.html", "--installed-game", "4",
                    demo::kTaldruneKey, program, demo::kTaldruneVersion}));
  const std::u16string key = u"SOFTWARE\\CRVN\\Quillon.exe";
  EXPECT_EQ("http://127.0.0.1:1/event.html", StoredText(key, u"EventPage"));
  EXPECT_EQ("http://127.0.0.1:1/p2sp_n/p2sp.xml", StoredText(key + u"\\p2sp", u"22"));
  // The slash stays part of the value's name; "2801/31" is not split into a nested key.
  EXPECT_EQ("http://127.0.0.1:1/details/2801.html",
            StoredText(key + u"\\p2sp", u"2801/31"));
  const game g = Detect(demo::kTaldruneGid, demo::kTaldruneKey);
  EXPECT_EQ(V(demo::kTaldruneVersion), g.local_ver_);
  EXPECT_EQ(base::UTF8ToUTF16(program), g.exe_path_);
  // The version file's place follows from the program's path: from Taldrune/bin/taldrune, up out
  // of bin, then down into config/element.
  EXPECT_EQ(std::string(demo::kTaldruneVersion) + "\r\n",
            test::ReadFile(folder_.Child("Taldrune/config/element/version.sw")));
}

TEST_F(DemoGameRegistrationTest, StoreToolRefusesBadArgumentsBeforeWriting) {
  // In order: a name without its value, an unknown option after a valid pair, an id that is not a
  // number, and three arguments where four are needed. Each entry needs at least two strings,
  // because the trace below reads the first two.
  const std::vector<std::vector<std::string>> bad = {
      {"--value", "EventPage"},
      {"--p2sp", "22", "x", "--bogus"},
      {"--installed-game", "four", ".t", "/t", "1.0"},
      {"--installed-game", "4", ".t", "/t"},
  };
  for (const std::vector<std::string>& arguments : bad) {
    SCOPED_TRACE(arguments[0] + " " + arguments[1]);
    std::vector<std::string> argv = {QUILLON_STORE, "--store", store_};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    EXPECT_EQ(1, Run(argv));
  }
  // The second case makes this check strong: its "--p2sp" pair is valid, so a tool that wrote
  // while still parsing would have created the store.
  EXPECT_FALSE(std::filesystem::exists(store_));
  // A game whose detection reads no version file cannot be registered.
  EXPECT_EQ(2, Run({QUILLON_STORE, "--store", store_, "--installed-game", "8", ".t",
                    folder_.Child("t"), "1.0"}));
}

}  // namespace
}  // namespace p2sp
