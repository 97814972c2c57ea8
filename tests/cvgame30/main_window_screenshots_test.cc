// Screenshots of the main window on a real X server (the CTest entry
// MainWindowScreenshotTest.UnderXvfb), inside the application object with
// the fakes: logged out, and logged in with listed games, downloads and
// speeds in the footer (also saved alone, cut from the window). On the
// offscreen platform the tests are skipped.
#include <string>

#include <QAbstractAnimation>
#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QImage>
#include <QTest>

#include "base/utf_string_conversions.h"
#include "cvgame30/app_delegate.h"
#include "cvgame30/form_style.h"
#include "cvgame30/main_window.h"
#include "cvgame30/mygame_pane.h"
#include "cvgame30/user_manager.h"
#include "gtest/gtest.h"
#include "tests/desktop_support/app_with_fakes.h"
#include "tests/desktop_support/screenshot.h"

namespace {

const char kEventPage[] =
    "data:text/html;charset=utf-8,<body style='background:transparent;color:white;"
    "font-family:sans-serif'><h2>Event page</h2><p>Promotions of the week</p></body>";

class MainWindowScreenshotTest : public testing::Test {
 protected:
  void SetUp() override {
    if (!test::CanTakeScreenshots())
      GTEST_SKIP() << "no real screen";
    ASSERT_TRUE(fakes_.ok());
    fakes_.services().deployment_values = [] {
      DeploymentValues values = DefaultDeploymentValues();
      values.event_page = kEventPage;
      return values;
    };
    QCoreApplication::setApplicationVersion("3.0.0.1");
    ASSERT_TRUE(fakes_.Init());
    window_ = fakes_.app()->getMainWindow();
    ASSERT_NE(nullptr, window_);
    window_->setAnimationDuration(1);
  }

  // Waits for |background| to be applied and for every slide to end.
  void Settle(const char* background) {
    const QString applied = QString("QWidget#centralWidget{border-image: url(%1);}")
                                .arg(ImagePath(background));
    EXPECT_TRUE(QTest::qWaitFor([&] { return window_->styleSheet() == applied; }));
    EXPECT_TRUE(QTest::qWaitFor([this] {
      for (QAbstractAnimation* animation : window_->findChildren<QAbstractAnimation*>()) {
        if (animation->state() != QAbstractAnimation::Stopped)
          return false;
      }
      return true;
    }));
  }

  QImage Shoot(const char* name) {
    const std::string path = test::SaveScreenshot(window_, name);
    EXPECT_FALSE(path.empty());
    const QImage shot(QString::fromStdString(path));
    EXPECT_EQ(QSize(1000, 660), shot.size());
    path_ = QString::fromStdString(path);
    return shot;
  }

  test::AppWithFakes fakes_;
  cvgame30* window_ = nullptr;
  QString path_;
};

TEST_F(MainWindowScreenshotTest, LoggedOut) {
  fakes_.app()->showMainWidget();
  Settle("cvgame_main_bkg.png");
  Shoot("main_window_logged_out");
}

TEST_F(MainWindowScreenshotTest, LoggedInWithDownloads) {
  test::FakeRoot* root = fakes_.roots().root();
  ASSERT_NE(nullptr, root);
  for (p2sp::did did : {1, 2, 3}) {
    p2sp::download download;
    download.did_ = did;
    download.gid_ = 100 + did;
    download.status_ = p2sp::download_downloading;
    root->SetDownload(download);
    p2sp::game game;
    game.gid_ = download.gid_;
    game.name_ = u"Game " + base::ASCIIToUTF16(std::to_string(game.gid_));
    root->SetGame(game);
  }
  root->SetTotalSpeed(1536 * 1024, 200 * 1024);
  window_->findChild<MainMygameWidget*>()->InitData();
  UserManager* user = fakes_.app()->getUserManager();
  user->setUserName("player");
  user->setUserNick("player01");
  user->setUID(123);
  fakes_.app()->showMainWidget();
  window_->slot_login_onlogin(au::au_ok, "player", 123, 0, QVariant());
  fakes_.app()->rooTimerOut();
  // The rows' machines have started: the second tick slides them into the
  // download layout.
  QCoreApplication::processEvents();
  fakes_.app()->rooTimerOut();
  Settle("cvgame_allgame_bkg.png");
  const QImage shot = Shoot("main_window_logged_in");
  const QString footer = QFileInfo(path_).dir().filePath("main_footer.png");
  EXPECT_TRUE(shot.copy(0, 623, 1000, 37).save(footer));
}

}  // namespace
