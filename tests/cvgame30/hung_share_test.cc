// A game's folder on a share that stops answering (test::HungShare, a real
// FUSE mount whose requests are held in the kernel): the looks at it
// (PathLook) hold nobody, every control of a my-games row whose folder is on
// it (the play and update buttons too, which hand the game to the launcher)
// answers at once, leaves no thread of the program waiting for the share
// (a quit would wait for it), and fills in what the share says once it
// answers, and the install worker's Stop returns while it looks at a chosen
// folder there.
// A click that would wait for the share is let go by a watchdog that
// releases the share, so that such a test fails instead of hanging.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <QApplication>
#include <QCoreApplication>
#include <QDir>
#include <QEvent>
#include <QLabel>
#include <QListWidget>
#include <QPushButton>
#include <QTest>
#include <QTimer>

#include "base/utf_string_conversions.h"
#include "cvgame30/app_delegate.h"
#include "cvgame30/game_launcher.h"
#include "cvgame30/game_refresher.h"
#include "cvgame30/install_worker.h"
#include "cvgame30/main_window.h"
#include "cvgame30/mygame_row.h"
#include "cvgame30/path_look.h"
#include "cvgame30/path_look_program.h"
#include "cvgame30/program_starter.h"
#include "cvgame30/refresh_read.h"
#include "gtest/gtest.h"
#include "platform/look_program.h"
#include "tests/desktop_support/app_with_fakes.h"
#include "tests/desktop_support/desktop_services_recorder.h"
#include "tests/desktop_support/fake_root.h"
#include "tests/desktop_support/modal_driver.h"
#include "tests/desktop_support/qt_wait.h"
#include "tests/desktop_support/recording_analytics.h"
#include "tests/support/hung_share.h"
#include "tests/support/local_games_fixture.h"
#include "tests/support/process_holdings.h"
#include "tests/support/sanitizer.h"
#include "tests/support/scoped_look_program.h"
#include "tests/support/test_support.h"
#include "vudoz2iderovuvdelegate/p2sp_xmlgameindex.h"

namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

// How soon the window answers a click; generous beside a busy machine and
// under a sanitizer (where a click that starts an install takes about a
// second of its own), far below what a wait for the share takes (the
// watchdog's).
constexpr milliseconds kAnswer(test::kUnderSanitizer ? 4000 : 2000);
// After this, a click still waiting for the share is let go.
constexpr milliseconds kWatchdog(8000);

// --- PathLook on an ordinary folder -------------------------------------------

TEST(PathLookTest, AnswersWhatIsThere) {
  test::ScopedTempFolder folder;
  ASSERT_TRUE(test::WriteFile(folder.Child("file"), "x"));
  const struct {
    const char* name;
    std::string path;
    bool exists, directory, file, writable, space;
  } kCases[] = {
      {"a folder", folder.path(), true, true, false, true, true},
      {"a file", folder.Child("file"), true, false, true, false, true},
      {"a folder still to be made", folder.Child("new/deeper"), false, false, false, true,
       false},
      {"below a file", folder.Child("file/below"), false, false, false, false, false},
      {"a folder of the kernel's", "/sys/kernel/quillon", false, false, false, false,
       false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    PathLookRequest request;
    request.path = c.path;
    request.probe_write = true;
    request.query_space = true;
    const std::optional<PathLookAnswer> answer = PathLook::Start(request)->Wait();
    ASSERT_TRUE(answer);
    EXPECT_TRUE(answer->answered);
    EXPECT_EQ(c.exists, answer->exists);
    EXPECT_EQ(c.directory, answer->is_directory);
    EXPECT_EQ(c.file, answer->is_file);
    EXPECT_EQ(c.writable, answer->writable);
    EXPECT_EQ(c.space, answer->space_known);
  }
  // The write probe leaves nothing behind.
  EXPECT_EQ(QStringList{"file"},
            QDir(QString::fromStdString(folder.path()))
                .entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot));
}

