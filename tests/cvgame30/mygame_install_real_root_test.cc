// A completed download in my games over the real delegate root, the
// application object and the install worker: the demo catalogue on nginx,
// the fake engine library in place of libzarnith3.so, the demo patcher in
// the package. An install that ends without the game (stopped, cancelled,
// failed) keeps the game's row, which installs it again or deletes the
// download with its package; after a restart the library's download click
// installs the kept package; a package or a patch the user removed is
// downloaded again, also an installed game's full package, and every yes to
// a damaged package downloads it again. A game extracted for its own setup
// waits for it without holding the installs or the quit, and goes with its
// download; an install whose package or extraction waits on a share that
// stops answering holds no thread of the quit; a patcher that exits 0
// without the game leaves it to the game's own setup, which brings the play
// button.
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <QApplication>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QTest>
#include <QTimer>

#include "base/utf_string_conversions.h"
#include "cvgame30/extraction_dialog.h"
#include "cvgame30/hand_install.h"
#include "cvgame30/install_worker.h"
#include "cvgame30/installer_window.h"
#include "cvgame30/main_window.h"
#include "cvgame30/mygame_pane.h"
#include "cvgame30/mygame_row.h"
#include "cvgame30/mygame_row_state.h"
#include "gtest/gtest.h"
#include "platform/registry_store.h"
#include "tests/desktop_support/debug_output.h"
#include "tests/desktop_support/desktop_services_recorder.h"
#include "tests/desktop_support/modal_driver.h"
#include "tests/desktop_support/mygame_real_root_fixture.h"
#include "tests/desktop_support/qt_wait.h"
#include "tests/desktop_support/real_root_fixture.h"
#include "tests/desktop_support/recorded_lines.h"
#include "tests/desktop_support/recording_tray.h"
#include "tests/support/catalogue_fixture.h"
#include "tests/support/hung_share.h"
#include "tests/support/local_games_fixture.h"
#include "tests/support/program_archive.h"
#include "tests/support/seed_writer.h"
#include "tools/demo_games.h"

#if !defined(DEMO_PATCHER) || !defined(DEMO_GAME)
#error "this test needs DEMO_PATCHER and DEMO_GAME (see tests/CMakeLists.txt)"
#endif

namespace {

constexpr p2sp::gid kGame = demo::kAstrevonGid;
// Game 3, found through a file association and its version file.
constexpr p2sp::gid kPatchedGame = 3;
constexpr char kPatchedGameKey[] = ".cvg3";
// The longest wait for several looks of the hand-install watch.
constexpr int kLooksWaitMs = 3 * test::kWaitMs;
// The game's data: large enough for the tests that press Esc or quit in
// the extraction that it still runs when they act, small for the others.
int64 DataSize() {
  const std::string name =
      ::testing::UnitTest::GetInstance()->current_test_info()->name();
  return name.rfind("Esc", 0) == 0 || name.rfind("AnExtraction", 0) == 0
             ? int64{256} << 20
             : int64{1} << 20;
}

// The threads of this process whose requests |share| holds.
std::vector<pid_t> OwnThreadsHeldIn(test::HungShare* share) {
  std::vector<pid_t> threads;
  for (const pid_t caller : share->held_callers()) {
    if (access(("/proc/self/task/" + std::to_string(caller)).c_str(), F_OK) == 0)
      threads.push_back(caller);
  }
  return threads;
}

// The name of thread |tid| of this process.
std::string ThreadName(pid_t tid) {
  std::string name = test::ReadFile("/proc/self/task/" + std::to_string(tid) + "/comm");
  if (!name.empty() && name.back() == '\n')
    name.pop_back();
  return name;
}

// Puts a FIFO in place of the file at |path| in one step (made beside it,
// then renamed over it), so that a program that writes the file whenever it
// finds none never finds the name free in between. Whether it did.
bool ReplaceWithAFifo(const std::string& path) {
  const std::string fifo = path + ".fifo";
  remove(fifo.c_str());
  return mkfifo(fifo.c_str(), 0600) == 0 && rename(fifo.c_str(), path.c_str()) == 0;
}

class MygameInstallRealRootTest : public test::MygameRealRootTest {
 protected:
  test::Catalogue MakeCatalogue(const std::string& base_url) override {
    const std::string archive = folder_.Child("astrevon.tar");
    test::SeedFileInfo data;
    std::string error;
    EXPECT_TRUE(test::WriteSampleFile(folder_.Child("world.dat"), DataSize(), 7, &data));
    EXPECT_TRUE(test::WriteTarArchive(
        archive,
        {{"AstrevonOL/data/world.dat", folder_.Child("world.dat"), 0644},
         {demo::kAstrevonPatcher, DEMO_PATCHER, 0755},
         {demo::kAstrevonProgram, DEMO_PATCHER, 0755}},
        &error))
        << error;
    remove(folder_.Child("world.dat").c_str());
    test::Catalogue catalogue = test::DemoCatalogue(base_url, archive, "");
    // A game updated by a patch, installed at 1.0 by the tests that need it.
    test::CatalogueGame patched;
    patched.gid = kPatchedGame;
    patched.name = "Three";
    patched.class_name = "Casual";
    patched.registrykey = kPatchedGameKey;
    patched.server_version = "1.1";
    patched.packages.resize(2);
    patched.packages[0].end = "1.1";
    patched.packages[1].start = "1.0";
    patched.packages[1].end = "1.1";
    catalogue.games.push_back(patched);
    // The games installed by hand, the one of the patcher's routine among
    // them, come as archives with their setup.
    EXPECT_TRUE(test::AddDemoGamePackages(&catalogue, folder_.path(), DEMO_GAME,
                                          DEMO_PATCHER, &error))
        << error;
    return catalogue;
  }

  void SetUp() override {
    MygameRealRootTest::SetUp();
    if (IsSkipped() || HasFatalFailure())
      return;
    install_folder_ = folder_.Child("games/Astrevon");
    ASSERT_TRUE(test::WriteFileMakingFolders(install_folder_ + "/.keep", ""));
    hand_folder_ = folder_.Child("games/ByHand");
    ASSERT_TRUE(test::WriteFileMakingFolders(hand_folder_ + "/.keep", ""));
  }

  // Starts the application object whose installer asks the folder
  // questions of answers_ (the install folder once they run out) and shows
  // the main window's my-games pane.
  MainMygameWidget* Start() {
    app_ = cvgameAppDelegate::instance();
    AppServices services = Services();
    services.choose_install_folder = [this](const QString&, const QString&) {
      ++questions_;
      if (on_question_)
        on_question_();
      if (answers_.empty())
        return QString::fromStdString(install_folder_);
      const QString answer = answers_.front();
      answers_.pop_front();
      return answer;
    };
    services.make_tray = [this](QObject* parent) {
      return new test::RecordingTrayPresenter(parent, &tray_lines_);
    };
    app_->setServices(services);
    if (!app_->init() || !app_->getRootInterface() || !app_->getMainWindow())
      return nullptr;
    app_->showMainWidget();
    pane_ = app_->getMainWindow()->findChild<MainMygameWidget*>();
    return pane_;
  }

  // Ends the application object as the program's end does.
  void Stop() {
    app_->cleanup();
    delete app_;
    app_ = nullptr;
    pane_ = nullptr;
  }

  // The tray's quit while |share| hangs: the quit and the program's end
  // return within |limit|. The share answers only after three times
  // |limit|, so that a quit waiting on it ends all the same, well after.
  void ExpectTheQuitReturnsWhileTheShareHangs(test::HungShare* share,
                                              std::chrono::seconds limit) {
    std::mutex mutex;
    std::condition_variable quit_changed;
    bool quit_returned = false;
    std::thread share_answers([&] {
      std::unique_lock<std::mutex> hold(mutex);
      if (!quit_changed.wait_for(hold, 3 * limit, [&] { return quit_returned; }))
        share->ReleaseNow();
    });
    const auto quit = std::chrono::steady_clock::now();
    // In the event loop, as the tray menu's quit comes: the loop's end also
    // clears the quit for the process's later loops (the next test's).
    QTimer::singleShot(0, app_, [this] { app_->QuitApp(); });
    QCoreApplication::exec();
    Stop();
    const auto took = std::chrono::steady_clock::now() - quit;
    {
      std::lock_guard<std::mutex> hold(mutex);
      quit_returned = true;
    }
    quit_changed.notify_all();
    share_answers.join();
    using std::chrono::milliseconds;
    EXPECT_LT(std::chrono::duration_cast<milliseconds>(took).count(),
              milliseconds(limit).count());
  }

  const test::CatalogueGame& GameOf(p2sp::gid game_id) const {
    for (const test::CatalogueGame& game : catalogue_.games) {
      if (game.gid == game_id)
        return game;
    }
    ADD_FAILURE() << "no game " << game_id;
    return catalogue_.games[0];
  }
  std::string PackageName(p2sp::gid game_id = kGame) const {
    return test::PackageName(GameOf(game_id), 0);
  }
  std::string PackageKey(p2sp::gid game_id = kGame) const {
    return GameOf(game_id).packages[0].md5;
  }
  std::string DownloadedPackage(p2sp::gid game_id = kGame) const {
    return folder_.Child("downloads") + "/" + PackageName(game_id);
  }

  // The library's download click; the engine completes the package with
  // |content| (the served package when empty).
  void DownloadAndComplete(const std::string& content = std::string(),
                           p2sp::gid game_id = kGame) {
    const size_t adds = AddsOfThePackage(game_id);
    const size_t starts = StartsOf(PackageKey(game_id));
    ASSERT_TRUE(app_->DownloadGame(game_id));
    ASSERT_TRUE(
        QTest::qWaitFor([&] { return AddsOfThePackage(game_id) > adds; }, test::kWaitMs));
    ASSERT_NO_FATAL_FAILURE(WaitForTheStart(PackageKey(game_id), starts));
    if (!content.empty()) {
      control_->Complete(PackageKey(game_id), content);
      return;
    }
    CompleteWithTheServedPackage(game_id);
  }

  // The engine completes the package added last with the served one.
  void CompleteWithTheServedPackage(p2sp::gid game_id = kGame) {
    // The served package in place of the partial file, which the engine's
    // completion renames.
    std::error_code error;
    ASSERT_TRUE(std::filesystem::copy_file(
        folder_.Child("www") + "/files/" + std::to_string(game_id) + "/" +
            PackageName(game_id),
        DownloadedPackage(game_id) + ".ql",
        std::filesystem::copy_options::overwrite_existing, error))
        << error.message();
    control_->Complete(PackageKey(game_id), std::string());
  }

  size_t AddsOfThePackage(p2sp::gid game_id = kGame) {
    return AddsOf(PackageKey(game_id));
  }
  size_t AddsOf(const std::string& key) { return CallsStarting("add " + key + " "); }
  size_t StartsOf(const std::string& key) { return CallsStarting("start " + key); }
  size_t CallsStarting(const std::string& prefix) {
    size_t calls = 0;
    for (const std::string& call : control_->Calls())
      calls += call.rfind(prefix, 0) == 0;
    return calls;
  }

  // Waits until the root started the download it added (more than |starts|
  // starts of |key|): an engine completes only a started task, and the
  // fake engine's answers keep the order of the calls.
  void WaitForTheStart(const std::string& key, size_t starts) {
    ASSERT_TRUE(QTest::qWaitFor([&] { return StartsOf(key) > starts; }, test::kWaitMs))
        << "the root did not start the download of " << key;
  }

  // The library's download click on |game_id|, a game whose archive the user
  // installs by hand; the engine completes its package with the served one.
  void DownloadAndCompleteHandGame(p2sp::gid game_id) {
    const auto game =
        std::find_if(catalogue_.games.begin(), catalogue_.games.end(),
                     [&](const test::CatalogueGame& g) { return g.gid == game_id; });
    ASSERT_NE(catalogue_.games.end(), game);
    const std::string key = game->packages[0].md5;
    const size_t adds = AddsOf(key);
    const size_t starts = StartsOf(key);
    ASSERT_TRUE(app_->DownloadGame(game_id));
    ASSERT_TRUE(QTest::qWaitFor([&] { return AddsOf(key) > adds; }, test::kWaitMs));
    ASSERT_NO_FATAL_FAILURE(WaitForTheStart(key, starts));
    const std::string name = test::PackageName(*game, 0);
    std::error_code error;
    ASSERT_TRUE(std::filesystem::copy_file(
        folder_.Child("www") + "/files/" + std::to_string(game_id) + "/" + name,
        folder_.Child("downloads") + "/" + name + ".ql",
        std::filesystem::copy_options::overwrite_existing, error))
        << error.message();
    control_->Complete(key, std::string());
  }

