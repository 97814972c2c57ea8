// Screenshots of the program's dialogs, the about box and the tray menu on a
// real X server (the CTest entry WindowScreenshotTest.UnderXvfb), drawn with
// the program's resource file and style sheet. On the offscreen platform the
// tests are skipped.
#include <QApplication>
#include <QCheckBox>
#include <QFile>
#include <QImage>
#include <QLineEdit>
#include <QPushButton>
#include <QResource>

#include "cvgame30/about_widget.h"
#include "cvgame30/app_delegate.h"
#include "cvgame30/initialize_dialog.h"
#include "cvgame30/login_pane.h"
#include "cvgame30/message_boxes.h"
#include "cvgame30/program_folder.h"
#include "cvgame30/systray_menu.h"
#include "gtest/gtest.h"
#include "tests/desktop_support/modal_driver.h"
#include "tests/desktop_support/program_folder_copy.h"
#include "tests/desktop_support/screenshot.h"

namespace {

// Fully opaque, alpha ff, because Shoot forces the alpha of the pixel it compares to ff as well.
constexpr QRgb kBackground = 0xff1c3a5c;

QString Utf8(const char* text) {
  return QString::fromUtf8(text);
}

// Each test builds a window, or has the program bring up a modal one, between a SetUp that loads
// the resources and style sheet and a TearDown that takes them out again. Shoot does the saving
// and checking for windows with the plain background.
class WindowScreenshotTest : public testing::Test {
 protected:
  void SetUp() override {
    if (!test::CanTakeScreenshots())
      GTEST_SKIP() << "no real screen";
    ASSERT_TRUE(program_.ok());
    // Registered before the style sheet is opened, since a ":/" path resolves only inside
    // registered resources.
    ASSERT_TRUE(QResource::registerResource(ResourceFilePath()));
    QFile style(":/cvgame30/Resources/qss/style.qss");
    ASSERT_TRUE(style.open(QIODevice::ReadOnly));
    qApp->setStyleSheet(QString::fromUtf8(style.readAll()));
  }
  void TearDown() override {
    // googletest runs TearDown even after SetUp skipped, so the same condition is tested again:
    // there is nothing to undo then.
    if (!test::CanTakeScreenshots())
      return;
    // The style sheet belongs to the whole application and would otherwise carry over into the
    // next test.
    qApp->setStyleSheet(QString());
    QResource::unregisterResource(ResourceFilePath());
    cvgameAppDelegate::instance()->setDialogShowing(false);
  }

  // Saves |window| as |name| and checks its size and a point of its own
  // background.
  void Shoot(QWidget* window, const char* name, QSize size, QPoint background) {
    const std::string path = test::SaveScreenshot(window, name);
    // A fatal assertion returns from Shoot only, not from its caller, so a handler that calls it
    // still goes on to press Escape on its box.
    ASSERT_FALSE(path.empty());
    // Read back from the saved file, so the checks below are on the picture that was written.
    const QImage shot(QString::fromStdString(path));
    EXPECT_EQ(size, shot.size());
    // Only the colour counts: a pixel read as 0x001c3a5c becomes 0xff1c3a5c and matches.
    EXPECT_EQ(kBackground, shot.pixel(background) | 0xff000000);
  }

