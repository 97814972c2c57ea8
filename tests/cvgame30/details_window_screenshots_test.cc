// Screenshots on a real X server (the CTest entry
// DetailsWindowScreenshotTest.UnderXvfb), inside the application object with
// the scripted root: the details window with a game's page from a local
// HTML file (named by the per-game value 31, for a game the local game list
// does not name), and the flying icon halfway along its arc over the main window. On
// the offscreen platform the tests are skipped.
#include <QApplication>
#include <QGuiApplication>
#include <QImage>
#include <QParallelAnimationGroup>
#include <QPixmap>
#include <QScreen>
#include <QTest>
#include <QWebElement>
#include <QWebFrame>

#include "cvgame30/app_delegate.h"
#include "cvgame30/details_window.h"
#include "cvgame30/install_animation.h"
#include "cvgame30/main_window.h"
#include "cvgame30/web_page.h"
#include "gtest/gtest.h"
#include "tests/desktop_support/app_with_fakes.h"
#include "tests/desktop_support/screenshot.h"
#include "tests/support/local_games_fixture.h"
#include "tests/support/nginx_server.h"
#include "vudoz2iderovuvdelegate/p2sp_check_games.h"
#include "vudoz2iderovuvdelegate/p2sp_config.h"

namespace {

// The text block takes 30 + 480 + 30 = 540 pixels with its padding, so it ends left of the
// download button, which lies over the page from x = 550. The test waits for the element with id
// body.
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

class DetailsWindowScreenshotTest : public testing::Test {
 protected:
  void SetUp() override {
    // A skip in SetUp() also keeps the test body from running, so root_ is never used while null.
    if (!test::CanTakeScreenshots())
      GTEST_SKIP() << "no real screen";
    ASSERT_TRUE(fakes_.ok());
    // Replaced before Init(), so that the application object starts with these values. The blank
    // start page needs no server.
    fakes_.services().deployment_values = [] {
      DeploymentValues values = DefaultDeploymentValues();
      values.details_page = "about:blank";
      return values;
    };
    ASSERT_TRUE(fakes_.Init());
    // Fetched only after Init() has succeeded; fakes_ keeps the root, and this is a plain pointer
    // to it.
    root_ = fakes_.roots().root();
    ASSERT_NE(nullptr, root_);
  }

  test::AppWithFakes fakes_;
  test::FakeRoot* root_ = nullptr;
};

TEST_F(DetailsWindowScreenshotTest, GamePageFromNginx) {
  if (!test::NginxServer::IsAvailable())
    GTEST_SKIP() << "nginx is not installed";
  const std::string www = fakes_.folder().Child("www");
  ASSERT_TRUE(test::WriteFileMakingFolders(www + "/pages/16.html", kDetailsPage));
  test::NginxServer nginx(www);
  ASSERT_TRUE(nginx.Start()) << nginx.error();

  const p2sp::gid kGid = 16;
  // The address has to be stored before fill_game_info() runs, because that call copies it into
  // the game, whose own details address is still empty. The root gets the game last, when it is
  // complete.
  p2sp::set_game_value(kGid, p2sp::k_game_details_info, nginx.Url("/pages/16.html"));
  p2sp::game game;
  game.gid_ = kGid;
  game.name_ = u"星海远航";
  p2sp::fill_game_info(&game);
  root_->SetGame(game);

  fakes_.app()->ShowGameDetails(kGid);
  GameInfoDetailsWidget* window = fakes_.app()->getGameInfoDetailsWidget();
  ASSERT_TRUE(window->isVisible());
  QWebFrame* frame = window->webPage()->page()->mainFrame();
  // The window is visible before its page has loaded, so the shot waits up to ten seconds for the
  // page's content.
  ASSERT_TRUE(
      QTest::qWaitFor([&] { return !frame->findFirstElement("#body").isNull(); }, 10000));
  // Runs the periodic tick by hand, which brings the download button up to date with the game
  // before the shot.
  fakes_.app()->rooTimerOut();
  window->move(100, 80);
  const std::string path = test::SaveScreenshot(window, "details_window");
  ASSERT_FALSE(path.empty());
  // Reads the saved file back: 740 by 500 is the window's fixed size, so the picture holds all of
  // it.
  EXPECT_EQ(QSize(740, 500), QImage(QString::fromStdString(path)).size());
}

TEST_F(DetailsWindowScreenshotTest, FlyingIconInMidFlight) {
  cvgame30* main_window = fakes_.app()->getMainWindow();
  // Cuts the main window's own animation to 1 ms, so that the shot does not catch it halfway.
  main_window->setAnimationDuration(1);
  // At the screen's corner, window and screen coordinates agree, which the grab at the end relies
  // on.
  main_window->move(0, 0);
  fakes_.app()->showMainWidget();
  // Shows the main window and names the file the shot goes to.
  const std::string path =
      test::SaveScreenshot(main_window, "install_animation_mid_flight");
  ASSERT_FALSE(path.empty());

  fakes_.app()->ShowInstallAnimation(3, main_window->mapToGlobal(QPoint(620, 420)));
  GameInstallAnimatingWidget* flying = nullptr;
  // The flying icon is a window of its own and not a child of the main window, so it is looked for
  // among the top-level widgets.
  for (QWidget* widget : QApplication::topLevelWidgets()) {
    if (auto* window = qobject_cast<GameInstallAnimatingWidget*>(widget))
      flying = window;
  }
  ASSERT_NE(nullptr, flying);
  // Paused first, or the animation would run on during the waits below. Setting the time to half
  // of kFlightMs then puts the icon at the same point of its arc in every run.
  flying->animationGroup()->pause();
  flying->animationGroup()->setCurrentTime(kFlightMs / 2);
  flying->raise();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(flying));
  // An exposed window may not be painted yet; this gives the X server a moment to show it.
  QTest::qWait(100);

  // Window id 0 stands for the whole screen. Grabbing the screen takes in both windows, where
  // rendering the main window alone would leave the icon out.
  const QPixmap shot = main_window->screen()->grabWindow(0, 0, 0, main_window->width(),
                                                         main_window->height());
  // Writes over the earlier shot of the main window, which was taken without the icon.
  ASSERT_TRUE(shot.save(QString::fromStdString(path), "PNG"));
}

}  // namespace
