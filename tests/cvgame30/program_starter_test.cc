/*
 * Checks the program starter with real files, a real registry value and a fake program that logs
 * its arguments. It covers three paths: desktop links going through Qt's URL handlers to an
 * opener, the argument vector built for a file by its kind, and starts that either run or answer
 * with a failure reason. A last test checks the private copy of the program folder. URL handlers
 * and registered resources belong to the whole process and the runner setting to the registry, so
 * the tests that set them take them back at their end.
 */
#include "cvgame30/program_starter.h"

#include <sys/stat.h>

#include <thread>

#include <QDesktopServices>
#include <QFile>
#include <QLabel>
#include <QResource>
#include <QTest>
#include <QUrl>

#include "base/win/registry.h"
#include "cvgame30/deployment_values.h"
#include "cvgame30/program_folder.h"
#include "cvgame30/settings_file.h"
#include "gtest/gtest.h"
#include "tests/desktop_support/modal_driver.h"
#include "tests/desktop_support/program_folder_copy.h"
#include "tests/desktop_support/wait_for.h"
#include "tests/support/test_support.h"

namespace {

TEST(ProgramStarterTest, UrlsGoToTheOpenerStartedDetached) {
  test::ScopedTempFolder folder;
  test::ScopedEnvironment log("FAKE_PROGRAM_LOG", folder.Child("log"));
  InstallDesktopUrlHandlers(FAKE_PROGRAM);
  const struct {
    const char* url;
  } kCases[] = {
      {"http://127.0.0.1/pay?id=1"}, {"https://127.0.0.1/"}, {"file:///tmp/a%20b"}};
  // The log grows across the cases, one line per start, so the count to wait for is 1, 2, then 3.
  size_t lines = 0;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.url);
    EXPECT_TRUE(QDesktopServices::openUrl(QUrl(c.url)));
    ++lines;
    // The opener is started detached, so openUrl can return before it has logged anything. Waiting
    // for the newline means that the line read below is whole.
    ASSERT_TRUE(test::WaitFor([&] {
      const std::string text = test::ReadFile(folder.Child("log"));
      return static_cast<size_t>(std::count(text.begin(), text.end(), '\n')) == lines;
    }));
    // The newline right after the URL shows that it was the last argument, and the file case shows
    // that "%20" arrives still encoded.
    EXPECT_NE(std::string::npos,
              test::ReadFile(folder.Child("log"))
                  .find("argv=" FAKE_PROGRAM "|" + std::string(c.url) + "\n"));
  }
  for (const char* scheme : {"http", "https", "file"})
    QDesktopServices::unsetUrlHandler(scheme);
}

// Without an opener on the desktop a link or a folder is not opened: a
// notice says so, with the address or the path to open by hand, on the GUI
// thread also when another thread asked.
TEST(ProgramStarterTest, AMissingOpenerIsToldWithTheAddressOrThePath) {
  test::ScopedTempFolder folder;
  // Nothing creates this file, so the opener is missing even on a machine that has xdg-open
  // installed.
  const std::string opener = folder.Child("xdg-open");
  InstallDesktopUrlHandlers(opener);
  const struct {
    QUrl url;
    bool from_a_thread;
    const char* said;
    QString target;
  } kCases[] = {
      {QUrl("http://127.0.0.1/pay?id=1"), false, "没有找到打开网页的程序",
       "http://127.0.0.1/pay?id=1"},
      {QUrl::fromLocalFile("/tmp/a b"), false, "没有找到打开文件夹的程序", "/tmp/a b"},
      {QUrl::fromLocalFile("/tmp/c"), true, "没有找到打开文件夹的程序", "/tmp/c"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.target.toStdString());
    QString shown;
    test::ModalDriver driver;
    // Set up before the URL is opened: a modal notice shown inside openUrl holds this thread until
    // something answers it.
    driver.RunWhenModal([&](QWidget* modal) {
      shown = modal->findChild<QLabel*>("label_content")->text();
      test::PressKey(modal, Qt::Key_Return);
    });
    if (c.from_a_thread) {
      // join() blocks the GUI thread without running its events, so a handler that waited here for
      // the notice to be closed would hang the test.
      std::thread asker([&] { QDesktopServices::openUrl(c.url); });
      asker.join();
    } else {
      EXPECT_TRUE(QDesktopServices::openUrl(c.url));
    }
    // qWaitFor runs the event loop, which a notice asked for by the other thread needs in order to
    // show. The text is filled in by the driver's callback, so it is read only after this.
    EXPECT_TRUE(QTest::qWaitFor([&] { return driver.pending() == 0; }, 20000));
    EXPECT_TRUE(shown.contains(c.said)) << shown.toStdString();
    EXPECT_TRUE(shown.contains(QString::fromStdString(opener))) << shown.toStdString();
    EXPECT_TRUE(shown.contains("xdg-utils")) << shown.toStdString();
    EXPECT_TRUE(shown.endsWith("\n" + c.target)) << shown.toStdString();
  }
  for (const char* scheme : {"http", "https", "file"})
    QDesktopServices::unsetUrlHandler(scheme);
}

