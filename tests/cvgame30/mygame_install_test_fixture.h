// The fixture shared by the tests of installs from my games over the real
// delegate root (mygame_install_real_root_test.cc,
// mygame_install_hung_share_test.cc, mygame_install_records_test.cc): the
// demo catalogue on nginx, the fake engine library in place of
// libzarnith3.so, the demo patcher in the package, the application object and
// my games pane with its folder questions answered by the test.
#ifndef TESTS_CVGAME30_MYGAME_INSTALL_TEST_FIXTURE_H_
#define TESTS_CVGAME30_MYGAME_INSTALL_TEST_FIXTURE_H_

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
inline int64 DataSize() {
  const std::string name =
      ::testing::UnitTest::GetInstance()->current_test_info()->name();
  return name.rfind("Esc", 0) == 0 || name.rfind("AnExtraction", 0) == 0
             ? int64{256} << 20
             : int64{1} << 20;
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

}  // namespace

#endif  // TESTS_CVGAME30_MYGAME_INSTALL_TEST_FIXTURE_H_
