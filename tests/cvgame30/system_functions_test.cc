/*
 * Checks the shell and drive helpers with plain tables, with a fake program that logs the
 * arguments, folder and descriptors it was started with, and with a file manager double on a
 * session bus. A recorder catches what would open on the desktop, which tells a started program,
 * an opened document and a refusal apart. OpenFolderSelectFile answers through a callback, so its
 * tests turn the event loop before they look at the result. The runner's registry value and the
 * source of the download roots outlast a single call and are put back after use.
 */
#include "cvgame30/system_functions.h"

#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDir>
#include <QTimer>
#include <QUrl>

#include "base/utf_string_conversions.h"
#include "base/win/registry.h"
#include "cvgame30/deployment_values.h"
#include "gtest/gtest.h"
#include "platform/child_process.h"
#include "tests/desktop_support/desktop_services_recorder.h"
#include "tests/desktop_support/qt_wait.h"
#include "tests/desktop_support/wait_for.h"
#include "tests/support/test_support.h"

namespace {

using base::UTF8ToUTF16;

TEST(FormatByteSizeTest, GivesTheShellsTexts) {
  // Texts are cut, not rounded: 1535 / 1024 is 1.499 and gives 1.49. There are two decimals below
  // 10, one below 100 and none from there on. The unit changes at 1024 and not at 1000, so 1048575
  // stays 1023 KB.
  const struct {
    // The full 64-bit range counts: UINT64_MAX lies just under 16 EB and gives 15.9, where scaling
    // the value up before dividing would overflow.
    uint64_t bytes;
    const char* text;
  } kCases[] = {
      {0, "0 字节"},           {1023, "1023 字节"},     {1024, "1.00 KB"},
      {1535, "1.49 KB"},       {10239, "9.99 KB"},      {10240, "10.0 KB"},
      {102399, "99.9 KB"},     {102400, "100 KB"},      {1048575, "1023 KB"},
      {1048576, "1.00 MB"},    {5ull << 30, "5.00 GB"}, {(1ull << 40) * 3 / 2, "1.50 TB"},
      {1ull << 50, "1.00 PB"}, {1ull << 60, "1.00 EB"}, {UINT64_MAX, "15.9 EB"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.bytes);
    EXPECT_EQ(UTF8ToUTF16(c.text), FormatByteSize(c.bytes));
  }
}

TEST(ShellVerbTest, OnlyALowerCaseExeElevatedOnVistaRunsAs) {
  // "runas" needs all three: a path ending in lower-case .exe, |elevate| and |vista|. The folder
  // g.exe shows that the ending counts, not a match anywhere in the path.
  const struct {
    const char16_t* path;
    bool elevate;
    bool vista;
    const char* verb;
  } kCases[] = {
      {u"/g/setup.exe", true, true, "runas"}, {u"/g/setup.exe", false, true, "open"},
      {u"/g/setup.exe", true, false, "open"}, {u"/g/SETUP.EXE", true, true, "open"},
      {u"/g/setup.Exe", true, true, "open"},  {u"/g/readme.txt", true, true, "open"},
      {u"/g.exe/setup", true, true, "open"},  {u"/g/setup.exe.txt", true, true, "open"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(base::UTF16ToUTF8(c.path));
    EXPECT_STREQ(c.verb, ShellVerb(c.path, c.elevate, c.vista));
  }
  EXPECT_TRUE(IsVistaOrLater());
  EXPECT_FALSE(IsLeftButtonDown());
}

TEST(ChooseMostFreeRootTest, TakesTheMostFreeRootAndTheLaterOnATie) {
  // /failing/ is left out on purpose, so the query fails for it. That differs from /zero/, whose
  // space is known to be 0 and which can still be chosen.
  const std::map<std::string, uint64_t> kFree = {
      {"/a/", 100}, {"/b/", 300}, {"/c/", 300}, {"/zero/", 0}, {"/home/u/", 300}};
  const FreeSpaceQuery query = [&](const std::string& root, uint64_t* free) {
    auto found = kFree.find(root);
    if (found == kFree.end())
      return false;
    *free = found->second;
    return true;
  };
  // On a tie the later root wins: /b/ and /c/ both have 300, and /c/ is chosen. A failing root is
  // passed over wherever it stands, and with no usable root the result is empty.
  const struct {
    std::vector<std::string> roots;
    const char* chosen;
  } kCases[] = {
      {{"/a/", "/b/"}, "/b/"},
      {{"/b/", "/a/"}, "/b/"},
      {{"/b/", "/c/"}, "/c/"},
      {{"/b/", "/home/u/"}, "/home/u/"},
      {{"/failing/", "/a/"}, "/a/"},
      {{"/a/", "/failing/"}, "/a/"},
      {{"/zero/"}, "/zero/"},
      {{"/failing/"}, ""},
      {{}, ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(testing::PrintToString(c.roots));
    EXPECT_EQ(c.chosen, ChooseMostFreeRoot(c.roots, query));
  }
}

TEST(GetMostFreeDriveTest, ChoosesAmongTheSystemsRootsForFixedDrivesOnly) {
  // Starts with old text to show that the call replaces what the caller passed in.
  base::string16 root = u"stale";
  GetMostFreeDrive(&root, DRIVE_FIXED);
  EXPECT_FALSE(root.empty());
  EXPECT_EQ(u'/', root.back());
  // For a type other than DRIVE_FIXED the root chosen above is cleared, not kept.
  GetMostFreeDrive(&root, 2);
  EXPECT_TRUE(root.empty());
}

TEST(GetMostFreeDriveTest, ChoosesAmongInjectedRootsAndSkipsMissingOnes) {
  test::ScopedTempFolder first;
  test::ScopedTempFolder second;
  // Both lie on one file system, whose free space other processes change
  // between the two queries: either may win (the tie rule has its own table),
  // never the missing one.
  SetDownloadRootsSource([&] {
    // The missing root stands between the two good ones, so its failure must not end the search.
    return std::vector<std::string>{first.path() + "/", "/no/such/root/",
                                    second.path() + "/"};
  });
  base::string16 root;
  GetMostFreeDrive(&root, DRIVE_FIXED);
  EXPECT_TRUE(root == UTF8ToUTF16(first.path() + "/") ||
              root == UTF8ToUTF16(second.path() + "/"))
      << base::UTF16ToUTF8(root);
  SetDownloadRootsSource([] { return std::vector<std::string>{"/no/such/root/"}; });
  GetMostFreeDrive(&root, DRIVE_FIXED);
  EXPECT_TRUE(root.empty());
  // The source is shared by the whole process; left in place, it would give later tests nothing
  // but a missing root.
  SetDownloadRootsSource({});
}

TEST(IsNtfsVolumeTest, OnlyTheFatFamilyIsRefused) {
  // |ntfs| really means "not of the FAT family", so ext4 and tmpfs count as true.
  const struct {
    const char* name;
    int64_t type;
    bool ntfs;
  } kCases[] = {
      {"msdos/vfat", 0x4d44, false}, {"exfat", 0x2011BAB0, false},
      {"ext4", 0xEF53, true},        {"fuseblk", 0x65735546, true},
      {"ntfs3", 0x7366746e, true},   {"tmpfs", 0x01021994, true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.ntfs, IsNtfsFileSystemType(c.type));
  }
  // A path that cannot be looked up answers false, just as a FAT volume does.
  EXPECT_FALSE(IsNtfsVolume(u"/no/such/folder"));
  EXPECT_TRUE(IsNtfsVolume(u"/"));
}

// Starts through the fake program, with the desktop's openings recorded.
class ShellStartTest : public testing::Test {
 protected:
  // |log_env_| is built from |folder_|, so |folder_| must stay declared before it. Programs
  // started by the tests inherit the variable and write their line to that log.
  ShellStartTest() : log_env_("FAKE_PROGRAM_LOG", folder_.Child("log")) {
    mkdir(folder_.Child("games").c_str(), 0700);
  }
  ~ShellStartTest() override {
    // The registry value outlives the fixture; a runner left behind would break the test that
    // expects a refusal without one. Where none was set, the failed delete does not matter.
    base::win::RegistryKey key(HKEY_CURRENT_USER, kProgramRegistryKey, KEY_ALL_ACCESS);
    (void)key.DeleteValue(u"Runner");
  }

  std::string WaitForLog() {
    // A detached start can return before the program has logged. If the wait runs out, the text is
    // empty and the caller's checks fail on it.
    test::WaitFor([&] { return !test::ReadFile(folder_.Child("log")).empty(); });
    return test::ReadFile(folder_.Child("log"));
  }
  // A copy of the fake program in the games folder.
  std::string CopyFakeProgram(const std::string& name) {
    // A copy in a folder of its own makes the expected working folder differ from that of the
    // original.
    const std::string path = folder_.Child("games/" + name);
    EXPECT_TRUE(test::WriteFile(path, test::ReadFile(FAKE_PROGRAM)));
    // Copying the bytes does not copy the mode, and without the execute bit the file is no program
    // to start.
    chmod(path.c_str(), 0700);
    return path;
  }
  void SetRunner(const std::string& runner) {
    base::win::RegistryKey key(HKEY_CURRENT_USER, kProgramRegistryKey, KEY_ALL_ACCESS);
    ASSERT_EQ(0, key.WriteValue(u"Runner", UTF8ToUTF16(runner).c_str()));
  }

  test::ScopedTempFolder folder_;
  test::ScopedEnvironment log_env_;
  test::DesktopServicesRecorder recorder_;
};

TEST_F(ShellStartTest, AProgramStartsDetachedInItsFolder) {
  const std::string program = CopyFakeProgram("game");
  EXPECT_TRUE(ShellExecuteFile(UTF8ToUTF16(program), true));
  const std::string line = WaitForLog();
  // The spaces around the value make it match as a whole, so a folder whose name merely starts
  // with "games" would not pass.
  EXPECT_NE(std::string::npos, line.find(" cwd=" + folder_.Child("games") + " ")) << line;
  EXPECT_NE(std::string::npos, line.find("argv=" + program + "\n")) << line;
  // The program gets the three standard descriptors and none of the test's own.
  EXPECT_NE(std::string::npos, line.find(" fds=0,1,2 ")) << line;
}

TEST_F(ShellStartTest, AMissingPathStartsNothing) {
  EXPECT_FALSE(ShellExecuteFile(UTF8ToUTF16(folder_.Child("games/none")), false));
  EXPECT_TRUE(recorder_.Lines().empty());
}

TEST_F(ShellStartTest, AndWaitPassesAutocloseAndWaitsForTheEnd) {
  const std::string program = CopyFakeProgram("patch");
  for (bool auto_close : {true, false}) {
    SCOPED_TRACE(auto_close);
    // Emptied for each round, so that the line of the first cannot satisfy the checks on the
    // second.
    ASSERT_TRUE(test::WriteFile(folder_.Child("log"), ""));
    EXPECT_TRUE(ShellExecuteAndWait(UTF8ToUTF16(program), auto_close, true));
    // The program has ended, so its line is there already.
    const std::string line = test::ReadFile(folder_.Child("log"));
    // The log puts "|" between arguments. The newline shows that -autoclose comes last, or that
    // nothing follows the program when it is off.
    EXPECT_NE(std::string::npos,
              line.find("argv=" + program + (auto_close ? "|-autoclose\n" : "\n")))
        << line;
    EXPECT_NE(std::string::npos, line.find(" cwd=" + folder_.Child("games") + " "))
        << line;
    EXPECT_NE(std::string::npos, line.find(" fds=0,1,2 ")) << line;
  }
}

TEST_F(ShellStartTest, AndWaitStopsWaitingWhenAskedAndLeavesTheProgramRunning) {
  // The program does not end by itself, so the wait can end through the callback alone.
  test::ScopedEnvironment sleep("FAKE_PROGRAM_SLEEP_MS", "forever");
  const std::string program = CopyFakeProgram("patch");
  bool stop = false;
  std::string line;
  // Asks to stop once the log has a line, because the process id is read from it below. Stopping
  // early still counts as success.
  EXPECT_TRUE(ShellExecuteAndWait(UTF8ToUTF16(program), true, false, [&] {
    line = test::ReadFile(folder_.Child("log"));
    stop = stop || !line.empty();
    return stop;
  }));
  // Skips the four characters of "pid=" at the start of the line.
  const pid_t pid = atoi(line.c_str() + 4);
  ASSERT_GT(pid, 0) << line;
  // Signal 0 delivers nothing and just asks whether the process exists.
  EXPECT_EQ(0, kill(pid, 0)) << "still running";
  kill(pid, SIGKILL);
}

TEST_F(ShellStartTest, AWindowsProgramNeedsTheRunner) {
  const std::string setup = folder_.Child("games/setup.exe");
  // The length is given because the bytes contain zeros, at which a C string would end.
  ASSERT_TRUE(test::WriteFile(setup, std::string("MZ\x90\0\3\0", 6)));
  EXPECT_FALSE(ShellExecuteFile(UTF8ToUTF16(setup), false)) << "no runner";
  EXPECT_FALSE(ShellExecuteAndWait(UTF8ToUTF16(setup), true, false));
  // Without a runner the file is not handed to the desktop as a document either.
  EXPECT_TRUE(recorder_.Lines().empty());

  SetRunner(FAKE_PROGRAM);
  EXPECT_TRUE(ShellExecuteAndWait(UTF8ToUTF16(setup), true, false));
  const std::string line = test::ReadFile(folder_.Child("log"));
  // The runner becomes the program and the Windows file its first argument, with -autoclose after
  // it. The working folder checked next is that of the Windows file, not the runner's.
  EXPECT_NE(std::string::npos,
            line.find("argv=" FAKE_PROGRAM "|" + setup + "|-autoclose\n"))
      << line;
  EXPECT_NE(std::string::npos, line.find(" cwd=" + folder_.Child("games") + " ")) << line;
}

// A document goes to the desktop when started, but waiting for one is a
// failure: nothing could be waited for.
TEST_F(ShellStartTest, ADocumentGoesToTheDesktopButIsNotWaitedFor) {
  const std::string manual = folder_.Child("games/manual.pdf");
  ASSERT_TRUE(test::WriteFile(manual, "%PDF"));
  EXPECT_TRUE(ShellExecuteFile(UTF8ToUTF16(manual), false));
  EXPECT_EQ(std::vector<std::string>{"open file://" + manual}, recorder_.Lines());
  EXPECT_FALSE(ShellExecuteAndWait(UTF8ToUTF16(manual), false, false));
  // Still the one line from the plain start: the waiting call refuses before it opens anything.
  EXPECT_EQ(1u, recorder_.Lines().size());
  EXPECT_TRUE(test::ReadFile(folder_.Child("log")).empty());
}

TEST_F(ShellStartTest, OpenFolderSelectFileFallsBackToTheFolder) {
  const std::string saved = folder_.Child("games/saved.dat");
  ASSERT_TRUE(test::WriteFile(saved, "x"));
  // No session bus in the tests: the folder is opened instead, once the
  // look at the file (off this thread) answers.
  std::vector<bool> shown;
  OpenFolderSelectFile(UTF8ToUTF16(saved), [&](bool result) { shown.push_back(result); });
  // The first answer must be in before the second call, so that the results and recorded lines
  // have a known order.
  ASSERT_TRUE(QTest::qWaitFor([&] { return shown.size() == 1; }, test::kWaitMs));
  // A file that is gone still leads to its folder.
  OpenFolderSelectFile(UTF8ToUTF16(folder_.Child("games/deleted.dat")),
                       [&](bool result) { shown.push_back(result); });
  ASSERT_TRUE(QTest::qWaitFor([&] { return shown.size() == 2; }, test::kWaitMs));
  // False means that the file was not shown selected, although its folder did open.
  EXPECT_EQ((std::vector<bool>{false, false}), shown);
  const std::string folder = "open file://" + folder_.Child("games");
  EXPECT_EQ((std::vector<std::string>{folder, folder}), recorder_.Lines());
}

}  // namespace

namespace {

// Runs for real under dbus-run-session (the CTest entry
// FileManagerTest.OnAPrivateSessionBus); without a bus it is skipped.
class FileManagerTest : public testing::Test {
 protected:
  void SetUp() override {
    // Skipping here leaves out the test body, but TearDown still runs.
    if (!QDBusConnection::sessionBus().isConnected())
      GTEST_SKIP() << "no session bus";
  }
  void TearDown() override {
    // The pointer is null when a test started no double, and the optional inside is empty when the
    // start failed.
    if (manager_ && *manager_) {
      kill((*manager_)->pid(), SIGTERM);
      // Waits for the double's end, so that it is not still on the bus when a later test expects
      // no file manager.
      platform::Wait(**manager_, std::nullopt, {});
    }
  }

  // Starts the file manager double and waits for its name on the bus.
  void StartFileManager() {
    manager_ = std::make_unique<std::optional<platform::ChildProcess>>(
        platform::Start({FAKE_FILE_MANAGER}, "/"));
    ASSERT_TRUE(*manager_);
    QDBusConnection bus = QDBusConnection::sessionBus();
    // The double needs time to claim its name; a call before that would find no file manager and
    // open the folder.
    ASSERT_TRUE(test::WaitFor([&] {
      return bus.interface()->isServiceRegistered("org.freedesktop.FileManager1").value();
    }));
  }

  // OpenFolderSelectFile on |path|; how long it took to return, and its
  // outcome once known (the event loop turning meanwhile).
  std::chrono::steady_clock::duration Show(const std::string& path, bool* shown) {
    // Kept apart from |shown|, because false is a valid outcome and could not be told from no
    // answer yet.
    bool done = false;
    const auto start = std::chrono::steady_clock::now();
    OpenFolderSelectFile(UTF8ToUTF16(path), [&](bool result) {
      done = true;
      *shown = result;
    });
    // Taken before the event loop turns, so it measures the call alone and not the wait for the
    // answer.
    const auto returned = std::chrono::steady_clock::now() - start;
    EXPECT_TRUE(QTest::qWaitFor([&] { return done; }, test::kWaitMs));
    return returned;
  }

  test::ScopedTempFolder folder_;
  // The file manager double, when started (the process cannot be assigned).
  std::unique_ptr<std::optional<platform::ChildProcess>> manager_;
};

TEST_F(FileManagerTest, ShowsTheFileSelectedThroughFileManager1) {
  // Set before the double starts, since it inherits its environment at that moment.
  test::ScopedEnvironment log("FAKE_FILE_MANAGER_LOG", folder_.Child("log"));
  StartFileManager();
  test::DesktopServicesRecorder recorder;
  const std::string saved = folder_.Child("saved game.dat");
  ASSERT_TRUE(test::WriteFile(saved, "x"));
  // Starts as the opposite of the expected result, so the check below proves that the callback set
  // it.
  bool shown = false;
  Show(saved, &shown);
  EXPECT_TRUE(shown);
  EXPECT_EQ(
      "ShowItems " +
          QUrl::fromLocalFile(QString::fromStdString(saved)).toString().toStdString() +
          " startup=\n",
      test::ReadFile(folder_.Child("log")));
  EXPECT_TRUE(recorder.Lines().empty());
}

// A file manager that answers after the call's time limit: the call returns
// at once, the window keeps answering, and no second window (the folder)
// opens when the answer is late.
TEST_F(FileManagerTest, ASlowFileManagerBlocksNothingAndGetsNoSecondWindow) {
  test::ScopedEnvironment log("FAKE_FILE_MANAGER_LOG", folder_.Child("log"));
  test::ScopedEnvironment slow("FAKE_FILE_MANAGER_REPLY_MS", "4000");
  StartFileManager();
  test::DesktopServicesRecorder recorder;
  const std::string saved = folder_.Child("saved.dat");
  ASSERT_TRUE(test::WriteFile(saved, "x"));
  // The timer needs this thread's event loop, so its ticks show that the pending call does not
  // block it.
  int ticks = 0;
  QTimer timer;
  QObject::connect(&timer, &QTimer::timeout, [&] { ++ticks; });
  timer.start(50);
  bool shown = false;
  EXPECT_LT(Show(saved, &shown), std::chrono::milliseconds(200));
  // Running into the time limit counts as shown: the request has gone out, and opening the folder
  // too would give a second window.
  EXPECT_TRUE(shown);
  // Two seconds allow about 40 ticks; asking for 10 leaves room for a busy machine.
  EXPECT_GE(ticks, 10);  // the 2 s the call may take, in 50 ms ticks
  const std::string lines = test::ReadFile(folder_.Child("log"));
  // One log line means one request, so the late answer led to no second try.
  EXPECT_EQ(1, std::count(lines.begin(), lines.end(), '\n'));
  EXPECT_TRUE(recorder.Lines().empty());
}

// No file manager on the bus: the folder opens, once.
TEST_F(FileManagerTest, WithoutAFileManagerTheFolderOpensOnce) {
  test::DesktopServicesRecorder recorder;
  ASSERT_TRUE(QDir().mkpath(QString::fromStdString(folder_.Child("games"))));
  const std::string saved = folder_.Child("games/saved.dat");
  ASSERT_TRUE(test::WriteFile(saved, "x"));
  bool shown = true;
  Show(saved, &shown);
  EXPECT_FALSE(shown);
  // Comparing the whole list proves both the folder and that it opened once.
  EXPECT_EQ(std::vector<std::string>{"open file://" + folder_.Child("games")},
            recorder.Lines());
}

}  // namespace