TEST(ProgramStarterTest, ArgumentVectorsByKindOfFile) {
  test::ScopedTempFolder folder;
  const std::string pe = folder.Child("setup.exe");
  const std::string text = folder.Child("readme.txt");
  // The two bytes "MZ" are enough for the file to count as a Windows program; it needs no valid
  // contents.
  ASSERT_TRUE(test::WriteFile(pe, "MZ"));
  ASSERT_TRUE(test::WriteFile(text, "text"));
  using Argv = std::vector<std::string>;
  // The runner comes first, then the file, then the caller's arguments. A native program, below,
  // stands first itself and needs no runner.
  EXPECT_EQ((Argv{"/usr/bin/runner", pe, "-autoclose"}),
            ProgramArgv(pe, {"-autoclose"}, "/usr/bin/runner"));
  EXPECT_FALSE(ProgramArgv(pe, {}, ""));
  EXPECT_EQ((Argv{FAKE_PROGRAM, "-x"}), ProgramArgv(FAKE_PROGRAM, {"-x"}, ""));
  // A runner does not turn a document or a missing file into something to run: both give no
  // vector.
  EXPECT_FALSE(ProgramArgv(text, {}, "/usr/bin/runner"));
  EXPECT_FALSE(ProgramArgv(folder.Child("none"), {}, "/usr/bin/runner"));
}

TEST(ProgramStarterTest, ADocumentFailsWhenOnlyAProgramWillDo) {
  test::ScopedTempFolder folder;
  const std::string text = folder.Child("readme.txt");
  // The file exists, so the refusal comes from its kind and not from a missing path.
  ASSERT_TRUE(test::WriteFile(text, "text"));
  StartRequest request;
  request.path = text;
  request.target = StartTarget::kProgramOnly;
  EXPECT_FALSE(StartFile(request));
}

// Every start says why it failed; the launcher and the install worker show
// that answer.
TEST(ProgramStarterTest, AFailedStartSaysWhy) {
  test::ScopedTempFolder folder;
  const std::string pe = folder.Child("setup.exe");
  const std::string text = folder.Child("readme.txt");
  const std::string script = folder.Child("script");
  ASSERT_TRUE(test::WriteFile(pe, "MZ\x90"));
  ASSERT_TRUE(test::WriteFile(text, "text"));
  ASSERT_TRUE(test::WriteFile(script, "#!/nonexistent/interpreter\n"));
  // With its execute bit set the script looks like a program, but the system cannot execute it
  // without its interpreter. That error is the one a missing file gives (ENOENT), yet the expected
  // answer is kNotAProgram, not kFileMissing.
  ASSERT_EQ(0, chmod(script.c_str(), 0700));
  base::win::RegistryKey key(HKEY_CURRENT_USER, kProgramRegistryKey, KEY_ALL_ACCESS);
  const struct {
    const char* what;
    std::string path;
    const char16_t* runner;
    StartFailure failure;
  } kCases[] = {
      {"missing", folder.Child("none"), u"", StartFailure::kFileMissing},
      {"a Windows program, no runner", pe, u"", StartFailure::kNoRunner},
      {"a Windows program, a missing runner", pe, u"/nonexistent/wine",
       StartFailure::kRunnerUnusable},
      {"a document where a program must be", text, u"", StartFailure::kNotAProgram},
      {"a missing interpreter", script, u"", StartFailure::kNotAProgram},
      {"a program", FAKE_PROGRAM, u"", StartFailure::kNone},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    // Written anew for each case, so the unusable runner of the third case does not carry over
    // into the fourth. The two cases on the same setup.exe differ only in this value.
    ASSERT_EQ(0, key.WriteValue(u"Runner", c.runner));
    StartRequest request;
    request.path = c.path;
    request.target = StartTarget::kProgramOnly;
    request.wait = StartWait::kUntilEnded;
    const StartResult started = StartFile(request);
    EXPECT_EQ(c.failure, started.failure);
    EXPECT_EQ(c.failure == StartFailure::kNone, static_cast<bool>(started));
    if (c.failure == StartFailure::kRunnerUnusable) {
      // The result also carries the path of the runner that failed, so a caller can name it.
      EXPECT_EQ("/nonexistent/wine", started.runner);
    }
    // A program run to its end gives the same answer.
    const RunResult run =
        RunProgram(request, std::chrono::seconds(30), std::chrono::seconds(30));
    EXPECT_EQ(
        c.failure == StartFailure::kNone ? RunOutcome::kEnded : RunOutcome::kNotStarted,
        run.outcome);
    EXPECT_EQ(c.failure, run.start.failure);
  }
  (void)key.DeleteValue(u"Runner");
}

TEST(ProgramFolderCopyTest, HoldsEverythingTheProgramNeedsAndIsThePrograms) {
  test::ProgramFolderCopy copy;
  ASSERT_TRUE(copy.ok());
  // The calls below rely on this: while the copy exists, the program's own path functions lead
  // into it.
  EXPECT_EQ(QString::fromStdString(copy.path()), ProgramFolder());
  for (const char* name : {"Quillon", "quillon_look", "libzarnith3.so",
                           "quillon_crash_handoff", "cvgame_update", "resource.rcc"}) {
    SCOPED_TRACE(name);
    EXPECT_TRUE(QFile::exists(ProgramFolder() + "/" + name));
  }
  struct stat st;
  ASSERT_EQ(0, stat(InstalledUpdaterPath().toStdString().c_str(), &st));
  // Existing is not enough for the updater: a copy that lost the file modes would fail here.
  EXPECT_TRUE(st.st_mode & S_IXUSR);
  EXPECT_TRUE(QResource::registerResource(ResourceFilePath()));
  // Resolves only through the resource file just registered, so it shows that the copied file is
  // readable and holds the pictures.
  EXPECT_TRUE(QFile::exists(":/img/Resources/img/appicon16.png"));
  QResource::unregisterResource(ResourceFilePath());
  SettingsFile settings(SettingsFilePath());
  ASSERT_TRUE(settings.WriteInt(SettingsKey::kMaxUpload, 20));
  // The setting was written through the program's own path; finding the file under the copy shows
  // that the write landed there.
  EXPECT_TRUE(QFile::exists(QString::fromStdString(copy.path()) + "/config/cvgame.ini"));
}

}  // namespace
