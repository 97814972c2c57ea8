#include "cvgame30/install_worker.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <QDir>
#include <QFile>

#include "base/utf_string_conversions.h"
#include "crash_dump/crash_dump.h"
#include "gtest/gtest.h"
#include "platform/child_process.h"
#include "tests/desktop_support/desktop_services_recorder.h"
#include "tests/desktop_support/fake_program_log.h"
#include "tests/desktop_support/fake_root.h"
#include "tests/desktop_support/qt_wait.h"
#include "tests/desktop_support/recorded_lines.h"
#include "tests/desktop_support/wait_for.h"
#include "tests/support/crash_test_support.h"
#include "tests/support/hung_share.h"
#include "tests/support/local_games_fixture.h"
#include "tests/support/program_archive.h"
#include "tests/support/test_support.h"
#include "vudoz2iderovuvdelegate/p2sp_xmlgameindex.h"

namespace {

using std::chrono::milliseconds;

std::string U8(const QString& text) {
  return text.toStdString();
}

// "<end>", and for a program that did not start " <cause> <program>".
std::string OutcomeLine(const InstallOutcome& outcome) {
  std::string line = std::to_string(static_cast<int>(outcome.end));
  if (outcome.end == InstallEnd::kNotStarted)
    line += " " + std::to_string(static_cast<int>(outcome.start.failure)) + " " +
            U8(outcome.program);
  if (outcome.end == InstallEnd::kNotInstalled)
    line += " exit " + std::to_string(WEXITSTATUS(outcome.wait_status)) + " " +
            U8(outcome.program);
  return line;
}

// How the responder answers the worker's requests.
enum class AnswerMode {
  kInsideSignal,  // on the worker's thread, before the emission returns
  kFromGui,       // queued to the GUI thread, as the installer window does
};

// Records every signal of the worker as a line and answers its requests
// through the setters: the folders it is given in order (then ""), 1 for
// every notice, and what |unzip| says for an extraction.
class ScriptedResponder {
 public:
  ScriptedResponder(GameInstallThread* worker,
                    AnswerMode mode,
                    test::RecordedLines* lines)
      : worker_(worker), lines_(lines) {
    const Qt::ConnectionType type =
        mode == AnswerMode::kInsideSignal ? Qt::DirectConnection : Qt::QueuedConnection;
    auto record = [this](const std::string& line) { lines_->Record(line); };
    QObject::connect(
        worker, &GameInstallThread::sig_UpdateUIForInstall, &context_,
        [record](p2sp::did id, int sub) {
          record("install " + std::to_string(id) + " " + std::to_string(sub));
        },
        type);
    QObject::connect(
        worker, &GameInstallThread::sig_UpdateUIForPatch, &context_,
        [record](p2sp::did id, int sub) {
          record("patch " + std::to_string(id) + " " + std::to_string(sub));
        },
        type);
    QObject::connect(
        worker, &GameInstallThread::sig_UpdateProgressUI, &context_,
        [record](p2sp::did id, int sub) {
          record("progress " + std::to_string(id) + " " + std::to_string(sub));
        },
        type);
    QObject::connect(
        worker, &GameInstallThread::sig_ZipNeedtoOpenFolder, &context_,
        [record](p2sp::gid id, QString folder) {
          record("open " + std::to_string(id) + " " + U8(folder));
        },
        type);
    QObject::connect(
        worker, &GameInstallThread::sig_GameInstallFinish, &context_,
        [this, record](p2sp::gid id, bool result, InstallOutcome outcome) {
          record("install_finish " + std::to_string(id) + " " + std::to_string(result) +
                 " " + OutcomeLine(outcome));
          ReadTheEnd();
        },
        type);
    QObject::connect(
        worker, &GameInstallThread::sig_GamePatchFinish, &context_,
        [this, record](p2sp::gid id, bool result, InstallOutcome outcome) {
          record("patch_finish " + std::to_string(id) + " " + std::to_string(result) +
                 " " + OutcomeLine(outcome));
          ReadTheEnd();
        },
        type);
    QObject::connect(
        worker, &GameInstallThread::sig_WantSavePath, &context_,
        [this, record](QString caption, QString start, QString name) {
          record("want_path " + U8(caption) + "|" + U8(start) + "|" + U8(name));
          if (silent_)
            return;
          QString folder;
          if (!folders_.empty()) {
            folder = folders_.front();
            folders_.pop_front();
          }
          worker_->SetSavePathAnswer(folder);
        },
        type);
    QObject::connect(
        worker, &GameInstallThread::sig_WantMessageBox, &context_,
        [this, record](QString text, QString caption) {
          record("want_box " + U8(text) + "|" + U8(caption));
          worker_->SetMessageBoxAnswer(1);
        },
        type);
    QObject::connect(
        worker, &GameInstallThread::sig_WantUnZipFile, &context_,
        [this, record](QString archive, QString folder) {
          record("want_unzip " + U8(archive) + "|" + U8(folder));
          worker_->SetUnZipAnswer(unzip_ ? unzip_(archive, folder)
                                         : ExtractResult::kDone);
        },
        type);
  }

  void AnswerFolders(std::vector<std::string> folders) {
    for (const std::string& folder : folders)
      folders_.push_back(QString::fromStdString(folder));
  }
  void AnswerUnZip(std::function<ExtractResult(QString, QString)> unzip) {
    unzip_ = std::move(unzip);
  }
  // Folder requests are recorded and never answered.
  void NeverAnswerFolders() { silent_ = true; }
  // Ends are recorded and read only through ReadHeldEnd.
  void HoldEnds() { hold_ends_ = true; }
  void ReadHeldEnd() { worker_->SetEndRead(); }

 private:
  // The user reads each end at once, unless the test holds them.
  void ReadTheEnd() {
    if (!hold_ends_)
      worker_->SetEndRead();
  }

  GameInstallThread* const worker_;
  test::RecordedLines* const lines_;
  QObject context_;
  std::deque<QString> folders_;
  std::function<ExtractResult(QString, QString)> unzip_;
  bool silent_ = false;
  bool hold_ends_ = false;
};

p2sp::task_downloading Package(p2sp::gid game_id,
                               const std::string& md5,
                               int type,
                               uint64_t size,
                               const std::string& save_path,
                               const std::string& file_name) {
  p2sp::task_downloading package;
  package.gid_ = game_id;
  package.md5_ = md5;
  package.type_ = type;
  package.size_ = size;
  package.save_path_ = base::UTF8ToUTF16(save_path);
  package.filename_ = base::UTF8ToUTF16(file_name);
  return package;
}

bool CopyFakeProgram(const std::string& path) {
  QDir().mkpath(QFileInfo(QString::fromStdString(path)).path());
  return QFile::copy(FAKE_PROGRAM, QString::fromStdString(path));
}

constexpr p2sp::did kDid = 7;

class InstallWorkerTest : public ::testing::Test {
 protected:
  InstallWorkerTest()
      : downloads_(folder_.Child("downloads") + "/"),
        log_("FAKE_PROGRAM_LOG", folder_.Child("program.log")) {
    QDir().mkpath(QString::fromStdString(downloads_));
    settings_.root = [this] { return &root_; };
    // As the application object's signal reaches the rows: queued when the
    // GUI answers.
    settings_.block_item = [this](p2sp::gid id, bool blocked) {
      const std::string line =
          "block " + std::to_string(id) + " " + std::to_string(blocked);
      if (mode_ == AnswerMode::kInsideSignal)
        lines_->Record(line);
      else
        QMetaObject::invokeMethod(
            &gui_, [this, line] { lines_->Record(line); }, Qt::QueuedConnection);
    };
    settings_.free_space = [this](const base::string16& folder, uint64_t* free) {
      const auto known = free_.find(base::UTF16ToUTF8(folder));
      if (known == free_.end())
        return false;
      *free = known->second;
      return true;
    };
    settings_.poll_period = milliseconds(10);
    // The game's check after its installer or patcher: what the test says.
    settings_.installed = [this](p2sp::gid) { return found_installed_.load(); };
  }

