#include "cvgame30/form_style.h"

#include "cvgame30/font_pixels.h"
#include "gtest/gtest.h"

namespace {

TEST(FormStyleTest, FormFontsScaleToThePixelsOfTheirPoints) {
  const struct {
    int points;
    int weight;
    int pixels;
  } kCases[] = {{9, QFont::Normal, 12},
                {10, QFont::Normal, 13},
                {11, QFont::Bold, 15},
                {12, QFont::Normal, 16}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.points);
    const QFont font = ScaledFont(FormFont(c.points, c.weight));
    EXPECT_EQ(c.pixels, font.pixelSize());
    EXPECT_EQ(c.weight, font.weight());
    EXPECT_EQ(QString::fromUtf8(kFontFace), font.family());
  }
  // A font sized in pixels has no points: the default form size is taken.
  QFont pixel_sized(QString::fromUtf8(kFontFace));
  pixel_sized.setPixelSize(40);
  EXPECT_EQ(PixelSizeForPoints(kDefaultFontPoints), ScaledFont(pixel_sized).pixelSize());
}

TEST(FormStyleTest, APictureButtonHasOneBorderImagePerStyledState) {
  EXPECT_EQ(
      "QPushButton\n{\n\tborder-image: url(:/img/Resources/img/b_n.png);\n}\n"
      "QPushButton:hover\n{\n\tborder-image: url(:/img/Resources/img/b_h.png);\n}\n"
      "QPushButton:pressed\n{\n\tborder-image: url(:/img/Resources/img/b_p.png);\n}\n"
      "QPushButton:disabled\n{\n\tborder-image: url(:/img/Resources/img/b_d.png);\n}\n",
      PictureButtonStyle("b").toStdString());
  EXPECT_EQ(
      "QPushButton\n{\n\tborder-image: url(:/img/Resources/img/n.png);\n}\n"
      "QPushButton:pressed\n{\n\tborder-image: url(:/img/Resources/img/p.png);\n}\n",
      PictureButtonStyle("n.png", "", "p.png", "").toStdString());
  EXPECT_EQ(":/img/Resources/img/message_bkg.png",
            ImagePath("message_bkg.png").toStdString());
  EXPECT_STREQ(":/ico/Resources/img/ico/applogo128.ico", kWindowIconPath);
}

}  // namespace
