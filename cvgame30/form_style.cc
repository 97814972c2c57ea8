#include "cvgame30/form_style.h"

#include "cvgame30/font_pixels.h"

const char kWindowIconPath[] = ":/ico/Resources/img/ico/applogo128.ico";

namespace {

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
  const int points = font.pointSize() > 0 ? font.pointSize() : kDefaultFontPoints;
  scaled.setPixelSize(PixelSizeForPoints(points));
  return scaled;
}