  ~InstallWorkerTest() override {
    if (worker_)
      worker_->Stop();
    for (pid_t pid : test::LoggedPids(folder_.Child("program.log")))
      kill(pid, SIGKILL);
    test::WaitFor([] { return platform::ReapLeftoverChildren() == 0; },
                  milliseconds(2000));
  }

  // A folder the user can pick, with |free| bytes free.
  std::string Folder(const std::string& name, uint64_t free) {
    const std::string path = folder_.Child(name);
    QDir().mkpath(QString::fromStdString(path));
    free_[path] = free;
    return path;
  }

  // A download of |game_id| with its packages; |index| is the package the
  // plan starts at (|full|: a full package). Every package matches the plan.
  void SetDownload(p2sp::gid game_id,
                   int local_state,
                   std::map<int, p2sp::task_downloading> packages,
                   int index,
                   bool full,
                   p2sp::did did = kDid) {
    root_.SetGame(test::GameRecord(game_id, local_state, u"星海"));
    p2sp::download download =
        test::DownloadRecord(did, game_id, p2sp::download_completed);
    for (const auto& package : packages)
      root_.SetMatchGameTask(game_id, package.second.md5_, true);
    download.packages_ = std::move(packages);
    root_.SetDownload(download);
    root_.SetInstallIndex(did, index, full);
  }

  // One full package |file_name| of |size| bytes for a game not installed.
  std::string SetFullDownload(p2sp::gid game_id,
                              const std::string& file_name,
                              uint64_t size = 1000) {
    SetDownload(
        game_id, p2sp::local_not_installed,
        {{0, Package(game_id, "f0", p2sp::package_full, size, downloads_, file_name)}}, 0,
        true);
    return downloads_ + file_name;
  }

  ScriptedResponder& Start(AnswerMode mode = AnswerMode::kInsideSignal) {
    if (worker_)
      worker_->Stop();
    mode_ = mode;
    worker_ = std::make_unique<GameInstallThread>(nullptr, settings_);
    responder_ = std::make_unique<ScriptedResponder>(worker_.get(), mode, lines_.get());
    worker_->start();
    return *responder_;
  }

  // Waits (serving the GUI thread's queue) for |count| lines from |prefix|.
  bool WaitForLine(const std::string& prefix, size_t count = 1) {
    return QTest::qWaitFor([&] { return lines_->CountPrefix(prefix) >= count; },
                           test::kWaitMs);
  }

  // Waits (serving the GUI thread's queue) until the install or patch of
  // |game| ended: its row restored, then its end told.
  bool WaitForTheEnd(p2sp::gid game) {
    const std::string id = std::to_string(game);
    return QTest::qWaitFor(
        [&] {
          return lines_->CountPrefix("block " + id + " 0") > 0 &&
                 lines_->CountPrefix("install_finish " + id + " ") +
                         lines_->CountPrefix("patch_finish " + id + " ") >
                     0;
        },
        test::kWaitMs);
  }

  // Stops the worker and records into new lines.
  void NewLines() {
    worker_->Stop();
    lines_ = std::make_unique<test::RecordedLines>();
  }

  std::string ProgramLog() { return test::ReadFile(folder_.Child("program.log")); }

  test::ScopedTempFolder folder_;
  const std::string downloads_;
  test::ScopedEnvironment log_;
  std::unique_ptr<test::RecordedLines> lines_ = std::make_unique<test::RecordedLines>();
  test::FakeRoot root_{nullptr, nullptr};
  std::map<std::string, uint64_t> free_;
  std::atomic<bool> found_installed_{true};
  InstallWorkerSettings settings_;
  AnswerMode mode_ = AnswerMode::kInsideSignal;
  QObject gui_;
  std::unique_ptr<GameInstallThread> worker_;
  std::unique_ptr<ScriptedResponder> responder_;
};

TEST(InstallWorkerRulesTest, RoutinesByGame) {
  const struct {
    p2sp::gid game;
    InstallRoutine routine;
  } kCases[] = {{28, InstallRoutine::kWithPatcher}, {2801, InstallRoutine::kWithPatcher},
                {33, InstallRoutine::kExtractOnly}, {1, InstallRoutine::kInstall},
                {301, InstallRoutine::kInstall},    {3301, InstallRoutine::kInstall}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.game);
    EXPECT_EQ(c.routine, InstallRoutineOf(c.game));
  }
}

TEST(InstallWorkerRulesTest, ArchivesByExactExtension) {
  const struct {
    const char16_t* name;
    bool archive;
  } kCases[] = {{u"a.zip", true},     {u"a.rar", true},  {u"a.7z", true},
                {u"a.tar", true},     {u"A.ZIP", false}, {u"a.Zip", false},
                {u"a.7Z", false},     {u"a.exe", false}, {u"zip", false},
                {u"a.tar.gz", false}, {u".zip", true}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(base::UTF16ToUTF8(c.name));
    EXPECT_EQ(c.archive, IsArchiveFileName(c.name));
  }
}

TEST(InstallWorkerRulesTest, PatcherPathExactThenIgnoringCase) {
  test::ScopedTempFolder folder;
  const std::string exact = folder.Child("exact");
  const std::string mixed = folder.Child("mixed");
  const std::string both = folder.Child("both");
  ASSERT_TRUE(QDir().mkpath(QString::fromStdString(exact + "/AstrevonOL/patcher")));
  ASSERT_TRUE(test::WriteFile(exact + "/AstrevonOL/patcher/patcher.exe", ""));
  ASSERT_TRUE(QDir().mkpath(QString::fromStdString(mixed + "/astrevonol/PATCHER")));
  ASSERT_TRUE(test::WriteFile(mixed + "/astrevonol/PATCHER/Patcher.EXE", ""));
  ASSERT_TRUE(QDir().mkpath(QString::fromStdString(both + "/ASTREVONOL/patcher")));
  ASSERT_TRUE(QDir().mkpath(QString::fromStdString(both + "/AstrevonOl/patcher")));
  ASSERT_TRUE(test::WriteFile(both + "/AstrevonOl/patcher/patcher.exe", ""));
  const struct {
    std::string folder;
    std::string patcher;
  } kCases[] = {
      {exact, exact + "/AstrevonOL/patcher/patcher.exe"},
      {exact + "/", exact + "/AstrevonOL/patcher/patcher.exe"},
      {mixed, mixed + "/astrevonol/PATCHER/Patcher.EXE"},
      {mixed + "/", mixed + "/astrevonol/PATCHER/Patcher.EXE"},
      // Each component takes the first match in name order, without going
      // back: "ASTREVONOL" holds no patcher, so nothing is found.
      {both, both + "/AstrevonOL/patcher/patcher.exe"},
      {folder.Child("none"), folder.Child("none") + "/AstrevonOL/patcher/patcher.exe"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.folder);
    EXPECT_EQ(c.patcher, PatcherPath(c.folder));
  }
}

TEST_F(InstallWorkerTest, AnEmptyQueueEmitsNothing) {
  Start();
  // Several idle passes.
  QTest::qWait(100);
  EXPECT_TRUE(lines_->Lines().empty());
}

TEST_F(InstallWorkerTest,
       Game33AsksForAFolderWithThePackageSizeFreeThenLeavesItToTheUser) {
  for (AnswerMode mode : {AnswerMode::kInsideSignal, AnswerMode::kFromGui}) {
    SCOPED_TRACE(static_cast<int>(mode));
    constexpr uint64_t kSize = 5000;
    const std::string archive = SetFullDownload(33, "game.zip", kSize);
    ASSERT_TRUE(test::WriteFile(archive, "zip"));
    const std::string small = Folder("small", kSize - 1);
    const std::string enough = Folder("enough", kSize);
    ScriptedResponder& responder = Start(mode);
    responder.AnswerFolders({small, enough});
    worker_->Enqueue(kDid);
    ASSERT_TRUE(WaitForTheEnd(33));
    // The folder dialog names the game.
    const std::string ask =
        "want_path 请选择解压缩路径：《星海》|" + downloads_ + "|星海";
    EXPECT_EQ((std::vector<std::string>{"block 33 1", "install 7 -1", "install 7 0", ask,
                                        "want_box 当前磁盘控件不足，请选择其他路径\n"
                                        "安装需要 4.88 KB 可用空间，所选目录所在磁盘只有 "
                                        "4.88 KB 可用。|提示",
                                        ask, "want_unzip " + archive + "|" + enough,
                                        "open 33 " + enough, "progress 7 0", "block 33 0",
                                        "install_finish 33 1 0"}),
              lines_->Lines());
    worker_->Stop();
    NewLines();
  }
}

