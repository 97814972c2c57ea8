// Screenshots of the program's windows for people to look at, taken on a real
// X server (the CTest entry WindowScreenshotTest.UnderXvfb) into
// docs/screenshots/ (or $QUILLON_SCREENSHOT_FOLDER): one row of kRows for
// each window and the state it is shown in, with the checks that the state is
// the one meant. On the offscreen platform the rows are skipped.
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <QApplication>
#include <QCheckBox>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QParallelAnimationGroup>
#include <QPixmap>
#include <QProgressBar>
#include <QPushButton>
#include <QResource>
#include <QScreen>
#include <QScrollBar>
#include <QSpinBox>
#include <QTest>
#include <QWebElement>
#include <QWebFrame>

#include "base/utf_string_conversions.h"
#include "cvgame30/about_widget.h"
#include "cvgame30/allgame_pane.h"
#include "cvgame30/app_delegate.h"
#include "cvgame30/config_window.h"
#include "cvgame30/cover_flow.h"
#include "cvgame30/deployment_values.h"
#include "cvgame30/details_window.h"
#include "cvgame30/error_texts.h"
#include "cvgame30/extraction_dialog.h"
#include "cvgame30/form_style.h"
#include "cvgame30/game_card.h"
#include "cvgame30/game_launcher.h"
#include "cvgame30/game_library.h"
#include "cvgame30/hand_install.h"
#include "cvgame30/initialize_dialog.h"
#include "cvgame30/install_animation.h"
#include "cvgame30/installer_window.h"
#include "cvgame30/login_pane.h"
#include "cvgame30/main_window.h"
#include "cvgame30/message_boxes.h"
#include "cvgame30/mygame_pane.h"
#include "cvgame30/mygame_row.h"
#include "cvgame30/program_folder.h"
#include "cvgame30/settings_file.h"
#include "cvgame30/systray_menu.h"
#include "cvgame30/user_manager.h"
#include "cvgame30/web_page.h"
#include "gtest/gtest.h"
#include "platform/look_program.h"
#include "tests/desktop_support/app_with_fakes.h"
#include "tests/desktop_support/modal_driver.h"
#include "tests/desktop_support/program_folder_copy.h"
#include "tests/desktop_support/qt_wait.h"
#include "tests/desktop_support/recording_card_host.h"
#include "tests/desktop_support/screenshot.h"
#include "tests/desktop_support/shown_records.h"
#include "tests/support/http_test_server.h"
#include "tests/support/hung_share.h"
#include "tests/support/local_games_fixture.h"
#include "tests/support/nginx_server.h"
#include "tests/support/read_only_path.h"
#include "tests/support/scoped_look_program.h"
#include "tests/support/test_support.h"
#include "vudoz2iderovuvdelegate/p2sp_check_games.h"
#include "vudoz2iderovuvdelegate/p2sp_config.h"