  // Starts the application object, and has the library's download click on
  // |game_id|, a game whose archive the user installs by hand, end in its
  // extraction for the game's own setup.
  void StartAndExtractForItsSetup(p2sp::gid game_id) {
    ASSERT_NE(nullptr, Start());
    ASSERT_NO_FATAL_FAILURE(DownloadAndCompleteHandGame(game_id));
    EXPECT_TRUE(ConfirmUntilTheInstallEnds().startsWith(
        QString("游戏解压完成，请手动安装游戏！")));
  }

  // Waits for add number |adds| of the game's package and has the engine
  // complete it with |content| (the served package when empty).
  void CompleteAdd(size_t adds,
                   const std::string& content = std::string(),
                   p2sp::gid game_id = kGame) {
    ASSERT_TRUE(
        QTest::qWaitFor([&] { return AddsOfThePackage(game_id) >= adds; }, test::kWaitMs))
        << "add " << adds << " of game " << game_id;
    // Each of the adds was started before it completes.
    ASSERT_NO_FATAL_FAILURE(WaitForTheStart(PackageKey(game_id), adds - 1));
    if (!content.empty()) {
      control_->Complete(PackageKey(game_id), content);
      return;
    }
    CompleteWithTheServedPackage(game_id);
  }

  // Registers game 2801 as installed at 1.0.0 (below the server's 1.0.3,
  // which only a full package reaches) in a folder of its own.
  void InstallAnOldAstrevon() {
    ASSERT_TRUE(test::InstallDetectableGame(platform::RegistryStore::DefaultPath(),
                                            folder_.Child("old"), kGame,
                                            demo::kAstrevonKey, "1.0.0"));
  }

  // The row of the game, or null.
  CustomListItem* Row(p2sp::gid game_id = kGame) const {
    for (int i = 0; pane_ && i < pane_->rowCount(); ++i) {
      if (pane_->rowAt(i) && pane_->rowAt(i)->gameid() == game_id)
        return pane_->rowAt(i);
    }
    return nullptr;
  }

  // Refreshes until the row of |game_id| waits for the game's own setup
  // (|waiting|) or offers the install; false when it does not come.
  bool RowAwaitsItsInstaller(p2sp::gid game_id, bool waiting) {
    return QTest::qWaitFor(
        [&] {
          app_->rooTimerOut();
          CustomListItem* row = Row(game_id);
          return row && (row->findChild<QLabel*>("label_waiting")->text() ==
                         QString("等待安装程序")) == waiting;
        },
        test::kWaitMs);
  }

  // Refreshes the list once: whether the row of |game_id| waits for the
  // game's own setup.
  bool RowWaitsNow(p2sp::gid game_id) {
    app_->rooTimerOut();
    CustomListItem* row = Row(game_id);
    return row &&
           row->findChild<QLabel*>("label_waiting")->text() == QString("等待安装程序");
  }