TEST_F(InstallWorkerTest, Game33DoesNothingWithAFileThatIsNoArchive) {
  const std::string file = SetFullDownload(33, "GAME.ZIP");
  ASSERT_TRUE(CopyFakeProgram(file));
  Start();
  worker_->Enqueue(kDid);
  ASSERT_TRUE(WaitForTheEnd(33));
  EXPECT_EQ((std::vector<std::string>{"block 33 1", "install 7 -1", "install 7 0",
                                      "block 33 0", "install_finish 33 0 8"}),
            lines_->Lines());
  EXPECT_EQ("", ProgramLog());
}

TEST_F(InstallWorkerTest, OtherGamesNeedTwiceThePackageSize) {
  const struct {
    uint64_t free;
    bool accepted;
  } kCases[] = {{2000, true}, {1999, false}, {1000, false}};
  p2sp::did did = 20;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.free);
    ++did;
    SetDownload(
        5, p2sp::local_not_installed,
        {{0, Package(5, "f0", p2sp::package_full, 1000, downloads_, "client.7z")}}, 0,
        true, did);
    ASSERT_TRUE(test::WriteFile(downloads_ + "client.7z", "7z"));
    const std::string folder = Folder("f" + std::to_string(did), c.free);
    ScriptedResponder& responder = Start();
    responder.AnswerFolders({folder});  // then cancelled
    worker_->Enqueue(did);
    ASSERT_TRUE(WaitForTheEnd(5));
    const std::vector<std::string> lines = lines_->Lines();
    EXPECT_EQ(c.accepted ? 0u : 1u,
              lines_->CountPrefix("want_box 当前磁盘空间不足，请选择其他磁盘分区\n"));
    EXPECT_EQ(c.accepted ? 1u : 0u, lines_->CountPrefix("want_unzip"));
    // A cancelled install reports no progress for its package.
    EXPECT_EQ(c.accepted ? 1u : 0u,
              lines_->CountPrefix("progress " + std::to_string(did) + " 0"));
    EXPECT_EQ(c.accepted ? 1u : 0u, lines_->CountPrefix("install_finish 5 1"));
    worker_->Stop();
    NewLines();
  }
}

// A folder that already holds files of the archive (a stopped extraction, a
// copy to reinstall over), or what a killed extraction left of an item under
// its temporary name, counts their space as free: the retry is not refused
// for space while what is still missing fits.
TEST_F(InstallWorkerTest, FilesTheArchiveReplacesCountAsFreeSpace) {
  ASSERT_TRUE(test::WriteFile(folder_.Child("a.bin"), std::string(3000, 'a')));
  ASSERT_TRUE(test::WriteFile(folder_.Child("b.bin"), std::string(1000, 'b')));
  std::string error;
  ASSERT_TRUE(test::WriteTarArchive(downloads_ + "client.tar",
                                    {{"g/a.bin", folder_.Child("a.bin"), 0644},
                                     {"g/b.bin", folder_.Child("b.bin"), 0644}},
                                    &error))
      << error;
  const struct {
    const char* name;
    bool holds_a;  // the folder holds g/a.bin whole, as a stop after it left it
    uint64_t free;
    bool accepted;
    // The bytes of b.bin that a killed extraction left under a temporary name.
    size_t cut_b = 0;
  } kCases[] = {
      // Game 5 needs twice the package's 4000 bytes.
      {"empty folder, room for all", false, 8000, true},
      {"empty folder", false, 5000, false},
      {"a.bin there: 3000 come back", true, 5000, true},
      {"a.bin there, one byte short", true, 4999, false},
      {"b.bin cut: 600 come back", false, 7400, true, 600},
      {"b.bin cut, one byte short", false, 7399, false, 600},
  };
  p2sp::did did = 40;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    ++did;
    SetDownload(
        5, p2sp::local_not_installed,
        {{0, Package(5, "f0", p2sp::package_full, 4000, downloads_, "client.tar")}}, 0,
        true, did);
    const std::string folder = Folder("f" + std::to_string(did), c.free);
    if (c.holds_a) {
      ASSERT_TRUE(
          test::WriteFileMakingFolders(folder + "/g/a.bin", std::string(3000, 'a')));
    }
    if (c.cut_b) {
      ASSERT_TRUE(test::WriteFileMakingFolders(folder + "/g/.b.bin.k1ll3d.part",
                                               std::string(c.cut_b, 'b')));
    }
    ScriptedResponder& responder = Start();
    responder.AnswerFolders({folder});  // then cancelled
    worker_->Enqueue(did);
    ASSERT_TRUE(WaitForTheEnd(5));
    EXPECT_EQ(c.accepted ? 0u : 1u,
              lines_->CountPrefix("want_box 当前磁盘空间不足，请选择其他磁盘分区\n"));
    EXPECT_EQ(c.accepted ? 1u : 0u, lines_->CountPrefix("want_unzip"));
    worker_->Stop();
    NewLines();
  }
}

// A reinstall over a whole copy (the patcher failed for want of space, the
// user freed what it took): every file is replaced, but each is written
// beside the one it replaces, so the folder needs room for the largest
// while the extraction holds it; the notice says how much is needed and
// how much there is.
TEST_F(InstallWorkerTest, AReinstallOverAWholeCopyNeedsRoomForItsLargestFile) {
  ASSERT_TRUE(test::WriteFile(folder_.Child("a.bin"), std::string(300000, 'a')));
  ASSERT_TRUE(test::WriteFile(folder_.Child("b.bin"), std::string(100000, 'b')));
  std::string error;
  ASSERT_TRUE(test::WriteTarArchive(downloads_ + "client.tar",
                                    {{"g/a.bin", folder_.Child("a.bin"), 0644},
                                     {"g/b.bin", folder_.Child("b.bin"), 0644}},
                                    &error))
      << error;
  const struct {
    uint64_t free;
    bool accepted;
  } kCases[] = {{0, false}, {150000, false}, {299999, false}, {300000, true}};
  p2sp::did did = 60;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.free);
    ++did;
    // Game 33 needs the package's size, all of which the copy gives back.
    SetDownload(
        33, p2sp::local_not_installed,
        {{0, Package(33, "f0", p2sp::package_full, 400000, downloads_, "client.tar")}}, 0,
        true, did);
    const std::string folder = Folder("f" + std::to_string(did), c.free);
    ASSERT_TRUE(
        test::WriteFileMakingFolders(folder + "/g/a.bin", std::string(300000, 'a')));
    ASSERT_TRUE(
        test::WriteFileMakingFolders(folder + "/g/b.bin", std::string(100000, 'b')));
    ScriptedResponder& responder = Start();
    responder.AnswerFolders({folder});  // then cancelled
    worker_->Enqueue(did);
    ASSERT_TRUE(WaitForTheEnd(33));
    const std::string notice =
        "want_box " +
        LowSpaceText("当前磁盘控件不足，请选择其他路径", 300000, c.free).toStdString() +
        "|提示";
    EXPECT_EQ(c.accepted ? 0u : 1u, lines_->CountPrefix(notice));
    EXPECT_EQ(c.accepted ? 0u : 1u, lines_->CountPrefix("want_box"));
    EXPECT_EQ(c.accepted ? 1u : 0u, lines_->CountPrefix("want_unzip"));
    worker_->Stop();
    NewLines();
  }
  EXPECT_EQ(QString("当前磁盘控件不足，请选择其他路径\n"
                    "安装需要 292 KB 可用空间，所选目录所在磁盘只有 146 KB 可用。"),
            LowSpaceText("当前磁盘控件不足，请选择其他路径", 300000, 150000));
}

