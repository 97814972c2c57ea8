// Screenshots of the settings window on a real X server (the CTest entry
// ConfigWindowScreenshotTest.UnderXvfb), inside the application object with
// the fakes, so that the resource file and the style sheet are those of the
// program. On the offscreen platform the tests are skipped.
#include <QCheckBox>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QSpinBox>

#include "cvgame30/app_delegate.h"
#include "cvgame30/config_window.h"
#include "cvgame30/program_folder.h"
#include "gtest/gtest.h"
#include "tests/desktop_support/app_with_fakes.h"
#include "tests/desktop_support/modal_driver.h"
#include "tests/desktop_support/screenshot.h"
#include "tests/support/test_support.h"

namespace {

constexpr QRgb kBackground = 0xff1c3a5c;

TEST(ConfigWindowScreenshotTest, WithLimitsAndTheDiskSpaceLine) {
  if (!test::CanTakeScreenshots())
    GTEST_SKIP() << "no real screen";
  test::AppWithFakes fakes;
  ASSERT_TRUE(fakes.ok());
  ASSERT_TRUE(fakes.Init());
  ASSERT_TRUE(test::WriteFile(SettingsFilePath().toStdString(),
                              "[settings]\nmax_download=512\nmax_upload=0\npath=" +
                                  fakes.download_root() + "CRVN/\n"));
  cvConfigWindow window(nullptr, Qt::WindowFlags());
  const QString disk_space = window.findChild<QLabel*>("label_disk_space")->text();
  EXPECT_TRUE(disk_space.startsWith(QString::fromUtf8("当前磁盘剩余空间：")))
      << disk_space.toStdString();
  EXPECT_TRUE(window.findChild<QCheckBox*>("checkBox_maxdownloadspeed")->isChecked());
  EXPECT_EQ(512, window.findChild<QSpinBox*>("spinBox_maxdownloadspeed")->value());
  const std::string path = test::SaveScreenshot(&window, "config_window");
  ASSERT_FALSE(path.empty());
  const QImage shot(QString::fromStdString(path));
  EXPECT_EQ(QSize(540, 396), shot.size());
  EXPECT_EQ(kBackground, shot.pixel(300, 10) | 0xff000000);
}

// The box of a folder typed in the field that cannot be made for want of
// rights: the wrong-folder text and the cause below it.
TEST(ConfigWindowScreenshotTest, AFolderThatCannotBeMade) {
  if (!test::CanTakeScreenshots())
    GTEST_SKIP() << "no real screen";
  test::AppWithFakes fakes;
  ASSERT_TRUE(fakes.ok());
  ASSERT_TRUE(fakes.Init());
  cvConfigWindow window(nullptr, Qt::WindowFlags());
  test::ModalDeadline deadline(30);
  std::string path, text;
  test::WhenModal([&](QWidget* box) {
    if (auto* content = box->findChild<QLabel*>("label_content"))
      text = content->text().toStdString();
    path = test::SaveScreenshot(box, "config_window_folder_not_writable_box");
    test::PressKey(box, Qt::Key_Escape);
  });
  window.findChild<QLineEdit*>("lineEdit_savepath")
      ->setText(QStringLiteral("/sys/kernel/quillon_downloads"));
  window.lineedit_savepath_change_editingFinished();
  EXPECT_EQ(
      "您输入的地址有误，请重新输入！\n"
      "所选目录没有写入权限（只读或属于其他用户），请选择其他目录！",
      text);
  ASSERT_FALSE(path.empty());
  const QImage shot(QString::fromStdString(path));
  EXPECT_EQ(QSize(500, 206), shot.size());
}

}  // namespace
