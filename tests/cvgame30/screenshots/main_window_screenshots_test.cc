// Screenshots of the main window, its all-games and my-games panes, the
// games' details window, the cover flow and the game library
// (window_screenshots_test_fixture.h): one row of kRows for each window and
// the state it is shown in.
#include "tests/cvgame30/screenshots/window_screenshots_test_fixture.h"

namespace {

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

const Row kRows[] = {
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
