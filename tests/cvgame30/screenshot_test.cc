#include "tests/desktop_support/screenshot.h"

#include <QImage>
#include <QLabel>

#include "cvgame30/font_pixels.h"
#include "gtest/gtest.h"
#include "tests/support/test_support.h"

namespace {

// Runs for real under xvfb-run (the CTest entry ScreenshotTest.UnderXvfb);
// on the offscreen platform only the refusal is checked.
TEST(ScreenshotTest, AWindowIsGrabbedFromARealScreen) {
  QLabel label(QString::fromUtf8("下载器 Quillon"));
  QFont font(kFontFace);
  font.setPixelSize(PixelSizeForPoints(12));
  label.setFont(font);
  label.setStyleSheet("background-color: #1c3a5c; color: white;");
  label.resize(200, 60);
  if (!test::CanTakeScreenshots()) {
    EXPECT_EQ("", test::SaveScreenshot(&label, "never"));
    return;
  }
  const std::string path = test::SaveScreenshot(&label, "screenshot_test_label");
  ASSERT_FALSE(path.empty());
  const QImage shot(QString::fromStdString(path));
  EXPECT_EQ(QSize(200, 60), shot.size());
  EXPECT_EQ(qRgb(0x1c, 0x3a, 0x5c), shot.pixel(2, 2));
}

}  // namespace