  // The games the records file holds now (none when it holds no records or
  // is no regular file, which is not waited on).
  static std::set<p2sp::gid> GamesInTheFile() {
    std::string text;
    const int fd = open(HandInstallFilePath().toStdString().c_str(),
                        O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    struct stat st;
    if (fd >= 0 && fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
      char buffer[4096];
      ssize_t n;
      while ((n = read(fd, buffer, sizeof(buffer))) > 0)
        text.append(buffer, static_cast<size_t>(n));
    }
    if (fd >= 0)
      close(fd);
    std::vector<HandInstall> records;
    std::set<p2sp::gid> games;
    if (ParseHandInstalls(text, &records)) {
      for (const HandInstall& record : records)
        games.insert(record.game_id);
    }
    return games;
  }

  // Ends the application object and waits until the program's records store
  // went with it: the next start reads the file afresh.
  void StopWithTheRecords() {
    const std::weak_ptr<HandInstallStore> store = ProgramHandInstalls();
    Stop();
    ASSERT_TRUE(QTest::qWaitFor([&] { return store.expired(); }, test::kWaitMs));
  }

  // The lines of |log| that hold |text|.
  static size_t LinesHolding(test::DebugOutput& log, const std::string& text) {
    size_t count = 0;
    for (const std::string& line : log.Lines())
      count += line.find(text) != std::string::npos;
    return count;
  }

  // A visible window of class |Window| whose button |name| is enabled, or
  // null.
  template <typename Window>
  static QPushButton* EnabledButton(const char* name) {
    for (QWidget* top : QApplication::topLevelWidgets()) {
      auto* window = qobject_cast<Window*>(top);
      auto* button = window && window->isVisible()
                         ? window->template findChild<QPushButton*>(name)
                         : nullptr;
      if (button && button->isEnabled())
        return button;
    }
    return nullptr;
  }

  // Waits for the installer window's end and confirms it, confirming the
  // extraction dialog's end on the way; the installer's text (and its
  // title in |title|).
  QString ConfirmUntilTheInstallEnds(QString* title = nullptr) {
    QTimer confirm_extraction;
    QObject::connect(&confirm_extraction, &QTimer::timeout, [] {
      if (QPushButton* confirm = EnabledButton<zipCompressWidget>("pushButton_confirm"))
        QTest::mouseClick(confirm, Qt::LeftButton);
    });
    confirm_extraction.start(20);
    QPushButton* finished = nullptr;
    if (!QTest::qWaitFor(
            [&] {
              return (finished = EnabledButton<GameInstallerWidget>(
                          "pushButton_confirm")) != nullptr;
            },
            test::kWaitMs))
      return QString("(the install did not end)");
    const QString text = finished->window()->findChild<QLabel*>("label_content")->text();
    if (title)
      *title = finished->window()->findChild<QLabel*>("label_title")->text();
    QTest::mouseClick(finished, Qt::LeftButton);
    return text;
  }

  // Presses Esc once in the extraction dialog as soon as it shows (from a
  // timer: the dialog runs its own modal loop).
  void PressEscInTheExtraction(QTimer* timer, bool* pressed) {
    QObject::connect(timer, &QTimer::timeout, [timer, pressed] {
      for (QWidget* top : QApplication::topLevelWidgets()) {
        if (qobject_cast<zipCompressWidget*>(top) && top->isVisible()) {
          QTest::keyClick(top, Qt::Key_Escape);
          *pressed = true;
          timer->stop();
          return;
        }
      }
    });
    timer->start(1);
  }

  // Refreshes until the row shows |control| at |at| with its slides over.
  bool RowSettlesWith(const char* control, QPoint at, p2sp::gid game_id = kGame) {
    return QTest::qWaitFor(
        [&] {
          app_->rooTimerOut();
          CustomListItem* row = Row(game_id);
          QWidget* moving = row ? row->findChild<QWidget*>(control) : nullptr;
          return moving && !test::Animating(row) && moving->pos() == at;
        },
        test::kWaitMs);
  }

  // The row offers the install again: its start button beside "安装游戏",
  // and its delete button.
  void ExpectTheInstallOffered() {
    ASSERT_TRUE(RowSettlesWith("btn_start", QPoint(13, 133)));
    CustomListItem* row = Row();
    ASSERT_NE(nullptr, row);
    EXPECT_EQ(QString("安装游戏"), row->findChild<QLabel*>("label_dlspeed")->text());
    EXPECT_EQ(QString("安装游戏"), row->findChild<QLabel*>("label_dlspeed")->toolTip());
    auto* start = row->findChild<QPushButton*>("btn_start");
    EXPECT_TRUE(start->isVisibleTo(row) && start->isEnabled());
    EXPECT_EQ(QString("安装游戏"), start->toolTip());
    EXPECT_TRUE(row->findChild<QPushButton*>("btn_delete_task")->isEnabled());
    EXPECT_EQ(QString("1"), pane_->findChild<QLabel*>("label_gamecount")->text());
  }

  // Pumps the GUI thread until the tray showed the program's balloon
  // |text|.
  bool WaitForBalloon(const QString& text) {
    const std::string line =
        "balloon " + QString("Corvina下载器|%1|0|").arg(text).toStdString();
    return QTest::qWaitFor([&] { return tray_lines_.CountPrefix(line) > 0; },
                           test::kWaitMs);
  }

  // Answers the question about a damaged package with |button|
  // ("pushButton_yes" or "pushButton_no") once it shows; the question.
  QString AnswerTheDamagedPackageQuestion(const char* button) {
    QString question;
    // From a timer: the question runs its own modal loop.
    QTimer answer;
    QObject::connect(&answer, &QTimer::timeout, [&] {
      QWidget* box = QApplication::activeModalWidget();
      if (!question.isEmpty() || !box || !box->findChild<QPushButton*>("pushButton_yes"))
        return;
      question = box->findChild<QLabel*>("label_content")->text();
      QTest::mouseClick(box->findChild<QPushButton*>(button), Qt::LeftButton);
    });
    answer.start(5);
    (void)QTest::qWaitFor([&] { return !question.isEmpty(); }, test::kWaitMs);
    return question;
  }

  test::RecordedLines tray_lines_;
  // Where the games installed by hand are extracted.
  std::string hand_folder_;
  std::string install_folder_;
  std::deque<QString> answers_;
  int questions_ = 0;
  // Run at each folder question, before it is answered.
  std::function<void()> on_question_;
  MainMygameWidget* pane_ = nullptr;
};

TEST_F(MygameInstallRealRootTest, EscInTheExtractionKeepsTheRowWhichInstallsAgain) {
  ASSERT_NE(nullptr, Start());
  QTimer esc;
  bool pressed = false;
  PressEscInTheExtraction(&esc, &pressed);
  ASSERT_NO_FATAL_FAILURE(DownloadAndComplete());
  EXPECT_NE(QString("游戏安装成功！"), ConfirmUntilTheInstallEnds());
  EXPECT_TRUE(pressed);
  EXPECT_TRUE(app_->getRootInterface()->game_not_installed(kGame));
  ASSERT_NO_FATAL_FAILURE(ExpectTheInstallOffered());

  QTest::mouseClick(Row()->findChild<QPushButton*>("btn_start"), Qt::LeftButton);
  EXPECT_EQ(QString("游戏安装成功！"), ConfirmUntilTheInstallEnds());
  EXPECT_EQ(2, questions_);
  EXPECT_EQ(1u, AddsOfThePackage());
  EXPECT_TRUE(app_->getRootInterface()->game_playable(kGame));
  EXPECT_TRUE(RowSettlesWith("btn_play_game", QPoint(124, 116)));
}

// The patcher cannot register the game (a folder holds the name of the
// version file it writes) and exits 2: the install fails, names the
// patcher's exit status, and the row offers the install again; with the way
// clear, the patcher registers the game and the install succeeds.
TEST_F(MygameInstallRealRootTest, APatcherThatEndsWithoutTheGameFailsWithItsExitStatus) {
  const std::string blocked = install_folder_ + "/AstrevonOL/config/game_ver.sw";
  ASSERT_TRUE(test::WriteFileMakingFolders(blocked + "/.keep", ""));
  ASSERT_NE(nullptr, Start());
  ASSERT_NO_FATAL_FAILURE(DownloadAndComplete());
  const QString failed = ConfirmUntilTheInstallEnds();
  EXPECT_TRUE(failed.startsWith(QString(
      "游戏安装失败！\n安装程序 patcher.exe 已结束（退出代码 2），但游戏没有安装好。")))
      << failed.toStdString();
  EXPECT_TRUE(app_->getRootInterface()->game_not_installed(kGame));
  ASSERT_NO_FATAL_FAILURE(ExpectTheInstallOffered());

  std::error_code error;
  std::filesystem::remove_all(blocked, error);
  ASSERT_FALSE(error) << error.message();
  QTest::mouseClick(Row()->findChild<QPushButton*>("btn_start"), Qt::LeftButton);
  EXPECT_EQ(QString("游戏安装成功！"), ConfirmUntilTheInstallEnds());
  EXPECT_TRUE(app_->getRootInterface()->game_playable(kGame));
  EXPECT_TRUE(RowSettlesWith("btn_play_game", QPoint(124, 116)));
}

TEST_F(MygameInstallRealRootTest, ACancelledFolderChoiceKeepsTheRow) {
  answers_ = {QString()};
  ASSERT_NE(nullptr, Start());
  ASSERT_NO_FATAL_FAILURE(DownloadAndComplete());
  EXPECT_NE(QString("游戏安装成功！"), ConfirmUntilTheInstallEnds());
  EXPECT_EQ(1, questions_);
  ASSERT_NO_FATAL_FAILURE(ExpectTheInstallOffered());
  // Every later refresh of the list keeps it.
  app_->RecheckAllGames();
  ASSERT_NO_FATAL_FAILURE(ExpectTheInstallOffered());
}

TEST_F(MygameInstallRealRootTest, AFailedInstallsRowDeletesTheDownloadAndItsPackage) {
  ASSERT_NE(nullptr, Start());
  ASSERT_NO_FATAL_FAILURE(DownloadAndComplete("no archive at all"));
  EXPECT_TRUE(AnswerTheDamagedPackageQuestion("pushButton_no").contains("已损坏"));
  ASSERT_NO_FATAL_FAILURE(ExpectTheInstallOffered());
  ASSERT_EQ("no archive at all", test::ReadFile(DownloadedPackage()));

  {
    test::ModalDriver driver;
    driver.ClickWhenModal("pushButton_yes");
    QTest::mouseClick(Row()->findChild<QPushButton*>("btn_delete_task"), Qt::LeftButton);
    EXPECT_EQ(0u, driver.pending());
  }
  EXPECT_TRUE(control_->WaitForCall("delete " + PackageKey()));
  EXPECT_TRUE(QTest::qWaitFor(
      [&] {
        app_->rooTimerOut();
        return Row() == nullptr;
      },
      test::kWaitMs));
  EXPECT_EQ(QString("0"), pane_->findChild<QLabel*>("label_gamecount")->text());
  // The package goes in its folder's line of work, off the root's worker.
  EXPECT_TRUE(QTest::qWaitFor(
      [&] {
        struct stat st;
        return stat(DownloadedPackage().c_str(), &st) != 0;
      },
      test::kWaitMs));
  p2sp::did id = p2sp::k_no_did;
  EXPECT_FALSE(app_->getRootInterface()->get_did(kGame, false, &id));
}

// A list without the completed download (lost, or left by an earlier
// version, whose end left completed downloads out): after a restart the
// download click finds the package kept in the download folder (the engine
// takes it whole) and installs it.
TEST_F(MygameInstallRealRootTest, AfterARestartTheDownloadClickInstallsTheKeptPackage) {
  answers_ = {QString()};
  ASSERT_NE(nullptr, Start());
  ASSERT_NO_FATAL_FAILURE(DownloadAndComplete());
  EXPECT_NE(QString("游戏安装成功！"), ConfirmUntilTheInstallEnds());
  Stop();
  ASSERT_EQ(0, remove(folder_.Child("list.xml").c_str()));
  control_->Reset();
  const std::string downloaded_balloon =
      QString("balloon Corvina下载器|游戏《%1》的下载任务已完成")
          .arg(demo::kAstrevonName)
          .toStdString();
  const size_t downloaded_balloons = tray_lines_.CountPrefix(downloaded_balloon);
  // The engine finds the whole file under the bitmap it is handed.
  control_->SetAddState(5);

  ASSERT_NE(nullptr, Start());
  ASSERT_TRUE(app_->DownloadGame(kGame));
  EXPECT_EQ(QString("游戏安装成功！"), ConfirmUntilTheInstallEnds());
  // Nothing was downloaded, and the balloon says so.
  EXPECT_TRUE(WaitForBalloon(QString("游戏《%1》的安装包已在下载目录中，马上为您安装")
                                 .arg(demo::kAstrevonName)));
  EXPECT_EQ(downloaded_balloons, tray_lines_.CountPrefix(downloaded_balloon));
  EXPECT_EQ(1u, AddsOfThePackage());
  for (const std::string& call : control_->Calls())
    EXPECT_NE(0u, call.rfind("start " + PackageKey(), 0)) << call;
  EXPECT_TRUE(app_->getRootInterface()->game_playable(kGame));
  EXPECT_TRUE(RowSettlesWith("btn_play_game", QPoint(124, 116)));
}

// After a restart with a list that lost the completed download, the
// download click finds the kept package whole; the install is cancelled: the
// row offers the install again beside the package's whole size, as after a
// download in the same run.
TEST_F(MygameInstallRealRootTest, AKeptPackageFoundWholeReadsWholeBesideTheInstallAgain) {
  answers_ = {QString(), QString()};
  ASSERT_NE(nullptr, Start());
  ASSERT_NO_FATAL_FAILURE(DownloadAndComplete());
  EXPECT_NE(QString("游戏安装成功！"), ConfirmUntilTheInstallEnds());
  ASSERT_NO_FATAL_FAILURE(ExpectTheInstallOffered());
  const QString whole = Row()->findChild<QLabel*>("label_downsize")->text();
  const uint64_t size = static_cast<uint64_t>(catalogue_.games[0].packages[0].size);
  EXPECT_EQ(RowSizeText(size, size), whole);
  Stop();
  ASSERT_EQ(0, remove(folder_.Child("list.xml").c_str()));
  control_->Reset();
  control_->SetAddState(5);

  ASSERT_NE(nullptr, Start());
  ASSERT_TRUE(app_->DownloadGame(kGame));
  EXPECT_EQ(
      QString("没有选择安装目录，安装已取消。可在“我的游戏”中点击该游戏的“安装游戏”（或在"
              "游戏库中点击“下载”）重新安装。"),
      ConfirmUntilTheInstallEnds());
  ASSERT_NO_FATAL_FAILURE(ExpectTheInstallOffered());
  EXPECT_EQ(whole, Row()->findChild<QLabel*>("label_downsize")->text());
  EXPECT_EQ(100, Row()->findChild<QProgressBar*>("progressBar")->value());
  p2sp::did id = p2sp::k_no_did;
  uint64_t done = 0;
  ASSERT_TRUE(app_->getRootInterface()->get_did(kGame, false, &id));
  ASSERT_TRUE(app_->getRootInterface()->get_download_done_size(id, &done));
  EXPECT_EQ(size, done);
}

// The install's folder question cancelled (Esc), then the program's end:
// the box told the user to install from the row, and the next start brings
// the row back, completed, asking nothing until the row's install, which
// installs the game without a new download; the download is gone after the
// next start.
TEST_F(MygameInstallRealRootTest, ACancelledInstallKeepsItsRowAcrossTheProgramsEnd) {
  const QString cancelled(
      "没有选择安装目录，安装已取消。可在“我的游戏”中点击该游戏的“安装游戏”（或在"
      "游戏库中点击“下载”）重新安装。");
  answers_ = {QString()};
  ASSERT_NE(nullptr, Start());
  ASSERT_NO_FATAL_FAILURE(DownloadAndComplete());
  EXPECT_EQ(cancelled, ConfirmUntilTheInstallEnds());
  ASSERT_NO_FATAL_FAILURE(ExpectTheInstallOffered());
  Stop();
  const size_t adds = AddsOfThePackage();

  ASSERT_NE(nullptr, Start());
  ASSERT_NO_FATAL_FAILURE(ExpectTheInstallOffered());
  EXPECT_EQ(1, questions_);
  EXPECT_EQ(100, Row()->findChild<QProgressBar*>("progressBar")->value());
  QTest::mouseClick(Row()->findChild<QPushButton*>("btn_start"), Qt::LeftButton);
  EXPECT_EQ(QString("游戏安装成功！"), ConfirmUntilTheInstallEnds());
  EXPECT_EQ(2, questions_);
  EXPECT_EQ(adds, AddsOfThePackage());
  EXPECT_TRUE(app_->getRootInterface()->game_playable(kGame));
  Stop();

  ASSERT_NE(nullptr, Start());
  EXPECT_FALSE(app_->getRootInterface()->game_has_download(kGame));
  EXPECT_TRUE(app_->getRootInterface()->game_playable(kGame));
  EXPECT_EQ(2, questions_);
}

// The program killed right after the download's file took its final name,
// before the list recorded the completion: the list still names the partial
// file, and the block map is still in the folder beside the whole file. At
// the next start the download comes back completed, its row at 100 % offers
// the install, asking nothing by itself; its click installs from that file
// (cancelled here), nothing fetched again.
TEST_F(MygameInstallRealRootTest,
       ADownloadKilledAsItsFileTookItsFinalNameComesBackForItsInstall) {
  const std::string list = folder_.Child("list.xml");
  answers_ = {QString(), QString()};
  ASSERT_NE(nullptr, Start());
  const size_t starts = StartsOf(PackageKey());
  ASSERT_TRUE(app_->DownloadGame(kGame));
  ASSERT_NO_FATAL_FAILURE(WaitForTheStart(PackageKey(), starts));
  // The list as the download's run wrote it.
  std::string running_list;
  ASSERT_TRUE(QTest::qWaitFor(
      [&] {
        running_list = test::ReadFile(list);
        return running_list.find("<download ") != std::string::npos;
      },
      test::kWaitMs));
  ASSERT_EQ(std::string::npos, running_list.find("done=\"1\""));
  ASSERT_NO_FATAL_FAILURE(CompleteWithTheServedPackage());
  EXPECT_FALSE(ConfirmUntilTheInstallEnds().isEmpty());
  Stop();
  ASSERT_TRUE(test::WriteFile(list, running_list));
  struct stat st;
  ASSERT_EQ(
      0, stat((folder_.Child("downloads") + "/" + PackageKey() + ".bbm").c_str(), &st));
  ASSERT_NE(0, stat((DownloadedPackage() + ".ql").c_str(), &st));
  ASSERT_EQ(0, stat(DownloadedPackage().c_str(), &st));
  control_->Reset();
  const size_t adds = AddsOfThePackage();

  ASSERT_NE(nullptr, Start());
  ASSERT_NO_FATAL_FAILURE(ExpectTheInstallOffered());
  EXPECT_EQ(1, questions_);
  EXPECT_EQ(100, Row()->findChild<QProgressBar*>("progressBar")->value());
  QTest::mouseClick(Row()->findChild<QLabel*>("label_dlspeed"), Qt::LeftButton);
  EXPECT_EQ(
      QString("没有选择安装目录，安装已取消。可在“我的游戏”中点击该游戏的“安装游戏”（或在"
              "游戏库中点击“下载”）重新安装。"),
      ConfirmUntilTheInstallEnds());
  EXPECT_EQ(2, questions_);
  EXPECT_EQ(adds, AddsOfThePackage());
  for (const std::string& call : control_->Calls())
    EXPECT_NE(0u, call.rfind("start " + PackageKey(), 0)) << call;
}

// Two quick clicks on the row's install (the text "安装游戏", then the start
// button beside it): the row reads as installing, one folder question and
// one install follow.
TEST_F(MygameInstallRealRootTest, TwoQuickInstallClicksInstallOnce) {
  answers_ = {QString()};
  ASSERT_NE(nullptr, Start());
  ASSERT_NO_FATAL_FAILURE(DownloadAndComplete());
  EXPECT_EQ(
      QString("没有选择安装目录，安装已取消。可在“我的游戏”中点击该游戏的“安装游戏”（或在"
              "游戏库中点击“下载”）重新安装。"),
      ConfirmUntilTheInstallEnds());
  ASSERT_NO_FATAL_FAILURE(ExpectTheInstallOffered());

  CustomListItem* row = Row();
  QTest::mouseClick(row->findChild<QLabel*>("label_dlspeed"), Qt::LeftButton);
  QTest::mouseClick(row->findChild<QPushButton*>("btn_start"), Qt::LeftButton);
  EXPECT_TRUE(
      QTest::qWaitFor([&] { return Row() && Row()->isBlocked(); }, test::kWaitMs));
  // Queued, then taken by the idle install worker.
  EXPECT_TRUE(QTest::qWaitFor(
      [&] {
        return Row() && Row()->findChild<QLabel*>("label_waiting")->text() ==
                            QString("正在安装...");
      },
      test::kWaitMs));
  EXPECT_EQ(QString("游戏安装成功！"), ConfirmUntilTheInstallEnds());
  EXPECT_TRUE(RowSettlesWith("btn_play_game", QPoint(124, 116)));
  EXPECT_EQ(2, questions_);
  for (QWidget* top : QApplication::topLevelWidgets())
    EXPECT_FALSE(qobject_cast<GameInstallerWidget*>(top) && top->isVisible());
}

// The program is killed while a completed download waits for its install
// (here at the install's folder question, the list written for the
// completion): at the next start its row offers the install, asking nothing
// until its click, which installs without a new download. Once installed
// from it, a later start brings it back no more.
TEST_F(MygameInstallRealRootTest, ACompletedDownloadLeftByAKillComesBackForItsInstall) {
  const std::string list = folder_.Child("list.xml");
  std::string list_at_question;
  on_question_ = [&] { list_at_question = test::ReadFile(list); };
  answers_ = {QString()};
  ASSERT_NE(nullptr, Start());
  ASSERT_NO_FATAL_FAILURE(DownloadAndComplete());
  EXPECT_FALSE(ConfirmUntilTheInstallEnds().isEmpty());
  EXPECT_EQ(1, questions_);
  Stop();
  // The list as the kill left it.
  ASSERT_FALSE(list_at_question.empty());
  ASSERT_TRUE(test::WriteFile(list, list_at_question));
  on_question_ = nullptr;
  const size_t adds = AddsOfThePackage();

  ASSERT_NE(nullptr, Start());
  ASSERT_NO_FATAL_FAILURE(ExpectTheInstallOffered());
  EXPECT_EQ(1, questions_);
  QTest::mouseClick(Row()->findChild<QPushButton*>("btn_start"), Qt::LeftButton);
  EXPECT_EQ(QString("游戏安装成功！"), ConfirmUntilTheInstallEnds());
  EXPECT_EQ(2, questions_);
  EXPECT_EQ(adds, AddsOfThePackage());
  EXPECT_TRUE(app_->getRootInterface()->game_playable(kGame));
  Stop();

  ASSERT_NE(nullptr, Start());
  EXPECT_FALSE(app_->getRootInterface()->game_has_download(kGame));
  EXPECT_TRUE(app_->getRootInterface()->game_playable(kGame));
  EXPECT_EQ(2, questions_);
}

// A game extracted for its own setup, the program then killed: at the next
// start its completed download comes back and its row still waits for the
// setup; the package is not extracted again.
TEST_F(MygameInstallRealRootTest, AGameWaitingForItsSetupIsNotExtractedAgainAfterAKill) {
  const p2sp::gid hand = demo::kHandInstalledGames[1].gid;
  answers_ = {QString::fromStdString(hand_folder_)};
  ASSERT_NO_FATAL_FAILURE(StartAndExtractForItsSetup(hand));
  EXPECT_TRUE(RowAwaitsItsInstaller(hand, true));
  // The list as a kill would leave it.
  const std::string list = test::ReadFile(folder_.Child("list.xml"));
  Stop();
  ASSERT_TRUE(test::WriteFile(folder_.Child("list.xml"), list));

  ASSERT_NE(nullptr, Start());
  EXPECT_TRUE(RowAwaitsItsInstaller(hand, true));
  // Whatever the start left queued has run.
  QCoreApplication::processEvents();
  EXPECT_TRUE(RowAwaitsItsInstaller(hand, true));
  EXPECT_EQ(1, questions_);
  EXPECT_EQ(nullptr, EnabledButton<zipCompressWidget>("pushButton_confirm"));
}

// A damaged package that was kept across a restart with a list that lost
// its download fails the same way on the library's download click: the
// failure offers to delete it and download again, which the yes does.
TEST_F(MygameInstallRealRootTest, ADamagedKeptPackageIsDownloadedAgainAfterARestart) {
  ASSERT_NE(nullptr, Start());
  // The served package's size (the engine takes it whole after the
  // restart), its first header block overwritten.
  std::string damaged =
      test::ReadFile(folder_.Child("www") + "/files/2801/" + PackageName());
  ASSERT_GT(damaged.size(), 512u);
  damaged.replace(0, 512, std::string(512, 'x'));
  ASSERT_NO_FATAL_FAILURE(DownloadAndComplete(damaged));
  EXPECT_FALSE(AnswerTheDamagedPackageQuestion("pushButton_no").isEmpty());
  Stop();
  ASSERT_EQ(0, remove(folder_.Child("list.xml").c_str()));
  control_->Reset();
  control_->SetAddState(5);

  ASSERT_NE(nullptr, Start());
  ASSERT_TRUE(app_->DownloadGame(kGame));
  EXPECT_EQ(QString("游戏安装失败！\n安装包已损坏或无法读取，需要删除后重新下载。\n"
                    "是否删除这个安装包并重新下载？"),
            AnswerTheDamagedPackageQuestion("pushButton_yes"));
  EXPECT_TRUE(control_->WaitForCall("delete " + PackageKey()));
  control_->SetAddState(0);
  EXPECT_TRUE(QTest::qWaitFor([&] { return AddsOfThePackage() == 2; }, test::kWaitMs));
  EXPECT_TRUE(QTest::qWaitFor(
      [&] {
        app_->rooTimerOut();
        return app_->getRootInterface()->game_has_download(kGame);
      },
      test::kWaitMs));
}

// The user removed the kept package by hand: the download click drops the
// completed download and downloads the game again.
TEST_F(MygameInstallRealRootTest, APackageRemovedByHandIsDownloadedAgain) {
  answers_ = {QString()};
  ASSERT_NE(nullptr, Start());
  ASSERT_NO_FATAL_FAILURE(DownloadAndComplete());
  EXPECT_NE(QString("游戏安装成功！"), ConfirmUntilTheInstallEnds());
  ASSERT_EQ(0, remove(DownloadedPackage().c_str()));

  // The click hands the kept download to the installer, which finds the
  // package gone (off the window's thread) and has it downloaded again.
  EXPECT_FALSE(app_->DownloadGame(kGame));
  EXPECT_EQ(QString("下载的安装包已不在下载目录中，正在重新下载，下载完成后会自动安装。"),
            ConfirmUntilTheInstallEnds());
  EXPECT_TRUE(control_->WaitForCall("delete " + PackageKey()));
  ASSERT_TRUE(QTest::qWaitFor([&] { return AddsOfThePackage() == 2; }, test::kWaitMs));
  ASSERT_NO_FATAL_FAILURE(CompleteWithTheServedPackage());
  EXPECT_EQ(QString("游戏安装成功！"), ConfirmUntilTheInstallEnds());
  EXPECT_EQ(2, questions_);
  EXPECT_TRUE(app_->getRootInterface()->game_playable(kGame));
}

// The share of a game waiting for its own setup stops answering: a look at
// its folder does not return. Another game's download still installs, and
// the tray's quit returns (a quit that waited on the folder would return
// only when the test lets the folder answer, long after the limit).
TEST_F(MygameInstallRealRootTest, AWaitingGameOnAHungFolderHoldsNoInstallNorTheQuit) {
  constexpr auto kQuitLimit = std::chrono::seconds(10);
  // The game goes onto a share that the test makes stop answering.
  test::HungShare share(folder_.Child("share-backing"), folder_.Child("share"));
  if (!share.Mount())
    GTEST_SKIP() << share.why();
  hand_folder_ = share.mount_point() + "/ByHand";
  ASSERT_TRUE(test::WriteFileMakingFolders(hand_folder_ + "/.keep", ""));
  test::DesktopServicesRecorder desktop;
  test::DebugOutput log;
  const p2sp::gid hand = demo::kHandInstalledGames[1].gid;
  answers_ = {QString::fromStdString(hand_folder_)};
  ASSERT_NO_FATAL_FAILURE(StartAndExtractForItsSetup(hand));
  HandInstall waiting;
  ASSERT_TRUE(ProgramHandInstalls()->Find(hand, &waiting));
  EXPECT_EQ(hand_folder_, waiting.folder);

  ASSERT_TRUE(share.Block());
  ASSERT_TRUE(share.WaitForHeld(1));
  ASSERT_NO_FATAL_FAILURE(DownloadAndComplete());
  EXPECT_EQ(QString("游戏安装成功！"), ConfirmUntilTheInstallEnds());
  EXPECT_TRUE(app_->getRootInterface()->game_playable(kGame));
  EXPECT_TRUE(RowAwaitsItsInstaller(hand, true));

  // The quit waits on no folder of the share.
  ExpectTheQuitReturnsWhileTheShareHangs(&share, kQuitLimit);
}

// The extracted game's "AstrevonOL" lies on a share that stops answering (a
// link there, the archive holding nothing of it): the install's look for
// the patcher waits in the share in the look program, no thread of the
// program does, and the tray's quit during the install returns.
TEST_F(MygameInstallRealRootTest, APatcherLookInAHungFolderHoldsNoThreadNorTheQuit) {
  constexpr auto kQuitLimit = std::chrono::seconds(10);
  test::HungShare share(folder_.Child("share-backing"), folder_.Child("share"));
  if (!share.Mount())
    GTEST_SKIP() << share.why();
  ASSERT_TRUE(
      test::WriteFileMakingFolders(share.mount_point() + "/AstrevonOL/.keep", ""));
  ASSERT_EQ(0, symlink((share.mount_point() + "/AstrevonOL").c_str(),
                       (install_folder_ + "/AstrevonOL").c_str()));
  const std::string readme = folder_.Child("readme.txt");
  ASSERT_TRUE(test::WriteFile(readme, "read me\n"));
  const std::string archive = folder_.Child("readme.tar");
  std::string error;
  ASSERT_TRUE(test::WriteTarArchive(archive, {{"readme.txt", readme, 0644}}, &error))
      << error;
  ASSERT_NE(nullptr, Start());
  ASSERT_TRUE(share.Block());
  ASSERT_NO_FATAL_FAILURE(DownloadAndComplete(test::ReadFile(archive)));
  // The extraction ends (its end confirmed); the look for its patcher waits
  // in the share.
  QTimer confirm_extraction;
  QObject::connect(&confirm_extraction, &QTimer::timeout, [] {
    if (QPushButton* confirm = EnabledButton<zipCompressWidget>("pushButton_confirm"))
      QTest::mouseClick(confirm, Qt::LeftButton);
  });
  confirm_extraction.start(20);
  ASSERT_TRUE(QTest::qWaitFor([&] { return share.held() >= 1; }, test::kWaitMs));
  confirm_extraction.stop();
  EXPECT_TRUE(QFileInfo::exists(QString::fromStdString(install_folder_ + "/readme.txt")));
  for (const pid_t caller : share.held_callers()) {
    EXPECT_NE(0, access(("/proc/self/task/" + std::to_string(caller)).c_str(), F_OK))
        << "thread " << caller << " of the program waits in the share";
  }

  // The quit waits on no look of the share.
  ExpectTheQuitReturnsWhileTheShareHangs(&share, kQuitLimit);
}

// The download folder lies on a share that, as the install's folder is
// chosen, answers attributes but not reads (a network mount with cached
// attributes): the plan of the archive's extraction, which reads its
// headers, waits in the share in the look program, no thread of the
// program does, and the tray's quit returns.
TEST_F(MygameInstallRealRootTest,
       AnArchiveReadInAHungDownloadFolderHoldsNoThreadNorTheQuit) {
  constexpr auto kQuitLimit = std::chrono::seconds(10);
  test::HungShare share(folder_.Child("share-backing"), folder_.Child("share"));
  if (!share.Mount())
    GTEST_SKIP() << share.why();
  const std::string downloads = share.mount_point() + "/downloads";
  ASSERT_TRUE(test::WriteFileMakingFolders(downloads + "/.keep", ""));
  rmdir(folder_.Child("downloads").c_str());
  ASSERT_EQ(0, symlink(downloads.c_str(), folder_.Child("downloads").c_str()));
  on_question_ = [&share] { EXPECT_TRUE(share.BlockReads()); };
  ASSERT_NE(nullptr, Start());
  ASSERT_NO_FATAL_FAILURE(DownloadAndComplete());
  ASSERT_TRUE(QTest::qWaitFor([&] { return share.held() >= 1; }, test::kWaitMs));
  EXPECT_EQ(1, questions_);
  for (const pid_t thread : OwnThreadsHeldIn(&share))
    ADD_FAILURE() << "thread " << thread << " (" << ThreadName(thread)
                  << ") of the program waits in the share";

  // The quit waits on no read of the share.
  ExpectTheQuitReturnsWhileTheShareHangs(&share, kQuitLimit);
}

// The extraction writes into a folder on a share that stops answering, and
// the user quits from the tray: the quit lets go of the extraction, whose
// thread alone is left waiting in the share, and returns in a fraction of
// the time the share takes to answer again.
TEST_F(MygameInstallRealRootTest, AnExtractionIntoAHungShareIsLetGoAtTheQuit) {
  constexpr auto kQuitLimit = std::chrono::seconds(10);
  test::HungShare share(folder_.Child("share-backing"), folder_.Child("share"));
  if (!share.Mount())
    GTEST_SKIP() << share.why();
  install_folder_ = share.mount_point() + "/Astrevon";
  ASSERT_TRUE(test::WriteFileMakingFolders(install_folder_ + "/.keep", ""));
  ASSERT_NE(nullptr, Start());
  // Once the dialog shows a file being written, the share stops answering,
  // and the quit comes once it holds the extraction's write: from a timer,
  // as the dialog runs its own modal loop.
  std::vector<pid_t> held_before;
  std::chrono::steady_clock::time_point quit;
  QTimer driver;
  QObject::connect(&driver, &QTimer::timeout, [&] {
    zipCompressWidget* dialog = nullptr;
    for (QWidget* top : QApplication::topLevelWidgets()) {
      if (qobject_cast<zipCompressWidget*>(top) && top->isVisible())
        dialog = static_cast<zipCompressWidget*>(top);
    }
    if (!dialog || !dialog->findChild<QLabel*>("label_content")
                        ->text()
                        .startsWith(QString("正在解压缩文件")))
      return;
    driver.stop();
    EXPECT_TRUE(share.Block());
    EXPECT_TRUE(share.WaitForHeld(1));
    held_before = OwnThreadsHeldIn(&share);
    quit = std::chrono::steady_clock::now();
    app_->QuitApp();
  });
  driver.start(5);
  ASSERT_NO_FATAL_FAILURE(DownloadAndComplete());

  // The share answers only after three times the limit, so that a quit
  // waiting on it ends all the same, well after.
  std::mutex mutex;
  std::condition_variable quit_changed;
  bool quit_returned = false;
  std::thread share_answers([&] {
    std::unique_lock<std::mutex> hold(mutex);
    if (!quit_changed.wait_for(
            hold, 3 * kQuitLimit + std::chrono::seconds(test::kWaitMs / 1000),
            [&] { return quit_returned; }))
      share.ReleaseNow();
  });
  QCoreApplication::exec();
  Stop();
  const auto took = std::chrono::steady_clock::now() - quit;
  const std::vector<pid_t> held_after = OwnThreadsHeldIn(&share);
  {
    std::lock_guard<std::mutex> hold(mutex);
    quit_returned = true;
  }
  quit_changed.notify_all();
  share_answers.join();
  EXPECT_LT(std::chrono::duration_cast<std::chrono::milliseconds>(took).count(),
            std::chrono::milliseconds(kQuitLimit).count());
  // What the quit left in the share: the extraction's thread, and no other.
  ASSERT_EQ(1u, held_before.size());
  EXPECT_EQ(held_before, held_after);
  EXPECT_EQ("extraction", ThreadName(held_before[0]));
  std::printf("the quit took %lld ms; left in the share: %zu thread(s), %s\n",
              static_cast<long long>(
                  std::chrono::duration_cast<std::chrono::milliseconds>(took).count()),
              held_after.size(),
              held_after.empty() ? "" : ThreadName(held_after[0]).c_str());
}

// The setup of a game waiting for it registers the game on a share that
// then answers attributes but not reads (a network mount with cached
// attributes): the watch's check of the game waits on its version file off
// the watch's lock, and the tray's quit returns all the same.
TEST_F(MygameInstallRealRootTest, AWaitingGameWhoseCheckHangsHoldsNoQuit) {
  constexpr auto kQuitLimit = std::chrono::seconds(10);
  test::HungShare share(folder_.Child("share-backing"), folder_.Child("share"));
  if (!share.Mount())
    GTEST_SKIP() << share.why();
  hand_folder_ = share.mount_point() + "/ByHand";
  ASSERT_TRUE(test::WriteFileMakingFolders(hand_folder_ + "/.keep", ""));
  const demo::HandInstalledGame& hand = demo::kHandInstalledGames[1];
  answers_ = {QString::fromStdString(hand_folder_)};
  ASSERT_NO_FATAL_FAILURE(StartAndExtractForItsSetup(hand.gid));
  HandInstall waiting;
  ASSERT_TRUE(ProgramHandInstalls()->Find(hand.gid, &waiting));

  // The setup wrote the game's files on the share (registered in a store
  // nobody reads yet), the share stops answering reads, then the setup
  // registers the game.
  const std::string installed = share.mount_point() + "/Installed";
  ASSERT_TRUE(test::InstallDetectableGame(folder_.Child("scratch-registry"), installed,
                                          hand.gid, hand.registrykey, hand.version));
  ASSERT_TRUE(share.BlockReads());
  ASSERT_TRUE(test::SetFileAssociation(
      platform::RegistryStore::DefaultPath(), base::UTF8ToUTF16(hand.registrykey),
      u"Cvg" + base::UTF8ToUTF16(std::to_string(hand.gid)),
      installed + "/g" + std::to_string(hand.gid) + "/bin/game"));
  ASSERT_TRUE(share.WaitForHeld(1));

  // The quit waits on no read of the share.
  ExpectTheQuitReturnsWhileTheShareHangs(&share, kQuitLimit);
}

// Two downloads of games installed by hand complete together: the first
// one's end names the folder and the setup to run there, and stays in the
// installer window until the user confirms it; only then is the second one's
// folder asked for, and its end names its own setup in turn.
TEST_F(MygameInstallRealRootTest,
       TwoDownloadsCompletedTogetherShowEachEndUntilConfirmed) {
  const demo::HandInstalledGame kGames[] = {demo::kHandInstalledGames[0],
                                            demo::kHandInstalledGames[1]};
  answers_ = {QString::fromStdString(hand_folder_), QString::fromStdString(hand_folder_)};
  test::DesktopServicesRecorder desktop;
  test::ModalDeadline deadline(60);
  ASSERT_NE(nullptr, Start());
  // Both downloads are under way before either completes.
  std::vector<std::string> keys;
  for (const demo::HandInstalledGame& game : kGames) {
    const std::string key = GameOf(game.gid).packages[0].md5;
    const size_t starts = StartsOf(key);
    ASSERT_TRUE(app_->DownloadGame(game.gid));
    ASSERT_NO_FATAL_FAILURE(WaitForTheStart(key, starts));
    std::error_code error;
    const std::string name = PackageName(game.gid);
    ASSERT_TRUE(std::filesystem::copy_file(
        folder_.Child("www") + "/files/" + std::to_string(game.gid) + "/" + name,
        DownloadedPackage(game.gid) + ".ql",
        std::filesystem::copy_options::overwrite_existing, error))
        << error.message();
    keys.push_back(key);
  }
  for (const std::string& key : keys)
    control_->Complete(key, std::string());

  // The extraction dialog's end is confirmed as it comes; the installer's
  // end waits for the user.
  QTimer confirm_extraction;
  QObject::connect(&confirm_extraction, &QTimer::timeout, [] {
    if (QPushButton* confirm = EnabledButton<zipCompressWidget>("pushButton_confirm"))
      QTest::mouseClick(confirm, Qt::LeftButton);
  });
  confirm_extraction.start(20);
  for (size_t i = 0; i < 2; ++i) {
    SCOPED_TRACE(kGames[i].name);
    QPushButton* end = nullptr;
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
          return (end = EnabledButton<GameInstallerWidget>("pushButton_confirm")) !=
                 nullptr;
        },
        test::kWaitMs));
    QLabel* content = end->window()->findChild<QLabel*>("label_content");
    const QString text = content->text();
    EXPECT_TRUE(text.startsWith(QString("游戏解压完成，请手动安装游戏！")))
        << text.toStdString();
    EXPECT_TRUE(
        text.contains(QString("请运行其中的安装程序：%1/setup").arg(kGames[i].name)))
        << text.toStdString();
    EXPECT_EQ(static_cast<int>(i + 1), questions_);
    if (i == 0) {
      // Long after the second download completed, the end is still there
      // and the second install has not asked for its folder.
      QTest::qWait(500);
      EXPECT_EQ(text, content->text());
      EXPECT_TRUE(end->isEnabled() && end->window()->isVisible());
      EXPECT_EQ(1, questions_);
      // The second game's row, greyed, says that its install waits.
      EXPECT_TRUE(QTest::qWaitFor(
          [&] {
            app_->rooTimerOut();
            CustomListItem* row = Row(kGames[1].gid);
            return row && row->isBlocked() &&
                   row->findChild<QLabel*>("label_waiting")->text() ==
                       QString("等待安装...");
          },
          test::kWaitMs));
    }
    QTest::mouseClick(end, Qt::LeftButton);
    EXPECT_FALSE(end->window()->isVisible());
  }
  for (const demo::HandInstalledGame& game : kGames)
    EXPECT_TRUE(RowAwaitsItsInstaller(game.gid, true));
}

