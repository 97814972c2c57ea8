/*
 * Turns rows of a design table into finished pictures. ReadDesignTable and ReadGameBook run first
 * and supply the table and the game names; DrawArtwork then looks up one entry, sets up a Canvas
 * with its size and look, and passes it to the drawing function for its kind. Those functions
 * share the Canvas's painter, and many build on Text and Glyph, which place labels and vector
 * symbols. Trouble met while drawing, such as a label that does not fit, is gathered on the Canvas
 * and returned with the picture instead of stopping the work.
 */
#include "resources/artwork.h"

#include <QDomDocument>
#include <QFile>
#include <QFontInfo>
#include <QFontMetricsF>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QRadialGradient>
#include <QRegularExpression>
#include <QtMath>

#include <functional>

#include "cvgame30/font_pixels.h"
#include "resources/table_file.h"

namespace {

// The palette of design.md.
const QColor kWindow(0x1c, 0x3a, 0x5c);
const QColor kDeep(0x11, 0x25, 0x3c);
const QColor kRaised(0x26, 0x4b, 0x74);
const QColor kRaisedLight(0x33, 0x62, 0x94);
const QColor kLine(0x4f, 0x7c, 0xab);
const QColor kMuted(0xa9, 0xc1, 0xda);
const QColor kLink(0xd2, 0xe2, 0xf3);
const QColor kAccent(0xff, 0x97, 0x00);
const QColor kDanger(0xd9, 0x44, 0x3a);
const QColor kField(0xea, 0xf1, 0xf8);

// Works on its own copy of the colour, so the palette constants can be passed in directly. |alpha|
// runs from 0, invisible, to 255, opaque.
QColor Alpha(QColor colour, int alpha) {
  colour.setAlpha(alpha);
  return colour;
}

// A colour as a picture in |look| shows it: hover lighter, pressed darker.
QColor Lit(const QColor& colour, QChar look) {
  // The factors are percentages: 122 makes the colour 22 percent brighter, 125 divides its
  // brightness by 1.25. Looks other than 'h' and 'p' leave it as it is.
  if (look == 'h')
    return colour.lighter(122);
  if (look == 'p')
    return colour.darker(125);
  return colour;
}

// The label size for a control |height| pixels high (design.md).
int TypeSize(int height) {
  // The tests run from tall to short and the first match wins, so a height of 40 to 47 gives 15
  // and one of 23 falls through to 11.
  if (height >= 48)
    return 17;
  if (height >= 40)
    return 15;
  if (height >= 29)
    return 14;
  if (height >= 24)
    return 12;
  return 11;
}

// One image being drawn: its painter, its look, the size it is shown at and
// what it drew.
class Canvas {
 public:
  // The scales say how far the window stretches the picture: one 100 pixels wide and shown at 200
  // has scale_x_ 2. An invalid |shown| means it is shown at its own size, with both scales 1.
  Canvas(const QSize& size, QChar look, const QSize& shown)
      : image_(size, QImage::Format_ARGB32_Premultiplied),
        look_(look),
        scale_x_(shown.isValid() ? qreal(shown.width()) / size.width() : 1),
        scale_y_(shown.isValid() ? qreal(shown.height()) / size.height() : 1) {
    // A new QImage holds undefined pixels, so it must be cleared before anything is drawn over it.
    image_.fill(Qt::transparent);
    painter_.begin(&image_);
    painter_.setRenderHint(QPainter::Antialiasing);
    painter_.setRenderHint(QPainter::TextAntialiasing);
    painter_.setRenderHint(QPainter::SmoothPixmapTransform);
  }

  QPainter& p() { return painter_; }
  QChar look() const { return look_; }
  int width() const { return image_.width(); }
  int height() const { return image_.height(); }
  QRectF rect() const { return QRectF(image_.rect()); }
  // Pressed pictures move their content down by one pixel.
  qreal shift() const { return look_ == 'p' ? 1 : 0; }
  // The label size for the height the picture is shown at.
  int type_size() const { return TypeSize(qRound(height() * scale_y_)); }
  // Horizontal and vertical radii that look like |radius| where shown.
  qreal radius_x(qreal radius) const { return radius / scale_x_; }
  // Dividing cancels the later stretch: with scale_y_ 2, a radius of 10 is drawn as 5 and shows as
  // 10.
  qreal radius_y(qreal radius) const { return radius / scale_y_; }

  // Draws |text| into |area| in the CJK font so that, where the picture is
  // shown, it is |pixels| high and undistorted; a text that does not fit or
  // that the font cannot draw is a fault.
  void Text(const QRectF& area,
            const QString& text,
            int pixels,
            const QColor& colour,
            bool bold = false,
            Qt::Alignment align = Qt::AlignCenter,
            bool shadow = true) {
    QFont font(kFontFace);
    // The height is corrected by the font size: 14 pixels in a picture shown at half height are
    // drawn 28 high. The width is corrected separately below, by the stretch. The size never drops
    // under 6.
    font.setPixelSize(qMax(6, qRound(pixels / scale_y_)));
    font.setBold(bold);
    font.setStyleStrategy(QFont::PreferAntialias);
    const QFontMetricsF metrics(font);
    // Drawn this much wider than the font so that the window's stretch
    // evens it out.
    const qreal stretch = scale_y_ / scale_x_;
    // The label is noted before the checks, so the list also holds labels that turn out to be
    // faulty.
    labels_ << text;
    // The width is measured after the stretch, since that is what has to fit the area. The small
    // allowances absorb rounding and let the line be up to one pixel taller than the area.
    const bool fits = metrics.horizontalAdvance(text) * stretch <= area.width() + 0.01 &&
                      metrics.ascent() + metrics.descent() <= area.height() + 1;
    if (!fits)
      faults_ << QString("label \"%1\" does not fit %2x%3 at %4 px")
                     .arg(text)
                     .arg(area.width())
                     .arg(area.height())
                     .arg(pixels);
    // Going by whole code points keeps a character outside the basic plane in one piece; as two
    // surrogates it could not be looked up in the font. White space needs no glyph and is passed
    // over.
    for (const uint code : text.toUcs4()) {
      if (!QChar::isSpace(code) && !metrics.inFontUcs4(code))
        faults_ << QString("\"%1\" has a character the font %2 cannot draw")
                       .arg(text, QFontInfo(font).family());
    }
    // The scaling below must not reach later drawing, so the painter's state is saved here and
    // restored at the end. Pen and font go back with it.
    painter_.save();
    // The stretch is made about the point the text is aligned to: the left edge, the right edge or
    // the centre. That point stays in place while the text grows or shrinks around it.
    const qreal pivot = (align & Qt::AlignLeft)    ? area.left()
                        : (align & Qt::AlignRight) ? area.right()
                                                   : area.center().x();
    painter_.translate(pivot, 0);
    painter_.scale(stretch, 1);
    painter_.translate(-pivot, 0);
    // The area with the stretch taken out, so that scaling brings it back to |area|. For left 10,
    // width 100, stretch 2 and centred text, the pivot is 60 and the box starts at 35 with width
    // 50; doubled about 60 it covers 10 to 110 again.
    const QRectF box(pivot - (pivot - area.left()) / stretch, area.top(),
                     area.width() / stretch, area.height());
    painter_.setFont(font);
    // The shadow is the same text one pixel lower and has to be drawn first, so that the label
    // lies on top of it.
    if (shadow) {
      painter_.setPen(QColor(0, 0, 0, 110));
      painter_.drawText(box.translated(0, 1), align, text);
    }
    painter_.setPen(colour);
    painter_.drawText(box, align, text);
    painter_.restore();
  }

  // Drawing goes on after a fault; the caller finds the message in the finished Artwork.
  void Fault(const QString& fault) { faults_ << fault; }