// A folder nothing can be written in (the kernel's, refused even to root)
// is refused with its cause and the folder is asked again; no folder at all
// cancels the install.
TEST_F(InstallWorkerTest, AFolderThatCannotBeWrittenIsAskedAgain) {
  const std::string archive = SetFullDownload(33, "game.zip", 1);
  ASSERT_TRUE(test::WriteFile(archive, "zip"));
  ScriptedResponder& responder = Start();
  responder.AnswerFolders({"/sys/kernel"});
  worker_->Enqueue(kDid);
  ASSERT_TRUE(WaitForTheEnd(33));
  EXPECT_EQ(1u,
            lines_->CountPrefix("want_box 所选目录没有写入权限（只读或属于其他用户），"
                                "请选择其他目录！|提示"));
  EXPECT_EQ(2u, lines_->CountPrefix("want_path"));
  EXPECT_EQ(0u, lines_->CountPrefix("want_unzip"));
  EXPECT_EQ(1u, lines_->CountPrefix("install_finish 33 0 1"));
}

TEST_F(InstallWorkerTest, AFailedFreeSpaceQueryCountsAsNoSpace) {
  const std::string archive = SetFullDownload(33, "game.zip", 1);
  ASSERT_TRUE(test::WriteFile(archive, "zip"));
  ScriptedResponder& responder = Start();
  responder.AnswerFolders({folder_.Child("unknown")});
  worker_->Enqueue(kDid);
  ASSERT_TRUE(WaitForTheEnd(33));
  EXPECT_EQ(1u, lines_->CountPrefix("want_box"));
  EXPECT_EQ(1u, lines_->CountPrefix("install_finish 33 0"));
}

TEST_F(InstallWorkerTest, AFileNameThatIsNoPlainNameIsNeitherRunNorExtracted) {
  // A program and an archive where the names would lead.
  ASSERT_TRUE(CopyFakeProgram(folder_.Child("setup")));
  ASSERT_TRUE(test::WriteFile(folder_.Child("game.zip"), "zip"));
  Folder("any", 1u << 30);
  const char* const kNames[] = {"../setup", "../game.zip", "a/../../setup", "..", "."};
  p2sp::did did = 40;
  for (const char* name : kNames) {
    SCOPED_TRACE(name);
    ++did;
    SetDownload(5, p2sp::local_not_installed,
                {{0, Package(5, "f0", p2sp::package_full, 10, downloads_, name)}}, 0,
                true, did);
    Start();
    worker_->Enqueue(did);
    ASSERT_TRUE(WaitForTheEnd(5));
    EXPECT_EQ(0u, lines_->CountPrefix("want_"));
    EXPECT_EQ(1u, lines_->CountPrefix("install_finish 5 0"));
    worker_->Stop();
    NewLines();
  }
  // The same as a patch: the run ends there.
  ++did;
  SetDownload(6, p2sp::local_need_upgrade,
              {{0, Package(6, "p0", p2sp::package_patch, 10, downloads_, "../setup")}}, 0,
              false, did);
  Start();
  worker_->Enqueue(did);
  ASSERT_TRUE(WaitForTheEnd(6));
  EXPECT_EQ(0u, lines_->CountPrefix("progress"));
  EXPECT_EQ(1u, lines_->CountPrefix("patch_finish 6 0"));
  EXPECT_EQ("", ProgramLog());
}

TEST_F(InstallWorkerTest, AnUpperCaseZipIsRunAsAnInstallerInTheInheritedFolder) {
  const std::string installer = SetFullDownload(5, "SETUP.ZIP");
  ASSERT_TRUE(CopyFakeProgram(installer));
  Start();
  worker_->Enqueue(kDid);
  ASSERT_TRUE(WaitForTheEnd(5));
  EXPECT_EQ(0u, lines_->CountPrefix("want_"));
  EXPECT_EQ(1u, lines_->CountPrefix("install_finish 5 1"));
  EXPECT_NE(std::string::npos,
            ProgramLog().find(" cwd=" + QDir::currentPath().toStdString() +
                              " fds=0,1,2 argv=" + installer + "\n"))
      << ProgramLog();
}

TEST_F(InstallWorkerTest, ThePatcherIsFoundUnderOtherLetterCaseAndRegisters) {
  for (p2sp::gid game : {28, 2801}) {
    SCOPED_TRACE(game);
    const std::string archive = SetFullDownload(game, "client.rar");
    ASSERT_TRUE(test::WriteFile(archive, "rar"));
    const std::string target = Folder("game" + std::to_string(game), 1u << 20);
    const std::string patcher = target + "/astrevonOL/Patcher/PATCHER.exe";
    ScriptedResponder& responder = Start();
    responder.AnswerFolders({target});
    responder.AnswerUnZip([patcher](QString, QString) {
      return CopyFakeProgram(patcher) ? ExtractResult::kDone
                                      : ExtractResult::kNotWritable;
    });
    worker_->Enqueue(kDid);
    ASSERT_TRUE(WaitForTheEnd(game));
    EXPECT_EQ(1u, lines_->CountPrefix("install_finish " + std::to_string(game) + " 1"));
    EXPECT_EQ(0u, lines_->CountPrefix("open"));
    EXPECT_NE(std::string::npos,
              ProgramLog().find(" cwd=" + QDir::currentPath().toStdString() +
                                " fds=0,1,2 argv=" + patcher + "|-register\n"))
        << ProgramLog();
    worker_->Stop();
    NewLines();
  }
}

// The patcher is looked for in the extracted folder, which sits on a share
// that stops answering once the extraction ended: the look, made by the look
// program, holds no thread of this process there; the worker gives up on it
// after the start's limit, as on a program whose start does not come, and
// its stop returns. With the share answering, the same install runs the
// patcher.
TEST_F(InstallWorkerTest,
       APatcherInAFolderThatStopsAnsweringFailsInTimeAndHoldsNoThread) {
  test::HungShare share(folder_.Child("backing"), folder_.Child("share"));
  if (!share.Mount())
    GTEST_SKIP() << share.why();
  const std::string archive = SetFullDownload(2801, "client.zip");
  ASSERT_TRUE(test::WriteFile(archive, "zip"));
  settings_.start_limit = milliseconds(1000);
  const std::string failed =
      "install_finish 2801 0 " +
      std::to_string(static_cast<int>(InstallEnd::kInstallerFailed));
  for (const bool hangs : {false, true}) {
    SCOPED_TRACE(hangs ? "the share hangs" : "the share answers");
    const std::string target = share.mount_point() + (hangs ? "/hung" : "/answers");
    ASSERT_TRUE(QDir().mkpath(QString::fromStdString(target)));
    free_[target] = 1u << 20;
    const std::string patcher = target + "/AstrevonOL/patcher/patcher.exe";
    ScriptedResponder& responder = Start();
    responder.AnswerFolders({target});
    responder.AnswerUnZip([&](QString, QString) {
      if (!CopyFakeProgram(patcher))
        return ExtractResult::kNotWritable;
      return !hangs || share.Block() ? ExtractResult::kDone : ExtractResult::kStopped;
    });
    test::ShareWatchdog watchdog(&share, std::chrono::seconds(60));
    worker_->Enqueue(kDid);
    ASSERT_TRUE(WaitForTheEnd(2801));
    if (!hangs) {
      EXPECT_EQ(1u, lines_->CountPrefix("install_finish 2801 1"))
          << testing::PrintToString(lines_->Lines());
      NewLines();
      continue;
    }
    EXPECT_EQ(1u, lines_->CountPrefix(failed)) << testing::PrintToString(lines_->Lines());
    ASSERT_TRUE(share.WaitForHeld(1));
    for (const pid_t caller : share.held_callers()) {
      EXPECT_NE(0, access(("/proc/self/task/" + std::to_string(caller)).c_str(), F_OK))
          << "thread " << caller << " of this process waits in the share";
    }
    const auto stop = std::chrono::steady_clock::now();
    worker_->Stop();
    EXPECT_LT(std::chrono::steady_clock::now() - stop, std::chrono::seconds(10));
    EXPECT_FALSE(watchdog.fired()) << "the share had to be let go";
    EXPECT_EQ(std::string::npos, ProgramLog().find(patcher)) << "the patcher ran";
    ASSERT_TRUE(share.Release());
  }
}