  test::ProgramFolderCopy program_;
  test::ModalDeadline deadline_{30};
};

TEST_F(WindowScreenshotTest, InitialisationDialog) {
  cvGameInitializeDialog dialog(nullptr, Qt::WindowFlags(), [] { return 2; });
  dialog.setProgress(p2sp::p2sp_err_ok, 3, 7);
  dialog.CheckInitialize();
  // Shot directly, with no handler or Escape, because the dialog is not run modally here.
  Shoot(&dialog, "initialize_dialog", QSize(541, 135), QPoint(450, 10));
}

TEST_F(WindowScreenshotTest, NoticeBox) {
  cvMessagebox box(nullptr, Qt::WindowFlags());
  // The handler has to be in place before ShowMessage brings up the box it shoots and closes.
  test::WhenModal([&](QWidget* modal) {
    Shoot(modal, "message_box_notice", QSize(500, 206), QPoint(400, 10));
    test::PressKey(modal, Qt::Key_Escape);
  });
  box.ShowMessage(Utf8("您的文件下载目录不可用，请重新选择保存路径"), Utf8("提示"));
}

TEST_F(WindowScreenshotTest, YesNoBox) {
  cvgameMessageBoxYesNo box(nullptr, Qt::WindowFlags());
  test::WhenModal([&](QWidget* modal) {
    Shoot(modal, "message_box_yes_no", QSize(500, 206), QPoint(400, 10));
    test::PressKey(modal, Qt::Key_Escape);
  });
  box.ShowMessage(Utf8("确定要删除该任务？"), Utf8("提示"));
}

TEST_F(WindowScreenshotTest, DiskFullBox) {
  cvMessageBoxDiskFull box(nullptr, Qt::WindowFlags());
  test::WhenModal([&](QWidget* modal) {
    Shoot(modal, "message_box_disk_full", QSize(500, 206), QPoint(400, 10));
    test::PressKey(modal, Qt::Key_Escape);
  });
  box.ShowMessage();
}

TEST_F(WindowScreenshotTest, AboutBox) {
  QCoreApplication::setApplicationVersion("3.0.1.7");
  AboutWidget box(nullptr, Qt::WindowFlags());
  Shoot(&box, "about_box", QSize(500, 206), QPoint(400, 10));
  // The version is application-wide too. This line is reached even when Shoot fails.
  QCoreApplication::setApplicationVersion(QString());
}

TEST_F(WindowScreenshotTest, LoginPane) {
  // In a host that draws the main window's background, as the main window
  // does behind the pane.
  QWidget host;
  host.setObjectName("loginHost");
  host.setAttribute(Qt::WA_StyledBackground);
  host.setFixedSize(1000, 542);
  // The selector names the host alone, so the pane's own widgets do not get the picture as well.
  host.setStyleSheet(
      "QWidget#loginHost{border-image: url(:/img/Resources/img/cvgame_main_bkg.png);}");
  // The host owns the pane as its parent and deletes it.
  auto* pane = new MainLoginWidget(&host);
  pane->findChild<QLineEdit*>("lineEdit_username")->setText("user@example.com");
  pane->findChild<QLineEdit*>("lineEdit_password")->setText("123456");
  pane->findChild<QCheckBox*>("checkBox_autologin")->setChecked(true);
  const std::string path = test::SaveScreenshot(&host, "login_pane");
  ASSERT_FALSE(path.empty());
  // Only the size is checked, as the host draws a picture and not the flat kBackground.
  EXPECT_EQ(QSize(1000, 542), QImage(QString::fromStdString(path)).size());
}

TEST_F(WindowScreenshotTest, LoginPaneEmptyNameNotice) {
  MainLoginWidget pane(nullptr);
  test::WhenModal([&](QWidget* modal) {
    Shoot(modal, "login_empty_name_box", QSize(500, 206), QPoint(400, 10));
    test::PressKey(modal, Qt::Key_Escape);
  });
  // The name field is left as built, and the click sets off the notice that the handler above
  // awaits.
  pane.findChild<QPushButton*>("pushButton_login")->click();
}

TEST_F(WindowScreenshotTest, LoginFailureBox) {
  cvMessagebox box(nullptr, Qt::WindowFlags());
  test::WhenModal([&](QWidget* modal) {
    Shoot(modal, "login_failure_box", QSize(500, 206), QPoint(400, 10));
    test::PressKey(modal, Qt::Key_Escape);
  });
  box.ShowMessage(Utf8("对不起，您输入的用户名或密码有误，请重新输入。"),
                  Utf8("登陆失败"));
}

TEST_F(WindowScreenshotTest, TrayMenu) {
  // The main window hidden in the tray: every entry enabled.
  QWidget hidden_main_window;
  cvSystrayMenu menu(nullptr);
  menu.setMainWindowSource([&] { return &hidden_main_window; });
  // popup() returns at once, unlike exec(), so the menu can be shot from here.
  menu.popup(QPoint(200, 200));
  const std::string path = test::SaveScreenshot(&menu, "tray_menu");
  ASSERT_FALSE(path.empty());
  const QImage shot(QString::fromStdString(path));
  EXPECT_GE(shot.width(), 227);
  // A lower bound, 62 + 80 = 142, where the boxes have exact sizes.
  EXPECT_GE(shot.height(), 62 + 5 * 16);
  menu.hide();
}

// The notice of a login that could not reach the account server.
TEST_F(WindowScreenshotTest, LoginServerUnreachableNotice) {
  MainLoginWidget pane(nullptr);
  pane.findChild<QLineEdit*>("lineEdit_username")->setText("user@example.com");
  pane.findChild<QLineEdit*>("lineEdit_password")->setText("123456");
  pane.findChild<QPushButton*>("pushButton_login")->click();
  test::ModalDriver driver;
  driver.RunWhenModal([&](QWidget* modal) {
    Shoot(modal, "login_server_unreachable_box", QSize(500, 206), QPoint(400, 10));
    test::PressKey(modal, Qt::Key_Escape);
  });
  // The failure is signalled by hand, so the outcome waits on no server.
  emit cvgameAppDelegate::instance()->sig_login_onerror(0, au::au_connect_failed, 0);
  QCoreApplication::sendPostedEvents();
  // Zero shows that the handler ran; without this check a box that never came would go unnoticed.
  EXPECT_EQ(0u, driver.pending());
}

}  // namespace