// The user deletes the completed download of a game waiting for its own
// setup: the game's record goes with it, from the file too, and a later
// download of the same package whose install is cancelled offers the
// install again instead of the old folder.
TEST_F(MygameInstallRealRootTest, ADeletedDownloadTakesItsHandInstallAlong) {
  test::DesktopServicesRecorder desktop;
  const p2sp::gid hand = demo::kHandInstalledGames[1].gid;
  answers_ = {QString::fromStdString(hand_folder_), QString()};
  ASSERT_NO_FATAL_FAILURE(StartAndExtractForItsSetup(hand));
  app_->getMainWindow()->clickMygameButton();
  ASSERT_TRUE(RowAwaitsItsInstaller(hand, true));

  {
    test::ModalDriver driver;
    driver.ClickWhenModal("pushButton_yes");
    QTest::mouseClick(Row(hand)->findChild<QPushButton*>("btn_delete_task"),
                      Qt::LeftButton);
    EXPECT_EQ(0u, driver.pending());
  }
  HandInstall kept;
  EXPECT_TRUE(QTest::qWaitFor([&] { return !ProgramHandInstalls()->Find(hand, &kept); },
                              test::kWaitMs));
  // The file is written again off the GUI thread, after the records in
  // memory.
  EXPECT_TRUE(QTest::qWaitFor(
      [&] {
        return !HandInstallStore(HandInstallFilePath().toStdString()).Find(hand, &kept);
      },
      test::kWaitMs));

  ASSERT_NO_FATAL_FAILURE(DownloadAndCompleteHandGame(hand));
  EXPECT_FALSE(ConfirmUntilTheInstallEnds().startsWith(QString("游戏解压完成")));
  EXPECT_EQ(2, questions_);
  EXPECT_TRUE(RowAwaitsItsInstaller(hand, false));
  EXPECT_EQ(QString("安装游戏"), Row(hand)->findChild<QLabel*>("label_dlspeed")->text());
}