// The share that holds the patcher or a patch answers the look at the
// program, then stops answering as the program is started (its exec): the
// worker's stop gives the start up at once, and the program never runs,
// also once the share answers again.
TEST_F(InstallWorkerTest, AStartIntoAFolderThatStopsAnsweringIsGivenUpAtTheStop) {
  test::HungShare share(folder_.Child("backing"), folder_.Child("share"));
  if (!share.Mount())
    GTEST_SKIP() << share.why();
  settings_.start_limit = std::chrono::minutes(5);
  for (const bool patcher : {true, false}) {
    SCOPED_TRACE(patcher ? "the patcher" : "a patch");
    const std::string target =
        share.mount_point() + (patcher ? "/extracted" : "/patches");
    ASSERT_TRUE(QDir().mkpath(QString::fromStdString(target)));
    std::string program;
    if (patcher) {
      const std::string archive = SetFullDownload(2801, "client.zip");
      ASSERT_TRUE(test::WriteFile(archive, "zip"));
      free_[target] = 1u << 20;
      program = target + "/AstrevonOL/patcher/patcher.exe";
      ScriptedResponder& responder = Start();
      responder.AnswerFolders({target});
      responder.AnswerUnZip([&](QString, QString) {
        return CopyFakeProgram(program) && share.BlockEntry("/patcher.exe")
                   ? ExtractResult::kDone
                   : ExtractResult::kNotWritable;
      });
    } else {
      program = target + "/patch.run";
      ASSERT_TRUE(CopyFakeProgram(program));
      ASSERT_TRUE(share.BlockEntry("/patch.run"));
      SetDownload(
          9, p2sp::local_need_upgrade,
          {{0, Package(9, "p0", p2sp::package_patch, 10, target + "/", "patch.run")}}, 0,
          false);
      Start();
    }
    test::ShareWatchdog watchdog(&share, std::chrono::seconds(60));
    worker_->Enqueue(kDid);
    ASSERT_TRUE(QTest::qWaitFor([&] { return share.held() >= 1; }, test::kWaitMs))
        << "the start did not wait in the folder";
    const auto stop = std::chrono::steady_clock::now();
    worker_->Stop();
    EXPECT_LT(std::chrono::steady_clock::now() - stop, std::chrono::seconds(10));
    EXPECT_FALSE(watchdog.fired()) << "the share had to be let go";
    ASSERT_TRUE(share.Release());
    EXPECT_TRUE(test::WaitFor([] { return platform::ReapLeftoverChildren() == 0; },
                              std::chrono::seconds(30)));
    EXPECT_EQ(std::string::npos, ProgramLog().find(program)) << "the program ran";
    NewLines();
  }
}

TEST_F(InstallWorkerTest, AFailedExtractionOrAMissingPatcherFailsTheInstall) {
  const std::string archive = SetFullDownload(2801, "client.zip");
  ASSERT_TRUE(test::WriteFile(archive, "zip"));
  const std::string target = Folder("target", 1u << 20);
  // Each extraction's end is the install's, without the package's progress;
  // a missing patcher never starts, and the install says which one.
  const std::string missing_patcher =
      std::to_string(static_cast<int>(InstallEnd::kNotStarted)) + " " +
      std::to_string(static_cast<int>(StartFailure::kFileMissing)) + " " + target +
      "/AstrevonOL/patcher/patcher.exe";
  const struct {
    ExtractResult extracted;
    std::string end;
  } kCases[] = {{ExtractResult::kDamaged, "5"},
                {ExtractResult::kNoSpace, "4"},
                {ExtractResult::kNotWritable, "3"},
                {ExtractResult::kStopped, "2"},
                {ExtractResult::kDone, missing_patcher}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(static_cast<int>(c.extracted));
    ScriptedResponder& responder = Start();
    responder.AnswerFolders({target});
    responder.AnswerUnZip([&c](QString, QString) { return c.extracted; });
    worker_->Enqueue(kDid);
    ASSERT_TRUE(WaitForTheEnd(2801));
    EXPECT_EQ(1u, lines_->CountPrefix("install_finish 2801 0 " + c.end));
    EXPECT_EQ(0u, lines_->CountPrefix("progress"));
    worker_->Stop();
    NewLines();
  }
}

// An installer or the patcher that ended installed the game when the game's
// check then finds it installed, whatever its exit status. One that exited 0
// without it (it left the install to the game's own setup) leaves the game to
// the user, as an extracted archive is: the folder is shown and remembered
// (an installer's own folder with the installer as the setup, the patcher's
// extraction folder with the archive's setup, or the patcher itself, shown
// selected, when the archive holds none). Any other exit or a signal
// fails the install with the program and how it ended.
TEST_F(InstallWorkerTest, AProgramThatEndsWithoutTheGameFailsUnlessItExitedZero) {
  std::vector<HandInstall> remembered;
  std::mutex remembered_mutex;
  settings_.remember_hand_install = [&](const HandInstall& record) {
    std::lock_guard<std::mutex> hold(remembered_mutex);
    remembered.push_back(record);
  };
  const std::string not_installed =
      std::to_string(static_cast<int>(InstallEnd::kNotInstalled));
  const struct {
    p2sp::gid game;
    const char* exit_code;  // "kill": the program ends by SIGKILL
    bool installed;
    std::string finish;  // after the program's path when it failed
  } kCases[] = {
      {5, "2", false, " 0 " + not_installed + " exit 2 "},
      {5, "kill", false, " 0 " + not_installed + " exit 0 "},
      {5, "0", false, " 1 0"},
      {5, "2", true, " 1 0"},
      {2801, "2", false, " 0 " + not_installed + " exit 2 "},
      {2801, "0", false, " 1 0"},
      {28, "0", false, " 1 0"},
      {2801, "0", true, " 1 0"},
  };
  int round = 0;
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::to_string(c.game) + " exit " + c.exit_code);
    test::ScopedEnvironment exit_code("FAKE_PROGRAM_EXIT", c.exit_code);
    found_installed_ = c.installed;
    remembered.clear();
    const bool failed = c.finish.rfind(" 0 ", 0) == 0;
    std::string program;
    // What a hand install shows and remembers: the folder and the setup.
    std::string shown, folder, setup;
    if (c.game != 5) {
      ASSERT_TRUE(test::WriteFile(SetFullDownload(c.game, "client.zip"), "zip"));
      folder = Folder("target" + std::to_string(++round), 1u << 20);
      program = folder + "/AstrevonOL/patcher/patcher.exe";
      // The archive (no real one) names no setup.
      setup = "AstrevonOL/patcher/patcher.exe";
      shown = program;
      ScriptedResponder& responder = Start();
      responder.AnswerFolders({folder});
      responder.AnswerUnZip([program](QString, QString) {
        return CopyFakeProgram(program) ? ExtractResult::kDone
                                        : ExtractResult::kNotWritable;
      });
    } else {
      program = SetFullDownload(c.game, "setup");
      QFile::remove(QString::fromStdString(program));
      if (std::string(c.exit_code) == "kill")
        ASSERT_TRUE(test::WriteFile(program, "#!/bin/sh\nkill -9 $$\n"));
      else
        ASSERT_TRUE(CopyFakeProgram(program));
      folder = folder_.Child("downloads");
      setup = "setup";
      shown = program;
      Start();
    }
    worker_->Enqueue(kDid);
    ASSERT_TRUE(WaitForTheEnd(c.game));
    const std::string finish = "install_finish " + std::to_string(c.game) +
                               (failed ? c.finish + program : c.finish);
    EXPECT_EQ(1u, lines_->CountPrefix(finish)) << lines_->Lines().back();
    // A failed program leaves the bar where it was.
    EXPECT_EQ(failed ? 0u : 1u, lines_->CountPrefix("progress"));
    const bool by_hand = !failed && !c.installed;
    EXPECT_EQ(by_hand ? 1u : 0u, lines_->CountPrefix("open "));
    if (by_hand) {
      EXPECT_EQ(1u, lines_->CountPrefix("open " + std::to_string(c.game) + " " + shown));
      HandInstall expected;
      expected.game_id = c.game;
      expected.package_md5 = "f0";
      expected.folder = folder;
      expected.setup = setup;
      std::lock_guard<std::mutex> hold(remembered_mutex);
      EXPECT_EQ(std::vector<HandInstall>{expected}, remembered);
    } else {
      std::lock_guard<std::mutex> hold(remembered_mutex);
      EXPECT_TRUE(remembered.empty());
    }
    NewLines();
  }
}

