// Screenshots on a real X server (the CTest entry
// GameLauncherScreenshotTest.UnderXvfb): the box of a token launch for a game
// the root does not know, and the box of a game whose program is missing,
// shown by the launcher inside the application object with the scripted
// root. On the offscreen platform the tests are skipped.
#include <QImage>
#include <QLabel>

#include "base/utf_string_conversions.h"
#include "cvgame30/app_delegate.h"
#include "cvgame30/game_launcher.h"
#include "gtest/gtest.h"
#include "tests/desktop_support/app_with_fakes.h"
#include "tests/desktop_support/fake_root.h"
#include "tests/desktop_support/modal_driver.h"
#include "tests/desktop_support/screenshot.h"

namespace {

constexpr QRgb kBackground = 0xff1c3a5c;

TEST(GameLauncherScreenshotTest, FailureBoxOfAGameTheRootDoesNotKnow) {
  if (!test::CanTakeScreenshots())
    GTEST_SKIP() << "no real screen";
  test::AppWithFakes fakes;
  ASSERT_TRUE(fakes.ok());
  ASSERT_TRUE(fakes.Init());
  GameLauncher* launcher = fakes.app()->getGameLauncher();
  ASSERT_NE(nullptr, launcher);
  test::ModalDeadline deadline(30);
  std::string path, text;
  test::WhenModal([&](QWidget* box) {
    if (auto* content = box->findChild<QLabel*>("label_content"))
      text = content->text().toStdString();
    path = test::SaveScreenshot(box, "game_launcher_failure_box");
    test::PressKey(box, Qt::Key_Escape);
  });
  EXPECT_FALSE(launcher->LaunchGameWithToken(4, "TOK"));
  EXPECT_EQ(
      "Taldrune游戏启动游戏失败：未找到该游戏[4]\n"
      "游戏列表中没有这个游戏，请重新启动客户端后再试。",
      text);
  ASSERT_FALSE(path.empty());
  const QImage shot(QString::fromStdString(path));
  EXPECT_EQ(QSize(500, 206), shot.size());
  EXPECT_EQ(kBackground, shot.pixel(400, 10) | 0xff000000);
}

TEST(GameLauncherScreenshotTest, FailureBoxOfAMissingProgram) {
  if (!test::CanTakeScreenshots())
    GTEST_SKIP() << "no real screen";
  const std::string kProgram = "/home/user/games/Astrevon/astrevon";
  test::AppWithFakes fakes;
  ASSERT_TRUE(fakes.ok());
  fakes.roots().SetUpEachRoot([&](test::FakeRoot* root) {
    p2sp::game game = test::GameRecord(2801, p2sp::local_playable);
    game.exe_path_ = base::UTF8ToUTF16(kProgram);
    root->SetGame(game);
  });
  ASSERT_TRUE(fakes.Init());
  test::ModalDeadline deadline(30);
  std::string path, text;
  test::WhenModal([&](QWidget* box) {
    if (auto* content = box->findChild<QLabel*>("label_content"))
      text = content->text().toStdString();
    path = test::SaveScreenshot(box, "game_launcher_program_missing_box");
    test::PressKey(box, Qt::Key_Escape);
  });
  EXPECT_TRUE(fakes.app()->LaunchGame(2801));
  EXPECT_EQ("启动游戏失败：找不到游戏程序 " + kProgram +
                "\n请在“我的游戏”中删除该游戏后重新下载。",
            text);
  ASSERT_FALSE(path.empty());
  const QImage shot(QString::fromStdString(path));
  EXPECT_EQ(QSize(500, 206), shot.size());
  EXPECT_EQ(kBackground, shot.pixel(400, 10) | 0xff000000);
}

}  // namespace