// A delete right before the quit stays done: the quit waits (a while) for
// the records file, written again off the GUI thread, also when the file
// answers late (here a link to a file on a share that hangs for 0.3 s;
// the new file replaces the link).
TEST_F(MygameInstallRealRootTest, ADeleteRightBeforeTheQuitStaysDone) {
  test::HungShare share(folder_.Child("records_backing"), folder_.Child("records_share"));
  if (!share.Mount())
    GTEST_SKIP() << share.why();
  test::DesktopServicesRecorder desktop;
  test::DebugOutput log;
  const p2sp::gid hand = demo::kHandInstalledGames[1].gid;
  answers_ = {QString::fromStdString(hand_folder_)};
  ASSERT_NO_FATAL_FAILURE(StartAndExtractForItsSetup(hand));
  app_->getMainWindow()->clickMygameButton();
  ASSERT_TRUE(RowAwaitsItsInstaller(hand, true));
  const std::string records = HandInstallFilePath().toStdString();
  const std::string on_share = share.mount_point() + "/hand_installs.json";
  ASSERT_TRUE(test::WriteFile(on_share, test::ReadFile(records)));
  // The link takes the file's place in one step: the program's watch writes
  // its records in memory again into a records file it finds missing, over
  // a link made after its look.
  const std::string link = records + ".link";
  ASSERT_EQ(0, symlink(on_share.c_str(), link.c_str()));
  ASSERT_EQ(0, rename(link.c_str(), records.c_str()));
  HandInstall kept;
  ASSERT_TRUE(HandInstallStore(records).Find(hand, &kept));

  {
    test::ShareWatchdog watchdog(&share, std::chrono::seconds(20));
    ASSERT_TRUE(share.Block());
    test::ModalDriver driver;
    driver.ClickWhenModal("pushButton_yes");
    QTest::mouseClick(Row(hand)->findChild<QPushButton*>("btn_delete_task"),
                      Qt::LeftButton);
    EXPECT_EQ(0u, driver.pending());
    // The drop starts once the root has removed the download, and then
    // waits on the share.
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
          return log.Holds("the hand install of game " + std::to_string(hand) +
                           " goes with download");
        },
        test::kWaitMs));
    ASSERT_TRUE(share.WaitForHeld(1));
    std::thread release([&share] {
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      share.ReleaseNow();
    });
    Stop();
    // Looked at before the share may be waited on: the drop wrote the file.
    struct stat st;
    EXPECT_TRUE(lstat(records.c_str(), &st) == 0 && S_ISREG(st.st_mode));
    release.join();
    EXPECT_FALSE(watchdog.fired()) << "the share had to be let go";
  }
  EXPECT_FALSE(HandInstallStore(records).Find(hand, &kept));
}

