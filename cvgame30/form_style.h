// What the windows' forms share: the window icon, the picture folder, the
// style sheet of a picture button, and the fonts of a form with the pixel
// scaling every window applies after building it. GUI thread (QFont).
#ifndef CVGAME30_FORM_STYLE_H_
#define CVGAME30_FORM_STYLE_H_

#include <QFont>
#include <QRect>
#include <QString>
#include <QWidget>

// The icon every window carries.
extern const char kWindowIconPath[];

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

#endif  // CVGAME30_FORM_STYLE_H_