namespace {

// The windows' own background colour, and where a dialog of the 500 x 206
// frame shows it.
constexpr QRgb kBackground = 0xff1c3a5c;
constexpr QPoint kFrameBackground(400, 10);

const char kResourceFile[] = QUILLON_PROGRAM_FOLDER "/resource.rcc";

const char kEventPage[] =
    "data:text/html;charset=utf-8,<body style='background:transparent;color:white;"
    "font-family:sans-serif'><h2>Event page</h2><p>Promotions of the week</p></body>";

const char kDetailsPage[] = R"(<!DOCTYPE html>
<html><head><meta charset="utf-8"><style>
body { margin: 0; background: transparent; color: #ffffff; font-family: '微软雅黑'; }
#banner { height: 150px; background: linear-gradient(135deg, #3a6ea5, #1c3a5c 60%, #0d1f33);
          padding: 24px 30px; box-sizing: border-box; }
#banner h1 { margin: 0; font-size: 30px; }
#banner p { margin: 10px 0 0; font-size: 15px; color: #cfe0f5; }
#body { padding: 18px 30px; font-size: 14px; line-height: 1.7; width: 480px; }
.tag { display: inline-block; padding: 2px 10px; margin-right: 8px; border-radius: 10px;
       background: #2f5f8f; font-size: 12px; }
a { color: #ffd27f; }
</style></head><body>
<div id="banner"><h1 id="title">星海远航</h1><p>在群星之间建立你的舰队与贸易航线</p></div>
<div id="body">
<p><span class="tag">策略</span><span class="tag">太空</span><span class="tag">多人</span></p>
<p>指挥一支小小的探索船队，从边境空间站出发，开采资源、结交盟友，
在不断变化的星图上争夺航道。每个赛季都会开放新的星区和事件。</p>
<p>版本 2.3 · 安装包 1.2 GB · <a href="http://127.0.0.1/news">更新公告</a></p>
</div></body></html>
)";

// The eighteen games of the cover flow.
const struct {
  p2sp::gid id;
  const char16_t* name;
} kEighteenGames[] = {
    {12, u"星海远征"}, {8, u"龙城传说"},    {2801, u"幻想三国"}, {4, u"天剑奇缘"},
    {16, u"剑侠情缘"}, {33, u"风云再起"},   {3, u"仙境物语"},    {26, u"破晓体验版"},
    {68, u"神魔之战"}, {5, u"梦幻西域"},    {1, u"大话江湖"},    {2, u"热血征途"},
    {7, u"武林外传"},  {11, u"青云志"},     {6, u"倚天屠龙"},    {9, u"诛仙"},
    {10, u"问道"},     {21, u"新天龙体验"},
};

void AddEighteenGames(test::FakeRoot* root) {
  for (const auto& g : kEighteenGames) {
    p2sp::game game;
    game.gid_ = g.id;
    game.name_ = g.name;
    root->SetGame(game);
  }
}

// Four my-games rows, one in each layout: waiting (3), downloading
// (|downloading| in |downloading_state|), needing an update (1001) and
// playable (1002).
void AddFourGames(test::FakeRoot* root, p2sp::gid downloading, int downloading_state) {
  root->SetGame(test::ShownGame(3, p2sp::local_not_installed, "星海远征"));
  root->SetDownload(test::ShownDownload(1, 3, p2sp::download_waiting));
  root->SetGame(test::ShownGame(downloading, downloading_state, "龙城传说"));
  root->SetDownload(test::ShownDownload(2, downloading, p2sp::download_downloading));
  root->SetGame(test::ShownGame(1001, p2sp::local_need_upgrade, "剑影江湖"));
  p2sp::game trial = test::ShownGame(1002, p2sp::local_playable, "幻境体验版");
  trial.server_ver_ = trial.local_ver_;
  root->SetGame(trial);
}

// Where a row's window is drawn.
enum class Setting {
  kStyled,  // the program folder's resource file and style sheet
  kApp,     // the application object with the fakes, Init() by the row
  kBare,    // the build's resource file only
};

class WindowScreenshotTest;

struct Row {
  const char* name;
  Setting setting;
  void (*show)(WindowScreenshotTest& test);
};

class WindowScreenshotTest : public testing::TestWithParam<Row> {
 public:
  void SetUp() override {
    if (!test::CanTakeScreenshots())
      GTEST_SKIP() << "no real screen";
    version_ = QCoreApplication::applicationVersion();
    switch (GetParam().setting) {
      case Setting::kStyled: {
        program_ = std::make_unique<test::ProgramFolderCopy>();
        ASSERT_TRUE(program_->ok());
        ASSERT_TRUE(QResource::registerResource(ResourceFilePath()));
        QFile style(":/cvgame30/Resources/qss/style.qss");
        ASSERT_TRUE(style.open(QIODevice::ReadOnly));
        qApp->setStyleSheet(QString::fromUtf8(style.readAll()));
        break;
      }
      case Setting::kApp:
        fakes_ = std::make_unique<test::AppWithFakes>();
        ASSERT_TRUE(fakes_->ok());
        break;
      case Setting::kBare:
        ASSERT_TRUE(QResource::registerResource(kResourceFile));
        break;
    }
  }

  void TearDown() override {
    if (!test::CanTakeScreenshots())
      return;
    switch (GetParam().setting) {
      case Setting::kStyled:
        qApp->setStyleSheet(QString());
        QResource::unregisterResource(ResourceFilePath());
        // The boxes made the application object: the next row makes its own.
        delete cvgameAppDelegate::instance();
        break;
      case Setting::kApp:
        fakes_.reset();
        break;
      case Setting::kBare:
        QResource::unregisterResource(kResourceFile);
        break;
    }
    QCoreApplication::setApplicationVersion(version_);
  }

  test::AppWithFakes& fakes() { return *fakes_; }
  cvgameAppDelegate* app() { return fakes_->app(); }
  test::FakeRoot* root() { return fakes_->roots().root(); }

  // Saves what |window| shows as |name|; the picture (null when it could
  // not be taken, which fails the row).
  QImage Shoot(QWidget* window, const char* name) {
    const std::string path = test::SaveScreenshot(window, name);
    EXPECT_FALSE(path.empty()) << name;
    path_ = QString::fromStdString(path);
    return path.empty() ? QImage() : QImage(path_);
  }

  // Shoot(), and checks that |background| shows the windows' background.
  void ShootOnBackground(QWidget* window, const char* name, QPoint background) {
    const QImage shot = Shoot(window, name);
    EXPECT_EQ(kBackground, shot.pixel(background) | 0xff000000) << name;
  }

  // Runs |open|, which shows a modal box (at once, or once something it
  // started answers), and saves the box as |name|, a dialog of the frame on
  // its background; the box's text.
  template <typename Open>
  std::string ShootBox(const char* name, Open open) {
    std::string text;
    test::ModalDriver driver;
    driver.RunWhenModal([&](QWidget* box) {
      if (auto* content = box->findChild<QLabel*>("label_content"))
        text = content->text().toStdString();
      ShootOnBackground(box, name, kFrameBackground);
      test::PressKey(box, Qt::Key_Escape);
    });
    open();
    EXPECT_TRUE(
        QTest::qWaitFor([&driver] { return driver.pending() == 0; }, test::kWaitMs))
        << "no box came for " << name;
    return text;
  }

  // The file of the last Shoot().
  const QString& path() const { return path_; }

 private:
  std::unique_ptr<test::ProgramFolderCopy> program_;
  std::unique_ptr<test::AppWithFakes> fakes_;
  test::ModalDeadline deadline_{30};
  QString version_;
  QString path_;
};

// --- The main window --------------------------------------------------------

// The default deployment values but a blank page for the games' details.
DeploymentValues BlankDetailsPage() {
  DeploymentValues values = DefaultDeploymentValues();
  values.details_page = "about:blank";
  return values;
}

// Init() with the event page, and the main window's slides made short.
cvgame30* StartMainWindow(WindowScreenshotTest& t) {
  t.fakes().services().deployment_values = [] {
    DeploymentValues values = DefaultDeploymentValues();
    values.event_page = kEventPage;
    return values;
  };
  QCoreApplication::setApplicationVersion("3.0.0.1");
  EXPECT_TRUE(t.fakes().Init());
  cvgame30* window = t.app()->getMainWindow();
  window->setAnimationDuration(1);
  return window;
}

// Shows the main window logged in as "player".
void LogIn(WindowScreenshotTest& t, cvgame30* window) {
  UserManager* user = t.app()->getUserManager();
  user->setUserName("player");
  user->setUserNick("player01");
  user->setUID(123);
  t.app()->showMainWidget();
  window->slot_login_onlogin(au::au_ok, "player", 123, 0, QVariant());
  t.app()->rooTimerOut();
}

// Waits for |background| to be applied and for every slide to end; with
// |pane|, also for its card moves and page turns, and checks it is in view.
void Settle(cvgame30* window, const char* background, MainAllgameWidget* pane = nullptr) {
  const QString applied =
      QString("QWidget#centralWidget{border-image: url(%1);}").arg(ImagePath(background));
  EXPECT_TRUE(QTest::qWaitFor([&] { return window->styleSheet() == applied; }));
  EXPECT_TRUE(QTest::qWaitFor(
      [&] {
        return !test::Animating(window) &&
               (!pane || (!test::Animating(pane->coverFlow()->cards()) &&
                          !pane->library()->isTurningPage() &&
                          !pane->library()->navigator()->isMoving()));
      },
      test::kWaitMs));
  if (pane) {
    EXPECT_EQ(QPoint(0, 81), pane->pos());
  }
}

void MainWindowLoggedOut(WindowScreenshotTest& t) {
  cvgame30* window = StartMainWindow(t);
  t.app()->showMainWidget();
  Settle(window, "cvgame_main_bkg.png");
  t.Shoot(window, "main_window_logged_out");
}

// Three downloads and the speeds in the footer, also saved alone.
void MainWindowLoggedIn(WindowScreenshotTest& t) {
  cvgame30* window = StartMainWindow(t);
  for (p2sp::did did : {1, 2, 3}) {
    p2sp::download download;
    download.did_ = did;
    download.gid_ = 100 + did;
    download.status_ = p2sp::download_downloading;
    t.root()->SetDownload(download);
    p2sp::game game;
    game.gid_ = download.gid_;
    game.name_ = u"Game " + base::ASCIIToUTF16(std::to_string(game.gid_));
    t.root()->SetGame(game);
  }
  t.root()->SetTotalSpeed(1536 * 1024, 200 * 1024);
  window->findChild<MainMygameWidget*>()->InitData();
  LogIn(t, window);
  // The rows' machines have started: the second tick slides them into the
  // download layout.
  QCoreApplication::processEvents();
  t.app()->rooTimerOut();
  Settle(window, "cvgame_allgame_bkg.png");
  const QImage shot = t.Shoot(window, "main_window_logged_in");
  const QString footer = QFileInfo(t.path()).dir().filePath("main_footer.png");
  EXPECT_TRUE(shot.copy(0, 623, 1000, 37).save(footer));
}

// The all-games pane with the eighteen games, logged in; null on failure.
MainAllgameWidget* ShowAllGames(WindowScreenshotTest& t, cvgame30** window) {
  t.fakes().roots().SetUpEachRoot(AddEighteenGames);
  EXPECT_TRUE(t.fakes().Init());
  *window = t.app()->getMainWindow();
  (*window)->setAnimationDuration(1);
  auto* pane = (*window)->findChild<MainAllgameWidget*>();
  if (!pane ||
      !QTest::qWaitFor([pane] { return pane->coverFlow()->CardCount() == 18; }, 10000)) {
    ADD_FAILURE() << "no cover flow of eighteen cards";
    return nullptr;
  }
  LogIn(t, *window);
  (*window)->gotoAllgameView();
  Settle(*window, "cvgame_allgame_bkg.png", pane);
  return pane;
}

void AllGamesCoverFlow(WindowScreenshotTest& t) {
  cvgame30* window = nullptr;
  MainAllgameWidget* pane = ShowAllGames(t, &window);
  ASSERT_NE(nullptr, pane);
  pane->TimerAnimatorCancel();
  t.Shoot(window, "allgame_pane_cover_flow");
}

void AllGamesLibrary(WindowScreenshotTest& t) {
  cvgame30* window = nullptr;
  MainAllgameWidget* pane = ShowAllGames(t, &window);
  ASSERT_NE(nullptr, pane);
  pane->findChild<QPushButton*>("pushButton_changeView")->click();
  Settle(window, "cvgame_allgame_bkg.png", pane);
  t.Shoot(window, "allgame_pane_library");
}

// The flying icon over the main window: halfway along its arc, and where
// it rests over the my-games tab at the end of the move, partly faded. Its
// square shows the window beneath around the icon.
void FlyingIconInMidFlight(WindowScreenshotTest& t) {
  t.fakes().services().deployment_values = BlankDetailsPage;
  ASSERT_TRUE(t.fakes().Init());
  cvgame30* main_window = t.app()->getMainWindow();
  main_window->setAnimationDuration(1);
  main_window->move(0, 0);
  t.app()->showMainWidget();
  Settle(main_window, "cvgame_main_bkg.png");
  const QImage still = t.Shoot(main_window, "install_animation_mid_flight");

  t.app()->ShowInstallAnimation(3, main_window->mapToGlobal(QPoint(620, 420)));
  auto* flying = main_window->findChild<GameInstallAnimatingWidget*>();
  ASSERT_NE(nullptr, flying);
  for (const auto& frame : {std::make_pair(kFlightMs / 2, "install_animation_mid_flight"),
                            std::make_pair(kFlightMs, "install_animation_at_rest")}) {
    SCOPED_TRACE(frame.second);
    flying->animationGroup()->pause();
    flying->animationGroup()->setCurrentTime(frame.first);
    const QImage shot = t.Shoot(main_window, frame.second);
    const QRect square = flying->geometry().intersected(main_window->rect());
    ASSERT_FALSE(square.isEmpty());
    // Its corners are the window's.
    const QPoint corner = square.bottomLeft() + QPoint(1, -1);
    EXPECT_EQ(still.pixel(corner), shot.pixel(corner));
    EXPECT_NE(still.copy(square), shot.copy(square));
  }
}

// --- Panes and views -------------------------------------------------------

// A game's page from a local HTML file on nginx (named by the per-game value
// 31, for a game the local game list does not name).
void DetailsWindow(WindowScreenshotTest& t) {
  if (!test::NginxServer::IsAvailable())
    GTEST_SKIP() << "nginx is not installed";
  t.fakes().services().deployment_values = BlankDetailsPage;
  ASSERT_TRUE(t.fakes().Init());
  const std::string www = t.fakes().folder().Child("www");
  ASSERT_TRUE(test::WriteFileMakingFolders(www + "/pages/16.html", kDetailsPage));
  test::NginxServer nginx(www);
  ASSERT_TRUE(nginx.Start()) << nginx.error();

  const p2sp::gid kGid = 16;
  p2sp::set_game_value(kGid, p2sp::k_game_details_info, nginx.Url("/pages/16.html"));
  p2sp::game game;
  game.gid_ = kGid;
  game.name_ = u"星海远航";
  p2sp::fill_game_info(&game);
  t.root()->SetGame(game);

  t.app()->ShowGameDetails(kGid);
  GameInfoDetailsWidget* window = t.app()->getGameInfoDetailsWidget();
  ASSERT_TRUE(window->isVisible());
  QWebFrame* frame = window->webPage()->page()->mainFrame();
  ASSERT_TRUE(
      QTest::qWaitFor([&] { return !frame->findFirstElement("#body").isNull(); }, 10000));
  t.app()->rooTimerOut();
  window->move(100, 80);
  t.Shoot(window, "details_window");

  // A download from it: the icon, a window of its own, flies from the button
  // over the window and out over its top edge, towards the my-games tab of
  // the main window below; the screen around both shows it whole.
  auto* button = window->findChild<QPushButton*>("pushButton_download");
  ASSERT_NE(nullptr, button);
  t.app()->ShowInstallAnimation(kGid, button->mapToGlobal(button->rect().center()));
  GameInstallAnimatingWidget* flying = nullptr;
  for (QWidget* top : QApplication::topLevelWidgets()) {
    if (auto* icon = qobject_cast<GameInstallAnimatingWidget*>(top))
      flying = icon;
  }
  ASSERT_NE(nullptr, flying);
  flying->animationGroup()->pause();
  flying->animationGroup()->setCurrentTime(kFlightMs / 2);
  QApplication::processEvents();
  const QRect icon(flying->mapToGlobal(QPoint(0, 0)), flying->size());
  EXPECT_FALSE(window->frameGeometry().contains(icon));
  const QRect area = window->frameGeometry().united(icon).adjusted(-20, -20, 20, 20);
  EXPECT_FALSE(test::SaveScreenArea(area, "details_window_download_flight").empty());
}

// Another game's details while its page server holds the answer (the panel
// says it loads, the download button waits), and after the server failed.
void DetailsWindowLoadingAndFailed(WindowScreenshotTest& t) {
  t.fakes().services().deployment_values = BlankDetailsPage;
  ASSERT_TRUE(t.fakes().Init());
  // Held until the row ends; the handler shares the latch, so a request
  // still held then is safe.
  struct Latch {
    std::mutex mutex;
    std::condition_variable released_signal;
    bool released = false;
    void Release() {
      {
        std::lock_guard<std::mutex> lock(mutex);
        released = true;
      }
      released_signal.notify_all();
    }
  };
  auto latch = std::make_shared<Latch>();
  test::HttpTestServer server;
  struct ReleaseAtEnd {
    std::shared_ptr<Latch> latch;
    ~ReleaseAtEnd() { latch->Release(); }
  } release_at_end{latch};
  server.SetHandler("/held.html", [latch](const test::HttpRequest&) {
    std::unique_lock<std::mutex> lock(latch->mutex);
    latch->released_signal.wait(lock, [&] { return latch->released; });
    return test::HttpResponse::Ok("<html></html>");
  });
  server.SetRoute("/missing.html", test::HttpResponse::Status(404));
  const struct {
    p2sp::gid gid;
    const char16_t* name;
    std::string page;
    const char* shot;
  } kShots[] = {
      {16, u"星海远航", server.Url("/held.html"), "details_window_loading"},
      {17, u"龙城传说", server.Url("/missing.html"), "details_window_failed"},
  };
  GameInfoDetailsWidget* window = t.app()->getGameInfoDetailsWidget();
  for (const auto& shot : kShots) {
    p2sp::game game;
    game.gid_ = shot.gid;
    game.name_ = shot.name;
    game.details_info_ = shot.page;
    t.root()->SetGame(game);
    t.app()->ShowGameDetails(shot.gid);
    ASSERT_TRUE(window->isVisible());
    if (shot.gid == 17) {
      ASSERT_TRUE(QTest::qWaitFor(
          [&] {
            return window->pageState() == GameInfoDetailsWidget::PageState::kFailed;
          },
          10000));
    }
    t.app()->rooTimerOut();
    window->move(100, 80);
    t.Shoot(window, shot.shot);
  }
}

// The details of a game whose page server never answers, opened from the
// main window: centred over it, the page given up at the load's deadline.
void DetailsWindowOverTheMainWindow(WindowScreenshotTest& t) {
  cvgame30* main = StartMainWindow(t);
  t.app()->showMainWidget();
  Settle(main, "cvgame_main_bkg.png");
  struct Latch {
    std::mutex mutex;
    std::condition_variable released_signal;
    bool released = false;
  };
  auto latch = std::make_shared<Latch>();
  test::HttpTestServer server;
  struct ReleaseAtEnd {
    std::shared_ptr<Latch> latch;
    ~ReleaseAtEnd() {
      {
        std::lock_guard<std::mutex> lock(latch->mutex);
        latch->released = true;
      }
      latch->released_signal.notify_all();
    }
  } release_at_end{latch};
  server.SetHandler("/hung.html", [latch](const test::HttpRequest&) {
    std::unique_lock<std::mutex> lock(latch->mutex);
    latch->released_signal.wait(lock, [&] { return latch->released; });
    return test::HttpResponse::Ok("<html></html>");
  });
  p2sp::game game;
  game.gid_ = 16;
  game.name_ = u"星海远航";
  game.details_info_ = server.Url("/hung.html");
  t.root()->SetGame(game);
  GameInfoDetailsWidget* window = t.app()->getGameInfoDetailsWidget();
  window->setPageLoadDeadline(std::chrono::milliseconds(500));
  t.app()->ShowGameDetails(16);
  ASSERT_TRUE(window->isVisible());
  ASSERT_TRUE(QTest::qWaitFor(
      [&] { return window->pageState() == GameInfoDetailsWidget::PageState::kFailed; },
      10000));
  t.app()->rooTimerOut();
  EXPECT_EQ(main->frameGeometry().center(), window->frameGeometry().center());
  ASSERT_TRUE(QTest::qWaitForWindowExposed(window));
  EXPECT_FALSE(
      test::SaveScreenArea(main->frameGeometry(), "details_window_over_main_window")
          .empty());
}

// The eighteen games in a 1000 x 542 view over the all-games background, the
// front card hovered with its buttons.
void CoverFlow(WindowScreenshotTest& t) {
  test::FakeRoot root(nullptr);
  AddEighteenGames(&root);
  test::RecordingCardHost host(&root);
  QWidget pane;
  pane.setObjectName("allgamePane");
  pane.setAttribute(Qt::WA_StyledBackground);
  pane.setFixedSize(1000, 542);
  pane.setStyleSheet(
      "QWidget#allgamePane{border-image: "
      "url(:/img/Resources/img/cvgame_allgame_bkg.png);}");
  auto* flow = new GameCoverFlowWidget(&pane, &host);
  flow->setGeometry(0, 0, 1000, 542);
  flow->InitData();
  ASSERT_EQ(18, flow->CardCount());
  GameCardItem* front = flow->cards()[4];
  EXPECT_TRUE(test::WaitUntilStill(flow->cards()));
  front->updateP2SPInfo();
  front->ShowButtons(true);
  t.Shoot(&pane, "cover_flow");
}

// The library grid of twelve games in four classes over the all-games
// background, its first page shown.
class LibraryScene {
 public:
  explicit LibraryScene(WindowScreenshotTest& t) {
    EXPECT_TRUE(t.fakes().Init());
    t.root()->SetClasses({{0, u"角色扮演"}, {1, u"休闲"}, {2, u"动作"}, {3, u"射击"}});
    const struct {
      p2sp::gid id;
      const char16_t* name;
      int class_id;
      int local_state;
    } kGames[] = {
        {16, u"天穹之城", 0, p2sp::local_not_installed},
        {2801, u"海岛奇缘", 1, p2sp::local_playable},
        {4, u"龙之谷", 0, p2sp::local_not_installed},
        {11, u"星际远征体验版", 3, p2sp::local_not_installed},
        {33, u"剑影", 2, p2sp::local_not_installed},
        {3, u"幻想三国", 0, p2sp::local_playable},
        {26, u"赛车狂人", 1, p2sp::local_not_installed},
        {8, u"魔域", 0, p2sp::local_not_installed},
        {5, u"萌宠乐园", 1, p2sp::local_not_installed},
        {1, u"武林外传", 2, p2sp::local_not_installed},
        {68, u"空战英雄", 3, p2sp::local_not_installed},
        {900, u"休闲体验", 1, p2sp::local_not_installed},
    };
    for (const auto& entry : kGames) {
      p2sp::game game;
      game.gid_ = entry.id;
      game.name_ = entry.name;
      game.class_ = entry.class_id;
      game.local_state_ = entry.local_state;
      t.root()->SetGame(game);
    }
    window_.setFixedSize(1000, 542);
    auto* background = new QLabel(&window_);
    background->setGeometry(0, 0, 1000, 542);
    background->setPixmap(QPixmap(ImagePath("cvgame_allgame_bkg.png")));
    view_ = new GameLibraryWidget(&window_);
    view_->setGeometry(0, 0, 1000, 542);
    emit t.app()->RootInterfaceValuabled();
    window_.show();
    EXPECT_TRUE(QTest::qWaitForWindowExposed(&window_));
    t.app()->rooTimerOut();
    EXPECT_TRUE(PageTurned());
    EXPECT_TRUE(MaskSlid());
  }

  QWidget* window() { return &window_; }
  GameLibraryWidget* view() { return view_; }

  // Wait for the page turn, for the bar's mask to end.
  bool PageTurned() {
    return QTest::qWaitFor([this] { return !view_->isTurningPage(); }, 2000);
  }
  bool MaskSlid() {
    return QTest::qWaitFor([this] { return !view_->navigator()->isMoving(); }, 2000);
  }

  // Moves the pointer off the tiles.
  void PointAway() { QTest::mouseMove(view_->viewport(), QPoint(990, 530)); }

 private:
  QWidget window_;
  GameLibraryWidget* view_ = nullptr;
};

// The first page with a hovered tile and the hot, new and trial labels.
void LibraryPageHovered(WindowScreenshotTest& t) {
  LibraryScene scene(t);
  GameLibraryItem* hovered = nullptr;
  for (GameLibraryItem* tile : scene.view()->tiles()) {
    if (tile->gameId() == 4)
      hovered = tile;
  }
  ASSERT_NE(nullptr, hovered);
  QTest::mouseMove(scene.view()->viewport(),
                   scene.view()->mapFromScene(hovered->pos() + QPointF(109, 90)));
  EXPECT_TRUE(QTest::qWaitFor(
      [hovered] { return hovered->detailsButton()->geometry().top() == 156; }, 2000));
  t.Shoot(scene.window(), "library_page_hovered");
}

// The tiles of one class after the bar's mask slid to it.
void LibraryCategoryFilter(WindowScreenshotTest& t) {
  LibraryScene scene(t);
  scene.PointAway();
  scene.view()->navigator()->chooseFilter(2);
  ASSERT_TRUE(scene.MaskSlid());
  ASSERT_TRUE(scene.PageTurned());
  ASSERT_EQ(1, scene.view()->category());
  ASSERT_EQ(4, scene.view()->tiles().size());
  t.Shoot(scene.window(), "library_category_filter");
}

// A page turned: the band behind the bar and the bar stay where they were on
// screen.
void LibrarySecondPage(WindowScreenshotTest& t) {
  LibraryScene scene(t);
  scene.PointAway();
  scene.view()->ShowNextPage();
  ASSERT_EQ(1, scene.view()->page());
  ASSERT_TRUE(scene.PageTurned());
  t.Shoot(scene.window(), "library_second_page");
}

// My-games rows of the given games one under another, in a plain widget of
// the windows' colour as wide as a row and its margins.
class RowColumn {
 public:
  explicit RowColumn(std::initializer_list<p2sp::gid> ids) {
    host_.setObjectName("host");
    host_.setFixedSize(224 + 2 * kMargin,
                       static_cast<int>(ids.size()) * kRowHeight + 2 * kMargin);
    QPalette palette = host_.palette();
    palette.setColor(QPalette::Window, QColor(kBackground));
    host_.setPalette(palette);
    host_.setAutoFillBackground(true);
    int top = kMargin;
    for (p2sp::gid id : ids) {
      auto* row = new CustomListItem(id, &host_, new QListWidgetItem(&list_));
      row->move(kMargin, top);
      top += kRowHeight;
      rows_.push_back(row);
    }
  }

  // Refreshes the rows; true once they stand still.
  bool Refresh() {
    QCoreApplication::processEvents();
    for (CustomListItem* row : rows_)
      row->updateP2SPInfo();
    return test::WaitUntilStill(&host_);
  }

  QWidget* host() { return &host_; }
  CustomListItem* row(size_t index) { return rows_[index]; }

 private:
  static constexpr int kRowHeight = 160;
  static constexpr int kMargin = 10;

  QWidget host_;
  QListWidget list_;
  std::vector<CustomListItem*> rows_;
};

// The four layouts in a plain widget of the windows' colour.
void MygameRows(WindowScreenshotTest& t) {
  ASSERT_TRUE(t.fakes().Init());
  AddFourGames(t.root(), 1000, p2sp::local_need_upgrade);
  RowColumn column({3, 1000, 1001, 1002});
  EXPECT_TRUE(column.Refresh());
  t.Shoot(column.host(), "mygame_rows");
}

// The rows' states of a download that does not run: being added while its
// server has not answered (waiting, cancelled by its delete), downloading
// while nothing arrives (connecting), and completed but not installed (the
// install offered again).
void MygameRowStates(WindowScreenshotTest& t) {
  ASSERT_TRUE(t.fakes().Init());
  test::FakeRoot* root = t.root();
  root->SetGame(test::ShownGame(3, p2sp::local_not_installed, "星海远征"));
  p2sp::download adding = test::ShownDownload(1, 3, p2sp::download_adding);
  adding.size_ = 0;
  adding.progress_.verified_ = 0;
  adding.speed_.download_speed_ = 0;
  root->SetDownload(adding);
  root->SetGame(test::ShownGame(4, p2sp::local_not_installed, "龙城传说"));
  p2sp::download stalled = test::ShownDownload(2, 4, p2sp::download_downloading);
  stalled.speed_.download_speed_ = 0;
  root->SetDownload(stalled);
  root->SetGame(test::ShownGame(5, p2sp::local_not_installed, "剑影江湖"));
  p2sp::download completed = test::ShownDownload(6, 5, p2sp::download_completed);
  completed.progress_.verified_ = completed.size_;
  completed.speed_.download_speed_ = 0;
  root->SetDownload(completed);
  root->SetGame(test::ShownGame(7, p2sp::local_not_installed, "天剑奇缘"));
  p2sp::download installing = test::ShownDownload(8, 7, p2sp::download_completed);
  installing.progress_.verified_ = installing.size_;
  installing.speed_.download_speed_ = 0;
  root->SetDownload(installing);
  RowColumn column({3, 4, 5, 7});
  EXPECT_TRUE(column.Refresh());
  EXPECT_TRUE(column.row(0)->findChild<QPushButton*>("btn_delete_task")->isEnabled());
  EXPECT_EQ(QString("连接中..."),
            column.row(1)->findChild<QLabel*>("label_dlspeed")->text());
  EXPECT_EQ(QString("安装游戏"),
            column.row(2)->findChild<QLabel*>("label_dlspeed")->text());
  // The same completed download while its install runs.
  column.row(3)->slotGameInstallBlockGame(7, true);
  column.row(3)->slotGameInstallBeginGame(7);
  EXPECT_TRUE(column.Refresh());
  EXPECT_EQ(QString("正在安装..."),
            column.row(3)->findChild<QLabel*>("label_waiting")->text());
  t.Shoot(column.host(), "mygame_row_states");

  // Two completed downloads queued for their installs: the first installs,
  // the second waits for it.
  RowColumn queue({7, 5});
  queue.row(0)->slotGameInstallBlockGame(7, true);
  queue.row(0)->slotGameInstallBeginGame(7);
  queue.row(1)->slotGameInstallBlockGame(5, true);
  EXPECT_TRUE(queue.Refresh());
  EXPECT_EQ(QString("正在安装..."),
            queue.row(0)->findChild<QLabel*>("label_waiting")->text());
  EXPECT_EQ(QString("等待安装..."),
            queue.row(1)->findChild<QLabel*>("label_waiting")->text());
  t.Shoot(queue.host(), "mygame_row_install_queue");
}

// The rows of downloads whose package server answered in place of the
// file: an error status while the connections retry, and data that failed
// its checks, the download stopped for it (its start button resumes it).
void MygameRowServerAnswers(WindowScreenshotTest& t) {
  ASSERT_TRUE(t.fakes().Init());
  test::FakeRoot* root = t.root();
  root->SetGame(test::ShownGame(4, p2sp::local_not_installed, "龙城传说"));
  p2sp::download retrying = test::ShownDownload(2, 4, p2sp::download_downloading);
  retrying.speed_.download_speed_ = 0;
  retrying.progress_.verified_ = 0;
  retrying.server_answer_.http_code_ = 500;
  root->SetDownload(retrying);
  root->SetGame(test::ShownGame(5, p2sp::local_not_installed, "剑影江湖"));
  p2sp::download damaged = test::ShownDownload(6, 5, p2sp::download_stopped);
  damaged.speed_.download_speed_ = 0;
  damaged.progress_.verified_ = damaged.size_ / 5;
  damaged.server_answer_.bad_data_ = true;
  root->SetDownload(damaged);
  RowColumn column({4, 5});
  EXPECT_TRUE(column.Refresh());
  EXPECT_EQ(QString("服务器出错（500），正在重试…"),
            column.row(0)->findChild<QLabel*>("label_dlspeed")->text());
  EXPECT_EQ(QString("服务器上的文件已损坏…"),
            column.row(1)->findChild<QLabel*>("label_dlspeed")->text());
  t.Shoot(column.host(), "mygame_row_server_answers");
}

// The rows of downloads stopped by their disk: a full disk (the download
// folder takes writes, so the file could not be written for space), a disk
// that failed a write and a file another program holds; their start
// buttons resume them.
void MygameRowFileErrors(WindowScreenshotTest& t) {
  ASSERT_TRUE(t.fakes().Init());
  test::ScopedTempFolder downloads;
  ASSERT_TRUE(
      SettingsFile(SettingsFilePath())
          .WriteText(SettingsKey::kPath, QString::fromStdString(downloads.path() + "/")));
  test::FakeRoot* root = t.root();
  root->SetGame(test::ShownGame(4, p2sp::local_not_installed, "龙城传说"));
  p2sp::download full = test::ShownDownload(2, 4, p2sp::download_stopped);
  full.speed_.download_speed_ = 0;
  full.progress_.verified_ = full.size_ / 3;
  full.file_error_ = p2sp::p2sp_err_file_create;
  // The row looks at the download's own folder, off the GUI thread.
  p2sp::task_downloading package;
  package.save_path_ = base::UTF8ToUTF16(downloads.path() + "/");
  full.packages_[0] = package;
  root->SetDownload(full);
  root->SetGame(test::ShownGame(5, p2sp::local_not_installed, "剑影江湖"));
  p2sp::download failing = test::ShownDownload(6, 5, p2sp::download_stopped);
  failing.speed_.download_speed_ = 0;
  failing.progress_.verified_ = failing.size_ / 5;
  failing.file_error_ = p2sp::p2sp_err_save_dir_io_error;
  root->SetDownload(failing);
  root->SetGame(test::ShownGame(6, p2sp::local_not_installed, "星河战记"));
  p2sp::download held = test::ShownDownload(7, 6, p2sp::download_stopped);
  held.speed_.download_speed_ = 0;
  held.progress_.verified_ = held.size_ / 2;
  held.file_error_ = p2sp::p2sp_err_file_in_use;
  root->SetDownload(held);
  root->SetGame(test::ShownGame(7, p2sp::local_not_installed, "幻海奇缘"));
  p2sp::download gone = test::ShownDownload(8, 7, p2sp::download_stopped);
  gone.speed_.download_speed_ = 0;
  // After a restart: nothing of the file is left to count.
  gone.progress_.verified_ = 0;
  gone.file_error_ = p2sp::p2sp_err_file_gone;
  root->SetDownload(gone);
  RowColumn column({4, 5, 6, 7});
  EXPECT_TRUE(column.Refresh());
  QLabel* full_text = column.row(0)->findChild<QLabel*>("label_dlspeed");
  EXPECT_TRUE(QTest::qWaitFor(
      [full_text] { return full_text->text() == QString("磁盘空间不足…"); },
      test::kWaitMs))
      << full_text->text().toStdString();
  EXPECT_TRUE(full_text->toolTip().contains("下载目录所在磁盘空间不足"));
  EXPECT_EQ(QString("磁盘读写出错…"),
            column.row(1)->findChild<QLabel*>("label_dlspeed")->text());
  QLabel* held_text = column.row(2)->findChild<QLabel*>("label_dlspeed");
  EXPECT_EQ(QString("文件被其他程序占用…"), held_text->text());
  EXPECT_TRUE(held_text->toolTip().contains("正被其他程序使用"));
  QLabel* gone_text = column.row(3)->findChild<QLabel*>("label_dlspeed");
  EXPECT_EQ(QString("已下载的部分不在目录中…"), gone_text->text());
  EXPECT_TRUE(gone_text->toolTip().contains("已下载的部分已不在下载目录中"));
  EXPECT_TRUE(column.row(0)->findChild<QPushButton*>("btn_start")->isEnabled());
  t.Shoot(column.host(), "mygame_row_file_errors");
}

// Refreshes the pane's rows; true once they stand still.
bool SettleRows(MainMygameWidget* pane) {
  QCoreApplication::processEvents();
  for (int index = 0; index < pane->rowCount(); ++index)
    pane->rowAt(index)->updateP2SPInfo();
  QCoreApplication::processEvents();  // The machines take their transitions.
  return test::WaitUntilStill(pane);
}

// The three rows in view: playable (selected), downloading, waiting.
void MygamePaneRows(WindowScreenshotTest& t) {
  ASSERT_TRUE(t.fakes().Init());
  AddFourGames(t.root(), 4, p2sp::local_not_installed);
  ASSERT_TRUE(SettingsFile(SettingsFilePath())
                  .WriteText(SettingsKey::kGamesMyGame, "1002,4,3,1001"));
  MainMygameWidget pane(nullptr);
  pane.InitData();
  ASSERT_EQ(4, pane.rowCount());
  EXPECT_TRUE(SettleRows(&pane));
  t.Shoot(&pane, "mygame_pane_rows");
}

// The pane made tall enough for the four rows, each in view.
void MygamePaneFourLayouts(WindowScreenshotTest& t) {
  constexpr int kRows = 4;
  ASSERT_TRUE(t.fakes().Init());
  AddFourGames(t.root(), 4, p2sp::local_not_installed);
  ASSERT_TRUE(SettingsFile(SettingsFilePath())
                  .WriteText(SettingsKey::kGamesMyGame, "3,4,1001,1002"));
  MainMygameWidget pane(nullptr);
  pane.InitData();
  ASSERT_EQ(kRows, pane.rowCount());
  // The list (230 x 480 in the form) grows by the rows it could not show.
  auto* list = pane.findChild<QListWidget*>();
  ASSERT_NE(nullptr, list);
  const int extra =
      kRows * MainMygameWidget::kRowHeight + 2 * list->frameWidth() - list->height();
  list->setFixedHeight(list->height() + extra);
  pane.setFixedHeight(pane.height() + extra);
  ASSERT_TRUE(SettleRows(&pane));
  for (int index = 0; index < pane.rowCount(); ++index) {
    SCOPED_TRACE(index);
    const QRect shown = list->visualItemRect(pane.rowAt(index)->listItem());
    EXPECT_TRUE(list->viewport()->rect().contains(shown));
  }
  t.Shoot(&pane, "mygame_pane_four_layouts");
}

// Nine games, three in view, scrolled halfway: the scroll bar beside the
// rows, and at its end the last row in view.
void MygamePaneManyGames(WindowScreenshotTest& t) {
  ASSERT_TRUE(t.fakes().Init());
  AddFourGames(t.root(), 4, p2sp::local_not_installed);
  for (p2sp::gid id : {16, 33, 68, 5, 1})
    t.root()->SetGame(test::ShownGame(id, p2sp::local_playable, "江湖风云"));
  MainMygameWidget pane(nullptr);
  pane.InitData();
  ASSERT_EQ(9, pane.rowCount());
  pane.show();
  auto* list = pane.findChild<QListWidget*>();
  ASSERT_NE(nullptr, list);
  QScrollBar* bar = list->verticalScrollBar();
  ASSERT_TRUE(QTest::qWaitFor([bar] { return bar->maximum() == 6; }, test::kWaitMs));
  EXPECT_TRUE(bar->isVisible());
  bar->setValue(bar->maximum());
  EXPECT_TRUE(
      list->viewport()->rect().contains(list->visualItemRect(pane.rowAt(8)->listItem())));
  bar->setValue(3);
  ASSERT_TRUE(SettleRows(&pane));
  t.Shoot(&pane, "mygame_pane_many_games");
}

// Three saved rows, the middle game's folder not answering the start's
// check yet: its row keeps its place, waiting.
void MygamePaneUncheckedGame(WindowScreenshotTest& t) {
  ASSERT_TRUE(t.fakes().Init());
  t.root()->SetGame(test::ShownGame(16, p2sp::local_playable, "江湖风云"));
  t.root()->SetGame(test::ShownGame(33, p2sp::local_not_installed, "江湖风云"));
  t.root()->SetGame(test::ShownGame(68, p2sp::local_playable, "江湖风云"));
  t.root()->SetUncheckedGames({33});
  ASSERT_TRUE(
      SettingsFile(SettingsFilePath()).WriteText(SettingsKey::kGamesMyGame, "16,33,68"));
  MainMygameWidget pane(nullptr);
  pane.InitData();
  ASSERT_EQ(3, pane.rowCount());
  EXPECT_EQ(33, pane.rowAt(1)->gameid());
  ASSERT_TRUE(SettleRows(&pane));
  t.Shoot(&pane, "mygame_pane_unchecked_game");
}

// Three saved rows, the middle game's check could not be made (the look
// program failed): its row says so, the sentence in its tip.
void MygamePaneCheckFailedGame(WindowScreenshotTest& t) {
  ASSERT_TRUE(t.fakes().Init());
  t.root()->SetGame(test::ShownGame(16, p2sp::local_playable, "江湖风云"));
  t.root()->SetGame(test::ShownGame(33, p2sp::local_not_installed, "江湖风云"));
  t.root()->SetGame(test::ShownGame(68, p2sp::local_playable, "江湖风云"));
  t.root()->SetUncheckedGames({33});
  t.root()->SetCheckFailedGames({33});
  ASSERT_TRUE(
      SettingsFile(SettingsFilePath()).WriteText(SettingsKey::kGamesMyGame, "16,33,68"));
  MainMygameWidget pane(nullptr);
  pane.InitData();
  ASSERT_EQ(3, pane.rowCount());
  ASSERT_TRUE(SettleRows(&pane));
  const QLabel* waiting = pane.rowAt(1)->findChild<QLabel*>("label_waiting");
  EXPECT_EQ(QString("客户端辅助程序缺失…"), waiting->text());
  EXPECT_EQ(LookProgramMissingText(), waiting->toolTip());
  EXPECT_LE(waiting->fontMetrics().horizontalAdvance(waiting->text()), waiting->width());
  t.Shoot(&pane, "mygame_pane_check_failed_game");
}

void MygamePaneEmpty(WindowScreenshotTest& t) {
  ASSERT_TRUE(t.fakes().Init());
  MainMygameWidget pane(nullptr);
  pane.InitData();
  ASSERT_EQ(0, pane.rowCount());
  EXPECT_TRUE(SettleRows(&pane));
  t.Shoot(&pane, "mygame_pane_empty");
}

// --- Dialogs and boxes -----------------------------------------------------

// In a host that draws the main window's background, as the main window does
// behind the pane.
void LoginPane(WindowScreenshotTest& t) {
  QWidget host;
  host.setObjectName("loginHost");
  host.setAttribute(Qt::WA_StyledBackground);
  host.setFixedSize(1000, 542);
  host.setStyleSheet(
      "QWidget#loginHost{border-image: url(:/img/Resources/img/cvgame_main_bkg.png);}");
  auto* pane = new MainLoginWidget(&host);
  pane->findChild<QLineEdit*>("lineEdit_username")->setText("user@example.com");
  pane->findChild<QLineEdit*>("lineEdit_password")->setText("123456");
  pane->findChild<QCheckBox*>("checkBox_autologin")->setChecked(true);
  t.Shoot(&host, "login_pane");
}

// The main window hidden in the tray: every entry enabled.
void TrayMenu(WindowScreenshotTest& t) {
  QWidget hidden_main_window;
  cvSystrayMenu menu(nullptr);
  menu.setMainWindowSource([&] { return &hidden_main_window; });
  menu.popup(QPoint(200, 200));
  t.Shoot(&menu, "tray_menu");
  menu.hide();
}

void InitialisationDialog(WindowScreenshotTest& t) {
  cvGameInitializeDialog dialog(nullptr, Qt::WindowFlags(), [] { return 2; });
  dialog.setProgress(p2sp::p2sp_err_ok, 3, 7);
  dialog.CheckInitialize();
  t.ShootOnBackground(&dialog, "initialize_dialog", QPoint(450, 10));
}

// The demo's site address, and one too long for its line (elided in the
// middle).
void AboutBox(WindowScreenshotTest& t) {
  QCoreApplication::setApplicationVersion("3.0.1.7");
  const struct {
    const char* shot;
    std::string site;
  } kShots[] = {
      {"about_box", "http://127.0.0.1:57545/pages/event.html"},
      {"about_box_long_link",
       "http://127.0.0.1:57545/publisher/downloads/desktop/latest/index.html"},
  };
  for (const auto& shot : kShots) {
    SetDeploymentValuesSource([site = shot.site] {
      DeploymentValues values = DefaultDeploymentValues();
      values.about_site = site;
      return values;
    });
    AboutWidget box(nullptr, Qt::WindowFlags());
    t.ShootOnBackground(&box, shot.shot, kFrameBackground);
  }
  SetDeploymentValuesSource(nullptr);
}

void NoticeBox(WindowScreenshotTest& t) {
  cvMessagebox box(nullptr, Qt::WindowFlags());
  t.ShootBox("message_box_notice", [&] {
    box.ShowMessage("您的文件下载目录不可用，请重新选择保存路径", "提示");
  });
}

void YesNoBox(WindowScreenshotTest& t) {
  cvgameMessageBoxYesNo box(nullptr, Qt::WindowFlags());
  t.ShootBox("message_box_yes_no",
             [&] { box.ShowMessage("确定要删除该任务？", "提示"); });
}

void DiskFullBox(WindowScreenshotTest& t) {
  cvMessageBoxDiskFull box(nullptr, Qt::WindowFlags());
  t.ShootBox("message_box_disk_full", [&] { box.ShowMessage(); });
}

void LoginEmptyNameBox(WindowScreenshotTest& t) {
  MainLoginWidget pane(nullptr);
  t.ShootBox("login_empty_name_box",
             [&] { pane.findChild<QPushButton*>("pushButton_login")->click(); });
}

void LoginFailureBox(WindowScreenshotTest& t) {
  cvMessagebox box(nullptr, Qt::WindowFlags());
  t.ShootBox("login_failure_box", [&] {
    box.ShowMessage("对不起，您输入的用户名或密码有误，请重新输入。", "登陆失败");
  });
}

// The box of a folder the engine cannot create files in.
void FolderNotWritableBox(WindowScreenshotTest& t) {
  ASSERT_TRUE(t.fakes().Init());
  cvMessagebox box(nullptr, {});
  t.ShootBox("message_box_folder_not_writable", [&] {
    box.ShowMessage(P2spErrorText(p2sp::p2sp_err_file_create, false), "提示");
  });
}

// The boxes of a start that ends because the catalogue did not come, because
// the program had no descriptor left to fetch it, and because the engine
// library is missing.
void StartFailureBoxes(WindowScreenshotTest& t) {
  const struct {
    const char* shot;
    p2sp::p2sp_error error;
  } kShots[] = {
      {"message_box_start_server_away", p2sp::p2sp_err_config_xml},
      {"message_box_start_too_many_open_files", p2sp::p2sp_err_too_many_open_files},
      {"message_box_start_engine_missing", p2sp::p2sp_err_engine_missing},
  };
  for (const auto& shot : kShots) {
    cvMessagebox box(nullptr, {});
    t.ShootBox(shot.shot, [&] {
      box.ShowMessage(InitializeFailureText(shot.error), QString("Corvina下载器"));
    });
  }
}

// The box of a token launch for a game the root does not know.
void GameLauncherFailureBox(WindowScreenshotTest& t) {
  ASSERT_TRUE(t.fakes().Init());
  GameLauncher* launcher = t.app()->getGameLauncher();
  ASSERT_NE(nullptr, launcher);
  const std::string text = t.ShootBox("game_launcher_failure_box", [&] {
    EXPECT_FALSE(launcher->LaunchGameWithToken(4, "TOK"));
  });
  EXPECT_EQ(
      "Taldrune游戏启动游戏失败：未找到该游戏[4]\n"
      "游戏列表中没有这个游戏，请重新启动客户端后再试。",
      text);
}

// The box of a game whose program is not where the list says.
void GameLauncherProgramMissingBox(WindowScreenshotTest& t) {
  const std::string kProgram = "/home/user/games/Astrevon/astrevon";
  t.fakes().roots().SetUpEachRoot([&](test::FakeRoot* root) {
    p2sp::game game = test::GameRecord(2801, p2sp::local_playable);
    game.exe_path_ = base::UTF8ToUTF16(kProgram);
    root->SetGame(game);
  });
  ASSERT_TRUE(t.fakes().Init());
  const std::string text = t.ShootBox("game_launcher_program_missing_box",
                                      [&] { EXPECT_TRUE(t.app()->LaunchGame(2801)); });
  EXPECT_EQ("启动游戏失败：找不到游戏程序 " + kProgram +
                "\n请在游戏库中点击该游戏的“下载”重新安装。",
            text);
}

// The boxes of a launch and of the settings' Apply, the installer window's
// end and the row of a download stopped for its file, with the look program
// removed from the program folder: each names it (the row in its tip) and a
// new install of the client.
void LookProgramMissing(WindowScreenshotTest& t) {
  const std::string kProgram = "/home/user/games/Astrevon/astrevon";
  t.fakes().roots().SetUpEachRoot([&](test::FakeRoot* root) {
    p2sp::game game = test::GameRecord(2801, p2sp::local_playable);
    game.exe_path_ = base::UTF8ToUTF16(kProgram);
    root->SetGame(game);
  });
  ASSERT_TRUE(t.fakes().Init());
  const std::string look =
      ProgramFolder().toStdString() + "/" + platform::kLookProgramName;
  ASSERT_EQ(0, unlink(look.c_str()));
  test::ScopedLookProgram missing(look);
  const std::string cause = LookProgramMissingText().toStdString();
  EXPECT_EQ("启动游戏失败：" + cause,
            t.ShootBox("game_launcher_look_program_missing_box",
                       [&] { EXPECT_TRUE(t.app()->LaunchGame(2801)); }));
  cvConfigWindow window(nullptr, Qt::WindowFlags());
  EXPECT_TRUE(
      QTest::qWaitFor([&window] { return !window.lookingAtFolder(); }, test::kWaitMs));
  EXPECT_EQ(cause, t.ShootBox("config_window_look_program_missing_box", [&] {
    window.clickApplyButton();
    EXPECT_TRUE(
        QTest::qWaitFor([&window] { return !window.lookingAtFolder(); }, test::kWaitMs));
  }));
  t.root()->SetGame(test::GameRecord(5, p2sp::local_not_installed, u"星海传说"));
  GameInstallerWidget installer(nullptr, Qt::WindowFlags());
  InstallOutcome outcome;
  outcome.end = InstallEnd::kNoLookProgram;
  installer.slot_ThreadGameInstallFinish(5, false, outcome);
  EXPECT_EQ(QString("游戏安装失败！\n") + LookProgramMissingText(),
            installer.findChild<QLabel*>("label_content")->text());
  t.ShootOnBackground(&installer, "installer_window_look_program_missing",
                      kFrameBackground);
  installer.StopWorker();
  // A download stopped for its file: its row cannot tell a full disk.
  test::ScopedTempFolder downloads;
  t.root()->SetGame(test::ShownGame(4, p2sp::local_not_installed, "龙城传说"));
  p2sp::download full = test::ShownDownload(2, 4, p2sp::download_stopped);
  full.speed_.download_speed_ = 0;
  full.progress_.verified_ = full.size_ / 3;
  full.file_error_ = p2sp::p2sp_err_file_create;
  p2sp::task_downloading package;
  package.save_path_ = base::UTF8ToUTF16(downloads.path() + "/");
  full.packages_[0] = package;
  t.root()->SetDownload(full);
  RowColumn column({4});
  EXPECT_TRUE(column.Refresh());
  QLabel* full_text = column.row(0)->findChild<QLabel*>("label_dlspeed");
  EXPECT_TRUE(QTest::qWaitFor(
      [full_text] { return full_text->text() == QString("客户端辅助程序缺失…"); },
      test::kWaitMs))
      << full_text->text().toStdString();
  EXPECT_EQ(LookProgramMissingText(), full_text->toolTip());
  EXPECT_TRUE(column.Refresh());
  t.Shoot(column.host(), "mygame_row_look_program_missing");
}

// The notice of a login that could not reach the account server.
void LoginServerUnreachableNotice(WindowScreenshotTest& t) {
  MainLoginWidget pane(nullptr);
  pane.findChild<QLineEdit*>("lineEdit_username")->setText("user@example.com");
  pane.findChild<QLineEdit*>("lineEdit_password")->setText("123456");
  pane.findChild<QPushButton*>("pushButton_login")->click();
  test::ModalDriver driver;
  std::string text;
  driver.RunWhenModal([&](QWidget* box) {
    if (auto* content = box->findChild<QLabel*>("label_content"))
      text = content->text().toStdString();
    t.ShootOnBackground(box, "login_server_unreachable_box", kFrameBackground);
    test::PressKey(box, Qt::Key_Escape);
  });
  emit cvgameAppDelegate::instance()->sig_login_onerror(0, au::au_connect_failed, 0);
  QCoreApplication::sendPostedEvents();
  EXPECT_EQ(0u, driver.pending());
  EXPECT_EQ(0u, text.rfind("无法连接账号服务器", 0)) << text;
}

// With limits and the disk space line.
void ConfigWindow(WindowScreenshotTest& t) {
  ASSERT_TRUE(t.fakes().Init());
  ASSERT_TRUE(test::WriteFile(SettingsFilePath().toStdString(),
                              "[settings]\nmax_download=512\nmax_upload=0\npath=" +
                                  t.fakes().download_root() + "CRVN/\n"));
  cvConfigWindow window(nullptr, Qt::WindowFlags());
  ASSERT_TRUE(
      QTest::qWaitFor([&window] { return !window.lookingAtFolder(); }, test::kWaitMs));
  const QString disk_space = window.findChild<QLabel*>("label_disk_space")->text();
  EXPECT_TRUE(disk_space.startsWith("当前磁盘剩余空间：")) << disk_space.toStdString();
  EXPECT_TRUE(window.findChild<QCheckBox*>("checkBox_maxdownloadspeed")->isChecked());
  EXPECT_EQ(512, window.findChild<QSpinBox*>("spinBox_maxdownloadspeed")->value());
  t.ShootOnBackground(&window, "config_window", QPoint(300, 10));
}

// While the look at the stored folder is out (on a share that does not
// answer): the disk-space line says it is being read.
void ConfigWindowReadingDiskSpace(WindowScreenshotTest& t) {
  ASSERT_TRUE(t.fakes().Init());
  test::ScopedTempFolder folder;
  test::HungShare share(folder.Child("backing"), folder.Child("share"));
  if (!share.Mount())
    GTEST_SKIP() << share.why();
  ASSERT_TRUE(test::WriteFileMakingFolders(share.backing() + "/downloads/.keep", ""));
  ASSERT_TRUE(SettingsFile(SettingsFilePath())
                  .WriteText(SettingsKey::kPath,
                             QString::fromStdString(share.mount_point() + "/downloads")));
  ASSERT_TRUE(share.Block());
  cvConfigWindow window(nullptr, Qt::WindowFlags());
  t.ShootOnBackground(&window, "config_window_reading_disk_space", QPoint(300, 10));
  EXPECT_EQ(QString("正在读取当前磁盘剩余空间…"),
            window.findChild<QLabel*>("label_disk_space")->text());
  ASSERT_TRUE(share.Release());
  EXPECT_TRUE(
      QTest::qWaitFor([&window] { return !window.lookingAtFolder(); }, test::kWaitMs));
}

// The box of a folder typed in the field that cannot be made for want of
// rights: the wrong-folder text and the cause below it.
void ConfigWindowFolderNotWritableBox(WindowScreenshotTest& t) {
  ASSERT_TRUE(t.fakes().Init());
  cvConfigWindow window(nullptr, Qt::WindowFlags());
  const std::string text = t.ShootBox("config_window_folder_not_writable_box", [&] {
    window.findChild<QLineEdit*>("lineEdit_savepath")
        ->setText(QStringLiteral("/sys/kernel/quillon_downloads"));
    window.lineedit_savepath_change_editingFinished();
    // The box comes once the look at the folder answered.
    EXPECT_TRUE(
        QTest::qWaitFor([&window] { return !window.lookingAtFolder(); }, test::kWaitMs));
  });
  EXPECT_EQ(
      "您输入的地址有误，请重新输入！\n"
      "所选目录没有写入权限（只读或属于其他用户），请选择其他目录！",
      text);
}

// The box of an Apply whose settings file refuses the values: the file is
// named, and the window stays open.
void ConfigWindowSettingsNotSavedBox(WindowScreenshotTest& t) {
  ASSERT_TRUE(t.fakes().Init());
  ASSERT_TRUE(
      test::WriteFile(SettingsFilePath().toStdString(), "[settings]\nmax_download=0\n"));
  cvConfigWindow window(nullptr, Qt::WindowFlags());
  test::ReadOnlyPath read_only(SettingsFilePath().toStdString());
  std::string reason;
  if (!read_only.Apply(&reason))
    GTEST_SKIP() << reason;
  window.findChild<QCheckBox*>("checkBox_maxdownloadspeed")->setChecked(true);
  const std::string text = t.ShootBox("config_window_settings_not_saved_box", [&] {
    window.clickApplyButton();
    EXPECT_TRUE(
        QTest::qWaitFor([&window] { return !window.lookingAtFolder(); }, test::kWaitMs));
  });
  EXPECT_EQ(SettingsNotSavedText(QStringList{SettingsFilePath()}).toStdString(), text);
}

// --- Installing ---------------------------------------------------------------

p2sp::task_downloading Patch(const std::string& md5) {
  p2sp::task_downloading package;
  package.gid_ = 16;
  package.md5_ = md5;
  package.type_ = 3;
  return package;
}

// The second of three patches.
void InstallerWindowPatching(WindowScreenshotTest& t) {
  ASSERT_TRUE(t.fakes().Init());
  t.root()->SetGame(test::GameRecord(16, p2sp::local_need_upgrade, u"星海传说"));
  p2sp::download download = test::DownloadRecord(3, 16, p2sp::download_completed);
  download.packages_ = {{0, Patch("a")}, {1, Patch("b")}, {2, Patch("c")}};
  t.root()->SetDownload(download);
  GameInstallerWidget window(nullptr, Qt::WindowFlags());
  window.slot_ThreadUpdateUIForPatch(3, 1);
  window.slot_UpdateProgressUI(3, 0);
  EXPECT_EQ(QString("正在更新《星海传说》...2/3"),
            window.findChild<QLabel*>("label_content")->text());
  EXPECT_EQ(33, window.findChild<QProgressBar*>()->value());
  t.ShootOnBackground(&window, "installer_window_patching", kFrameBackground);
  window.StopWorker();
}

// An extraction held half-way, then let end.
void ExtractionHalfWayAndDone(WindowScreenshotTest& t) {
  ASSERT_TRUE(t.fakes().Init());
  std::mutex mutex;
  std::condition_variable changed;
  bool finish = false;
  const auto let_finish = [&] {
    std::lock_guard<std::mutex> lock(mutex);
    finish = true;
    changed.notify_all();
  };
  zipCompressWidget dialog(
      nullptr, Qt::WindowFlags(),
      [&](const base::char16*, const base::char16*, IExtractNotifer* notifier,
          const std::atomic<bool>&) {
        notifier->SetTotalSize(4);
        notifier->SetCurrentFile(u"/home/user/games/星海传说/data/maps/harbour_03.pak");
        notifier->SetCompletedSize(2);
        std::unique_lock<std::mutex> lock(mutex);
        changed.wait(lock, [&] { return finish; });
        return ExtractResult::kDone;
      },
      [] { return 31; });
  test::WhenModal([&](QWidget*) {
    auto* bar = dialog.findChild<QProgressBar*>();
    ASSERT_TRUE(QTest::qWaitFor([&] { return bar->value() == 50; }, test::kWaitMs));
    dialog.UITimerOut();
    t.ShootOnBackground(&dialog, "extraction_dialog_half_way", kFrameBackground);
    let_finish();
    auto* confirm = dialog.findChild<QPushButton*>("pushButton_confirm");
    ASSERT_TRUE(QTest::qWaitFor([&] { return confirm->isEnabled(); }, test::kWaitMs));
    t.ShootOnBackground(&dialog, "extraction_dialog_done", kFrameBackground);
    test::ClickButton(&dialog, "pushButton_confirm");
  });
  EXPECT_TRUE(
      dialog.UnZipFile("/home/user/downloads/game.zip", "/home/user/games/星海传说"));
  let_finish();
}

// A failed extraction: failed in the title, the bar where it stopped, the
// cause; then the installer window's outcomes with their causes.
void ExtractionAndInstallFailed(WindowScreenshotTest& t) {
  ASSERT_TRUE(t.fakes().Init());
  zipCompressWidget dialog(
      nullptr, Qt::WindowFlags(),
      [](const base::char16*, const base::char16*, IExtractNotifer* notifier,
         const std::atomic<bool>&) {
        notifier->SetTotalSize(100);
        notifier->SetCurrentFile(u"/home/user/games/星海传说/data/maps/harbour_03.pak");
        notifier->SetCompletedSize(37);
        return ExtractResult::kNoSpace;
      },
      [] { return 31; });
  // The failed extraction ends its dialog by itself: the installer window
  // is the one box that tells it.
  test::ModalDeadline deadline;
  EXPECT_FALSE(
      dialog.UnZipFile("/home/user/downloads/game.zip", "/home/user/games/星海传说"));
  EXPECT_FALSE(dialog.isVisible());
  EXPECT_EQ(37, dialog.findChild<QProgressBar*>()->value());

  t.root()->SetGame(test::GameRecord(5, p2sp::local_not_installed, u"星海传说"));
  GameInstallerWidget window(nullptr, Qt::WindowFlags());
  InstallOutcome outcome;
  outcome.end = InstallEnd::kNoSpace;
  window.slot_ThreadGameInstallFinish(5, false, outcome);
  t.Shoot(&window, "installer_window_no_space");
  outcome.end = InstallEnd::kNotInstallable;
  window.slot_ThreadGameInstallFinish(5, false, outcome);
  t.Shoot(&window, "installer_window_install_failed");
  outcome.end = InstallEnd::kStopped;
  window.slot_ThreadGameInstallFinish(5, false, outcome);
  t.Shoot(&window, "installer_window_install_stopped");
  outcome.end = InstallEnd::kCancelled;
  window.slot_ThreadGameInstallFinish(5, false, outcome);
  EXPECT_EQ(QString("安装已取消"), window.findChild<QLabel*>("label_title")->text());
  t.Shoot(&window, "installer_window_install_cancelled");
}

// The one box after an install that found its package damaged.
void DamagedPackageBox(WindowScreenshotTest& t) {
  cvgameMessageBoxYesNo box(nullptr, Qt::WindowFlags());
  t.ShootBox("message_box_damaged_package",
             [&] { box.ShowMessage(DamagedPackageQuestion(), "安装失败"); });
}

// The folder dialog of an install: Qt's own, in Chinese, naming the game.
void InstallFolderDialog(WindowScreenshotTest& t) {
  ASSERT_TRUE(t.fakes().Init());
  test::ScopedTempFolder disk;
  for (const char* folder : {"CRVN", "游戏", "games"})
    ASSERT_TRUE(QDir().mkpath(QString::fromStdString(disk.Child(folder))));
  QString title, look_in, file_name, choose;
  test::WhenModal([&](QWidget* dialog) {
    title = dialog->windowTitle();
    look_in = dialog->findChild<QLabel*>("lookInLabel")->text();
    file_name = dialog->findChild<QLabel*>("fileNameLabel")->text();
    for (QPushButton* button : dialog->findChildren<QPushButton*>())
      choose += button->text() + "|";
    t.Shoot(dialog, "install_folder_dialog");
    test::PressKey(dialog, Qt::Key_Escape);
  });
  EXPECT_EQ(QString(),
            ChooseInstallFolder(SavePathCaption("星海传说"),
                                QString::fromStdString(disk.path()), "星海传说"));
  EXPECT_EQ(QString("请选择解压缩路径：《星海传说》"), title);
  EXPECT_EQ(QString("查找范围："), look_in);
  EXPECT_EQ(QString("将《星海传说》安装到："), file_name);
  EXPECT_TRUE(choose.contains("取消")) << choose.toStdString();
}

// An install whose extraction stopped for want of space: the installer
// window's bar where the extraction stopped, the cause and the way on.
void InstallFailedPartWay(WindowScreenshotTest& t) {
  ASSERT_TRUE(t.fakes().Init());
  t.root()->SetGame(test::GameRecord(5, p2sp::local_not_installed, u"星海传说"));
  InstallerWindowSettings settings = DefaultInstallerWindowSettings();
  settings.extract = [](const base::char16*, const base::char16*,
                        IExtractNotifer* notifier, const std::atomic<bool>&) {
    notifier->SetTotalSize(100);
    notifier->SetCompletedSize(37);
    return ExtractResult::kNoSpace;
  };
  settings.second_clock = [] { return 31; };
  GameInstallerWidget window(nullptr, Qt::WindowFlags(), settings);
  window.show();
  test::WhenModal([&](QWidget* dialog) {
    auto* confirm = dialog->findChild<QPushButton*>("pushButton_confirm");
    ASSERT_TRUE(QTest::qWaitFor([&] { return confirm->isEnabled(); }, test::kWaitMs));
    test::ClickButton(dialog, "pushButton_confirm");
  });
  window.slot_WantUnZipFile("/home/user/CRVN/g5_full_1.0.0.zip",
                            "/home/user/games/星海传说");
  InstallOutcome outcome;
  outcome.end = InstallEnd::kNoSpace;
  window.slot_ThreadGameInstallFinish(5, false, outcome);
  EXPECT_EQ(37, window.findChild<QProgressBar*>()->value());
  t.ShootOnBackground(&window, "installer_window_failed_part_way", kFrameBackground);
  window.StopWorker();
}

// A Windows installer with no runner set: the sentence that says so, and
// the customer service (no window of the program sets the runner).
void InstallerWithoutRunner(WindowScreenshotTest& t) {
  ASSERT_TRUE(t.fakes().Init());
  t.root()->SetGame(test::GameRecord(5, p2sp::local_not_installed, u"星海传说"));
  GameInstallerWidget window(nullptr, Qt::WindowFlags());
  InstallOutcome outcome;
  outcome.end = InstallEnd::kNotStarted;
  outcome.program = "/home/user/CRVN/g5_setup_1.0.0.exe";
  outcome.start.failure = StartFailure::kNoRunner;
  window.slot_ThreadGameInstallFinish(5, false, outcome);
  EXPECT_EQ(QString("游戏安装失败！\n安装程序无法启动：g5_setup_1.0.0.exe "
                    "是Windows程序，本客户端没有设置运行Windows程序的程序（如Wine）。\n"
                    "请点击主窗口上方的“客服”联系客服。"),
            window.findChild<QLabel*>("label_content")->text());
  t.ShootOnBackground(&window, "installer_window_no_runner", kFrameBackground);
  window.StopWorker();
}

// An install left to the game's own setup (an extracted archive's, the
// one an installer opened before it exited 0, or the one the patcher of an
// archive without a setup left), and one whose patcher failed without the
// game: what to do, and where; what went wrong, and how it ended.
void InstallerHandInstallAndNotInstalled(WindowScreenshotTest& t) {
  ASSERT_TRUE(t.fakes().Init());
  t.root()->SetGame(test::GameRecord(5, p2sp::local_not_installed, u"剑影江湖"));
  t.root()->SetGame(test::GameRecord(2801, p2sp::local_not_installed, u"Astrevon"));
  GameInstallerWidget window(nullptr, Qt::WindowFlags());
  InstallOutcome outcome;
  outcome.folder = "/home/user/games/剑影江湖";
  outcome.setup = "JianYing/setup.exe";
  outcome.extracted = true;
  window.findChild<QProgressBar*>()->setValue(100);
  window.slot_ThreadGameInstallFinish(5, true, outcome);
  EXPECT_EQ(
      QString("游戏解压完成，请手动安装游戏！\n游戏已解压到：/home/user/games/剑影江湖\n"
              "请运行其中的安装程序：JianYing/setup.exe"),
      window.findChild<QLabel*>("label_content")->text());
  EXPECT_EQ(QString("解压完成"), window.findChild<QLabel*>("label_title")->text());
  t.ShootOnBackground(&window, "installer_window_hand_install", kFrameBackground);
  // An installer that exited 0 and left the install to the setup it opened.
  outcome = InstallOutcome();
  outcome.folder = "/home/user/下载";
  outcome.setup = "g5_full_1.0.exe";
  outcome.installer_ended = true;
  window.slot_ThreadGameInstallFinish(5, true, outcome);
  EXPECT_EQ(QString("安装未完成"), window.findChild<QLabel*>("label_title")->text());
  t.ShootOnBackground(&window, "installer_window_installer_ended", kFrameBackground);
  // The patcher of an archive with no setup of its own exited 0.
  outcome.folder = "/home/user/games/Astrevon";
  outcome.setup = "AstrevonOL/patcher/patcher.exe";
  outcome.extracted = true;
  window.slot_ThreadGameInstallFinish(2801, true, outcome);
  t.ShootOnBackground(&window, "installer_window_patcher_ended", kFrameBackground);
  outcome = InstallOutcome();
  outcome.end = InstallEnd::kNotInstalled;
  outcome.program = "/home/user/games/Astrevon/AstrevonOL/patcher/patcher.exe";
  outcome.wait_status = 2 << 8;
  window.findChild<QProgressBar*>()->setValue(0);
  window.slot_ThreadGameInstallFinish(2801, false, outcome);
  t.ShootOnBackground(&window, "installer_window_not_installed", kFrameBackground);
  window.StopWorker();
}

// The row of a game extracted for its own setup: waiting for the setup, its
// start button (which opens the folder) enabled.
void MygameRowAwaitingInstaller(WindowScreenshotTest& t) {
  ASSERT_TRUE(t.fakes().Init());
  test::FakeRoot* root = t.root();
  root->SetGame(test::ShownGame(5, p2sp::local_not_installed, "剑影江湖"));
  p2sp::download completed = test::ShownDownload(6, 5, p2sp::download_completed);
  completed.progress_.verified_ = completed.size_;
  completed.speed_.download_speed_ = 0;
  completed.packages_[0].md5_ = "full";
  completed.packages_[0].filename_ = u"g5_full_1.0.zip";
  root->SetDownload(completed);
  // The record's folder is there: the app's watch drops a record whose
  // folder is gone, which a slow machine's watch may do before the refresh.
  test::ScopedTempFolder games;
  const std::string folder = games.Child("剑影江湖");
  ASSERT_TRUE(test::WriteFileMakingFolders(folder + "/JianYing/setup.exe", ""));
  ASSERT_TRUE(ProgramHandInstalls()->Remember({5, "full", folder, "JianYing/setup.exe"}));
  RowColumn column({5});
  EXPECT_TRUE(column.Refresh());
  EXPECT_EQ(QString("等待安装程序"),
            column.row(0)->findChild<QLabel*>("label_waiting")->text());
  EXPECT_TRUE(column.row(0)->findChild<QPushButton*>("btn_start")->isEnabled());
  t.Shoot(column.host(), "mygame_row_awaiting_installer");
}

// The way on of an install that ended without the game, as the game's row
// offers it: "更新游戏" for an installed game whose update is a full package,
// a new extraction (and the earlier folder) for a row waiting for the game's
// own setup whose folder question was cancelled, the installer again (and
// its folder) for a row waiting for the setup its installer opened.
void InstallerWayOnByTheRow(WindowScreenshotTest& t) {
  ASSERT_TRUE(t.fakes().Init());
  test::FakeRoot* root = t.root();
  root->SetGame(test::GameRecord(5, p2sp::local_need_upgrade, u"星海传说"));
  GameInstallerWidget window(nullptr, Qt::WindowFlags());
  // The end shows at once; its way on follows the game's recheck.
  const auto content = [&window](const QString& wanted) {
    (void)QTest::qWaitFor(
        [&] {
          return window.findChild<QLabel*>("label_content")->text().contains(wanted);
        },
        test::kWaitMs);
    return window.findChild<QLabel*>("label_content")->text();
  };
  InstallOutcome outcome;
  outcome.end = InstallEnd::kCancelled;
  window.slot_ThreadGameInstallFinish(5, false, outcome);
  const QString update_again(
      "没有选择安装目录，安装已取消。可在“我的游戏”中点击该游戏的“更新游戏”重新安装。");
  EXPECT_EQ(update_again, content(update_again));
  t.ShootOnBackground(&window, "installer_window_update_cancelled", kFrameBackground);

  root->SetGame(test::GameRecord(6, p2sp::local_not_installed, u"剑影江湖"));
  p2sp::download completed = test::ShownDownload(7, 6, p2sp::download_completed);
  completed.packages_[0].md5_ = "full";
  completed.packages_[0].filename_ = u"g6_full_1.0.zip";
  root->SetDownload(completed);
  // The record's folder is there (see MygameRowAwaitingInstaller).
  test::ScopedTempFolder games;
  const std::string folder = games.Child("剑影江湖");
  ASSERT_TRUE(test::WriteFileMakingFolders(folder + "/JianYing/setup.exe", ""));
  ASSERT_TRUE(ProgramHandInstalls()->Remember({6, "full", folder, "JianYing/setup.exe"}));
  window.slot_ThreadGameInstallFinish(6, false, outcome);
  const QString extract_again(
      "没有选择安装目录，安装已取消。可在游戏库中点击该游戏的“下载”重新解压。"
      "之前解压的游戏仍在原目录中，在“我的游戏”中点击该游戏的开始按钮即可打开。");
  EXPECT_EQ(extract_again, content(extract_again));
  t.ShootOnBackground(&window, "installer_window_extract_again_cancelled",
                      kFrameBackground);

  root->SetGame(test::GameRecord(8, p2sp::local_not_installed, u"风云天下"));
  completed = test::ShownDownload(9, 8, p2sp::download_completed);
  completed.packages_[0].md5_ = "setup";
  completed.packages_[0].filename_ = u"g8_setup_1.0.exe";
  root->SetDownload(completed);
  const std::string downloads = games.Child("下载");
  ASSERT_TRUE(test::WriteFileMakingFolders(downloads + "/g8_setup_1.0.exe", ""));
  ASSERT_TRUE(
      ProgramHandInstalls()->Remember({8, "setup", downloads, "g8_setup_1.0.exe"}));
  outcome.end = InstallEnd::kNotInstalled;
  outcome.program = QString::fromStdString(downloads + "/g8_setup_1.0.exe");
  outcome.wait_status = 2 << 8;
  window.slot_ThreadGameInstallFinish(8, false, outcome);
  const QString installer_again("在游戏库中点击该游戏的“下载”重新运行安装程序。");
  EXPECT_TRUE(content(installer_again).contains(installer_again));
  t.ShootOnBackground(&window, "installer_window_installer_again", kFrameBackground);
  window.StopWorker();
}

// A package or a patch that left the download folder is downloaded again;
// one still missing after that names what the game's row offers: for an
// installed game, a restart and its "更新游戏".
void InstallerPackageMissing(WindowScreenshotTest& t) {
  ASSERT_TRUE(t.fakes().Init());
  test::FakeRoot* root = t.root();
  root->SetGame(test::GameRecord(5, p2sp::local_not_installed, u"星海传说"));
  root->SetAddTaskAnswer(5, 41, p2sp::p2sp_err_ok);
  GameInstallerWidget window(nullptr, Qt::WindowFlags());
  InstallOutcome outcome;
  outcome.end = InstallEnd::kPackageMissing;
  window.slot_ThreadGameInstallFinish(5, false, outcome);
  EXPECT_EQ(QString("正在重新下载"), window.findChild<QLabel*>("label_title")->text());
  t.ShootOnBackground(&window, "installer_window_downloading_again", kFrameBackground);
  // A patch whose download again came back without it: the application
  // object does not download it once more.
  window.findChild<QLabel*>("label_content")
      ->setText(PatchFinishText(false) + '\n' + PackageStillMissingText(true));
  window.findChild<QLabel*>("label_title")->setText(PatchEndTitle(false));
  t.ShootOnBackground(&window, "installer_window_update_still_missing", kFrameBackground);
  window.StopWorker();
}

// The notice of a chosen folder without room: what the install needs and
// what the disk has.
void LowSpaceBox(WindowScreenshotTest& t) {
  cvMessagebox box(nullptr, Qt::WindowFlags());
  t.ShootBox("message_box_low_space", [&] {
    box.ShowMessage(
        LowSpaceText("当前磁盘空间不足，请选择其他磁盘分区", 3ull << 30, 1288490188),
        "提示");
  });
}

const Row kRows[] = {
    {"InitialisationDialog", Setting::kStyled, InitialisationDialog},
    {"NoticeBox", Setting::kStyled, NoticeBox},
    {"YesNoBox", Setting::kStyled, YesNoBox},
    {"DamagedPackageBox", Setting::kStyled, DamagedPackageBox},
    {"DiskFullBox", Setting::kStyled, DiskFullBox},
    {"AboutBox", Setting::kStyled, AboutBox},
    {"LoginPane", Setting::kStyled, LoginPane},
    {"LoginEmptyNameBox", Setting::kStyled, LoginEmptyNameBox},
    {"LoginFailureBox", Setting::kStyled, LoginFailureBox},
    {"LoginServerUnreachableNotice", Setting::kStyled, LoginServerUnreachableNotice},
    {"TrayMenu", Setting::kStyled, TrayMenu},
    {"MainWindowLoggedOut", Setting::kApp, MainWindowLoggedOut},
    {"MainWindowLoggedIn", Setting::kApp, MainWindowLoggedIn},
    {"AllGamesCoverFlow", Setting::kApp, AllGamesCoverFlow},
    {"AllGamesLibrary", Setting::kApp, AllGamesLibrary},
    {"FlyingIconInMidFlight", Setting::kApp, FlyingIconInMidFlight},
    {"DetailsWindow", Setting::kApp, DetailsWindow},
    {"DetailsWindowLoadingAndFailed", Setting::kApp, DetailsWindowLoadingAndFailed},
    {"DetailsWindowOverTheMainWindow", Setting::kApp, DetailsWindowOverTheMainWindow},
    {"CoverFlow", Setting::kBare, CoverFlow},
    {"LibraryPageHovered", Setting::kApp, LibraryPageHovered},
    {"LibraryCategoryFilter", Setting::kApp, LibraryCategoryFilter},
    {"LibrarySecondPage", Setting::kApp, LibrarySecondPage},
    {"MygameRows", Setting::kApp, MygameRows},
    {"MygameRowStates", Setting::kApp, MygameRowStates},
    {"MygameRowServerAnswers", Setting::kApp, MygameRowServerAnswers},
    {"MygameRowFileErrors", Setting::kApp, MygameRowFileErrors},
    {"MygamePaneRows", Setting::kApp, MygamePaneRows},
    {"MygamePaneFourLayouts", Setting::kApp, MygamePaneFourLayouts},
    {"MygamePaneManyGames", Setting::kApp, MygamePaneManyGames},
    {"MygamePaneEmpty", Setting::kApp, MygamePaneEmpty},
    {"MygamePaneUncheckedGame", Setting::kApp, MygamePaneUncheckedGame},
    {"MygamePaneCheckFailedGame", Setting::kApp, MygamePaneCheckFailedGame},
    {"ConfigWindow", Setting::kApp, ConfigWindow},
    {"ConfigWindowReadingDiskSpace", Setting::kApp, ConfigWindowReadingDiskSpace},
    {"ConfigWindowFolderNotWritableBox", Setting::kApp, ConfigWindowFolderNotWritableBox},
    {"ConfigWindowSettingsNotSavedBox", Setting::kApp, ConfigWindowSettingsNotSavedBox},
    {"GameLauncherFailureBox", Setting::kApp, GameLauncherFailureBox},
    {"GameLauncherProgramMissingBox", Setting::kApp, GameLauncherProgramMissingBox},
    {"FolderNotWritableBox", Setting::kApp, FolderNotWritableBox},
    {"StartFailureBoxes", Setting::kStyled, StartFailureBoxes},
    {"LookProgramMissing", Setting::kApp, LookProgramMissing},
    {"InstallerWindowPatching", Setting::kApp, InstallerWindowPatching},
    {"ExtractionHalfWayAndDone", Setting::kApp, ExtractionHalfWayAndDone},
    {"ExtractionAndInstallFailed", Setting::kApp, ExtractionAndInstallFailed},
    {"InstallFolderDialog", Setting::kApp, InstallFolderDialog},
    {"InstallFailedPartWay", Setting::kApp, InstallFailedPartWay},
    {"InstallerWithoutRunner", Setting::kApp, InstallerWithoutRunner},
    {"InstallerHandInstallAndNotInstalled", Setting::kApp,
     InstallerHandInstallAndNotInstalled},
    {"MygameRowAwaitingInstaller", Setting::kApp, MygameRowAwaitingInstaller},
    {"InstallerWayOnByTheRow", Setting::kApp, InstallerWayOnByTheRow},
    {"InstallerPackageMissing", Setting::kApp, InstallerPackageMissing},
    {"LowSpaceBox", Setting::kStyled, LowSpaceBox},
};

TEST_P(WindowScreenshotTest, Shows) {
  GetParam().show(*this);
}

INSTANTIATE_TEST_SUITE_P(Windows,
                         WindowScreenshotTest,
                         testing::ValuesIn(kRows),
                         [](const testing::TestParamInfo<Row>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