// A FIFO or a damaged file in place of the records: the window reads
// neither (a refresh of the list never waits on the FIFO), sets it aside
// with a log line, and the next hand install writes a new file beside it.
TEST_F(MygameInstallRealRootTest, AFifoOrADamagedFileInPlaceOfTheRecordsIsSetAside) {
  const std::string kDamaged = "{\"hand_installs\":[{\"game\":6,\"pack";
  const struct {
    const char* name;
    p2sp::gid game_id;
    bool fifo;
  } kCases[] = {{"FIFO", demo::kHandInstalledGames[1].gid, true},
                {"damaged", demo::kHandInstalledGames[2].gid, false}};
  test::DebugOutput log;
  test::DesktopServicesRecorder desktop;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string path = HandInstallFilePath().toStdString();
    ASSERT_TRUE(test::WriteFileMakingFolders(path, kDamaged));
    if (c.fifo) {
      ASSERT_TRUE(ReplaceWithAFifo(path)) << strerror(errno);
    }
    // Lets a window that waits on the FIFO go on, well after the limit.
    std::atomic<bool> done{false};
    std::thread writer([&] {
      const auto late = std::chrono::steady_clock::now() + std::chrono::seconds(30);
      while (!done) {
        if (c.fifo && std::chrono::steady_clock::now() > late) {
          const int fd = open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
          if (fd >= 0)
            close(fd);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    });
    struct Joined {
      std::atomic<bool>& done;
      std::thread& thread;
      ~Joined() {
        done = true;
        thread.join();
      }
    } joined{done, writer};
    answers_ = {QString::fromStdString(hand_folder_ + "/" + c.name)};
    ASSERT_TRUE(test::WriteFileMakingFolders(hand_folder_ + "/" + c.name + "/.keep", ""));
    ASSERT_NE(nullptr, Start());
    ASSERT_NO_FATAL_FAILURE(DownloadAndCompleteHandGame(c.game_id));
    EXPECT_TRUE(ConfirmUntilTheInstallEnds().startsWith(QString("游戏解压完成")));
    const auto refresh = std::chrono::steady_clock::now();
    EXPECT_TRUE(RowAwaitsItsInstaller(c.game_id, true));
    EXPECT_LT(std::chrono::duration_cast<std::chrono::milliseconds>(
                  std::chrono::steady_clock::now() - refresh)
                  .count(),
              10000);

    EXPECT_TRUE(log.Holds("were set aside as " + path + ".damaged"));
    struct stat st;
    ASSERT_EQ(0, lstat((path + ".damaged").c_str(), &st));
    EXPECT_EQ(c.fifo, S_ISFIFO(st.st_mode));
    if (!c.fifo) {
      EXPECT_EQ(kDamaged, test::ReadFile(path + ".damaged"));
    }
    HandInstall kept;
    EXPECT_TRUE(HandInstallStore(path).Find(c.game_id, &kept));
    Stop();
    ASSERT_EQ(0, remove((path + ".damaged").c_str()));
    // The next case's records file (written over this one's) starts with no
    // download of this case's either.
    ASSERT_EQ(0, remove(folder_.Child("list.xml").c_str()));
  }
}

// A game of the patcher's routine (game 28's) whose patcher exits 0 and
// leaves the install to the game's own setup: the install ends as the hand
// install (the sentence, the folder, the setup to run), not as a failure;
// the row waits for that setup, and the setup the user runs brings the play
// button by itself.
TEST_F(MygameInstallRealRootTest, APatcherThatExitsZeroWithoutTheGameLeavesItToItsSetup) {
  const demo::HandInstalledGame* routed = nullptr;
  for (const demo::HandInstalledGame& hand : demo::kHandInstalledGames) {
    if (hand.patcher)
      routed = &hand;
  }
  ASSERT_NE(nullptr, routed);
  ASSERT_EQ(InstallRoutine::kWithPatcher, InstallRoutineOf(routed->gid));
  test::DesktopServicesRecorder desktop;
  ASSERT_NE(nullptr, Start());
  ASSERT_NO_FATAL_FAILURE(DownloadAndComplete(std::string(), routed->gid));
  const std::string setup = std::string(routed->name) + "/" + demo::kSetupProgram;
  EXPECT_EQ(QString::fromStdString("游戏解压完成，请手动安装游戏！\n游戏已解压到：" +
                                   install_folder_ + "\n请运行其中的安装程序：" + setup),
            ConfirmUntilTheInstallEnds());
  EXPECT_TRUE(test::ReadFile(install_folder_ + "/" + demo::kAstrevonPatcher).size() > 0);
  EXPECT_TRUE(app_->getRootInterface()->game_not_installed(routed->gid));
  // The folder is shown, and the row waits for the game's own setup.
  EXPECT_TRUE(QTest::qWaitFor(
      [&] { return desktop.CountPrefix("open file://" + folder_.Child("games")) == 1; },
      test::kWaitMs));
  EXPECT_TRUE(QTest::qWaitFor(
      [&] {
        app_->rooTimerOut();
        CustomListItem* row = Row(routed->gid);
        auto* waiting = row ? row->findChild<QLabel*>("label_waiting") : nullptr;
        return waiting && waiting->text() == QString("等待安装程序");
      },
      test::kWaitMs));

  // The user runs the setup; the row turns to play by itself.
  const pid_t pid =
      test::SpawnWithOutput({install_folder_ + "/" + setup}, folder_.Child("setup.out"));
  ASSERT_LT(0, pid);
  const int status = test::WaitForExit(pid);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
      << test::ReadFile(folder_.Child("setup.out"));
  EXPECT_TRUE(RowSettlesWith("btn_play_game", QPoint(124, 116), routed->gid));
  EXPECT_TRUE(app_->getRootInterface()->game_playable(routed->gid));
  EXPECT_EQ(1, questions_);
}

// The user removed a completed patch by hand: the update click finds it
// gone, and the patch is downloaded again and run, without a restart.
TEST_F(MygameInstallRealRootTest, APatchRemovedByHandIsDownloadedAgain) {
  const std::string home = folder_.Child("installed");
  ASSERT_TRUE(test::InstallDetectableGame(platform::RegistryStore::DefaultPath(), home,
                                          kPatchedGame, kPatchedGameKey, "1.0"));
  const std::string version_file =
      home + "/g" + std::to_string(kPatchedGame) + "/config/element/version.sw";
  ASSERT_FALSE(test::ReadFile(version_file).empty());
  const test::CatalogueGame& game = GameOf(kPatchedGame);
  const std::string patch_key = game.packages[1].md5;
  const std::string patch = folder_.Child("downloads") + "/" + test::PackageName(game, 1);
  ASSERT_NE(nullptr, Start());
  ASSERT_TRUE(app_->getRootInterface()->game_need_upgrade(kPatchedGame));

  // A patch that runs and changes nothing: the game still needs it, and the
  // patch waits for the user to finish it.
  ASSERT_TRUE(app_->UpgradeGame(kPatchedGame));
  ASSERT_TRUE(QTest::qWaitFor([&] { return AddsOf(patch_key) == 1; }, test::kWaitMs));
  control_->Complete(patch_key, "#!/bin/sh\nexit 0\n");
  EXPECT_TRUE(ConfirmUntilTheInstallEnds().startsWith(QString("更新包已运行")));
  ASSERT_TRUE(app_->getRootInterface()->game_need_upgrade(kPatchedGame));
  ASSERT_EQ(0, remove(patch.c_str()));

  // The update click hands the completed download to the installer, which
  // finds the patch gone and has it downloaded again.
  EXPECT_FALSE(app_->UpgradeGame(kPatchedGame));
  EXPECT_EQ(QString("下载的更新包已不在下载目录中，正在重新下载，下载完成后会自动更新。"),
            ConfirmUntilTheInstallEnds());
  EXPECT_TRUE(control_->WaitForCall("delete " + patch_key));
  ASSERT_TRUE(QTest::qWaitFor([&] { return AddsOf(patch_key) == 2; }, test::kWaitMs));
  control_->Complete(patch_key,
                     "#!/bin/sh\nprintf '1.1\\r\\n' > '" + version_file + "'\n");
  EXPECT_EQ(QString("游戏更新成功！"), ConfirmUntilTheInstallEnds());
  EXPECT_EQ("1.1\r\n", test::ReadFile(version_file));
  EXPECT_TRUE(QTest::qWaitFor(
      [&] { return !app_->getRootInterface()->game_need_upgrade(kPatchedGame); },
      test::kWaitMs));
}

// A package downloaded again that the engine reports whole without a
// download, while the installer still finds none, is not downloaded again
// and again: the window says what the user can do.
TEST_F(MygameInstallRealRootTest,
       AMissingPackageThatComesBackWithoutADownloadIsNotLooped) {
  answers_ = {QString()};
  ASSERT_NE(nullptr, Start());
  ASSERT_NO_FATAL_FAILURE(DownloadAndComplete());
  EXPECT_NE(QString("游戏安装成功！"), ConfirmUntilTheInstallEnds());
  ASSERT_EQ(0, remove(DownloadedPackage().c_str()));
  // The engine takes the next add as a whole file.
  control_->SetAddState(5);

  EXPECT_FALSE(app_->DownloadGame(kGame));
  EXPECT_EQ(QString("下载的安装包已不在下载目录中，正在重新下载，下载完成后会自动安装。"),
            ConfirmUntilTheInstallEnds());
  EXPECT_EQ(
      QString("游戏安装失败！\n下载的安装包已不在下载目录中，重新下载后仍然找不到。请确认"
              "下载目录可以访问，然后在“我的游戏”中删除该游戏的下载，再重新下载。"),
      ConfirmUntilTheInstallEnds());
  EXPECT_EQ(2u, AddsOfThePackage());
  size_t deletes = 0;
  for (const std::string& call : control_->Calls())
    deletes += call == "delete " + PackageKey();
  EXPECT_EQ(1u, deletes);
}

// The package leaves the download folder after its folder was chosen: the
// extraction cannot open it, and the install says it is missing and
// downloads it again (no question about a damaged package), then installs
// the new download.
TEST_F(MygameInstallRealRootTest, APackageRemovedOnceItsFolderIsChosenIsDownloadedAgain) {
  ASSERT_NE(nullptr, Start());
  on_question_ = [this] { remove(DownloadedPackage().c_str()); };
  // A question about a damaged package would hold the install: it is
  // answered no, and kept.
  QString question;
  QTimer answer;
  QObject::connect(&answer, &QTimer::timeout, [&] {
    QWidget* box = QApplication::activeModalWidget();
    if (!box || !box->findChild<QPushButton*>("pushButton_no"))
      return;
    question = box->findChild<QLabel*>("label_content")->text();
    QTest::mouseClick(box->findChild<QPushButton*>("pushButton_no"), Qt::LeftButton);
  });
  answer.start(5);
  ASSERT_NO_FATAL_FAILURE(DownloadAndComplete());
  QString title;
  EXPECT_EQ(QString("下载的安装包已不在下载目录中，正在重新下载，下载完成后会自动安装。"),
            ConfirmUntilTheInstallEnds(&title));
  EXPECT_EQ(QString("正在重新下载"), title);
  EXPECT_EQ(QString(), question);
  on_question_ = nullptr;
  EXPECT_TRUE(control_->WaitForCall("delete " + PackageKey()));
  ASSERT_NO_FATAL_FAILURE(CompleteAdd(2));
  EXPECT_EQ(QString("游戏安装成功！"), ConfirmUntilTheInstallEnds(&title));
  EXPECT_EQ(QString("安装完成"), title);
  EXPECT_EQ(2, questions_);
  EXPECT_TRUE(app_->getRootInterface()->game_playable(kGame));
}

// Game 2801's patcher exits 0 without registering the game, and its archive
// holds no setup of the game's own: the window names the patcher that ran
// (not a setup the archive does not have), the title says the archive was
// extracted, and the patcher is what the game's row opens.
TEST_F(MygameInstallRealRootTest, APatcherThatExitsZeroBesideNoSetupIsNamed) {
  test::DesktopServicesRecorder desktop;
  const std::string quiet = folder_.Child("quiet_patcher");
  ASSERT_TRUE(test::WriteFile(quiet, "#!/bin/sh\nexit 0\n"));
  const std::string archive = folder_.Child("quiet.tar");
  std::string error;
  ASSERT_TRUE(test::WriteTarArchive(archive,
                                    {{demo::kAstrevonPatcher, quiet, 0755},
                                     {demo::kAstrevonProgram, DEMO_PATCHER, 0755}},
                                    &error))
      << error;
  ASSERT_NE(nullptr, Start());
  ASSERT_NO_FATAL_FAILURE(DownloadAndComplete(test::ReadFile(archive)));
  QString title;
  EXPECT_EQ(
      QString::fromStdString("游戏解压完成，请手动安装游戏！\n游戏已解压到：" +
                             install_folder_ + "\n安装程序 " + demo::kAstrevonPatcher +
                             " 已结束，游戏还没有安装好，请完成它打开的安装或再次运行"
                             "它。"),
      ConfirmUntilTheInstallEnds(&title));
  EXPECT_EQ(QString("解压完成"), title);
  EXPECT_TRUE(app_->getRootInterface()->game_not_installed(kGame));
  HandInstall kept;
  ASSERT_TRUE(ProgramHandInstalls()->Find(kGame, &kept));
  EXPECT_EQ((HandInstall{kGame, PackageKey(), install_folder_, demo::kAstrevonPatcher}),
            kept);
  ASSERT_TRUE(RowAwaitsItsInstaller(kGame, true));
  const size_t opened =
      desktop.CountPrefix("open file://" + install_folder_ + "/AstrevonOL/patcher");
  QTest::mouseClick(Row()->findChild<QPushButton*>("btn_start"), Qt::LeftButton);
  EXPECT_TRUE(QTest::qWaitFor(
      [&] {
        return desktop.CountPrefix("open file://" + install_folder_ +
                                   "/AstrevonOL/patcher") > opened;
      },
      test::kWaitMs));
}

// An installed game's full package, and a patch, still missing once
// downloaded again: the game's row offers no delete, and its "更新游戏"
// finds the same completed download until a restart; the window says so,
// and after a restart "更新游戏" downloads the package again.
TEST_F(MygameInstallRealRootTest, AnInstalledGamesPackageStillMissingNamesTheRestart) {
  ASSERT_NO_FATAL_FAILURE(InstallAnOldAstrevon());
  ASSERT_TRUE(test::InstallDetectableGame(platform::RegistryStore::DefaultPath(),
                                          folder_.Child("installed"), kPatchedGame,
                                          kPatchedGameKey, "1.0"));
  const std::string patch_key = GameOf(kPatchedGame).packages[1].md5;
  const struct {
    const char* name;
    p2sp::gid game;
    std::string key;
    std::string file;
    // The completed download whose install leaves the game to update.
    std::function<void()> complete;
    std::string again;
    std::string still_missing;
    const char* failed_title;
  } kCases[] = {
      {"full package", kGame, PackageKey(), DownloadedPackage(),
       [&] {
         // The folder question is cancelled.
         answers_ = {QString()};
         ASSERT_NO_FATAL_FAILURE(CompleteAdd(1));
         EXPECT_NE(QString("游戏安装成功！"), ConfirmUntilTheInstallEnds());
       },
       "下载的安装包已不在下载目录中，正在重新下载，下载完成后会自动安装。",
       "游戏安装失败！\n下载的安装包已不在下载目录中，重新下载后仍然找不到。请确认下载目"
       "录可以访问，然后重新启动客户端，在“我的游戏”中点击该游戏的“更新游戏”重新下载。",
       "安装失败"},
      {"patch", kPatchedGame, patch_key,
       folder_.Child("downloads") + "/" + test::PackageName(GameOf(kPatchedGame), 1),
       [&] {
         // A patch that fails (its run counts as done, as a patch's result
         // only says it ran): the game still needs it.
         ASSERT_TRUE(
             QTest::qWaitFor([&] { return AddsOf(patch_key) == 1; }, test::kWaitMs));
         control_->Complete(patch_key, "#!/bin/sh\nexit 1\n");
         EXPECT_EQ(QString("游戏更新成功！"), ConfirmUntilTheInstallEnds());
       },
       "下载的更新包已不在下载目录中，正在重新下载，下载完成后会自动更新。",
       "游戏更新失败！\n下载的更新包已不在下载目录中，重新下载后仍然找不到。请确认下载目"
       "录可以访问，然后重新启动客户端，在“我的游戏”中点击该游戏的“更新游戏”重新下载。",
       "更新失败"},
  };
  ASSERT_NE(nullptr, Start());
  app_->getMainWindow()->clickMygameButton();
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    control_->SetAddState(1);
    ASSERT_TRUE(app_->getRootInterface()->game_need_upgrade(c.game));
    ASSERT_TRUE(app_->UpgradeGame(c.game));
    ASSERT_NO_FATAL_FAILURE(c.complete());
    ASSERT_TRUE(app_->getRootInterface()->game_need_upgrade(c.game));
    ASSERT_EQ(0, remove(c.file.c_str()));
    // The engine takes the next add as a whole file.
    control_->SetAddState(5);
    QString title;
    EXPECT_FALSE(app_->UpgradeGame(c.game));
    EXPECT_EQ(QString::fromStdString(c.again), ConfirmUntilTheInstallEnds(&title));
    EXPECT_EQ(QString("正在重新下载"), title);
    EXPECT_EQ(QString::fromStdString(c.still_missing),
              ConfirmUntilTheInstallEnds(&title));
    EXPECT_EQ(QString(c.failed_title), title);
    // The row: its update, no delete; the update brings the same end back.
    EXPECT_TRUE(QTest::qWaitFor(
        [&] {
          app_->rooTimerOut();
          CustomListItem* row = Row(c.game);
          QWidget* update = row ? row->findChild<QWidget*>("btn_update_game") : nullptr;
          return update && !test::Animating(row) && update->isVisibleTo(row) &&
                 row->rect().contains(update->geometry().center());
        },
        test::kWaitMs));
    EXPECT_FALSE(Row(c.game)->findChild<QPushButton*>("btn_delete_task")->isEnabled());
    QTest::mouseClick(Row(c.game)->findChild<QPushButton*>("btn_update_game"),
                      Qt::LeftButton);
    EXPECT_EQ(QString::fromStdString(c.still_missing), ConfirmUntilTheInstallEnds());
    EXPECT_EQ(2u, AddsOf(c.key));
  }
  // After a restart the update downloads each again.
  Stop();
  control_->Reset();
  control_->SetAddState(1);
  ASSERT_NE(nullptr, Start());
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(app_->UpgradeGame(c.game));
    EXPECT_TRUE(QTest::qWaitFor([&] { return AddsOf(c.key) == 1; }, test::kWaitMs));
  }
}