  // The painter is ended before the image is handed out, so this comes last: nothing can be drawn
  // on the canvas afterwards.
  Artwork Finish() {
    painter_.end();
    return {image_, labels_, faults_};
  }

 private:
  QImage image_;
  // Declared after image_ and therefore destroyed before it, as a painter must not outlive the
  // image it paints on.
  QPainter painter_;
  QChar look_;
  qreal scale_x_;
  qreal scale_y_;
  QStringList labels_;
  QStringList faults_;
};

// A disabled picture: its normal picture half faded towards grey.
QImage Faded(QImage image) {
  // In the premultiplied format the colours already contain the alpha, so changing alpha alone
  // would spoil them. The plain format is used for the arithmetic and the result is converted back
  // for painting.
  image = image.convertToFormat(QImage::Format_ARGB32);
  for (int y = 0; y < image.height(); ++y) {
    QRgb* line = reinterpret_cast<QRgb*>(image.scanLine(y));
    for (int x = 0; x < image.width(); ++x) {
      const QRgb c = line[x];
      const int grey = qGray(c);
      // One part of the colour is mixed with two parts of its grey, and alpha falls to 45 percent.
      // Opaque pure red has grey 87, so it becomes red (255 + 174) / 3 = 143, green and blue 58,
      // alpha 114.
      line[x] = qRgba((qRed(c) + grey * 2) / 3, (qGreen(c) + grey * 2) / 3,
                      (qBlue(c) + grey * 2) / 3, qAlpha(c) * 45 / 100);
    }
  }
  return image.convertToFormat(QImage::Format_ARGB32_Premultiplied);
}

// --- Glyphs: vector drawings in a box, in one colour. -----------------------

using GlyphPainter = std::function<void(QPainter&, const QRectF&, const QColor&)>;

// Maps unit coordinates to the box, with (0, 0) at the top left and y growing downwards. In a
// 40x20 box at (10, 20), the point (0.5, 0.25) lands on (30, 25). This is what lets one glyph
// serve boxes of different sizes and proportions.
QPointF At(const QRectF& box, qreal x, qreal y) {
  return QPointF(box.left() + x * box.width(), box.top() + y * box.height());
}

// The pen width is a share of the box's shorter side, but at least 1.2 pixels so that small glyphs
// stay visible: a 16 pixel box gives 2.08, while an 8 pixel box would give 1.04 and is raised to
// 1.2. Round caps reach half a pen width beyond the end points.
QPen Stroke(const QRectF& box, const QColor& colour, qreal weight = 0.13) {
  QPen pen(colour, qMax<qreal>(1.2, qMin(box.width(), box.height()) * weight));
  pen.setCapStyle(Qt::RoundCap);
  pen.setJoinStyle(Qt::RoundJoin);
  return pen;
}

// Fills the shape without an outline, so it ends exactly at the given corners, which are in unit
// coordinates. The last corner is joined to the first.
void Polygon(QPainter& p,
             const QRectF& box,
             const QColor& colour,
             std::initializer_list<QPointF> units) {
  QPolygonF polygon;
  for (const QPointF& unit : units)
    polygon << At(box, unit.x(), unit.y());
  p.setPen(Qt::NoPen);
  p.setBrush(colour);
  p.drawPolygon(polygon);
}

// Draws an open line through unit points. The brush is cleared because an earlier glyph part may
// have left one set.
void Lines(QPainter& p,
           const QRectF& box,
           const QColor& colour,
           std::initializer_list<QPointF> units,
           qreal weight = 0.13) {
  QPolygonF line;
  for (const QPointF& unit : units)
    line << At(box, unit.x(), unit.y());
  p.setPen(Stroke(box, colour, weight));
  p.setBrush(Qt::NoBrush);
  p.drawPolyline(line);
}

// The table is built on the first call and then kept, so the returned reference stays valid. The
// names are those the design table uses as text and those the drawing functions ask for directly.
// A glyph sets the pen and brush it needs and does not restore the old ones.
const QMap<QString, GlyphPainter>& Glyphs() {
  static const QMap<QString, GlyphPainter> glyphs = {
      {"close",
       [](QPainter& p, const QRectF& b, const QColor& c) {
         Lines(p, b, c, {{0.22, 0.22}, {0.78, 0.78}});
         Lines(p, b, c, {{0.78, 0.22}, {0.22, 0.78}});
       }},
      {"minimize",
       [](QPainter& p, const QRectF& b, const QColor& c) {
         Lines(p, b, c, {{0.2, 0.62}, {0.8, 0.62}});
       }},
      {"gear",
       [](QPainter& p, const QRectF& b, const QColor& c) {
         const QPointF centre = b.center();
         const qreal r = qMin(b.width(), b.height()) / 2;
         QPolygonF teeth;
         // Sixteen steps of 22.5 degrees take turns between the full radius and 0.72 of it, which
         // makes eight teeth. Each step adds two points, 0.15 radians to either side, so that tips
         // and gaps are flat rather than pointed.
         for (int i = 0; i < 16; ++i) {
           const qreal angle = i * M_PI / 8;
           const qreal radius = (i % 2 == 0) ? r : r * 0.72;
           for (qreal s : {-0.15, 0.15})
             teeth << QPointF(centre.x() + radius * qCos(angle + s),
                              centre.y() + radius * qSin(angle + s));
         }
         QPainterPath path;
         path.addPolygon(teeth);
         path.closeSubpath();
         path.addEllipse(centre, r * 0.3, r * 0.3);
         // With this rule the circle inside the outline counts as outside, which leaves a hole
         // through which the background shows.
         path.setFillRule(Qt::OddEvenFill);
         p.setPen(Qt::NoPen);
         p.setBrush(c);
         p.drawPath(path);
       }},
      {"left",
       [](QPainter& p, const QRectF& b, const QColor& c) {
         Lines(p, b, c, {{0.68, 0.15}, {0.32, 0.5}, {0.68, 0.85}}, 0.16);
       }},
      {"right",
       [](QPainter& p, const QRectF& b, const QColor& c) {
         Lines(p, b, c, {{0.32, 0.15}, {0.68, 0.5}, {0.32, 0.85}}, 0.16);
       }},
      {"up",
       [](QPainter& p, const QRectF& b, const QColor& c) {
         Polygon(p, b, c, {{0.5, 0.18}, {0.92, 0.78}, {0.08, 0.78}});
       }},
      {"down",
       [](QPainter& p, const QRectF& b, const QColor& c) {
         Polygon(p, b, c, {{0.08, 0.22}, {0.92, 0.22}, {0.5, 0.82}});
       }},
      {"triangle-up",
       [](QPainter& p, const QRectF& b, const QColor& c) {
         Polygon(p, b, c, {{0.5, 0.0}, {1.0, 1.0}, {0.0, 1.0}});
       }},
      {"triangle-down",
       [](QPainter& p, const QRectF& b, const QColor& c) {
         Polygon(p, b, c, {{0.0, 0.0}, {1.0, 0.0}, {0.5, 1.0}});
       }},
      {"chevron-down",
       [](QPainter& p, const QRectF& b, const QColor& c) {
         Polygon(p, b, c, {{0.05, 0.1}, {0.95, 0.1}, {0.5, 0.9}});
       }},
      {"folder",
       [](QPainter& p, const QRectF& b, const QColor& c) {
         Polygon(p, b, c,
                 {{0.0, 0.12},
                  {0.4, 0.12},
                  {0.5, 0.26},
                  {1.0, 0.26},
                  {1.0, 0.9},
                  {0.0, 0.9}});
       }},
      {"play",
       [](QPainter& p, const QRectF& b, const QColor& c) {
         Polygon(p, b, c, {{0.2, 0.08}, {0.92, 0.5}, {0.2, 0.92}});
       }},
      {"pause",
       [](QPainter& p, const QRectF& b, const QColor& c) {
         Polygon(p, b, c, {{0.15, 0.1}, {0.4, 0.1}, {0.4, 0.9}, {0.15, 0.9}});
         Polygon(p, b, c, {{0.6, 0.1}, {0.85, 0.1}, {0.85, 0.9}, {0.6, 0.9}});
       }},
      {"delete",
       [](QPainter& p, const QRectF& b, const QColor& c) {
         Polygon(p, b, c, {{0.05, 0.12}, {0.95, 0.12}, {0.95, 0.24}, {0.05, 0.24}});
         Polygon(p, b, c, {{0.36, 0.0}, {0.64, 0.0}, {0.64, 0.12}, {0.36, 0.12}});
         Polygon(p, b, c, {{0.14, 0.3}, {0.86, 0.3}, {0.78, 1.0}, {0.22, 1.0}});
       }},
      {"user",
       [](QPainter& p, const QRectF& b, const QColor& c) {
         p.setPen(Qt::NoPen);
         p.setBrush(c);
         p.drawEllipse(QRectF(At(b, 0.3, 0.04), At(b, 0.7, 0.48)));
         QPainterPath body;
         // A single curve forms the shoulders. Its control points lie at height 0.5, but the curve
         // itself peaks at 0.625, so it stays clear of the head, which ends at 0.48.
         body.moveTo(At(b, 0.05, 1.0));
         body.cubicTo(At(b, 0.05, 0.5), At(b, 0.95, 0.5), At(b, 0.95, 1.0));
         body.closeSubpath();
         p.drawPath(body);
       }},
      {"lock",
       [](QPainter& p, const QRectF& b, const QColor& c) {
         p.setPen(Stroke(b, c, 0.12));
         p.setBrush(Qt::NoBrush);
         // Qt counts arc angles in sixteenths of a degree, anticlockwise from three o'clock, so
         // this is the upper half of the ellipse. It ends at the box's middle, (0.04 + 0.6) / 2 =
         // 0.32, where the two straight legs take over; they run down to 0.46 and so overlap the
         // body, which starts at 0.44.
         p.drawArc(QRectF(At(b, 0.26, 0.04), At(b, 0.74, 0.6)), 0, 180 * 16);
         Lines(p, b, c, {{0.26, 0.32}, {0.26, 0.46}}, 0.12);
         Lines(p, b, c, {{0.74, 0.32}, {0.74, 0.46}}, 0.12);
         Polygon(p, b, c, {{0.12, 0.44}, {0.88, 0.44}, {0.88, 1.0}, {0.12, 1.0}});
       }},
      {"grid",
       [](QPainter& p, const QRectF& b, const QColor& c) {
         // Squares of 0.36 starting at 0.08 and 0.56 leave a gap of 0.12 between them and equal
         // margins of 0.08 outside.
         for (qreal x : {0.08, 0.56})
           for (qreal y : {0.08, 0.56})
             Polygon(p, b, c,
                     {{x, y}, {x + 0.36, y}, {x + 0.36, y + 0.36}, {x, y + 0.36}});
       }},
      {"flow",
       [](QPainter& p, const QRectF& b, const QColor& c) {
         // The side panels take 60 percent of the glyph's own alpha, so they stay weaker than the
         // middle one even when the glyph is translucent: 205 becomes 123.
         Polygon(p, b, Alpha(c, c.alpha() * 6 / 10),
                 {{0.0, 0.25}, {0.24, 0.2}, {0.24, 0.8}, {0.0, 0.75}});
         Polygon(p, b, Alpha(c, c.alpha() * 6 / 10),
                 {{0.76, 0.2}, {1.0, 0.25}, {1.0, 0.75}, {0.76, 0.8}});
         Polygon(p, b, c, {{0.3, 0.08}, {0.7, 0.08}, {0.7, 0.92}, {0.3, 0.92}});
       }},
      {"power",
       [](QPainter& p, const QRectF& b, const QColor& c) {
         p.setPen(Stroke(b, c, 0.14));
         p.setBrush(Qt::NoBrush);
         // The arc starts at 125 degrees and turns by 290, ending at 55. That leaves a gap of 70
         // degrees centred on the top, through which the upright line passes.
         p.drawArc(QRectF(At(b, 0.12, 0.16), At(b, 0.88, 0.92)), 125 * 16, 290 * 16);
         Lines(p, b, c, {{0.5, 0.06}, {0.5, 0.5}}, 0.14);
       }},
      {"tick",
       [](QPainter& p, const QRectF& b, const QColor& c) {
         Lines(p, b, c, {{0.16, 0.52}, {0.42, 0.78}, {0.86, 0.24}}, 0.16);
       }},
      {"download",
       [](QPainter& p, const QRectF& b, const QColor& c) {
         Lines(p, b, c, {{0.5, 0.06}, {0.5, 0.66}}, 0.16);
         Lines(p, b, c, {{0.22, 0.42}, {0.5, 0.7}, {0.78, 0.42}}, 0.16);
         Lines(p, b, c, {{0.12, 0.92}, {0.88, 0.92}}, 0.16);
       }},
      {"upload",
       [](QPainter& p, const QRectF& b, const QColor& c) {
         Lines(p, b, c, {{0.5, 0.72}, {0.5, 0.1}}, 0.16);
         Lines(p, b, c, {{0.22, 0.36}, {0.5, 0.08}, {0.78, 0.36}}, 0.16);
         Lines(p, b, c, {{0.12, 0.92}, {0.88, 0.92}}, 0.16);
       }},
      {"picture",
       [](QPainter& p, const QRectF& b, const QColor& c) {
         p.setPen(Stroke(b, c, 0.06));
         p.setBrush(Qt::NoBrush);
         // The corner radius is in pixels and, unlike the rest of the glyph, does not grow with
         // the box.
         p.drawRoundedRect(QRectF(At(b, 0.04, 0.12), At(b, 0.96, 0.88)), 4, 4);
         Polygon(p, b, c,
                 {{0.12, 0.8}, {0.4, 0.42}, {0.58, 0.64}, {0.7, 0.52}, {0.88, 0.8}});
         p.setPen(Qt::NoPen);
         p.setBrush(c);
         p.drawEllipse(QRectF(At(b, 0.66, 0.22), At(b, 0.8, 0.36)));
       }},
  };
  return glyphs;
}

// Draws the named glyph, one pixel lower in a pressed picture. An unknown name is recorded as a
// fault and nothing is drawn. The painter's pen and brush are changed afterwards, so callers set
// their own again before drawing more.
void Glyph(Canvas& canvas, const QString& name, const QRectF& box, const QColor& colour) {
  const auto glyph = Glyphs().find(name);
  if (glyph == Glyphs().end()) {
    canvas.Fault("no glyph \"" + name + "\"");
    return;
  }
  glyph.value()(canvas.p(), box.translated(0, canvas.shift()), colour);
}

// A square box of |fraction| of the smaller side, centred in |area|.
QRectF CentredBox(const QRectF& area, qreal fraction) {
  // For a 30x20 area and a fraction of 0.5 the side is 10 and the box starts at (10, 5).
  const qreal side = qMin(area.width(), area.height()) * fraction;
  return QRectF(area.center().x() - side / 2, area.center().y() - side / 2, side, side);
}

// --- Controls ----------------------------------------------------------------

qreal Radius(const Canvas& canvas) {
  // Low controls get smaller corners: a height of 18 gives 4, and from 24 upwards the radius stays
  // at 5.
  return qMin(5.0, canvas.height() / 6.0 + 1);
}

void Button(Canvas& c, const QColor& base, const QColor& border, const QString& label) {
  // Moving the edges in by half a pixel puts the one-pixel border on pixel centres, so its
  // straight sides are sharp instead of smeared over two rows. Other shapes with such an outline
  // do the same.
  const QRectF body = c.rect().adjusted(0.5, 0.5, -0.5, -0.5);
  const QColor face = Lit(base, c.look());
  QLinearGradient fill(body.topLeft(), body.bottomLeft());
  // A raised face runs from light at the top to dark at the bottom. A pressed one is darkest at
  // the top and so looks sunken; it also goes without the highlight line drawn below.
  fill.setColorAt(0, c.look() == 'p' ? face.darker(110) : face.lighter(112));
  fill.setColorAt(1, c.look() == 'p' ? face : face.darker(115));
  c.p().setPen(QPen(border, 1));
  c.p().setBrush(fill);
  c.p().drawRoundedRect(body, Radius(c), Radius(c));
  if (c.look() != 'p') {
    c.p().setPen(QPen(QColor(255, 255, 255, 70), 1));
    c.p().drawLine(QPointF(body.left() + Radius(c), body.top() + 1.5),
                   QPointF(body.right() - Radius(c), body.top() + 1.5));
  }
  c.Text(c.rect().translated(0, c.shift()), label, c.type_size(), Qt::white, true);
}

void Nav(Canvas& c, const QString& label) {
  const QRectF body = c.rect().adjusted(3, 4, -3, -4);
  // A normal or disabled entry has no plate or bar, only its label.
  if (c.look() == 'h' || c.look() == 'p') {
    c.p().setPen(Qt::NoPen);
    c.p().setBrush(c.look() == 'h' ? QColor(255, 255, 255, 34) : QColor(0, 0, 0, 60));
    c.p().drawRoundedRect(body, 4, 4);
    c.p().setBrush(kAccent);
    // The bar is centred, since 0.22 + 0.56 + 0.22 makes the whole width: at 100 pixels it runs
    // from 22 to 78.
    c.p().drawRoundedRect(QRectF(c.width() * 0.22, c.height() - 7, c.width() * 0.56, 3),
                          1.5, 1.5);
  }
  // Three pixels are kept free at the bottom in all looks, not just those with the bar, so the
  // label does not jump when the pointer enters.
  c.Text(c.rect().adjusted(0, 0, 0, -3).translated(0, c.shift()), label, c.type_size(),
         Qt::white, true);
}

void Outline(Canvas& c, const QString& label) {
  const QRectF body = c.rect().adjusted(1, 1, -1, -1);
  // Only the normal look has the weak outline; the fill is translucent in every look, so the
  // window behind the control shows through.
  c.p().setPen(QPen(QColor(255, 255, 255, c.look() == 'n' ? 130 : 220), 1));
  c.p().setBrush(c.look() == 'h'   ? QColor(255, 255, 255, 40)
                 : c.look() == 'p' ? QColor(0, 0, 0, 60)
                                   : QColor(255, 255, 255, 8));
  c.p().drawRoundedRect(body, Radius(c), Radius(c));
  c.Text(c.rect().translated(0, c.shift()), label, c.type_size(), Qt::white, false);
}

void Caption(Canvas& c, const QString& glyph) {
  if (c.look() == 'h' || c.look() == 'p') {
    // The glyph's name also picks the hover plate: "close" turns red, the others get a faint white
    // one. Pressed plates are dark for all of them.
    const QColor hover = glyph == "close" ? kDanger : QColor(255, 255, 255, 46);
    c.p().setPen(Qt::NoPen);
    c.p().setBrush(c.look() == 'h' ? hover : QColor(0, 0, 0, 70));
    c.p().drawRoundedRect(c.rect().adjusted(1, 1, -1, -1), 4, 4);
  }
  Glyph(c, glyph, CentredBox(c.rect(), 0.5),
        c.look() == 'n' ? QColor(255, 255, 255, 215) : Qt::white);
}

void Pager(Canvas& c, const QString& glyph) {
  c.p().setPen(QPen(QColor(255, 255, 255, c.look() == 'h' ? 90 : 40), 1));
  // The plate is translucent in all looks and most solid under the pointer, where the glyph also
  // turns to the accent colour.
  c.p().setBrush(Alpha(Lit(kDeep, c.look()), c.look() == 'h' ? 210 : 150));
  c.p().drawRoundedRect(c.rect().adjusted(0.5, 0.5, -0.5, -0.5), 6, 6);
  Glyph(c, glyph, CentredBox(c.rect(), 0.6), c.look() == 'h' ? kAccent : Qt::white);
}

void Round(Canvas& c, const QString& glyph) {
  // The disc's colour follows from the glyph's name, so a new name falls back to the neutral blue
  // unless it is added here.
  const QColor base = glyph == "play"     ? kAccent
                      : glyph == "delete" ? kDanger
                                          : kRaisedLight;
  c.p().setPen(Qt::NoPen);
  c.p().setBrush(Lit(base, c.look()));
  c.p().drawEllipse(c.rect().adjusted(0.5, 0.5, -0.5, -0.5));
  Glyph(c, glyph, CentredBox(c.rect(), 0.5), Qt::white);
}

void PlainGlyph(Canvas& c, const QString& glyph) {
  const QColor colour = c.look() == 'h'   ? Qt::white
                        : c.look() == 'p' ? kAccent
                                          : QColor(255, 255, 255, 205);
  // Pictures under 12 pixels on either side have no room to spare, so their glyph may fill them
  // completely.
  const qreal margin = c.width() >= 12 && c.height() >= 12 ? 1 : 0;
  // Glyph() moves a pressed box down by one pixel, so the box is made one pixel shorter first and
  // stays inside the picture. In a pressed 16x16 picture it spans 2 to 15 from top to bottom,
  // against 1 to 15 otherwise.
  QRectF box = c.rect().adjusted(margin, margin, -margin, -margin - c.shift());
  Glyph(c, glyph, box, colour);
}

// A check box; a picture wider than a box holds the box at its left and the
// label after it.
void Check(Canvas& c, const QStringList& texts) {
  // The first text is the state, where anything but "on" means unticked, and an optional second
  // one is the label: "on|Name" gives a ticked box with "Name" beside it.
  const bool ticked = texts.value(0) == "on";
  // In a picture of 120x20 the box is 14 pixels square and starts 3 pixels down; the label then
  // has the 100 pixels from x = 20. When either side is under 16 pixels, the box takes the full
  // height.
  const qreal side = qMin(c.width(), c.height()) >= 16 ? 14 : c.height();
  const QRectF box =
      QRectF(0, (c.height() - side) / 2, side, side).adjusted(0.5, 0.5, -0.5, -0.5);
  c.p().setPen(QPen(c.look() == 'h' ? kAccent : QColor(255, 255, 255, 190), 1));
  c.p().setBrush(ticked ? Lit(kAccent, c.look()) : Alpha(kDeep, 200));
  c.p().drawRoundedRect(box, 2.5, 2.5);
  if (ticked)
    Glyph(c, "tick", box.adjusted(1, 1, -1, -1), Qt::white);
  if (texts.size() > 1)
    c.Text(QRectF(side + 6, 0, c.width() - side - 6, c.height()), texts[1], 14, Qt::white,
           true, Qt::AlignLeft | Qt::AlignVCenter);
}

void Field(Canvas& c) {
  // Only hover changes the outline; the other looks draw the same field.
  c.p().setPen(QPen(c.look() == 'h' ? kAccent : kLine, 1));
  c.p().setBrush(Alpha(kDeep, 235));
  c.p().drawRoundedRect(c.rect().adjusted(0.5, 0.5, -0.5, -0.5), 3, 3);
}

void LoginField(Canvas& c, const QString& glyph) {
  c.p().setPen(QPen(kLine, 1));
  c.p().setBrush(kField);
  c.p().drawRoundedRect(c.rect().adjusted(0.5, 0.5, -0.5, -0.5), 3, 3);
  // The glyph's zone at the left is a little narrower than the field is high, and a thin line
  // closes it off. At a height of 40 the zone is 38 wide, the glyph's box 19 square, and the line
  // stands at 37.5.
  const qreal zone = c.height() * 0.95;
  Glyph(c, glyph, CentredBox(QRectF(0, 0, zone, c.height()), 0.5), kWindow);
  // The pen is set anew because Glyph() has changed it.
  c.p().setPen(QPen(Alpha(kLine, 150), 1));
  c.p().drawLine(QPointF(zone - 0.5, 5), QPointF(zone - 0.5, c.height() - 5));
}

void Badge(Canvas& c, const QColor& colour, const QString& label) {
  c.p().setPen(Qt::NoPen);
  c.p().setBrush(colour);
  // A radius of half the height rounds the ends fully, which gives a pill shape.
  c.p().drawRoundedRect(c.rect().adjusted(0.5, 0.5, -0.5, -0.5), c.height() / 2.0,
                        c.height() / 2.0);
  c.Text(c.rect(), label, 11, Qt::white, true, Qt::AlignCenter, false);
}

void Category(Canvas& c, const QString& label) {
  c.p().setPen(QPen(QColor(255, 255, 255, 40), 1));
  // The line stands at the right edge only, so categories placed side by side have a single line
  // between them.
  c.p().drawLine(QPointF(c.width() - 0.5, 7), QPointF(c.width() - 0.5, c.height() - 7));
  c.Text(c.rect(), label, c.type_size(), Qt::white, true);
}

void CategoryMask(Canvas& c) {
  c.p().setPen(QPen(Alpha(kAccent, 200), 1));
  // The fill is mostly transparent, so what lies beneath the mask can still be read through it.
  c.p().setBrush(Alpha(kAccent, 60));
  c.p().drawRoundedRect(c.rect().adjusted(1.5, 2.5, -1.5, -2.5), 4, 4);
  c.p().setPen(Qt::NoPen);
  c.p().setBrush(kAccent);
  c.p().drawRoundedRect(QRectF(c.width() * 0.2, c.height() - 5, c.width() * 0.6, 2.5), 1,
                        1);
}

// --- Icons -------------------------------------------------------------------

void AppIcon(Canvas& c, const QRectF& area) {
  // Corner, ring and glyph are all measured from the area's width, so the icon keeps its
  // proportions in the tray banner and at other sizes.
  const qreal r = area.width() * 0.22;
  QLinearGradient fill(area.topLeft(), area.bottomRight());
  fill.setColorAt(0, kAccent.lighter(125));
  fill.setColorAt(1, kAccent.darker(135));
  c.p().setPen(Qt::NoPen);
  c.p().setBrush(fill);
  c.p().drawRoundedRect(area, r, r);
  // The ring is a fortieth of the width, which is 0.6 pixels at 24; smaller icons go without it.
  if (area.width() >= 24) {
    c.p().setPen(QPen(QColor(255, 255, 255, 90), area.width() / 40));
    c.p().setBrush(Qt::NoBrush);
    c.p().drawRoundedRect(area.adjusted(area.width() * 0.06, area.width() * 0.06,
                                        -area.width() * 0.06, -area.width() * 0.06),
                          r * 0.8, r * 0.8);
  }
  Glyph(c, "download", CentredBox(area, 0.58), Qt::white);
}

void MenuIcon(Canvas& c, const QString& glyph) {
  c.p().setPen(Qt::NoPen);
  // As with the round buttons, the glyph's name chooses the disc's colour: red for "power", accent
  // for "play", blue for the rest.
  c.p().setBrush(glyph == "power" ? kDanger : glyph == "play" ? kAccent : kRaisedLight);
  c.p().drawEllipse(c.rect().adjusted(0.5, 0.5, -0.5, -0.5));
  Glyph(c, glyph, CentredBox(c.rect(), 0.52), Qt::white);
}

void StatusIcon(Canvas& c, const QString& glyph) {
  Glyph(c, glyph, c.rect().adjusted(0.5, 0.5, -0.5, -0.5),
        c.look() == 'h' ? QColor(0x8f, 0xc4, 0xf5) : kAccent);
}

// The tray menu's banner: the program's name, then "<before> [count] <after>"
// around the number the menu puts at (65, 37, 14, 16).
void TrayTitle(Canvas& c, const QStringList& texts) {
  QLinearGradient fill(0, 0, 0, c.height());
  fill.setColorAt(0, kRaised);
  fill.setColorAt(1, kWindow);
  c.p().fillRect(c.rect(), fill);
  c.p().setPen(QPen(Alpha(kAccent, 220), 2));
  c.p().drawLine(QPointF(0, c.height() - 1), QPointF(c.width(), c.height() - 1));
  // The icon ends at x = 34, and the name beside it starts at 42.
  AppIcon(c, QRectF(10, 6, 24, 24));
  c.Text(QRectF(42, 4, c.width() - 48, 28), texts.value(0), 15, Qt::white, true,
         Qt::AlignLeft | Qt::AlignVCenter);
  // This text is aligned to the right and ends at 63, while the one after the count starts at 81.
  // That leaves two pixels on either side of the number at 65 to 79, so moving either text means
  // checking that gap.
  c.Text(QRectF(8, 37, 55, 17), texts.value(1), 12, kMuted, false,
         Qt::AlignRight | Qt::AlignBottom);
  c.Text(QRectF(81, 37, c.width() - 85, 17), texts.value(2), 12, kMuted, false,
         Qt::AlignLeft | Qt::AlignBottom);
  // Missing texts were read as empty strings above, so a wrong number of them does no harm to the
  // drawing and is reported as a fault here.
  if (texts.size() != 3)
    c.Fault("the tray banner takes a name and the two texts around the count");
}

void Avatar(Canvas& c) {
  QLinearGradient fill(0, 0, 0, c.height());
  fill.setColorAt(0, kRaisedLight);
  fill.setColorAt(1, kRaised);
  c.p().setPen(QPen(QColor(255, 255, 255, 70), 1));
  c.p().setBrush(fill);
  c.p().drawRoundedRect(c.rect().adjusted(0.5, 0.5, -0.5, -0.5), 8, 8);
  Glyph(c, "user",
        QRectF(c.width() * 0.2, c.height() * 0.22, c.width() * 0.6, c.height() * 0.66),
        QColor(255, 255, 255, 220));
}

// --- Surfaces ----------------------------------------------------------------

void Backdrop(Canvas& c, bool stage) {
  // Painted from back to front: base gradient, diagonals, a light from the upper right, the
  // optional spot, then the header band. The upper layers are translucent, so the order matters to
  // the result.
  QLinearGradient fill(0, 0, 0, c.height());
  fill.setColorAt(0, QColor(0x1f, 0x41, 0x69));
  fill.setColorAt(0.5, kWindow);
  fill.setColorAt(1, QColor(0x16, 0x30, 0x4d));
  c.p().fillRect(c.rect(), fill);
  // Faint diagonal lines for texture.
  c.p().setPen(QPen(QColor(255, 255, 255, 7), 1));
  // Each line climbs to the right by the picture's height, so the first one has to start that far
  // left of the edge. At a height of 600 it runs from (-600, 600) to (0, 0), and the top left
  // corner is not left bare.
  for (int x = -c.height(); x < c.width(); x += 28)
    c.p().drawLine(x, c.height(), x + c.height(), 0);
  QRadialGradient light(c.width() * 0.82, 0, c.width() * 0.5);
  light.setColorAt(0, QColor(255, 255, 255, 28));
  light.setColorAt(1, QColor(255, 255, 255, 0));
  c.p().fillRect(c.rect(), light);
  if (stage) {
    // The stage's spot fades to the same colour with alpha 0, so it has no visible edge.
    QRadialGradient spot(c.width() / 2.0, c.height() * 0.56, c.width() * 0.42);
    spot.setColorAt(0, Alpha(kRaisedLight, 130));
    spot.setColorAt(1, Alpha(kRaisedLight, 0));
    c.p().fillRect(c.rect(), spot);
  }
  // The header band, where the window's buttons sit.
  const qreal header = 72;
  QLinearGradient band(0, 0, 0, header);
  band.setColorAt(0, Alpha(kDeep, 235));
  band.setColorAt(1, Alpha(kDeep, 170));
  c.p().fillRect(QRectF(0, 0, c.width(), header), band);
  c.p().setPen(QPen(Alpha(kLine, 140), 1));
  c.p().drawLine(QPointF(0, header + 0.5), QPointF(c.width(), header + 0.5));
}

// The same in every column: windows tile it sideways where they are wider.
void Panel(Canvas& c) {
  // The gradient depends on the height alone. Anything that varies from left to right would show
  // as a seam where the panel is tiled.
  QLinearGradient fill(0, 0, 0, c.height());
  fill.setColorAt(0, QColor(0x24, 0x48, 0x70));
  fill.setColorAt(0.35, QColor(0x1e, 0x3e, 0x62));
  fill.setColorAt(1, QColor(0x19, 0x35, 0x55));
  c.p().fillRect(c.rect(), fill);
  c.p().fillRect(QRectF(0, 0, c.width(), 1), QColor(255, 255, 255, 40));
}

void SidePanel(Canvas& c) {
  QLinearGradient fill(0, 0, 0, c.height());
  fill.setColorAt(0, QColor(0x1b, 0x38, 0x5a));
  fill.setColorAt(1, QColor(0x14, 0x2d, 0x4a));
  c.p().fillRect(c.rect(), fill);
  // A darker strip covers the top 51 pixels, and the line below marks the right edge over the full
  // height.
  c.p().fillRect(QRectF(0, 0, c.width(), 51), Alpha(kDeep, 120));
  c.p().setPen(QPen(Alpha(kLine, 110), 1));
  c.p().drawLine(QPointF(c.width() - 0.5, 0), QPointF(c.width() - 0.5, c.height()));
}

void LoginPanel(Canvas& c) {
  QPainterPath path;
  // The panel can be shown stretched, so the radii are worked out for each direction. Shown at
  // twice its width and its own height, it gets radii of 5 and 10, and the corners look round with
  // 10.
  path.addRoundedRect(c.rect().adjusted(1, 1, -1, -1), c.radius_x(10), c.radius_y(10));
  QLinearGradient fill(0, 0, 0, c.height());
  fill.setColorAt(0, Alpha(kDeep, 150));
  fill.setColorAt(1, Alpha(kDeep, 205));
  c.p().setPen(QPen(Alpha(kLine, 160), 1));
  c.p().setBrush(fill);
  c.p().drawPath(path);
}

void Shelf(Canvas& c) {
  // The picture is layered by fixed rows: 0 to 6 stay clear, 6 to 16 are the board's top, 16 to 25
  // its front edge, and the rest is a fading shadow. Gradients use picture coordinates, so their
  // ends must move together with the rectangles they fill. The picture has to be higher than 25
  // pixels.
  QLinearGradient top(0, 6, 0, 16);
  top.setColorAt(0, kLine);
  top.setColorAt(1, kRaised);
  c.p().fillRect(QRectF(0, 6, c.width(), 10), top);
  c.p().fillRect(QRectF(0, 16, c.width(), 9), kDeep);
  QLinearGradient shadow(0, 25, 0, c.height());
  shadow.setColorAt(0, QColor(0, 0, 0, 100));
  shadow.setColorAt(1, QColor(0, 0, 0, 0));
  c.p().fillRect(QRectF(0, 25, c.width(), c.height() - 25), shadow);
  c.p().setPen(QPen(QColor(255, 255, 255, 80), 1));
  c.p().drawLine(QPointF(0, 6.5), QPointF(c.width(), 6.5));
}

void Groove(Canvas& c) {
  c.p().setPen(QPen(Alpha(kLine, 110), 1));
  c.p().setBrush(Alpha(kDeep, 220));
  c.p().drawRoundedRect(c.rect().adjusted(0.5, 0.5, -0.5, -0.5), c.height() / 2.0,
                        c.height() / 2.0);
}

void Blink(Canvas& c) {
  // The glow reaches alpha 0 at half the width, where the ellipse ends in a square picture, so no
  // rim is visible.
  QRadialGradient glow(c.rect().center(), c.width() / 2.0);
  glow.setColorAt(0, QColor(255, 255, 255, 230));
  glow.setColorAt(0.45, Alpha(kAccent, 150));
  glow.setColorAt(1, Alpha(kAccent, 0));
  c.p().setPen(Qt::NoPen);
  c.p().setBrush(glow);
  c.p().drawEllipse(c.rect());
}

// A thin line, dark beside light, fading out at both ends.
void Separator(Canvas& c, bool vertical) {
  const qreal length = vertical ? c.height() : c.width();
  // The first pass draws the dark line and the second the light one, each a pixel thick, so the
  // picture needs a thickness of two. At a length of 200 both have full strength from 50 to 150
  // and fade out towards the ends.
  for (int i = 0; i < 2; ++i) {
    const QColor colour = i == 0 ? QColor(0, 0, 0, 120) : QColor(255, 255, 255, 60);
    QLinearGradient fade =
        vertical ? QLinearGradient(0, 0, 0, length) : QLinearGradient(0, 0, length, 0);
    fade.setColorAt(0, Alpha(colour, 0));
    fade.setColorAt(0.25, colour);
    fade.setColorAt(0.75, colour);
    fade.setColorAt(1, Alpha(colour, 0));
    c.p().fillRect(vertical ? QRectF(i, 0, 1, length) : QRectF(0, i, length, 1), fade);
  }
}

// A soft halo: rounded outlines growing brighter towards the inside.
void Halo(Canvas& c, const QColor& colour, int steps, qreal radius) {
  c.p().setBrush(Qt::NoBrush);
  for (int i = 0; i < steps; ++i) {
    // With 8 steps the alpha climbs from 10 at the edge through 33 and 57 to 176 at the innermost
    // outline. The area inside that stays clear.
    c.p().setPen(QPen(Alpha(colour, 10 + (i * 190) / steps), 1));
    // The corner radius shrinks by one for each pixel the outline moves in, so the outlines stay
    // parallel around the corners.
    c.p().drawRoundedRect(c.rect().adjusted(i + 0.5, i + 0.5, -i - 0.5, -i - 0.5),
                          radius + steps - i, radius + steps - i);
  }
}

// A translucent accent fill, stronger at the top, inside an accent outline; the row beneath stays
// visible.
void RowGlow(Canvas& c) {
  QLinearGradient fill(0, 0, 0, c.height());
  fill.setColorAt(0, Alpha(kAccent, 70));
  fill.setColorAt(1, Alpha(kAccent, 22));
  c.p().setPen(QPen(Alpha(kAccent, 210), 1.5));
  c.p().setBrush(fill);
  c.p().drawRoundedRect(c.rect().adjusted(1, 1, -1, -1), 6, 6);
}

void TileGlow(Canvas& c) {
  // Only the hover look gets the halo. Other looks show a faint outline set 6.5 pixels in, within
  // the band that the halo's eight steps cover.
  if (c.look() == 'h') {
    Halo(c, kAccent, 8, 6);
    return;
  }
  c.p().setPen(QPen(QColor(255, 255, 255, 60), 1));
  c.p().setBrush(QColor(255, 255, 255, 10));
  c.p().drawRoundedRect(c.rect().adjusted(6.5, 6.5, -6.5, -6.5), 6, 6);
}

void Trial(Canvas& c, const QString& label) {
  // The tag takes the top 18 pixels and the rest of the picture stays transparent, whatever its
  // height.
  const QRectF tag(0, 0, c.width(), 18);
  c.p().setPen(Qt::NoPen);
  c.p().setBrush(kDanger);
  c.p().drawRoundedRect(tag, 4, 4);
  c.Text(tag, label, 11, Qt::white, true, Qt::AlignCenter, false);
}

// --- Game pictures -----------------------------------------------------------

// The three areas each game picture holds: the card, the square icon and the
// row picture.
const QRectF kCard(0, 0, 240, 330);
// Five pixels separate the areas: the card ends at x = 240 and the icon starts at 245; the icon
// ends at y = 180 and the row starts at 185. Together they need a picture of 450x330. Positions in
// Cover() and NoCover() are tied to these numbers, some of them written out.
const QRectF kIcon(245, 0, 180, 180);
const QRectF kRow(245, 185, 205, 118);

// The emblem of game |id|: a polygon of 3 to 6 sides in a ring, turned by
// the id, with a dot per side.
void Emblem(Canvas& c, int id, const QPointF& centre, qreal radius) {
  // Everything is derived from the id, so a game has the same emblem in all its pictures. Id 10
  // gives 3 + 10 % 4 = 5 sides and a turn of 370 % 360 = 10 degrees. The unsigned cast keeps the
  // remainders from being negative.
  const int sides = 3 + static_cast<int>(static_cast<unsigned>(id) % 4);
  const qreal turn = (static_cast<unsigned>(id) * 37 % 360) * M_PI / 180;
  QPolygonF shape;
  for (int i = 0; i < sides; ++i) {
    const qreal angle = turn + i * 2 * M_PI / sides;
    shape << centre + QPointF(radius * 0.62 * qCos(angle), radius * 0.62 * qSin(angle));
  }
  // Line widths grow with the radius but have a lower limit, so the small emblems keep visible
  // lines.
  c.p().setPen(QPen(QColor(255, 255, 255, 90), qMax(1.0, radius * 0.05)));
  c.p().setBrush(QColor(255, 255, 255, 28));
  c.p().drawEllipse(centre, radius, radius);
  c.p().setPen(QPen(QColor(255, 255, 255, 230), qMax(1.5, radius * 0.07)));
  c.p().setBrush(QColor(255, 255, 255, 50));
  c.p().drawPolygon(shape);
  c.p().setPen(Qt::NoPen);
  c.p().setBrush(QColor(255, 255, 255, 230));
  // The dots lie on the lines from the centre through the corners, at 0.62 * 1.38 = 0.86 of the
  // radius. That is between the polygon and the ring; with their own size of 0.07 they do not
  // touch the ring.
  for (const QPointF& corner : shape)
    c.p().drawEllipse(centre + (corner - centre) * 1.38, radius * 0.07, radius * 0.07);
}

// An opaque area with a light inner edge: the windows round its corners.
void CoverArea(Canvas& c, const QRectF& area, const QColor& top, const QColor& bottom) {
  // Unlike most drawings here, this one fills square corners right up to the area's edge.
  QLinearGradient fill(area.topLeft(), area.bottomRight());
  fill.setColorAt(0, top);
  fill.setColorAt(1, bottom);
  c.p().fillRect(area, fill);
  c.p().setPen(QPen(QColor(255, 255, 255, 70), 1));
  c.p().setBrush(Qt::NoBrush);
  c.p().drawRoundedRect(area.adjusted(1.5, 1.5, -1.5, -1.5), 8, 8);
}

void Cover(Canvas& c, int id, const QString& name) {
  // The factor 47 shares no divisor with 360, so 360 consecutive ids get different hues. Id 10
  // gives 670 % 360 = 310 for the top colour and 350 for the bottom one. The unsigned cast keeps
  // the hue in the range fromHsv() accepts.
  const int hue = static_cast<int>((static_cast<unsigned>(id) * 47 + 200) % 360);
  const QColor top = QColor::fromHsv(hue, 150, 200);
  const QColor bottom = QColor::fromHsv((hue + 40) % 360, 200, 85);
  for (const QRectF& area : {kCard, kIcon, kRow})
    CoverArea(c, area, top, bottom);
  Emblem(c, id, QPointF(120, 128), 72);
  c.p().setPen(Qt::NoPen);
  c.p().setBrush(QColor(0, 0, 0, 90));
  // The dark strip lies behind the card's name to keep it readable on any hue; the text area sits
  // two pixels inside it at top and bottom.
  c.p().drawRect(QRectF(0.5, 252, 239, 60));
  // The name is drawn three times at falling sizes, 28, 20 and 16. Text() neither wraps nor
  // shortens it, so a long name gives a fault for each area it does not fit.
  c.Text(QRectF(8, 254, 224, 56), name, 28, Qt::white, true);
  // The library's tiles cover the icon's lower quarter with their buttons.
  Emblem(c, id, QPointF(kIcon.center().x(), 56), 38);
  // The name ends at y = 132, just above 135, where the icon's lower quarter begins.
  c.Text(QRectF(kIcon.left() + 8, 98, kIcon.width() - 16, 34), name, 20, Qt::white, true);
  // The emblem covers 16 to 80 from the row's left edge, and the name starts at 90.
  Emblem(c, id, QPointF(kRow.left() + 48, kRow.center().y()), 32);
  c.Text(QRectF(kRow.left() + 90, kRow.top() + 30, kRow.width() - 96, kRow.height() - 60),
         name, 16, Qt::white, true);
}

// Stands in for a cover and fills the same three areas, so it can be cut up in the same way. The
// label appears in each area at its own size and must fit all three.
void NoCover(Canvas& c, const QString& label) {
  const QColor top(0x5a, 0x6b, 0x7d), bottom(0x33, 0x3f, 0x4c);
  for (const QRectF& area : {kCard, kIcon, kRow}) {
    CoverArea(c, area, top, bottom);
    // The pen is set inside the loop because CoverArea() replaces it on every pass.
    QPen dashes(QColor(255, 255, 255, 110), 2, Qt::DashLine);
    c.p().setPen(dashes);
    c.p().setBrush(Qt::NoBrush);
    c.p().drawRoundedRect(area.adjusted(8, 8, -8, -8), 6, 6);
  }
  const QColor ink(255, 255, 255, 200);
  Glyph(c, "picture", QRectF(60, 90, 120, 110), ink);
  c.Text(QRectF(10, 220, 220, 40), label, 24, ink, true);
  // Glyph and label end at y = 82 and 126, so both stay above the icon's lower quarter, as in
  // Cover().
  Glyph(c, "picture", QRectF(kIcon.left() + 58, 24, 64, 58), ink);
  c.Text(QRectF(kIcon.left() + 10, 92, kIcon.width() - 20, 34), label, 18, ink, true);
  Glyph(c, "picture", QRectF(kRow.left() + 20, kRow.top() + 30, 60, 56), ink);
  c.Text(
      QRectF(kRow.left() + 90, kRow.top() + 30, kRow.width() - 100, kRow.height() - 60),
      label, 16, ink, true);
}

}  // namespace

