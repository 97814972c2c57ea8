// Screenshots of the settings window on a real X server (the CTest entry
// ConfigWindowScreenshotTest.UnderXvfb), inside the application object with
// the fakes, so that the resource file and the style sheet are those of the
// program. On the offscreen platform the tests are skipped.
#include <QCheckBox>
#include <QImage>
#include <QLabel>
#include <QSpinBox>

#include "cvgame30/app_delegate.h"
#include "cvgame30/config_window.h"
#include "cvgame30/program_folder.h"
#include "gtest/gtest.h"
#include "tests/desktop_support/app_with_fakes.h"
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

}  // namespace