// An installed game whose update is a full package: the package removed by
// hand is downloaded again and installed, as a first install's is.
TEST_F(MygameInstallRealRootTest,
       AnInstalledGamesFullPackageRemovedByHandIsDownloadedAgain) {
  ASSERT_NO_FATAL_FAILURE(InstallAnOldAstrevon());
  answers_ = {QString()};
  ASSERT_NE(nullptr, Start());
  ASSERT_TRUE(app_->getRootInterface()->game_need_upgrade(kGame));
  ASSERT_TRUE(app_->UpgradeGame(kGame));
  ASSERT_NO_FATAL_FAILURE(CompleteAdd(1));
  EXPECT_NE(QString("游戏安装成功！"), ConfirmUntilTheInstallEnds());
  ASSERT_EQ(0, remove(DownloadedPackage().c_str()));

  EXPECT_FALSE(app_->UpgradeGame(kGame));
  EXPECT_EQ(QString("下载的安装包已不在下载目录中，正在重新下载，下载完成后会自动安装。"),
            ConfirmUntilTheInstallEnds());
  EXPECT_TRUE(control_->WaitForCall("delete " + PackageKey()));
  ASSERT_NO_FATAL_FAILURE(CompleteAdd(2));
  EXPECT_EQ(QString("游戏安装成功！"), ConfirmUntilTheInstallEnds());
  EXPECT_EQ(2u, AddsOfThePackage());
  EXPECT_FALSE(app_->getRootInterface()->game_need_upgrade(kGame));
  EXPECT_TRUE(app_->getRootInterface()->game_playable(kGame));
}

// The yes to a damaged package downloads it again for an installed game
// whose update is a full package, and again on a second yes in the same
// run.
TEST_F(MygameInstallRealRootTest, EveryYesToADamagedPackageDownloadsItAgain) {
  ASSERT_NO_FATAL_FAILURE(InstallAnOldAstrevon());
  ASSERT_NE(nullptr, Start());
  ASSERT_TRUE(app_->UpgradeGame(kGame));
  for (size_t add = 1; add <= 2; ++add) {
    SCOPED_TRACE(add);
    ASSERT_NO_FATAL_FAILURE(CompleteAdd(add, "no archive at all"));
    EXPECT_TRUE(AnswerTheDamagedPackageQuestion("pushButton_yes").contains("已损坏"));
    EXPECT_TRUE(QTest::qWaitFor(
        [&] {
          size_t deletes = 0;
          for (const std::string& call : control_->Calls())
            deletes += call == "delete " + PackageKey();
          return deletes == add;
        },
        test::kWaitMs));
  }
  ASSERT_NO_FATAL_FAILURE(CompleteAdd(3));
  EXPECT_EQ(QString("游戏安装成功！"), ConfirmUntilTheInstallEnds());
  EXPECT_EQ(3u, AddsOfThePackage());
  EXPECT_FALSE(app_->getRootInterface()->game_need_upgrade(kGame));
}

// The records file cannot be opened (no permission, as a file left by a run
// as another user; a socket in its place) while games wait for their setup:
// look after look their rows keep waiting, a game extracted meanwhile waits
// too, the file is logged once, and once it can be read again the file holds
// every waiting game.
TEST_F(MygameInstallRealRootTest, AnUnreadableRecordsFileLosesNoRecord) {
  const struct {
    const char* name;
    bool socket;
    p2sp::gid games[3];
  } kCases[] = {{"no permission",
                 false,
                 {demo::kHandInstalledGames[0].gid, demo::kHandInstalledGames[1].gid,
                  demo::kHandInstalledGames[2].gid}},
                {"socket",
                 true,
                 {demo::kHandInstalledGames[3].gid, demo::kHandInstalledGames[4].gid,
                  demo::kHandInstalledGames[5].gid}}};
  test::DebugOutput log;
  test::DesktopServicesRecorder desktop;
  const std::string path = HandInstallFilePath().toStdString();
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    remove(path.c_str());
    // No download of the case before either (its records are gone).
    remove(folder_.Child("list.xml").c_str());
    answers_ = {QString::fromStdString(hand_folder_),
                QString::fromStdString(hand_folder_),
                QString::fromStdString(hand_folder_)};
    ASSERT_NE(nullptr, Start());
    for (p2sp::gid game : {c.games[0], c.games[1]}) {
      ASSERT_NO_FATAL_FAILURE(DownloadAndCompleteHandGame(game));
      EXPECT_TRUE(ConfirmUntilTheInstallEnds().startsWith(QString("游戏解压完成")));
      EXPECT_TRUE(RowAwaitsItsInstaller(game, true));
    }

    // Every look at the file from now on opens it, and fails.
    std::atomic<int> opens{0};
    std::atomic<bool> refused{!c.socket};
    ProgramHandInstalls()->SetOpenerForTesting([&](const char* file, int flags) {
      ++opens;
      if (refused) {
        errno = EACCES;
        return -1;
      }
      return open(file, flags);
    });
    int socket_fd = -1;
    if (c.socket) {
      ASSERT_EQ(0, remove(path.c_str()));
      sockaddr_un address = {};
      address.sun_family = AF_UNIX;
      ASSERT_LT(path.size(), sizeof(address.sun_path));
      memcpy(address.sun_path, path.c_str(), path.size());
      socket_fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      ASSERT_LE(0, socket_fd);
      ASSERT_EQ(0,
                bind(socket_fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)));
    } else {
      // As a change of the file's owner would.
      ASSERT_EQ(0, chmod(path.c_str(), 0));
    }
    // Each look of the watch also looks at the waiting games' folders
    // through the look program, which a loaded machine starts slowly: three
    // looks may take longer than one usual wait.
    ASSERT_TRUE(QTest::qWaitFor([&] { return opens >= 3; }, kLooksWaitMs));
    EXPECT_TRUE(RowWaitsNow(c.games[0]));
    EXPECT_TRUE(RowWaitsNow(c.games[1]));
    ASSERT_NO_FATAL_FAILURE(DownloadAndCompleteHandGame(c.games[2]));
    EXPECT_TRUE(ConfirmUntilTheInstallEnds().startsWith(QString("游戏解压完成")));
    EXPECT_TRUE(RowAwaitsItsInstaller(c.games[2], true));
    const int seen = opens;
    ASSERT_TRUE(QTest::qWaitFor([&] { return opens >= seen + 2; }, kLooksWaitMs));
    for (p2sp::gid game : c.games)
      EXPECT_TRUE(RowWaitsNow(game)) << game;
    EXPECT_EQ(1u, LinesHolding(log, "the hand install records " + path + " cannot be"));

    // The file can be read again (the socket gone): it holds every game.
    if (c.socket) {
      close(socket_fd);
      ASSERT_EQ(0, remove(path.c_str()));
    } else {
      refused = false;
      ASSERT_EQ(0, chmod(path.c_str(), 0600));
    }
    EXPECT_TRUE(QTest::qWaitFor(
        [&] {
          return GamesInTheFile() ==
                 std::set<p2sp::gid>(std::begin(c.games), std::end(c.games));
        },
        test::kWaitMs));
    for (p2sp::gid game : c.games)
      EXPECT_TRUE(RowWaitsNow(game)) << game;
    ProgramHandInstalls()->SetOpenerForTesting(nullptr);
    ASSERT_NO_FATAL_FAILURE(StopWithTheRecords());
    log.Clear();
  }
}

