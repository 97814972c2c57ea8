/*
 * Checks the helpers that give the program's windows their look: fonts scaled from points to
 * pixels, style sheets made from picture names, and the common dialog frame with its title, close
 * button and background. The frame builder sets up a given window from a layout and returns the
 * child widgets it made. Fonts keep their point sizes until ScaleFonts() is called on that result.
 * Two layouts are tried: the message frame, and one with a size that is not fixed and no
 * background.
 */
#include "cvgame30/form_style.h"

#include <QLabel>
#include <QPushButton>

#include "cvgame30/base_windows.h"
#include "cvgame30/font_pixels.h"
#include "gtest/gtest.h"

namespace {

// ScaledFont() changes the size alone; weight and family pass through. Sizes round down, so 11
// points, 15.25 pixels, become 15.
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
  // Qt reports a point size of -1 for a font sized in pixels. Scaling that number would give a
  // useless size, so the 40 pixels are dropped in favour of the default.
  pixel_sized.setPixelSize(40);
  EXPECT_EQ(PixelSizeForPoints(kDefaultFontPoints), ScaledFont(pixel_sized).pixelSize());
}

// One base name stands for four pictures, told apart by the endings _n, _h, _p and _d. The other
// form takes the four file names in the order normal, hover, pressed, disabled.
TEST(FormStyleTest, APictureButtonHasOneBorderImagePerStyledState) {
  EXPECT_EQ(
      "QPushButton\n{\n\tborder-image: url(:/img/Resources/img/b_n.png);\n}\n"
      "QPushButton:hover\n{\n\tborder-image: url(:/img/Resources/img/b_h.png);\n}\n"
      "QPushButton:pressed\n{\n\tborder-image: url(:/img/Resources/img/b_p.png);\n}\n"
      "QPushButton:disabled\n{\n\tborder-image: url(:/img/Resources/img/b_d.png);\n}\n",
      PictureButtonStyle("b").toStdString());
  // An empty name leaves out the whole rule for that state, so Qt falls back to the button's
  // general rule and shows the normal picture.
  EXPECT_EQ(
      "QPushButton\n{\n\tborder-image: url(:/img/Resources/img/n.png);\n}\n"
      "QPushButton:pressed\n{\n\tborder-image: url(:/img/Resources/img/p.png);\n}\n",
      PictureButtonStyle("n.png", "", "p.png", "").toStdString());
  EXPECT_EQ(":/img/Resources/img/message_bkg.png",
            ImagePath("message_bkg.png").toStdString());
  EXPECT_STREQ(":/ico/Resources/img/ico/applogo128.ico", kWindowIconPath);
}

TEST(FormStyleTest, ADialogFrameHasItsTitleCloseButtonAndBackground) {
  // The selector carries the object name, which keeps the colour off child widgets that would
  // otherwise inherit it.
  EXPECT_EQ("QDialog#box\n{\n\tbackground-color: #1c3a5c;\n}",
            WindowBackgroundRule("QDialog#box").toStdString());

  QWidget window;
  const DialogFrame frame =
      BuildDialogFrame(&window, "QWidget", "Frame", MessageFrameLayout());
  EXPECT_EQ("Frame", window.objectName());
  EXPECT_EQ(QSize(500, 206), window.size());
  // Equal minimum and maximum sizes are what stop the user from resizing the window.
  EXPECT_EQ(QSize(500, 206), window.minimumSize());
  EXPECT_EQ(QSize(500, 206), window.maximumSize());
  EXPECT_EQ("QWidget#Frame\n{\n\tbackground-color: #1c3a5c;\n}",
            window.styleSheet().toStdString());
  EXPECT_FALSE(window.windowIcon().isNull());

  ASSERT_TRUE(frame.title && frame.close && frame.background);
  EXPECT_EQ(frame.title, window.findChild<QLabel*>("label_title"));
  EXPECT_EQ(QRect(10, 0, 351, 22), frame.title->geometry());
  EXPECT_EQ("color: rgb(255, 255, 255);", frame.title->styleSheet().toStdString());
  EXPECT_EQ(QString::fromUtf8(kFontFace), frame.title->font().family());
  // Read before ScaleFonts(): once a font is sized in pixels its point size is gone.
  EXPECT_EQ(11, frame.title->font().pointSize());
  EXPECT_TRUE(frame.title->font().bold());
  EXPECT_EQ(frame.close, window.findChild<QPushButton*>("pushButton_close"));
  EXPECT_EQ(QRect(477, 0, 22, 22), frame.close->geometry());
  EXPECT_EQ(CloseButtonStyle(), frame.close->styleSheet());
  // The hover picture is the only different one; pressed and disabled repeat the normal picture.
  EXPECT_EQ(PictureButtonStyle(
                "message_title_button_close_n.png", "message_title_button_close_h.png",
                "message_title_button_close_n.png", "message_title_button_close_n.png"),
            CloseButtonStyle());
  EXPECT_EQ(frame.background, window.findChild<QLabel*>("label"));
  // The background starts below the 22 pixel title row and fills the rest: 22 + 184 = 206, the
  // window's height.
  EXPECT_EQ(QRect(0, 22, 500, 184), frame.background->geometry());
  EXPECT_EQ("background-image: url(:/img/Resources/img/message_bkg.png);",
            frame.background->styleSheet().toStdString());
  frame.ScaleFonts();
  EXPECT_EQ(15, frame.title->font().pixelSize());
  EXPECT_EQ(15, frame.background->font().pixelSize());
  EXPECT_TRUE(frame.background->font().bold());

  // A frame without background picture, freely sizable, with its own close
  // button style.
  QWidget other;
  // The background is left unset, so the builder makes no label for it and returns null in its
  // place.
  DialogFrameLayout layout;
  layout.size = QSize(300, 100);
  layout.fixed_size = false;
  layout.title = QRect(1, 2, 3, 4);
  layout.close = QRect(5, 6, 7, 8);
  layout.close_style = "QPushButton { }";
  const DialogFrame bare = BuildDialogFrame(&other, "QDialog", "Other", layout);
  EXPECT_EQ(QSize(300, 100), other.size());
  EXPECT_NE(QSize(300, 100), other.maximumSize());
  EXPECT_EQ("QDialog#Other\n{\n\tbackground-color: #1c3a5c;\n}",
            other.styleSheet().toStdString());
  EXPECT_EQ(QRect(1, 2, 3, 4), bare.title->geometry());
  EXPECT_EQ(QRect(5, 6, 7, 8), bare.close->geometry());
  EXPECT_EQ("QPushButton { }", bare.close->styleSheet().toStdString());
  EXPECT_EQ(nullptr, bare.background);
  EXPECT_EQ(nullptr, other.findChild<QLabel*>("label"));
  // Scaling must skip the missing background label and still reach the title.
  bare.ScaleFonts();
  EXPECT_EQ(15, bare.title->font().pixelSize());
}

}  // namespace