TEST_F(InstallWorkerTest, AnInstallerPastTheLimitFailsAndStaysAlive) {
  test::ScopedEnvironment sleep_forever("FAKE_PROGRAM_SLEEP_MS", "forever");
  settings_.finish_limit = milliseconds(200);
  const std::string installer = SetFullDownload(5, "setup");
  ASSERT_TRUE(CopyFakeProgram(installer));
  Start();
  worker_->Enqueue(kDid);
  ASSERT_TRUE(WaitForTheEnd(5));
  EXPECT_EQ(1u, lines_->CountPrefix("install_finish 5 0"));
  // The installer runs on; on a loaded machine it may log its start only
  // after the worker gave up on it.
  ASSERT_TRUE(test::WaitFor(
      [&] { return test::LoggedPids(folder_.Child("program.log")).size() == 1; }));
  const std::vector<pid_t> pids = test::LoggedPids(folder_.Child("program.log"));
  EXPECT_EQ(0, kill(pids[0], 0));
  EXPECT_EQ(1u, platform::ReapLeftoverChildren());
}

TEST_F(InstallWorkerTest, AStartPastItsLimitFails) {
  settings_.start_limit = milliseconds(-1);
  const std::string installer = SetFullDownload(5, "setup");
  ASSERT_TRUE(CopyFakeProgram(installer));
  Start();
  worker_->Enqueue(kDid);
  ASSERT_TRUE(WaitForTheEnd(5));
  EXPECT_EQ(1u, lines_->CountPrefix("install_finish 5 0"));
}

TEST_F(InstallWorkerTest, AnInstallerThatIsNoProgramFailsAndReachesNoDesktopHandler) {
  test::DesktopServicesRecorder desktop;
  const std::string installer = SetFullDownload(5, "setup.txt");
  ASSERT_TRUE(test::WriteFile(installer, "read me\n"));
  Start();
  worker_->Enqueue(kDid);
  ASSERT_TRUE(WaitForTheEnd(5));
  EXPECT_EQ(1u, lines_->CountPrefix("install_finish 5 0 10 5 " + installer));
  QCoreApplication::processEvents();
  EXPECT_TRUE(desktop.Lines().empty());
}

// Downloads carry no execute bit: the installer and the patch are made
// executable and run.
TEST_F(InstallWorkerTest, ADownloadedInstallerOrPatchIsMadeExecutableAndRuns) {
  const struct {
    p2sp::package_type type;
    int state;
    const char* finish;
  } kCases[] = {
      {p2sp::package_full, p2sp::local_not_installed, "install_finish 5 1"},
      {p2sp::package_patch, p2sp::local_need_upgrade, "patch_finish 5 1"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.finish);
    const std::string program = downloads_ + "setup.run";
    QFile::remove(QString::fromStdString(program));
    ASSERT_TRUE(CopyFakeProgram(program));
    ASSERT_EQ(0, chmod(program.c_str(), 0644));
    ASSERT_TRUE(test::WriteFile(folder_.Child("program.log"), ""));
    SetDownload(5, c.state, {{0, Package(5, "p", c.type, 10, downloads_, "setup.run")}},
                0, c.type == p2sp::package_full);
    Start();
    worker_->Enqueue(kDid);
    ASSERT_TRUE(WaitForTheEnd(5));
    EXPECT_EQ(1u, lines_->CountPrefix(c.finish));
    EXPECT_NE(std::string::npos, ProgramLog().find("argv=" + program)) << ProgramLog();
    struct stat st;
    ASSERT_EQ(0, stat(program.c_str(), &st));
    EXPECT_EQ(0755u, st.st_mode & 07777);
    NewLines();
  }
}

// A Windows installer or patch ("MZ") with no runner set is not called
// uninstallable: the outcome says it did not start for want of the runner,
// and names the program; the run reports no progress for it.
TEST_F(InstallWorkerTest, AWindowsInstallerOrPatchWithoutARunnerSaysSo) {
  const std::string setup = downloads_ + "setup.exe";
  ASSERT_TRUE(test::WriteFile(setup, std::string("MZ\x90\0\3\0", 6)));
  const std::string no_runner =
      " 0 " + std::to_string(static_cast<int>(InstallEnd::kNotStarted)) + " " +
      std::to_string(static_cast<int>(StartFailure::kNoRunner)) + " " + setup;
  const struct {
    p2sp::package_type type;
    int state;
    std::string finish;
  } kCases[] = {
      {p2sp::package_full, p2sp::local_not_installed, "install_finish 5" + no_runner},
      {p2sp::package_patch, p2sp::local_need_upgrade, "patch_finish 5" + no_runner},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.finish);
    SetDownload(5, c.state, {{0, Package(5, "p", c.type, 10, downloads_, "setup.exe")}},
                0, c.type == p2sp::package_full);
    Start();
    worker_->Enqueue(kDid);
    ASSERT_TRUE(WaitForTheEnd(5));
    EXPECT_EQ(1u, lines_->CountPrefix(c.finish)) << lines_->Lines().back();
    EXPECT_EQ(0u, lines_->CountPrefix("progress"));
    NewLines();
  }
}

TEST_F(InstallWorkerTest, AMissingPackageFileFailsWithoutProgress) {
  SetFullDownload(5, "setup");
  Start();
  worker_->Enqueue(kDid);
  ASSERT_TRUE(WaitForTheEnd(5));
  EXPECT_EQ((std::vector<std::string>{"block 5 1", "install 7 -1", "install 7 0",
                                      "block 5 0", "install_finish 5 0 6"}),
            lines_->Lines());
}

TEST_F(InstallWorkerTest, PackagesThatDoNotQualifyAreNotInstalled) {
  const struct {
    const char* what;
    int type;
    bool pre;
    bool match;
  } kCases[] = {{"patch", p2sp::package_patch, false, true},
                {"pre-download", p2sp::package_full, true, true},
                {"outside the plan", p2sp::package_full, false, false}};
  p2sp::did did = 60;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    ++did;
    p2sp::task_downloading package = Package(5, "q", c.type, 10, downloads_, "setup");
    package.pre_ = c.pre;
    SetDownload(5, p2sp::local_not_installed, {{0, package}}, 0, true, did);
    root_.SetMatchGameTask(5, "q", c.match);
    ASSERT_TRUE(CopyFakeProgram(downloads_ + "setup") ||
                QFile::exists(QString::fromStdString(downloads_ + "setup")));
    Start();
    worker_->Enqueue(did);
    ASSERT_TRUE(WaitForTheEnd(5));
    EXPECT_EQ(1u, lines_->CountPrefix("install_finish 5 0 7"));
    EXPECT_EQ(0u, lines_->CountPrefix("progress"));
    worker_->Stop();
    NewLines();
  }
  EXPECT_EQ("", ProgramLog());
}