// Reads rows of name, kind, looks, shown size and text. The first bad row puts its file, line
// number and content into |error|; rows accepted before it remain in |table|.
bool ReadDesignTable(const QString& file, DesignTable* table, QString* error) {
  return ReadTableFile(
      file, error, [&](int number, const QString& line, const QStringList& fields) {
        const QString looks = fields.value(2);
        // Looks are either one letter or four, the latter standing for the normal, hover, pressed
        // and disabled states in this order.
        static const QRegularExpression kLooks("^[nhpd]([nhpd]{3})?$");
        // The size is "-" or width and height such as "120x40", without zeros or leading zeros.
        static const QRegularExpression kShown("^(-|([1-9][0-9]*)x([1-9][0-9]*))$");
        const QRegularExpressionMatch shown = kShown.match(fields.value(3));
        // The field count is tested first because the later tests index into the list. A name with
        // "{n,h,p,d}" must come with four looks and one without it with a single look, which
        // DrawArtwork() relies on when it picks a look by state. A repeated name is refused as
        // well.
        if (fields.size() < 5 || !kLooks.match(looks).hasMatch() || !shown.hasMatch() ||
            fields[0].contains("{n,h,p,d}") != (looks.size() == 4) ||
            table->contains(fields[0])) {
          *error = QString("%1 line %2: %3").arg(file).arg(number).arg(line);
          return false;
        }
        // A text of several words arrives as several fields and is joined again with single
        // spaces. A lone "-" stands for no text.
        const QString text = fields.mid(4).join(' ');
        // For "-" the size stays invalid, which Canvas takes as shown at its own size.
        const QSize size = shown.captured(2).isEmpty() ? QSize()
                                                       : QSize(shown.captured(2).toInt(),
                                                               shown.captured(3).toInt());
        table->insert(fields[0],
                      {fields[1], looks, size, text == "-" ? QString() : text});
        return true;
      });
}