// The records file turns bad while games wait for their setup (a FIFO, text
// cut short): it is set aside, the waiting rows keep waiting, and the file
// written in its place holds them, and the next game extracted beside them.
// With ten files set aside already, the bad file stays where it is, the rows
// wait all the same, and the user is told once, in a balloon; once the user
// cleared the set-aside files, the records are written again.
TEST_F(MygameInstallRealRootTest, ARecordsFileThatTurnsBadLosesNoRecord) {
  const std::string kCut = "{\"hand_installs\":[{\"game\":6,\"pack";
  const struct {
    const char* name;
    bool fifo;
    bool ten_set_aside;
    p2sp::gid games[3];
  } kCases[] = {{"FIFO",
                 true,
                 false,
                 {demo::kHandInstalledGames[0].gid, demo::kHandInstalledGames[1].gid,
                  demo::kHandInstalledGames[2].gid}},
                {"cut text",
                 false,
                 false,
                 {demo::kHandInstalledGames[3].gid, demo::kHandInstalledGames[4].gid,
                  demo::kHandInstalledGames[5].gid}},
                {"ten set aside already",
                 false,
                 true,
                 {demo::kHandInstalledGames[0].gid, demo::kHandInstalledGames[3].gid,
                  demo::kHandInstalledGames[5].gid}}};
  test::DebugOutput log;
  test::DesktopServicesRecorder desktop;
  const std::string path = HandInstallFilePath().toStdString();
  std::vector<std::string> set_aside = {path + ".damaged"};
  for (int n = 1; n < 10; ++n)
    set_aside.push_back(path + ".damaged." + std::to_string(n));
  const std::string balloon =
      "balloon " + QString("Corvina下载器|%1|")
                       .arg(HandInstallsFullText(QString::fromStdString(path)))
                       .toStdString();
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    remove(path.c_str());
    // No download of the case before either (its records are gone).
    remove(folder_.Child("list.xml").c_str());
    for (const std::string& aside : set_aside)
      remove(aside.c_str());
    if (c.ten_set_aside) {
      for (const std::string& aside : set_aside)
        ASSERT_TRUE(test::WriteFile(aside, "set aside before"));
    }
    answers_ = {QString::fromStdString(hand_folder_),
                QString::fromStdString(hand_folder_),
                QString::fromStdString(hand_folder_)};
    ASSERT_NE(nullptr, Start());
    for (p2sp::gid game : {c.games[0], c.games[1]}) {
      ASSERT_NO_FATAL_FAILURE(DownloadAndCompleteHandGame(game));
      EXPECT_TRUE(ConfirmUntilTheInstallEnds().startsWith(QString("游戏解压完成")));
      EXPECT_TRUE(RowAwaitsItsInstaller(game, true));
    }
    const std::set<p2sp::gid> first_two = {c.games[0], c.games[1]};
    ASSERT_EQ(first_two, GamesInTheFile());

    if (c.fifo) {
      ASSERT_TRUE(ReplaceWithAFifo(path)) << strerror(errno);
    } else {
      ASSERT_TRUE(test::WriteFile(path, kCut));
    }
    if (c.ten_set_aside) {
      ASSERT_TRUE(QTest::qWaitFor([&] { return tray_lines_.CountPrefix(balloon) > 0; },
                                  test::kWaitMs));
      EXPECT_EQ(kCut, test::ReadFile(path));
    } else {
      ASSERT_TRUE(QTest::qWaitFor(
          [&] { return log.Holds("were set aside as " + path + ".damaged"); },
          test::kWaitMs));
      EXPECT_TRUE(
          QTest::qWaitFor([&] { return GamesInTheFile() == first_two; }, test::kWaitMs));
    }
    EXPECT_TRUE(RowWaitsNow(c.games[0]));
    EXPECT_TRUE(RowWaitsNow(c.games[1]));

    // The next record is kept beside the others.
    ASSERT_NO_FATAL_FAILURE(DownloadAndCompleteHandGame(c.games[2]));
    EXPECT_TRUE(ConfirmUntilTheInstallEnds().startsWith(QString("游戏解压完成")));
    EXPECT_TRUE(RowAwaitsItsInstaller(c.games[2], true));
    const std::set<p2sp::gid> all(std::begin(c.games), std::end(c.games));
    for (p2sp::gid game : c.games)
      EXPECT_TRUE(RowWaitsNow(game)) << game;
    if (c.ten_set_aside) {
      EXPECT_EQ(kCut, test::ReadFile(path));
      // Bad in another way: logged, not told again.
      ASSERT_TRUE(ReplaceWithAFifo(path)) << strerror(errno);
      ASSERT_TRUE(QTest::qWaitFor([&] { return log.Holds("(not a regular file)"); },
                                  kLooksWaitMs));
      EXPECT_EQ(1u, tray_lines_.CountPrefix(balloon));
      for (const std::string& aside : set_aside)
        ASSERT_EQ(0, remove(aside.c_str()));
    }
    EXPECT_TRUE(QTest::qWaitFor([&] { return GamesInTheFile() == all; }, test::kWaitMs));
    for (p2sp::gid game : c.games)
      EXPECT_TRUE(RowWaitsNow(game)) << game;
    ASSERT_NO_FATAL_FAILURE(StopWithTheRecords());
    log.Clear();
  }
}

// An installed game's update left to the game's own setup: a full package
// whose patcher exits 0 (game 28's routine), a patch that exits 0 with the
// game still at its version. The installer says so, the row waits for the
// setup (its start button opens the folder) instead of offering the update,
// and the setup the user runs brings the new version and the play button by
// itself.
TEST_F(MygameInstallRealRootTest, AnUpdateLeftToItsSetupWaitsForIt) {
  const demo::HandInstalledGame* routed = nullptr;
  for (const demo::HandInstalledGame& hand : demo::kHandInstalledGames) {
    if (hand.patcher)
      routed = &hand;
  }
  ASSERT_NE(nullptr, routed);
  const struct {
    const char* name;
    p2sp::gid game_id;
    const char* registrykey;
    const char* old_version;
    bool patch;
  } kCases[] = {
      {"full package", routed->gid, routed->registrykey, "0.9", false},
      {"patch", demo::kTaldruneGid, demo::kTaldruneKey, demo::kTaldrunePatchFrom, true},
  };
  test::DesktopServicesRecorder desktop;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string old_home = folder_.Child("old" + std::to_string(c.game_id));
    ASSERT_TRUE(test::InstallDetectableGame(platform::RegistryStore::DefaultPath(),
                                            old_home, c.game_id, c.registrykey,
                                            c.old_version));
    questions_ = 0;
    ASSERT_NE(nullptr, Start());
    p2sp::interface_root* root = app_->getRootInterface();
    ASSERT_TRUE(root->game_need_upgrade(c.game_id));
    ASSERT_TRUE(app_->UpgradeGame(c.game_id));
    const test::CatalogueGame& game = GameOf(c.game_id);
    const size_t package = c.patch ? 1 : 0;
    ASSERT_TRUE(QTest::qWaitFor([&] { return AddsOf(game.packages[package].md5) == 1; },
                                test::kWaitMs));
    std::string folder, setup;
    if (c.patch) {
      control_->Complete(game.packages[package].md5, "#!/bin/sh\nexit 0\n");
      folder = folder_.Child("downloads");
      setup = test::PackageName(game, package);
      EXPECT_EQ(
          QString::fromStdString("更新包已运行，请手动完成更新！\n更新程序 " + setup +
                                 " 已结束，游戏还没有更新好。\n请完成它打开的更新，"
                                 "或在 " +
                                 folder + " 中再次运行它。"),
          ConfirmUntilTheInstallEnds());
    } else {
      ASSERT_NO_FATAL_FAILURE(CompleteWithTheServedPackage(c.game_id));
      folder = install_folder_;
      setup = std::string(routed->name) + "/" + demo::kSetupProgram;
      EXPECT_EQ(QString::fromStdString("游戏解压完成，请手动安装游戏！\n游戏已解压到：" +
                                       folder + "\n请运行其中的安装程序：" + setup),
                ConfirmUntilTheInstallEnds());
    }
    EXPECT_TRUE(root->game_need_upgrade(c.game_id));
    HandInstall record;
    ASSERT_TRUE(ProgramHandInstalls()->Find(c.game_id, &record));
    EXPECT_EQ(folder, record.folder);
    EXPECT_EQ(setup, record.setup);

    // The row waits for the setup: the start button, no update button.
    app_->getMainWindow()->clickMygameButton();
    EXPECT_TRUE(RowAwaitsItsInstaller(c.game_id, true));
    EXPECT_TRUE(RowSettlesWith("btn_start", QPoint(13, 133), c.game_id));
    CustomListItem* row = Row(c.game_id);
    ASSERT_NE(nullptr, row);
    std::vector<std::u16string> opened;
    row->setFolderOpener([&](const base::string16& shown, std::function<void()> done) {
      opened.push_back(shown);
      done();
    });
    QTest::mouseClick(row->findChild<QPushButton*>("btn_start"), Qt::LeftButton);
    EXPECT_EQ(std::vector<std::u16string>{base::UTF8ToUTF16(folder + "/" + setup)},
              opened);

    // The user's setup brings the new version; the row turns to play by
    // itself.
    if (c.patch) {
      ASSERT_TRUE(test::InstallDetectableGame(platform::RegistryStore::DefaultPath(),
                                              old_home, c.game_id, c.registrykey,
                                              demo::kTaldruneVersion));
    } else {
      const pid_t pid =
          test::SpawnWithOutput({folder + "/" + setup}, folder_.Child("setup.out"));
      ASSERT_LT(0, pid);
      const int status = test::WaitForExit(pid);
      ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
          << test::ReadFile(folder_.Child("setup.out"));
    }
    EXPECT_TRUE(RowSettlesWith("btn_play_game", QPoint(124, 116), c.game_id));
    EXPECT_TRUE(root->game_playable(c.game_id));
    p2sp::game now;
    ASSERT_TRUE(root->get_game(c.game_id, &now));
    EXPECT_EQ(now.server_ver_.to_string(), now.local_ver_.to_string());
    // The watch drops the record on its own thread once it finds the game.
    EXPECT_TRUE(QTest::qWaitFor(
        [&] { return !ProgramHandInstalls()->Find(c.game_id, &record); }, test::kWaitMs));
    EXPECT_EQ(c.patch ? 0 : 1, questions_);
    Stop();
  }
}

}  // namespace
