/*
 * Checks the conversion of form font sizes from points to pixels, then that a font built from it
 * resolves to the expected installed face and pixel size.
 */
#include "cvgame30/font_pixels.h"

#include <QFont>
#include <QFontInfo>

#include "gtest/gtest.h"

namespace {

// The fraction is dropped, not rounded: 10 points give 10 * 104 / 75 = 13.87 and become 13 pixels.
TEST(FontPixelsTest, PointsBecomePixelsTimes104Over75) {
  const struct {
    int points;
    int pixels;
  } kCases[] = {{9, 12}, {10, 13}, {11, 15}, {12, 16}, {14, 19}, {0, 0}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.points);
    EXPECT_EQ(c.pixels, PixelSizeForPoints(c.points));
  }
}

TEST(FontPixelsTest, TheWindowsFaceIsTheCjkFont) {
  QFont font(kFontFace);
  font.setPixelSize(PixelSizeForPoints(10));
  const QFontInfo info(font);
  EXPECT_EQ("WenQuanYi Micro Hei", info.family().toStdString());
  EXPECT_EQ(13, info.pixelSize());
}

}  // namespace