TEST_F(InstallWorkerTest, AFullPackageIsAFirstInstallEvenForAnInstalledGame) {
  const std::string installer = downloads_ + "setup";
  ASSERT_TRUE(CopyFakeProgram(installer));
  SetDownload(5, p2sp::local_need_upgrade,
              {{2, Package(5, "f2", p2sp::package_full, 10, downloads_, "setup")}}, 2,
              true);
  Start();
  worker_->Enqueue(kDid);
  ASSERT_TRUE(WaitForTheEnd(5));
  EXPECT_EQ(
      (std::vector<std::string>{"block 5 1", "install 7 -1", "install 7 2",
                                "progress 7 2", "block 5 0", "install_finish 5 1 0"}),
      lines_->Lines());
}

TEST_F(InstallWorkerTest, NothingToInstallOnlyBlocksAndUnblocks) {
  SetDownload(5, p2sp::local_need_upgrade, {}, -1, false);
  SetDownload(8, p2sp::local_playable,
              {{0, Package(8, "p", p2sp::package_patch, 10, downloads_, "p")}}, 0, false,
              8);
  Start();
  worker_->Enqueue(kDid);
  worker_->Enqueue(99);  // unknown: dropped without a signal
  worker_->Enqueue(8);
  ASSERT_TRUE(WaitForLine("block 8 0"));
  // Each row is greyed at its enqueue, restored when its turn ends.
  EXPECT_EQ(
      (std::vector<std::string>{"block 5 1", "block 8 1", "block 5 0", "block 8 0"}),
      lines_->Lines());
}

// However long the poll, a download queued while the worker waits is taken
// at once: the first one whenever it comes, the next one queued after the
// install before it ended.
TEST_F(InstallWorkerTest, ADownloadQueuedWhileTheWorkerWaitsIsTakenAtOnce) {
  settings_.poll_period = std::chrono::hours(1);
  SetDownload(5, p2sp::local_need_upgrade, {}, -1, false);
  SetDownload(8, p2sp::local_need_upgrade, {}, -1, false, 8);
  Start();
  ASSERT_TRUE(worker_->Enqueue(kDid));
  ASSERT_TRUE(WaitForLine("block 5 0"));
  ASSERT_TRUE(worker_->Enqueue(8));
  ASSERT_TRUE(WaitForLine("block 8 0"));
  EXPECT_EQ(
      (std::vector<std::string>{"block 5 1", "block 5 0", "block 8 1", "block 8 0"}),
      lines_->Lines());
}

TEST_F(InstallWorkerTest, AMissingPackageNumberFailsWithoutProgress) {
  SetDownload(5, p2sp::local_not_installed,
              {{0, Package(5, "f0", p2sp::package_full, 10, downloads_, "setup")}}, 3,
              true);
  Start();
  worker_->Enqueue(kDid);
  ASSERT_TRUE(WaitForTheEnd(5));
  EXPECT_EQ((std::vector<std::string>{"block 5 1", "install 7 -1", "block 5 0",
                                      "install_finish 5 0 7"}),
            lines_->Lines());
}

// A download queued or being installed is not queued again (a second
// click); once its install ended, it is.
TEST_F(InstallWorkerTest, ADownloadIsQueuedOnceUntilItsInstallEnds) {
  SetDownload(5, p2sp::local_not_installed,
              {{0, Package(5, "f0", p2sp::package_full, 10, downloads_, "setup")}}, 3,
              true);
  Start();
  EXPECT_TRUE(worker_->Enqueue(kDid));
  EXPECT_FALSE(worker_->Enqueue(kDid));
  ASSERT_TRUE(WaitForTheEnd(5));
  EXPECT_EQ(1u, lines_->CountPrefix("install_finish 5"));
  EXPECT_EQ(1u, lines_->CountPrefix("block 5 1"));
  EXPECT_TRUE(worker_->Enqueue(kDid));
  ASSERT_TRUE(QTest::qWaitFor(
      [&] { return lines_->CountPrefix("install_finish 5") == 2; }, test::kWaitMs));
  EXPECT_EQ(2u, lines_->CountPrefix("install_finish 5"));
}

TEST_F(InstallWorkerTest, TwoQueuedDownloadsAreInstalledOneAfterTheOther) {
  ASSERT_TRUE(CopyFakeProgram(downloads_ + "setup"));
  SetDownload(5, p2sp::local_not_installed,
              {{0, Package(5, "f0", p2sp::package_full, 10, downloads_, "setup")}}, 0,
              true, 1);
  SetDownload(6, p2sp::local_not_installed,
              {{0, Package(6, "f0", p2sp::package_full, 10, downloads_, "setup")}}, 0,
              true, 2);
  Start();
  worker_->Enqueue(1);
  worker_->Enqueue(2);
  ASSERT_TRUE(WaitForTheEnd(6));
  const std::vector<std::string> lines = lines_->Lines();
  ASSERT_EQ(12u, lines.size());
  // Both rows greyed at their enqueue; the first row is restored, then the
  // first install's end told, before the second install begins.
  EXPECT_EQ("block 5 1", lines[0]);
  EXPECT_EQ("block 6 1", lines[1]);
  EXPECT_EQ("install 1 -1", lines[2]);
  EXPECT_EQ("block 5 0", lines[5]);
  EXPECT_EQ("install_finish 5 1 0", lines[6]);
  EXPECT_EQ("install 2 -1", lines[7]);
}

// Two downloads queued together: the second is taken only once the user
// has read the first one's end, an install's as a patch run's; the first
// one's row is restored at its end all the same. A stop ends the wait.
TEST_F(InstallWorkerTest, TheNextDownloadWaitsUntilTheEndBeforeItWasRead) {
  for (bool patch : {false, true}) {
    SCOPED_TRACE(patch ? "a patch run's end" : "an install's end");
    if (worker_)
      NewLines();
    const int state = patch ? p2sp::local_need_upgrade : p2sp::local_not_installed;
    const int type = patch ? 3 : p2sp::package_full;
    // Neither package is there: each ends at once as missing.
    SetDownload(5, state, {{0, Package(5, "f0", type, 10, downloads_, "none")}}, 0,
                !patch, 1);
    SetDownload(6, state, {{0, Package(6, "f0", type, 10, downloads_, "none")}}, 0,
                !patch, 2);
    ScriptedResponder& responder = Start(AnswerMode::kFromGui);
    responder.HoldEnds();
    const std::string begins = patch ? "patch 2 -1" : "install 2 -1";
    worker_->Enqueue(1);
    worker_->Enqueue(2);
    ASSERT_TRUE(WaitForLine("block 5 0"));
    // Many poll periods later the second still waits.
    QTest::qWait(300);
    EXPECT_EQ(0u, lines_->CountPrefix(begins));
    EXPECT_EQ(0u, lines_->CountPrefix("block 6 0"));
    responder.ReadHeldEnd();
    ASSERT_TRUE(WaitForLine("block 6 0"));
    EXPECT_EQ(1u, lines_->CountPrefix(begins));
    // The second end is not read: the worker's stop does not wait for it.
    worker_->Enqueue(1);
    const auto stop_begins = std::chrono::steady_clock::now();
    worker_->Stop();
    EXPECT_LT(std::chrono::steady_clock::now() - stop_begins, std::chrono::seconds(5));
    EXPECT_EQ(1u, lines_->CountPrefix(patch ? "patch 1 -1" : "install 1 -1"));
  }
}

