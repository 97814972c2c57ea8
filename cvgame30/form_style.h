// What the windows' forms share: the window icon, the picture folder, the
// style sheet of a picture button, the fonts of a form with the pixel
// scaling every window applies after building it, the factory of a named
// child widget and the frame of the program's small dialogs. GUI thread.
#ifndef CVGAME30_FORM_STYLE_H_
#define CVGAME30_FORM_STYLE_H_

#include <QFont>
#include <QRect>
#include <QSize>
#include <QString>
#include <QWidget>

class QLabel;
class QPushButton;

// The icon every window carries.
extern const char kWindowIconPath[];

// The style sheet of the white texts on the window colour.
extern const char kWhiteTextStyle[];

// The point size of a form font that names no size of its own.
constexpr int kDefaultFontPoints = 9;

// ":/img/Resources/img/" + |file|.
QString ImagePath(const QString& file);

// The style sheet of a push button drawn by border images, one picture (a
// file of the picture folder) per state; an empty name leaves that state
// unstyled.
QString PictureButtonStyle(const QString& normal,
                           const QString& hover,
                           const QString& pressed,
                           const QString& disabled);
// |base| + "_n.png", "_h.png", "_p.png", "_d.png".
QString PictureButtonStyle(const QString& base);

// kFontFace at |points| and |weight| (QFont::Normal 50, QFont::Bold 75).
QFont FormFont(int points, int weight = QFont::Normal);
// |font| with its pixel size set to PixelSizeForPoints(its point size).
QFont ScaledFont(const QFont& font);

// A new |W| (a QLabel, QPushButton, ...) child of |parent|, named |name| for
// the style sheets and tests, at |geometry|, with |style| unless empty.
template <typename W>
W* MakeChild(QWidget* parent,
             const char* name,
             const QRect& geometry,
             const QString& style = QString()) {
  auto* widget = new W(parent);
  widget->setObjectName(name);
  widget->setGeometry(geometry);
  if (!style.isEmpty())
    widget->setStyleSheet(style);
  return widget;
}

// The parts of a dialog frame: the white bold title on the title strip, the
// close button in its corner and the "message_bkg.png" picture under the
// content (null when the frame has none).
struct DialogFrame {
  QLabel* title = nullptr;
  QPushButton* close = nullptr;
  QLabel* background = nullptr;

  // The title's font at its pixel size, on the title and the background.
  void ScaleFonts() const;
};

// Where a frame's parts lie in its window and what differs between forms.
struct DialogFrameLayout {
  QSize size;
  // Minimum and maximum size the same as |size|.
  bool fixed_size = true;
  QRect title;
  QRect close;
  // Empty: no background picture.
  QRect background;
  const char* background_name = "label";
  // Empty: CloseButtonStyle().
  QString close_style;
};

// The 500 x 206 frame of the message boxes: title at (10, 0, 351, 22), close
// button at (477, 0, 22, 22), background at (0, 22, 500, 184).
DialogFrameLayout MessageFrameLayout();

// The title-strip close button: "message_title_button_close_n.png", its
// "_h" form on hover.
QString CloseButtonStyle();

// A title label of a dialog frame: kFontFace, 11 points, bold, white.
QLabel* MakeFrameTitle(QWidget* window, const char* name, const QRect& geometry);

// A frame's background label: "message_bkg.png" as its background image,
// the title's font.
QLabel* MakeFrameBackground(QWidget* window, const char* name, const QRect& geometry);

// Names |window| |name|, sizes it, gives it the window icon and the
// background rule "<selector_class>#<name>" (|selector_class| "QDialog" or
// "QWidget"), then makes the title "label_title", the close button
// "pushButton_close" and the background, in this order. The texts are the
// caller's.
DialogFrame BuildDialogFrame(QWidget* window,
                             const char* selector_class,
                             const char* name,
                             const DialogFrameLayout& layout);

#endif  // CVGAME30_FORM_STYLE_H_