// A look program that is missing or does not answer as one: every look is
// answered, not answered, with the look program's failure named, on a
// worker's wait and on the GUI thread.
TEST(PathLookTest, AMissingOrDamagedLookProgramAnswersNotAnswered) {
  test::ScopedTempFolder folder;
  PathLookAnswer there;
  there.exists = there.is_directory = true;
  ASSERT_TRUE(test::WriteFile(folder.Child("answer"), FormatPathLookAnswer(there)));
  const struct {
    const char* name;
    const char* script;  // none: no program there
    bool answered;
  } kCases[] = {
      {"missing", nullptr, false},
      {"silent", "exit 0", false},
      {"talking nonsense", "echo nonsense >&3", false},
      {"talking without end", "yes >&3", false},
      {"failing after its answer", "cat answer >&3; exit 3", false},
      {"answering (the control)", "cat answer >&3", true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string program = folder.Child(c.name);
    if (c.script) {
      ASSERT_TRUE(test::WriteFile(
          program, "#!/bin/sh\ncd '" + folder.path() + "'\n" + c.script + "\n"));
      ASSERT_EQ(0, chmod(program.c_str(), 0755));
    }
    test::ScopedLookProgram scoped(program);
    PathLookRequest request;
    request.path = folder.path();
    const std::shared_ptr<PathLook> look = PathLook::Start(request);
    const std::optional<PathLookAnswer> answer = look->Wait();
    ASSERT_TRUE(answer);
    EXPECT_EQ(c.answered, answer->answered);
    EXPECT_EQ(c.answered, answer->exists);
    EXPECT_EQ(!c.answered, answer->look_program_failed);
    std::optional<PathLookAnswer> called;
    QObject context;
    look->WhenAnswered(&context, [&called](const PathLookAnswer& got) { called = got; });
    ASSERT_TRUE(QTest::qWaitFor([&called] { return called.has_value(); }, test::kWaitMs));
    EXPECT_EQ(c.answered, called->answered);
    EXPECT_EQ(!c.answered, called->look_program_failed);
  }
}

// A long-lived object that hears many answers (the application object)
// keeps no watch of its end for any of them once they came.
TEST(PathLookTest, AnAnswersContextIsWatchedOnlyUntilTheAnswerCame) {
  class Context : public QObject {
   public:
    int Watchers() const { return receivers(SIGNAL(destroyed(QObject*))); }
  };
  test::ScopedTempFolder folder;
  Context context;
  const int before = context.Watchers();
  constexpr int kEach = 40;
  int answers = 0;
  PathLookRequest request;
  request.path = folder.path();
  for (int i = 0; i < kEach; ++i) {
    PathLook::Start(request)->WhenAnswered(
        &context, [&answers](const PathLookAnswer&) { ++answers; });
    RunOffThread(
        &context, [] {}, [&answers] { ++answers; });
  }
  // Also for a look whose answer was there before the call.
  const std::shared_ptr<PathLook> answered = PathLook::Start(request);
  ASSERT_TRUE(answered->Wait());
  answered->WhenAnswered(&context, [&answers](const PathLookAnswer&) { ++answers; });
  ASSERT_TRUE(
      QTest::qWaitFor([&answers] { return answers == 2 * kEach + 1; }, test::kWaitMs));
  EXPECT_TRUE(
      QTest::qWaitFor([&] { return context.Watchers() == before; }, test::kWaitMs))
      << context.Watchers() - before << " watches left";
}

// --- On a share that hangs -------------------------------------------------------

class HungShareTest : public ::testing::Test {
 protected:
  void SetUp() override {
    share_ = std::make_unique<test::HungShare>(folder_.Child("backing"),
                                               folder_.Child("share"));
    if (!share_->Mount())
      GTEST_SKIP() << share_->why();
  }
  // The share is released and unmounted before its folder goes, also after
  // a failure.
  void TearDown() override { share_.reset(); }

  std::string OnShare(const std::string& relative) const {
    return share_->mount_point() + "/" + relative;
  }
  std::string InBacking(const std::string& relative) const {
    return share_->backing() + "/" + relative;
  }

  // Runs |act| and one turn of the event loop after it; how long until that
  // turn came.
  milliseconds Answer(const std::function<void()>& act) {
    const steady_clock::time_point start = steady_clock::now();
    test::ShareWatchdog watchdog(share_.get(), kWatchdog);
    act();
    bool turned = false;
    QTimer::singleShot(0, [&turned] { turned = true; });
    EXPECT_TRUE(QTest::qWaitFor([&turned] { return turned; }, test::kWaitMs));
    EXPECT_FALSE(watchdog.fired()) << "the share had to be let go";
    return std::chrono::duration_cast<milliseconds>(steady_clock::now() - start);
  }

  // Waits, turning the event loop (the answers of looks come through it),
  // until the share holds at least |count| requests.
  bool HeldWhileTurning(int count) {
    return QTest::qWaitFor([this, count] { return share_->held() >= count; },
                           test::kWaitMs);
  }

  // Gives |root| download 7 of game 5, completed, whose one full package
  // |filename| of |size| bytes lies in |downloads|; the installer may take it.
  static void SetCompletedDownload(test::FakeRoot* root,
                                   const std::string& downloads,
                                   const char16_t* filename,
                                   uint64_t size) {
    p2sp::download download = test::DownloadRecord(7, 5, p2sp::download_completed);
    p2sp::task_downloading package;
    package.gid_ = 5;
    package.md5_ = "f0";
    package.type_ = p2sp::package_full;
    package.size_ = size;
    package.save_path_ = base::UTF8ToUTF16(downloads);
    package.filename_ = filename;
    download.packages_[0] = package;
    root->SetMatchGameTask(5, "f0", true);
    root->SetDownload(download);
    root->SetInstallIndex(7, 0, true);
  }

  // Stops |worker|, held by the share: the Stop returns in time, without the
  // share being let go.
  void ExpectTheStopReturns(GameInstallThread* worker) {
    test::ShareWatchdog watchdog(share_.get(), kWatchdog);
    const steady_clock::time_point start = steady_clock::now();
    worker->Stop();
    EXPECT_LT(steady_clock::now() - start, kAnswer);
    EXPECT_FALSE(watchdog.fired()) << "the share had to be let go";
    EXPECT_TRUE(worker->isFinished());
  }

  test::ScopedTempFolder folder_;
  std::unique_ptr<test::HungShare> share_;
};

TEST_F(HungShareTest, ALookAtAShareThatHangsHoldsNobodyAndAnswersOnceItDoes) {
  ASSERT_TRUE(test::WriteFileMakingFolders(InBacking("game/setup"), "x"));
  ASSERT_TRUE(share_->Block());
  PathLookRequest request;
  request.path = OnShare("game/setup");
  const std::shared_ptr<PathLook> look = PathLook::Start(request);
  ASSERT_TRUE(share_->WaitForHeld(1));
  EXPECT_FALSE(look->WaitFor(milliseconds(100)));
  EXPECT_FALSE(look->Answer());
  // A worker's wait ends with its stop.
  std::thread cancel([look] { look->Cancel(); });
  EXPECT_FALSE(look->Wait());
  cancel.join();
  ASSERT_TRUE(share_->Release());
  // The answer still comes to the GUI thread once the share answers.
  bool exists = false, called = false;
  QObject context;
  look->WhenAnswered(&context, [&](const PathLookAnswer& answer) {
    called = true;
    exists = answer.exists && answer.is_file;
  });
  EXPECT_TRUE(QTest::qWaitFor([&called] { return called; }, test::kWaitMs));
  EXPECT_TRUE(exists);
}

// The look that waits on the share is the look program, which holds no
// mapping (nor the lock it carries) and no descriptor of the program's but
// its answer pipe: a program that ends meanwhile leaves nothing of its own
// behind.
TEST_F(HungShareTest, ALookThatHangsHoldsNothingOfTheProgramsButItsPipe) {
  ASSERT_TRUE(test::WriteFileMakingFolders(InBacking("game/setup"), "x"));
  test::MappedLockedFile block(folder_.Child("block"));
  ASSERT_TRUE(block.ok());
  ASSERT_TRUE(share_->Block());
  test::ShareWatchdog watchdog(share_.get(), kWatchdog);
  PathLookRequest request;
  request.path = OnShare("game/setup");
  request.probe_write = true;
  request.classify = true;
  const std::shared_ptr<PathLook> look = PathLook::Start(request);
  ASSERT_TRUE(share_->WaitForHeld(1));
  const pid_t waiting = share_->held_callers().front();
  EXPECT_NE(static_cast<pid_t>(getpid()), waiting);
  EXPECT_EQ(platform::LookProgramPath(), test::ProgramOf(waiting));
  const std::string program = test::ProgramOf(getpid());
  for (const std::string& file : test::MappedFiles(waiting)) {
    EXPECT_EQ(std::string::npos, file.find(block.path())) << file;
    EXPECT_EQ(std::string::npos, file.find(program)) << file;
  }
  const std::map<int, std::string> descriptors = test::OpenDescriptors(waiting);
  ASSERT_EQ(4u, descriptors.size());
  for (int fd = 0; fd <= 2; ++fd)
    EXPECT_EQ("/dev/null", descriptors.at(fd)) << fd;
  EXPECT_EQ(0u, descriptors.at(platform::kLookAnswerDescriptor).find("pipe:"));
  ASSERT_TRUE(share_->Release());
  const std::optional<PathLookAnswer> answer = look->Wait();
  ASSERT_TRUE(answer);
  EXPECT_TRUE(answer->answered && answer->is_file);
  EXPECT_FALSE(watchdog.fired());
}

// A program on the share whose kind an earlier look found: its start, whose
// child enters the program's folder there before its exec, is waited for
// off the GUI thread and answered once the share answers.
TEST_F(HungShareTest, AStartInAFolderThatHangsIsAnsweredOnceTheShareAnswers) {
  const std::string started = folder_.Child("started");
  ASSERT_TRUE(test::WriteFileMakingFolders(InBacking("game/game"),
                                           "#!/bin/sh\npwd > '" + started + "'\n"));
  ASSERT_EQ(0, chmod(InBacking("game/game").c_str(), 0755));
  StartRequest request;
  request.path = OnShare("game/game");
  request.folder = OnShare("game");
  std::optional<StartResult> result;
  QObject context;
  ASSERT_TRUE(share_->Block());
  EXPECT_LT(Answer([&] {
              StartLookedAtFile(&context, request, platform::FileKind::kExecutable,
                                [&result](const StartResult& start) { result = start; });
            }),
            kAnswer);
  ASSERT_TRUE(share_->WaitForHeld(1));
  EXPECT_FALSE(result);
  ASSERT_TRUE(share_->Release());
  ASSERT_TRUE(QTest::qWaitFor([&result] { return result.has_value(); }, test::kWaitMs));
  EXPECT_TRUE(result->started());
  EXPECT_TRUE(QTest::qWaitFor(
      [&] { return test::ReadFile(started) == OnShare("game") + "\n"; }, test::kWaitMs))
      << test::ReadFile(started);
}

// The worker asks for a folder for a game's archive and is given one on the
// share: its Stop returns while it looks at that folder.
TEST_F(HungShareTest, TheInstallWorkersStopReturnsWhileItLooksAtAChosenFolderThere) {
  ASSERT_TRUE(test::WriteFileMakingFolders(InBacking("chosen/.keep"), ""));
  const std::string downloads = folder_.Child("downloads") + "/";
  ASSERT_TRUE(test::WriteFileMakingFolders(downloads + "game.7z", "7z"));
  test::FakeRoot root(nullptr, nullptr);
  root.SetGame(test::GameRecord(5, p2sp::local_not_installed, u"Game"));
  SetCompletedDownload(&root, downloads, u"game.7z", 1000);

  InstallWorkerSettings settings;
  settings.root = [&root] { return &root; };
  settings.block_item = [](p2sp::gid, bool) {};
  settings.free_space = [](const base::string16&, uint64_t* free) {
    *free = 1ull << 40;
    return true;
  };
  GameInstallThread worker(nullptr, settings);
  const QString chosen = QString::fromStdString(OnShare("chosen"));
  QObject::connect(
      &worker, &GameInstallThread::sig_WantSavePath, &worker,
      [&worker, chosen](QString, QString, QString) { worker.SetSavePathAnswer(chosen); },
      Qt::DirectConnection);
  ASSERT_TRUE(share_->Block());
  worker.start();
  ASSERT_TRUE(worker.Enqueue(7));
  ASSERT_TRUE(share_->WaitForHeld(1));
  ExpectTheStopReturns(&worker);
}

// The worker's installer ended and the check whether it installed the game
// reads the game's folder on a share that answers attributes but not
// reads: the worker's Stop returns all the same, and the install ends as
// stopped, leaving nothing to the user.
TEST_F(HungShareTest, TheInstallWorkersStopReturnsWhileItChecksTheGameThere) {
  ASSERT_TRUE(test::WriteFileMakingFolders(InBacking("game/game"), "x"));
  const std::string downloads = folder_.Child("downloads") + "/";
  ASSERT_TRUE(test::WriteFileMakingFolders(downloads + "setup", "#!/bin/sh\nexit 0\n"));
  test::FakeRoot root(nullptr, nullptr);
  p2sp::game game = test::GameRecord(5, p2sp::local_not_installed, u"Game");
  game.exe_path_ = base::UTF8ToUTF16(OnShare("game/game"));
  root.SetGame(game);
  SetCompletedDownload(&root, downloads, u"setup", 20);

  InstallWorkerSettings settings;
  settings.root = [&root] { return &root; };
  settings.block_item = [](p2sp::gid, bool) {};
  std::atomic<int> left_to_the_user{0};
  settings.remember_hand_install = [&left_to_the_user](const HandInstall&) {
    ++left_to_the_user;
  };
  settings.forget_hand_install = [](p2sp::gid) {};
  GameInstallThread worker(nullptr, settings);
  ASSERT_TRUE(share_->BlockReads());
  worker.start();
  ASSERT_TRUE(worker.Enqueue(7));
  ASSERT_TRUE(share_->WaitForHeld(1));
  ExpectTheStopReturns(&worker);
  EXPECT_EQ(0, left_to_the_user);
  EXPECT_EQ(0u, root.lines().CountPrefix("refresh_game"));
}

class HungShareRowTest : public HungShareTest {
 protected:
  void SetUp() override {
    HungShareTest::SetUp();
    if (IsSkipped())
      return;
    ASSERT_TRUE(fakes_.ok());
    cvgameAppDelegate::instance()->setLaunchAnalytics(&analytics_);
    ASSERT_TRUE(fakes_.Init());
    root_ = fakes_.roots().root();
    ASSERT_NE(nullptr, root_);
  }
  void TearDown() override {
    rows_.clear();
    HungShareTest::TearDown();
  }

  // A row with the program's own folder opener (OpenFolderSelectFile).
  CustomListItem* MakeRow(p2sp::gid id) {
    auto* item = new QListWidgetItem(&list_);
    rows_.push_back(std::make_unique<CustomListItem>(id, nullptr, item));
    CustomListItem* row = rows_.back().get();
    row->setSingleShot([](int, std::function<void()>) {});
    QCoreApplication::processEvents();
    row->updateP2SPInfo();
    return row;
  }
  QPushButton* Button(CustomListItem* row, const char* name) {
    QPushButton* found = row->findChild<QPushButton*>(name);
    EXPECT_NE(nullptr, found) << name;
    return found;
  }
  QLabel* Label(CustomListItem* row, const char* name) {
    QLabel* found = row->findChild<QLabel*>(name);
    EXPECT_NE(nullptr, found) << name;
    return found;
  }

  // Clicks every control of |row| (the delete answered with |delete_answer|)
  // while the share hangs: each is answered within kAnswer, and no thread of
  // this process is among those the share holds.
  void ClickEverything(CustomListItem* row, const char* delete_answer) {
    for (const char* name : {"btn_start", "btn_pause", "btn_game_details", "btn_mouve_up",
                             "btn_move_down", "btn_play_game", "btn_update_game"}) {
      SCOPED_TRACE(name);
      QPushButton* button = Button(row, name);
      EXPECT_LT(Answer([button] { button->click(); }), kAnswer);
    }
    {
      SCOPED_TRACE("the text beside the start button");
      QLabel* speed = Label(row, "label_dlspeed");
      EXPECT_LT(Answer([speed] { QTest::mouseClick(speed, Qt::LeftButton); }), kAnswer);
    }
    // The delete asks first (while the row is not greyed by an install).
    if (QPushButton* button = Button(row, "btn_delete_task"); button->isEnabled()) {
      SCOPED_TRACE("btn_delete_task");
      test::ModalDriver driver;
      driver.ClickWhenModal(delete_answer);
      EXPECT_LT(Answer([button] { button->click(); }), kAnswer);
    }
    SCOPED_TRACE("the refresh");
    EXPECT_LT(Answer([row] { row->updateP2SPInfo(); }), kAnswer);
    EXPECT_EQ(std::vector<pid_t>(), OursHeld());
  }

  // The threads of this process among the callers the share holds (so far
  // as it has said), but for the reads of the games' refreshes, which
  // nobody waits for (a look that answered just before the share stopped
  // answering lets one start): the program's quit would wait for each of
  // them.
  std::vector<pid_t> OursHeld() {
    std::vector<pid_t> ours;
    for (pid_t caller : share_->held_callers()) {
      const std::string task = "/proc/self/task/" + std::to_string(caller);
      if (access(task.c_str(), F_OK) == 0 &&
          test::ReadFile(task + "/comm") != std::string(kRefreshThreadName) + "\n")
        ours.push_back(caller);
    }
    return ours;
  }

  // What |recorder| holds of this test's share: a look of an earlier test
  // (at its own share) may still answer in this one.
  std::vector<std::string> OnThisShare(test::DesktopServicesRecorder& recorder) {
    std::vector<std::string> lines;
    for (const std::string& line : recorder.Lines()) {
      if (line.find(share_->mount_point() + "/") != std::string::npos)
        lines.push_back(line);
    }
    return lines;
  }

  p2sp::task_downloading PackageOnShare() {
    p2sp::task_downloading package;
    package.save_path_ = base::UTF8ToUTF16(OnShare("downloads/"));
    package.filename_ = u"game.7z";
    package.md5_ = "p1";
    return package;
  }

  // The row of game 5, installed on the share: its program is
  // "installed/game" there.
  CustomListItem* MakeInstalledRow() {
    p2sp::game installed = test::GameRecord(5, p2sp::local_playable, u"Played");
    installed.exe_path_ = base::UTF8ToUTF16(OnShare("installed/game"));
    root_->SetGame(installed);
    return MakeRow(5);
  }

  // The row of game 3, whose download completed on the share and whose
  // archive was extracted into the share's "game" folder: the row waits for
  // the game's own setup there.
  CustomListItem* MakeRowWaitingForItsSetup() {
    root_->SetGame(test::GameRecord(3, p2sp::local_not_installed, u"Game"));
    p2sp::download completed = test::DownloadRecord(9, 3, p2sp::download_completed);
    completed.packages_[0] = PackageOnShare();
    root_->SetDownload(completed);
    CustomListItem* waiting = MakeRow(3);
    const HandInstall kept{3, "p1", OnShare("game"), "setup"};
    waiting->setHandInstallLookup([kept](p2sp::gid id, HandInstall* record) {
      *record = kept;
      return id == kept.game_id;
    });
    waiting->updateP2SPInfo();
    return waiting;
  }

  test::RecordingAnalytics analytics_;
  test::AppWithFakes fakes_;
  test::FakeRoot* root_ = nullptr;
  QListWidget list_;
  std::vector<std::unique_ptr<CustomListItem>> rows_;
  test::ModalDeadline modal_deadline_{30};
};

// Every state of a row whose folders are on the share, every control.
TEST_F(HungShareRowTest, EveryControlOfARowOnAShareThatHangsAnswersAtOnce) {
  ASSERT_TRUE(test::WriteFileMakingFolders(InBacking("downloads/game.7z"), "7z"));
  ASSERT_TRUE(test::WriteFileMakingFolders(InBacking("game/setup"), "x"));
  // A program that starts, once the share answers.
  ASSERT_TRUE(test::WriteFileMakingFolders(InBacking("installed/game.exe"),
                                           "#!/bin/sh\nexit 0\n"));
  ASSERT_EQ(0, chmod(InBacking("installed/game.exe").c_str(), 0755));
  const struct {
    const char* name;
    int local_state;
    int status;  // -1: no download
    bool hand_install;
  } kStates[] = {
      {"a download stopped by its file", p2sp::local_not_installed,
       p2sp::download_stopped, false},
      {"a running download", p2sp::local_not_installed, p2sp::download_downloading,
       false},
      {"a completed download to install", p2sp::local_not_installed,
       p2sp::download_completed, false},
      {"a game waiting for its own setup", p2sp::local_not_installed,
       p2sp::download_completed, true},
      {"an installed game", p2sp::local_playable, -1, false},
      {"an installed game with an update", p2sp::local_need_upgrade, -1, false},
  };
  p2sp::gid game_id = 20;
  for (const auto& c : kStates) {
    SCOPED_TRACE(c.name);
    ++game_id;
    p2sp::game game = test::GameRecord(game_id, c.local_state, u"Game");
    game.exe_path_ = base::UTF8ToUTF16(OnShare("installed/game.exe"));
    root_->SetGame(game);
    root_->SetAddTaskAnswer(game_id, game_id + 200, p2sp::p2sp_err_ok);
    if (c.status != -1) {
      p2sp::download download = test::DownloadRecord(game_id + 100, game_id, c.status);
      download.packages_[0] = PackageOnShare();
      if (c.status == p2sp::download_stopped)
        download.file_error_ = p2sp::p2sp_err_file_create;
      root_->SetDownload(download);
      root_->SetAddTaskAnswer(game_id, game_id + 100, p2sp::p2sp_err_download_exists);
    }
    CustomListItem* row = MakeRow(game_id);
    if (c.hand_install) {
      const HandInstall kept{game_id, "p1", OnShare("game"), "setup"};
      row->setHandInstallLookup([kept](p2sp::gid id, HandInstall* record) {
        *record = kept;
        return id == kept.game_id;
      });
      row->updateP2SPInfo();
    }
    ASSERT_TRUE(share_->Block());
    ClickEverything(row, "pushButton_no");
    ASSERT_TRUE(share_->Release());
  }
}

// The start button of a row waiting for the game's own setup opens the
// folder once the share answers; the disk-full probe looks at the
// download's own folder (on the share, which takes writes: the disk is
// full) and the row fills in its answer; the play button of an installed
// game starts its program then.
TEST_F(HungShareRowTest, WhatTheShareSaysIsFilledInOnceItAnswers) {
  ASSERT_TRUE(test::WriteFileMakingFolders(InBacking("game/setup"), "x"));
  const std::string started = folder_.Child("started");
  ASSERT_TRUE(test::WriteFileMakingFolders(InBacking("installed/game"),
                                           "#!/bin/sh\npwd > '" + started + "'\n"));
  ASSERT_EQ(0, chmod(InBacking("installed/game").c_str(), 0755));
  CustomListItem* played = MakeInstalledRow();
  test::DesktopServicesRecorder recorder;
  CustomListItem* waiting = MakeRowWaitingForItsSetup();

  root_->SetGame(test::GameRecord(4, p2sp::local_not_installed, u"Other"));
  p2sp::download stopped = test::DownloadRecord(10, 4, p2sp::download_stopped);
  stopped.packages_[0] = PackageOnShare();
  stopped.file_error_ = p2sp::p2sp_err_file_create;
  root_->SetDownload(stopped);

  ASSERT_TRUE(share_->Block());
  CustomListItem* full = MakeRow(4);
  EXPECT_LT(Answer([this, waiting] { Button(waiting, "btn_start")->click(); }), kAnswer);
  EXPECT_LT(Answer([this, played] { Button(played, "btn_play_game")->click(); }),
            kAnswer);
  // The looks reach the share (the kernel lets one of them at a time on to
  // it).
  ASSERT_TRUE(share_->WaitForHeld(1));
  EXPECT_TRUE(OnThisShare(recorder).empty());
  EXPECT_NE(0, access(started.c_str(), F_OK));
  EXPECT_EQ(QString("下载目录无法写入…"), Label(full, "label_dlspeed")->text());

  ASSERT_TRUE(share_->Release());
  EXPECT_TRUE(QTest::qWaitFor(
      [&] {
        return !OnThisShare(recorder).empty() &&
               Label(full, "label_dlspeed")->text() == QString("磁盘空间不足…") &&
               test::ReadFile(started) == OnShare("installed") + "\n";
      },
      test::kWaitMs))
      << Label(full, "label_dlspeed")->text().toStdString() << " "
      << test::ReadFile(started);
  // No session bus: the folder of the setup opens.
  EXPECT_EQ((std::vector<std::string>{"open file://" + OnShare("game")}),
            OnThisShare(recorder));
}

// Clicks again and again while the share hangs: the start button of a row
// waiting for the game's own setup, the folder button of a download and of
// an installed game, and the play button each have one look at a time out,
// so that once the share answers each folder opens once and the game starts
// once; a click after that acts again, once.
TEST_F(HungShareRowTest, RepeatedClicksWhileTheShareHangsActOnce) {
  ASSERT_TRUE(test::WriteFileMakingFolders(InBacking("downloads/game.7z"), "7z"));
  ASSERT_TRUE(test::WriteFileMakingFolders(InBacking("game/setup"), "x"));
  const std::string started = folder_.Child("started");
  ASSERT_TRUE(test::WriteFileMakingFolders(
      InBacking("installed/game"), "#!/bin/sh\necho started >> '" + started + "'\n"));
  ASSERT_EQ(0, chmod(InBacking("installed/game").c_str(), 0755));
  CustomListItem* played = MakeInstalledRow();
  CustomListItem* waiting = MakeRowWaitingForItsSetup();
  GameLauncher* launcher = cvgameAppDelegate::instance()->getGameLauncher();
  ASSERT_NE(nullptr, launcher);
  test::DesktopServicesRecorder recorder;
  const std::vector<std::string> kOpened = {"open file://" + OnShare("game"),
                                            "open file://" + OnShare("downloads"),
                                            "open file://" + OnShare("installed")};
  auto opened = [&](const std::string& line) {
    const std::vector<std::string> lines = OnThisShare(recorder);
    return std::count(lines.begin(), lines.end(), line);
  };
  auto starts = [&] {
    const std::string text = test::ReadFile(started);
    return std::count(text.begin(), text.end(), '\n');
  };
  // Clicks every control |times| times, the play button's lock let go
  // before each click.
  auto click = [&](int times) {
    for (int i = 0; i < times; ++i) {
      for (auto [row, name] : {std::make_pair(waiting, "btn_start"),
                               std::make_pair(waiting, "btn_game_details"),
                               std::make_pair(played, "btn_game_details"),
                               std::make_pair(played, "btn_play_game")}) {
        SCOPED_TRACE(name);
        played->ButtonsEnabledTimer();
        QPushButton* button = Button(row, name);
        EXPECT_LT(Answer([button] { button->click(); }), kAnswer);
      }
    }
  };

  ASSERT_TRUE(share_->Block());
  click(3);
  ASSERT_TRUE(share_->WaitForHeld(1));
  EXPECT_TRUE(OnThisShare(recorder).empty());
  EXPECT_TRUE(launcher->LaunchUnderWay(5));
  ASSERT_TRUE(share_->Release());
  // Each look answered and its deed done: the folders open, the game
  // starts.
  for (int round = 1; round <= 2; ++round) {
    SCOPED_TRACE(round);
    EXPECT_TRUE(QTest::qWaitFor(
        [&] {
          return !launcher->LaunchUnderWay(5) && starts() >= round &&
                 std::all_of(
                     kOpened.begin(), kOpened.end(),
                     [&](const std::string& line) { return opened(line) >= round; });
        },
        test::kWaitMs))
        << testing::PrintToString(OnThisShare(recorder)) << " "
        << test::ReadFile(started);
    for (const std::string& line : kOpened)
      EXPECT_EQ(round, opened(line)) << line;
    EXPECT_EQ(round, starts());
    if (round == 1) {
      // A row opens a folder once per interval at most: the second round's
      // clicks come after it.
      QTest::qWait(CustomListItem::kFolderOpenIntervalMs + 100);
      click(1);
    }
  }
}

// The main window rechecks the games when it is activated, and the checks
// read the installed games' folders on the GUI thread: they wait, off that
// thread, for a look at each installed game's program. An activation while
// such a folder hangs answers at once (a second one is folded into the
// first's looks), and the recheck comes once the share answers.
// Each recheck of the games (the window's activation, the library's
// download click, a recheck of one game as an install's end or the watch
// asks) reads the games' folders off the GUI thread, each game on its own:
// with an installed game's folder on a share that hangs, before the look at
// its program or after it (a share that answers attributes but not reads),
// the window answers at once, the other game is rechecked meanwhile (also
// by a second request), and the hung one once the share answers, once more
// for the requests made while its recheck waited.
TEST_F(HungShareRowTest, EachRecheckHoldsNeitherTheWindowNorTheOtherGames) {
  ASSERT_TRUE(test::WriteFileMakingFolders(InBacking("installed/game"), "x"));
  p2sp::game installed = test::GameRecord(5, p2sp::local_playable, u"Played");
  installed.exe_path_ = base::UTF8ToUTF16(OnShare("installed/game"));
  root_->SetGame(installed);
  root_->SetGame(test::GameRecord(6, p2sp::local_not_installed, u"New"));
  root_->SetAddTaskAnswer(6, 60, p2sp::p2sp_err_ok);
  cvgameAppDelegate* app = cvgameAppDelegate::instance();
  QWidget* window = app->getMainWindow();
  ASSERT_NE(nullptr, window);
  int thens = 0;
  const struct {
    const char* name;
    std::function<void()> act;
    bool every_game;
  } kCases[] = {
      {"the window's activation",
       [window] {
         QEvent activate(QEvent::WindowActivate);
         QApplication::sendEvent(window, &activate);
       },
       true},
      {"the library's download click", [app] { app->DownloadGame(6); }, true},
      {"a recheck of the game",
       [app, &thens] { app->RecheckGame(5, [&thens] { ++thens; }); }, false},
  };
  const struct {
    const char* name;
    bool reads_only;
  } kShares[] = {{"the look hangs", false}, {"the reads hang", true}};
  auto count = [this](p2sp::gid id) {
    return fakes_.roots().lines().CountPrefix("refresh_game " + std::to_string(id));
  };
  // Every recheck of game 5 asked so far has ended.
  auto settle = [&] {
    bool settled = false;
    app->RecheckGame(5, [&settled] { settled = true; });
    ASSERT_TRUE(QTest::qWaitFor([&settled] { return settled; }, test::kWaitMs));
  };
  for (const auto& share : kShares) {
    for (const auto& c : kCases) {
      SCOPED_TRACE(std::string(share.name) + ", " + c.name);
      const size_t held_before = count(5);
      const size_t other_before = count(6);
      const int thens_before = thens;
      ASSERT_TRUE(share.reads_only ? share_->BlockReads() : share_->Block());
      EXPECT_LT(Answer(c.act), kAnswer);
      ASSERT_TRUE(HeldWhileTurning(1));
      if (c.every_game) {
        EXPECT_TRUE(
            QTest::qWaitFor([&] { return count(6) > other_before; }, test::kWaitMs));
      }
      // Asked again while the first waits: answered at once, the other game
      // rechecked again.
      EXPECT_LT(Answer(c.act), kAnswer);
      if (c.every_game) {
        EXPECT_TRUE(
            QTest::qWaitFor([&] { return count(6) > other_before + 1; }, test::kWaitMs));
      }
      EXPECT_EQ(held_before, count(5));
      EXPECT_EQ(thens_before, thens);
      const std::vector<pid_t> held = share_->held_callers();
      EXPECT_EQ(held.end(), std::find(held.begin(), held.end(), getpid()))
          << "the GUI thread waits on the share";
      if (!share.reads_only) {
        EXPECT_EQ(std::vector<pid_t>(), OursHeld());
      }
      ASSERT_TRUE(share_->Release());
      EXPECT_TRUE(
          QTest::qWaitFor([&] { return count(5) == held_before + 2; }, test::kWaitMs))
          << count(5) - held_before;
      if (!c.every_game) {
        EXPECT_TRUE(
            QTest::qWaitFor([&] { return thens == thens_before + 2; }, test::kWaitMs));
      }
      settle();
      EXPECT_EQ(held_before + 3, count(5));
    }
  }
}

// --- GameRefresher over a scripted root --------------------------------------

// One game's refresh held by its folder: the other game is refreshed at
// once, the held one's requests are folded into one more run after it,
// and every caller hears of a refresh begun after it asked, in order.
TEST_F(HungShareTest, ARefreshHeldByItsFolderHoldsNoOtherGameAndFoldsItsRequests) {
  ASSERT_TRUE(test::WriteFileMakingFolders(InBacking("game/game"), "x"));
  test::FakeRoot root(nullptr, nullptr);
  p2sp::game held = test::GameRecord(5, p2sp::local_playable, u"Held");
  held.exe_path_ = base::UTF8ToUTF16(OnShare("game/game"));
  root.SetGame(held);
  root.SetGame(test::GameRecord(6, p2sp::local_not_installed, u"Other"));
  GameRefresher refresher([&root] { return &root; });
  int refreshed = 0;
  QObject::connect(&refresher, &GameRefresher::Refreshed, [&refreshed] { ++refreshed; });
  std::vector<std::string> heard;
  auto then = [&heard](const char* who) {
    return [&heard, who] { heard.push_back(who); };
  };
  auto count = [&root](p2sp::gid id) {
    return root.lines().CountPrefix("refresh_game " + std::to_string(id));
  };

  ASSERT_TRUE(share_->BlockReads());
  EXPECT_LT(Answer([&] {
              refresher.Refresh(5, then("5a"));
              refresher.Refresh(5, then("5b"));
              refresher.Refresh(5, then("5c"));
              refresher.Refresh(6, then("6"));
            }),
            kAnswer);
  ASSERT_TRUE(HeldWhileTurning(1));
  ASSERT_TRUE(QTest::qWaitFor([&heard] { return heard.size() == 1; }, test::kWaitMs));
  EXPECT_EQ(std::vector<std::string>{"6"}, heard);
  EXPECT_EQ(1, refreshed);
  EXPECT_EQ(0u, count(5));
  EXPECT_EQ(1u, refresher.running());
  ASSERT_TRUE(share_->Release());
  ASSERT_TRUE(QTest::qWaitFor([&heard] { return heard.size() == 4; }, test::kWaitMs));
  EXPECT_EQ((std::vector<std::string>{"6", "5a", "5b", "5c"}), heard);
  EXPECT_EQ(2u, count(5));
  EXPECT_EQ(1u, count(6));
  EXPECT_EQ(0u, refresher.running());
  EXPECT_EQ(3, refreshed);
}

// A refresh of every game refreshes them together and changes the game
// list once; with one game held by its folder, the others are applied
// together after the settle time, and the held one once it answers.
TEST_F(HungShareTest, ARefreshOfEveryGameChangesTheListOnceAndHoldsNoOtherGame) {
  ASSERT_TRUE(test::WriteFileMakingFolders(InBacking("game/game"), "x"));
  test::FakeRoot root(nullptr, nullptr);
  p2sp::game held = test::GameRecord(5, p2sp::local_playable, u"Held");
  held.exe_path_ = base::UTF8ToUTF16(OnShare("game/game"));
  root.SetGame(held);
  for (p2sp::gid id : {6, 7, 8})
    root.SetGame(test::GameRecord(id, p2sp::local_not_installed, u"Other"));
  GameRefresher refresher([&root] { return &root; });
  int refreshed = 0;
  QObject::connect(&refresher, &GameRefresher::Refreshed, [&refreshed] { ++refreshed; });
  auto count = [&root] { return root.lines().CountPrefix("refresh_game "); };

  refresher.RefreshAll();
  ASSERT_TRUE(QTest::qWaitFor([&] { return refresher.running() == 0; }, test::kWaitMs));
  QTest::qWait(50);
  EXPECT_EQ(1, refreshed);
  EXPECT_EQ(4u, count());

  ASSERT_TRUE(share_->BlockReads());
  EXPECT_LT(Answer([&] { refresher.RefreshAll(); }), kAnswer);
  ASSERT_TRUE(HeldWhileTurning(1));
  ASSERT_TRUE(QTest::qWaitFor([&] { return count() == 7u; }, test::kWaitMs));
  QTest::qWait(50);
  EXPECT_EQ(2, refreshed);
  EXPECT_EQ(1u, refresher.running());
  ASSERT_TRUE(share_->Release());
  ASSERT_TRUE(QTest::qWaitFor([&] { return refresher.running() == 0; }, test::kWaitMs));
  QTest::qWait(50);
  EXPECT_EQ(3, refreshed);
  EXPECT_EQ(8u, count());
}

// A refresh of every game asked while another runs (an activation, then the
// library's download click): the games it folds run again together, in one
// refresh and one change of the list, not one refresh each; with one game
// held by its folder, the others' second run is one refresh as well.
class CountingRoot : public test::FakeRoot {
 public:
  CountingRoot() : test::FakeRoot(nullptr, nullptr) {}
  std::shared_ptr<p2sp::game_refresh> begin_refresh_games(
      const std::vector<p2sp::gid>& ids) override {
    ++begun;
    return test::FakeRoot::begin_refresh_games(ids);
  }
  int begun = 0;
};

TEST_F(HungShareTest, ARefreshOfEveryGameDuringAnotherRunsTheFoldedGamesTogether) {
  ASSERT_TRUE(test::WriteFileMakingFolders(InBacking("game/game"), "x"));
  CountingRoot root;
  const std::vector<p2sp::gid> others = {6, 7, 8, 9, 10, 11, 12, 13};
  for (p2sp::gid id : others)
    root.SetGame(test::GameRecord(id, p2sp::local_not_installed, u"Other"));
  GameRefresher refresher([&root] { return &root; });
  int refreshed = 0;
  QObject::connect(&refresher, &GameRefresher::Refreshed, [&refreshed] { ++refreshed; });
  auto count = [&root] { return root.lines().CountPrefix("refresh_game "); };

  refresher.RefreshAll();
  refresher.RefreshAll();
  ASSERT_TRUE(QTest::qWaitFor([&] { return refresher.running() == 0; }, test::kWaitMs));
  QTest::qWait(50);
  EXPECT_EQ(2, root.begun);
  EXPECT_EQ(2 * others.size(), count());
  EXPECT_EQ(2, refreshed);

  p2sp::game held = test::GameRecord(5, p2sp::local_playable, u"Held");
  held.exe_path_ = base::UTF8ToUTF16(OnShare("game/game"));
  root.SetGame(held);
  root.begun = 0;
  refreshed = 0;
  ASSERT_TRUE(share_->BlockReads());
  EXPECT_LT(Answer([&] {
              refresher.RefreshAll();
              refresher.RefreshAll();
            }),
            kAnswer);
  ASSERT_TRUE(HeldWhileTurning(1));
  // The others' first run is applied at the settle time, their second
  // together after it.
  ASSERT_TRUE(
      QTest::qWaitFor([&] { return count() == 4 * others.size(); }, test::kWaitMs));
  ASSERT_TRUE(QTest::qWaitFor([&] { return refresher.running() == 1; }, test::kWaitMs));
  QTest::qWait(50);
  EXPECT_EQ(2, root.begun);
  EXPECT_EQ(2, refreshed);
  ASSERT_TRUE(share_->Release());
  ASSERT_TRUE(QTest::qWaitFor([&] { return refresher.running() == 0; }, test::kWaitMs));
  QTest::qWait(50);
  EXPECT_EQ(3, root.begun);
  EXPECT_EQ(4 * others.size() + 2, count());
}

// The quit: the refresher and the root go while a read waits on the share;
// once it answers, the read ends touching neither (the sanitizers' runs
// say so) and no caller hears of it.
TEST_F(HungShareTest, AStoppedRefresherLeavesItsReadsToThemselves) {
  ASSERT_TRUE(test::WriteFileMakingFolders(InBacking("game/game"), "x"));
  auto root = std::make_unique<test::FakeRoot>(nullptr, nullptr);
  p2sp::game held = test::GameRecord(5, p2sp::local_playable, u"Held");
  held.exe_path_ = base::UTF8ToUTF16(OnShare("game/game"));
  root->SetGame(held);
  auto refresher = std::make_unique<GameRefresher>([&root] { return root.get(); });
  bool heard = false;
  ASSERT_TRUE(share_->BlockReads());
  refresher->Refresh(5, [&heard] { heard = true; });
  ASSERT_TRUE(HeldWhileTurning(1));
  const std::vector<pid_t> readers = share_->held_callers();
  ASSERT_EQ(1u, readers.size());
  refresher.reset();
  root.reset();
  ASSERT_TRUE(share_->Release());
  const std::string reader = "/proc/self/task/" + std::to_string(readers.front());
  EXPECT_TRUE(QTest::qWaitFor([&reader] { return access(reader.c_str(), F_OK) != 0; },
                              test::kWaitMs))
      << "the read did not end";
  QCoreApplication::processEvents();
  EXPECT_FALSE(heard);
}

}  // namespace