// A patch run: progress for each patch started; a patch that cannot be
// started ends the run; exit codes do not count.
TEST_F(InstallWorkerTest, PatchesRunInOrderUntilOneCannotStart) {
  test::ScopedEnvironment exit_code("FAKE_PROGRAM_EXIT", "1");
  ASSERT_TRUE(CopyFakeProgram(downloads_ + "p1.run"));
  ASSERT_TRUE(test::WriteFile(downloads_ + "p2.run", "no program"));
  ASSERT_TRUE(CopyFakeProgram(downloads_ + "p3.run"));
  SetDownload(
      9, p2sp::local_need_upgrade,
      {{0, Package(9, "p0", p2sp::package_patch_older, 10, downloads_, "old.run")},
       {1, Package(9, "p1", p2sp::package_patch_older, 10, downloads_, "p1.run")},
       {2, Package(9, "p2", p2sp::package_patch_older, 10, downloads_, "p2.run")},
       {3, Package(9, "p3", p2sp::package_patch, 10, downloads_, "p3.run")}},
      1, false);
  Start();
  worker_->Enqueue(kDid);
  ASSERT_TRUE(WaitForTheEnd(9));
  EXPECT_EQ((std::vector<std::string>{
                "block 9 1", "patch 7 -1", "patch 7 1", "progress 7 1", "patch 7 2",
                "block 9 0",
                "patch_finish 9 0 10 " +
                    std::to_string(static_cast<int>(StartFailure::kNotAProgram)) + " " +
                    downloads_ + "p2.run"}),
            lines_->Lines());
  EXPECT_NE(std::string::npos,
            ProgramLog().find(" cwd=" + folder_.Child("downloads") +
                              " fds=0,1,2 argv=" + downloads_ + "p1.run|-autoclose\n"))
      << ProgramLog();
  EXPECT_EQ(std::string::npos, ProgramLog().find("p3.run"));
}

// A patch that left the download folder ends the run as a missing package
// (the window downloads it again), not as a program that cannot start; the
// patches after it are not run.
TEST_F(InstallWorkerTest, AMissingPatchEndsTheRunAsAMissingPackage) {
  ASSERT_TRUE(CopyFakeProgram(downloads_ + "p0.run"));
  ASSERT_TRUE(CopyFakeProgram(downloads_ + "p2.run"));
  SetDownload(9, p2sp::local_need_upgrade,
              {{0, Package(9, "p0", p2sp::package_patch, 10, downloads_, "p0.run")},
               {1, Package(9, "p1", p2sp::package_patch, 10, downloads_, "p1.run")},
               {2, Package(9, "p2", p2sp::package_patch, 10, downloads_, "p2.run")}},
              0, false);
  Start();
  worker_->Enqueue(kDid);
  ASSERT_TRUE(WaitForTheEnd(9));
  EXPECT_EQ((std::vector<std::string>{
                "block 9 1", "patch 7 -1", "patch 7 0", "progress 7 0", "patch 7 1",
                "block 9 0",
                "patch_finish 9 0 " +
                    std::to_string(static_cast<int>(InstallEnd::kPackageMissing))}),
            lines_->Lines());
  EXPECT_EQ(std::string::npos, ProgramLog().find("p2.run"));
}

TEST_F(InstallWorkerTest, APatchExitingOneCountsAsStarted) {
  test::ScopedEnvironment exit_code("FAKE_PROGRAM_EXIT", "1");
  ASSERT_TRUE(CopyFakeProgram(downloads_ + "patch.run"));
  SetDownload(9, p2sp::local_need_upgrade,
              {{0, Package(9, "full", p2sp::package_full, 10, downloads_, "setup")},
               {1, Package(9, "p1", p2sp::package_patch, 10, downloads_, "patch.run")}},
              0, false);
  Start();
  worker_->Enqueue(kDid);
  ASSERT_TRUE(WaitForTheEnd(9));
  // The full package is skipped, with its progress.
  EXPECT_EQ((std::vector<std::string>{"block 9 1", "patch 7 -1", "patch 7 0",
                                      "progress 7 0", "patch 7 1", "progress 7 1",
                                      "block 9 0", "patch_finish 9 1 0"}),
            lines_->Lines());
}

// Stop() returns promptly wherever the worker is: idle (a long poll), at a
// request nobody answers, waiting for a patch that does not end (left
// running).
TEST_F(InstallWorkerTest, AStopReturnsPromptlyWhereverTheWorkerWaits) {
  settings_.poll_period = std::chrono::hours(1);
  ASSERT_TRUE(CopyFakeProgram(downloads_ + "patch.run"));
  ASSERT_TRUE(test::WriteFile(downloads_ + "game.zip", "zip"));
  enum class Where { kIdle, kRequest, kPatch };
  for (Where where : {Where::kIdle, Where::kRequest, Where::kPatch}) {
    SCOPED_TRACE(static_cast<int>(where));
    test::ScopedEnvironment sleep_forever("FAKE_PROGRAM_SLEEP_MS", "forever");
    if (where == Where::kPatch) {
      SetDownload(
          9, p2sp::local_need_upgrade,
          {{0, Package(9, "p0", p2sp::package_patch, 10, downloads_, "patch.run")}}, 0,
          false);
    } else {
      SetFullDownload(33, "game.zip");
    }
    ScriptedResponder& responder = Start();
    responder.NeverAnswerFolders();
    if (where != Where::kIdle) {
      worker_->Enqueue(kDid);
      if (where == Where::kRequest)
        ASSERT_TRUE(WaitForLine("want_path"));
      else
        ASSERT_TRUE(test::WaitFor(
            [&] { return test::LoggedPids(folder_.Child("program.log")).size() == 1; }));
    } else {
      ASSERT_TRUE(test::WaitFor([&] { return worker_->isRunning(); }));
    }
    const auto before = std::chrono::steady_clock::now();
    worker_->Stop();
    const auto took = std::chrono::steady_clock::now() - before;
    EXPECT_LT(took, milliseconds(1000));
    EXPECT_FALSE(worker_->isRunning());
    if (where == Where::kPatch) {
      EXPECT_EQ(0, kill(test::LoggedPids(folder_.Child("program.log"))[0], 0));
      EXPECT_EQ(1u, lines_->CountPrefix("patch_finish 9 0"));
      EXPECT_EQ(0u, lines_->CountPrefix("progress"));
    }
    if (where == Where::kRequest) {
      EXPECT_EQ(1u, lines_->CountPrefix("install_finish 33 0"));
      EXPECT_EQ(0u, lines_->CountPrefix("want_unzip"));
    }
    NewLines();
  }
}

TEST_F(InstallWorkerTest, AnAnswerWithoutARequestIsDropped) {
  const std::string archive = SetFullDownload(33, "game.zip");
  ASSERT_TRUE(test::WriteFile(archive, "zip"));
  const std::string target = Folder("target", 1u << 20);
  ScriptedResponder& responder = Start();
  worker_->SetSavePathAnswer("/stray");
  worker_->SetUnZipAnswer(ExtractResult::kDone);
  responder.AnswerFolders({target});
  responder.AnswerUnZip([](QString, QString) { return ExtractResult::kDamaged; });
  worker_->Enqueue(kDid);
  ASSERT_TRUE(WaitForTheEnd(33));
  EXPECT_EQ(1u, lines_->CountPrefix("want_unzip " + archive + "|" + target));
  EXPECT_EQ(1u, lines_->CountPrefix("install_finish 33 0"));
}

// A fault on the worker thread writes a dump and ends the process by its
// signal.
TEST(InstallWorkerCrashTest, AFaultDumpsAndEndsTheProcessByItsSignal) {
  GTEST_FLAG_SET(death_test_style, "fast");
  test::ScopedTempFolder temp;
  test::ScopedEnvironment tmpdir("TMPDIR", temp.path());
  reread_crash_dump_folder();
  EXPECT_EXIT(
      {
        test::NoCoreDumps();
        set_crash_dump_callback(test::SayWhereTheDumpWent);
        InstallWorkerSettings settings;
        // The first look (Enqueue's, on this thread) finds no root; the
        // worker's faults.
        settings.root = [looks = 0]() mutable -> p2sp::interface_root* {
          if (++looks == 1)
            return nullptr;
          test::WriteToAddressZero();
          return nullptr;
        };
        GameInstallThread worker(nullptr, settings);
        worker.Enqueue(1);
        worker.start();
        worker.wait();
      },
      testing::KilledBySignal(SIGSEGV), "dump: " + temp.path() + "/.*dmp");
  reread_crash_dump_folder();
}

}  // namespace
