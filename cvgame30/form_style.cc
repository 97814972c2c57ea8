/*
 * Supplies the style strings, fonts and widget factories from which the forms are put together.
 * Button styles are joined from one rule per state, with each picture name turned into a resource
 * path by ImagePath(). Fonts go through two stages: a form is built with point sizes, and
 * ScaledFont() then replaces them with pixel sizes. BuildDialogFrame() ties these together for a
 * dialog, and ScaleFonts() runs on the frame it returns.
 */
#include "cvgame30/form_style.h"

#include <QIcon>
#include <QLabel>
#include <QPushButton>

#include "cvgame30/base_windows.h"
#include "cvgame30/font_pixels.h"

const char kWindowIconPath[] = ":/ico/Resources/img/ico/applogo128.ico";
const char kWhiteTextStyle[] = "color: rgb(255, 255, 255);";

namespace {

constexpr int kFrameTitlePoints = 11;

QString StateRule(const char* state, const QString& file) {
  if (file.isEmpty())
    return QString();
  return QString("QPushButton%1\n{\n\tborder-image: url(%2);\n}\n")
      .arg(state, ImagePath(file));
}

}  // namespace

QString ImagePath(const QString& file) {
  return ":/img/Resources/img/" + file;
}

QString PictureButtonStyle(const QString& normal,
                           const QString& hover,
                           const QString& pressed,
                           const QString& disabled) {
  // The order matters: among style sheet rules of equal weight the last match wins. A pressed
  // button is usually hovered as well, so ":pressed" has to follow ":hover" to show its picture.
  return StateRule("", normal) + StateRule(":hover", hover) +
         StateRule(":pressed", pressed) + StateRule(":disabled", disabled);
}

QString PictureButtonStyle(const QString& base) {
  return PictureButtonStyle(base + "_n.png", base + "_h.png", base + "_p.png",
                            base + "_d.png");
}

QFont FormFont(int points, int weight) {
  QFont font(QString::fromUtf8(kFontFace));
  font.setPointSize(points);
  font.setWeight(weight);
  return font;
}

QFont ScaledFont(const QFont& font) {
  QFont scaled(font);
  // A font that already has a pixel size reports -1 points and falls back to 9, so scale a font
  // only once: 11 points give 15 pixels, but a second pass would give 9 * 104 / 75 = 12.
  const int points = font.pointSize() > 0 ? font.pointSize() : kDefaultFontPoints;
  scaled.setPixelSize(PixelSizeForPoints(points));
  return scaled;
}

void DialogFrame::ScaleFonts() const {
  const QFont font = ScaledFont(title->font());
  title->setFont(font);
  if (background)
    background->setFont(font);
}

DialogFrameLayout MessageFrameLayout() {
  DialogFrameLayout layout;
  layout.size = QSize(500, 206);
  layout.title = QRect(10, 0, 351, 22);
  layout.close = QRect(477, 0, 22, 22);
  layout.background = QRect(0, 22, 500, 184);
  return layout;
}

QString CloseButtonStyle() {
  return PictureButtonStyle(
      "message_title_button_close_n.png", "message_title_button_close_h.png",
      "message_title_button_close_n.png", "message_title_button_close_n.png");
}

QLabel* MakeFrameTitle(QWidget* window, const char* name, const QRect& geometry) {
  auto* title = MakeChild<QLabel>(window, name, geometry, kWhiteTextStyle);
  title->setFont(FormFont(kFrameTitlePoints, QFont::Bold));
  return title;
}

QLabel* MakeFrameBackground(QWidget* window, const char* name, const QRect& geometry) {
  auto* background = MakeChild<QLabel>(
      window, name, geometry,
      QString("background-image: url(%1);").arg(ImagePath("message_bkg.png")));
  background->setFont(FormFont(kFrameTitlePoints, QFont::Bold));
  return background;
}

DialogFrame BuildDialogFrame(QWidget* window,
                             const char* selector_class,
                             const char* name,
                             const DialogFrameLayout& layout) {
  window->setObjectName(name);
  window->resize(layout.size);
  if (layout.fixed_size) {
    window->setMinimumSize(layout.size);
    window->setMaximumSize(layout.size);
  }
  window->setWindowIcon(QIcon(kWindowIconPath));
  // The selector matches by object name, so it relies on the setObjectName() call above.
  window->setStyleSheet(WindowBackgroundRule(QString("%1#%2").arg(selector_class, name)));

  DialogFrame frame;
  frame.title = MakeFrameTitle(window, "label_title", layout.title);
  frame.close = MakeChild<QPushButton>(
      window, "pushButton_close", layout.close,
      layout.close_style.isEmpty() ? CloseButtonStyle() : layout.close_style);
  // Made before the caller adds its content, so that later siblings stack on top of the picture.
  if (!layout.background.isEmpty())
    frame.background =
        MakeFrameBackground(window, layout.background_name, layout.background);
  return frame;
}