// Collects game names from both lists, but categories from the local one alone. An empty path
// skips its list. On failure |book| keeps what was read up to then.
bool ReadGameBook(const QString& local_list,
                  const QString& catalogue_list,
                  GameBook* book,
                  QString* error) {
  for (const QString& list : {local_list, catalogue_list}) {
    if (list.isEmpty())
      continue;
    QFile file(list);
    QDomDocument document;
    if (!file.open(QIODevice::ReadOnly) || !document.setContent(&file)) {
      *error = "cannot read the game list " + list;
      return false;
    }
    // The two lists name their games in different attributes, "Info1" in the local one and "name"
    // in the catalogue. The local list is read first, so for an id found in both the catalogue's
    // name is inserted last.
    const bool local = list == local_list;
    for (QDomElement game = document.documentElement().firstChildElement("game");
         !game.isNull(); game = game.nextSiblingElement("game")) {
      bool number = false;
      const int id = game.attribute("id").toInt(&number);
      const QString name = game.attribute(local ? "Info1" : "name");
      // One incomplete game fails the whole read; it is not skipped.
      if (!number || name.isEmpty()) {
        *error = QString("%1: a game without an id or a name").arg(list);
        return false;
      }
      book->names.insert(id, name);
      const QString category = game.attribute("Info2");
      // Categories are kept once each, in the order they first appear. That order matters, as "#n"
      // in the design table is an index into it.
      if (local && !category.isEmpty() && !book->categories.contains(category))
        book->categories << category;
    }
  }
  return true;
}

// Draws one resource. |table| and |games| must have been filled before. A name without a design
// gives a null image and one fault; other problems still give a picture, with the faults beside
// it.
Artwork DrawArtwork(const ResourceEntry& entry,
                    const DesignTable& table,
                    const GameBook& games) {
  const auto found = table.find(entry.name);
  if (found == table.end())
    return {QImage(), {}, {"no design entry for " + entry.name}};
  const DesignEntry& design = found.value();
  QChar look = design.looks.at(0);
  // The state's place in "nhpd" selects the letter in the design's looks, so states can share a
  // look: with "nhhd" a pressed picture, index 2, is drawn as hover. An entry with a state needs a
  // design with four looks, and the state must be one of these letters.
  if (!entry.state.isNull())
    look = design.looks.at(QString("nhpd").indexOf(entry.state));
  // A disabled picture is its normal picture, faded.
  Canvas c(entry.size, look == 'd' ? QChar('n') : look, design.shown);
  const QString& kind = design.kind;
  const QString& text = design.text;
  // The kind decides how the text is used: as a label, as a glyph name, or as parts separated by
  // '|'. Where a kind appears twice, the branch with the extra condition has to come first, since
  // the plain one would catch it.
  if (kind == "primary")
    Button(c, kAccent.darker(108), kAccent.darker(150), text);
  else if (kind == "secondary")
    Button(c, kRaisedLight, kLine, text);
  else if (kind == "nav")
    Nav(c, text);
  else if (kind == "outline")
    Outline(c, text);
  else if (kind == "caption")
    Caption(c, text);
  else if (kind == "pager")
    Pager(c, text);
  else if (kind == "round")
    Round(c, text);
  else if (kind == "glyph")
    PlainGlyph(c, text);
  else if (kind == "check")
    Check(c, text.split('|'));
  else if (kind == "field")
    Field(c);
  else if (kind == "login-field")
    LoginField(c, text);
  else if (kind == "link")
    c.Text(c.rect(), text, c.type_size(), c.look() == 'h' ? Qt::white : kLink,
           c.look() == 'h');
  else if (kind == "hint")
    c.Text(c.rect(), text, c.type_size(), kMuted, false,
           Qt::AlignLeft | Qt::AlignVCenter);
  else if (kind == "title")
    c.Text(c.rect(), text, c.type_size(), Qt::white, true);
  else if (kind == "badge")
    Badge(c, c.look() == 'h' ? kAccent.darker(110) : QColor(0x2a, 0x9d, 0x8f), text);
  else if (kind == "trial")
    Trial(c, text);
  else if (kind == "category" && text.startsWith('#')) {
    // "#n": the n-th category of the local game list.
    const int index = text.mid(1).toInt();
    // The index counts from zero, so "#2" is the third category. Past the end value() gives an
    // empty label, and the fault below reports it.
    Category(c, games.categories.value(index));
    if (index >= games.categories.size())
      c.Fault("the local game list names no category " + text);
  } else if (kind == "category")
    Category(c, text);
  else if (kind == "category-mask")
    CategoryMask(c);
  else if (kind == "app-icon")
    AppIcon(c, c.rect().adjusted(0.5, 0.5, -0.5, -0.5));
  else if (kind == "menu-icon")
    MenuIcon(c, text);
  else if (kind == "status-icon")
    StatusIcon(c, text);
  else if (kind == "tray-title")
    TrayTitle(c, text.split('|'));
  else if (kind == "avatar")
    Avatar(c);
  else if (kind == "backdrop" || kind == "stage")
    Backdrop(c, kind == "stage");
  else if (kind == "panel")
    Panel(c);
  else if (kind == "side-panel")
    SidePanel(c);
  else if (kind == "login-panel")
    LoginPanel(c);
  else if (kind == "shelf")
    Shelf(c);
  else if (kind == "groove")
    Groove(c);
  else if (kind == "blink")
    Blink(c);
  else if (kind == "vline" || kind == "hline")
    Separator(c, kind == "vline");
  else if (kind == "row-glow")
    RowGlow(c);
  else if (kind == "card-glow")
    Halo(c, kAccent, 10, 10);
  else if (kind == "tile-glow")
    TileGlow(c);
  else if (kind == "cover" && games.names.contains(entry.game))
    Cover(c, entry.game, games.names.value(entry.game));
  else if (kind == "cover")
    c.Fault(QString("game %1 is in no game list").arg(entry.game));
  else if (kind == "no-cover")
    NoCover(c, text);
  else
    c.Fault("unknown kind " + kind);
  // The picture has to be complete before it is faded, so this step follows Finish(). It applies
  // to all kinds, which is why the drawing functions never see the look 'd'.
  Artwork artwork = c.Finish();
  if (look == 'd')
    artwork.image = Faded(artwork.image);
  return artwork;
}
