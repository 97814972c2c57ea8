// make_resources <list> <output folder> <source folder>...: draws every image
// of the resource list at its size (one colour per button state, each game's
// pictures with its id, the application icon also as ICO), copies the listed
// files from the first source folder that has them, and writes resource.qrc
// for rcc. Runs on the offscreen platform at build time.
#include <stdio.h>

#include <QColor>
#include <QDir>
#include <QFileInfo>
#include <QFont>
#include <QGuiApplication>
#include <QImage>
#include <QMap>
#include <QPainter>
#include <QRegularExpression>

#include "cvgame30/font_pixels.h"
#include "resources/resource_list.h"

namespace {

QColor StateColour(QChar state) {
  switch (state.toLatin1()) {
    case 'n':
      return QColor(0x2e, 0x6d, 0xa4);  // normal: blue
    case 'h':
      return QColor(0x4f, 0x9f, 0xe0);  // hover: light blue
    case 'p':
      return QColor(0x1b, 0x3f, 0x60);  // pressed: dark blue
    default:
      return QColor(0x80, 0x80, 0x80);  // disabled: grey
  }
}

// A colour of its own for each image, from its name.
QColor NameColour(const QString& name) {
  return QColor::fromHsv(static_cast<int>(qHash(name) % 360), 140, 200);
}

void DrawLabel(QPainter* painter, const QRect& area, const QString& text, int pixels) {
  QFont font(kFontFace);
  font.setPixelSize(pixels);
  painter->setFont(font);
  painter->setPen(Qt::white);
  painter->drawText(area, Qt::AlignCenter | Qt::TextWordWrap, text);
}

QImage GamePicture(const QString& id, const QSize& size) {
  QImage image(size, QImage::Format_ARGB32);
  image.fill(Qt::transparent);
  QPainter painter(&image);
  const QColor colour = NameColour("game " + id);
  const QString label = id == "default" ? QString::fromUtf8("游戏") : id;
  const QRect card(0, 0, 240, 330), icon(245, 0, 180, 180), row(245, 185, 205, 118);
  for (const QRect& area : {card, icon, row}) {
    painter.fillRect(area, colour);
    painter.setPen(QPen(colour.darker(160), 4));
    painter.drawRect(area.adjusted(2, 2, -2, -2));
  }
  DrawLabel(&painter, card, label, 64);
  DrawLabel(&painter, icon, label, 48);
  DrawLabel(&painter, row, label, 36);
  return image;
}

QImage Picture(const ResourceEntry& entry) {
  const QString name = QFileInfo(entry.path).completeBaseName();
  static const QRegularExpression kGame("^game_icons_(.+)$");
  const auto game = kGame.match(name);
  if (game.hasMatch())
    return GamePicture(game.captured(1), entry.size);
  QImage image(entry.size, QImage::Format_ARGB32);
  const QColor colour =
      entry.state.isNull() ? NameColour(name) : StateColour(entry.state);
  image.fill(colour);
  QPainter painter(&image);
  if (entry.size.width() >= 8 && entry.size.height() >= 8) {
    painter.setPen(colour.darker(160));
    painter.drawRect(0, 0, entry.size.width() - 1, entry.size.height() - 1);
  }
  if (entry.size.width() >= 48 && entry.size.height() >= 16)
    DrawLabel(&painter, image.rect(), name, qMin(12, entry.size.height() - 4));
  return image;
}

}  // namespace

int main(int argc, char** argv) {
  qputenv("QT_QPA_PLATFORM", "offscreen");
  QGuiApplication application(argc, argv);
  if (argc < 4) {
    fprintf(stderr, "usage: make_resources <list> <output folder> <source folder>...\n");
    return 2;
  }
  QString error;
  const QVector<ResourceEntry> entries = ReadResourceList(argv[1], &error);
  if (entries.isEmpty()) {
    fprintf(stderr, "make_resources: %s\n", qPrintable(error));
    return 1;
  }
  const QDir output(argv[2]);
  QMap<QString, QStringList> files_by_prefix;
  for (const ResourceEntry& entry : entries) {
    const QString relative = entry.path.mid(2);  // "img/Resources/img/x.png"
    const QString prefix = relative.section('/', 0, 0);
    const QString target = output.filePath(relative);
    QDir().mkpath(QFileInfo(target).path());
    QFile::remove(target);
    bool written = false;
    if (!entry.source.isEmpty()) {
      for (int i = 3; i < argc && !written; ++i) {
        const QString source = QDir(argv[i]).filePath(entry.source);
        written = QFileInfo::exists(source) && QFile::copy(source, target);
      }
    } else {
      const char* format = entry.path.endsWith(".ico") ? "ICO" : "PNG";
      written = Picture(entry).save(target, format);
    }
    if (!written) {
      fprintf(stderr, "make_resources: cannot write %s\n", qPrintable(entry.path));
      return 1;
    }
    files_by_prefix[prefix].push_back(relative);
  }
  QFile qrc(output.filePath("resource.qrc"));
  if (!qrc.open(QIODevice::WriteOnly | QIODevice::Truncate | QIODevice::Text))
    return 1;
  QTextStream out(&qrc);
  out << "<!DOCTYPE RCC><RCC version=\"1.0\">\n";
  for (auto it = files_by_prefix.cbegin(); it != files_by_prefix.cend(); ++it) {
    out << "<qresource prefix=\"/" << it.key() << "\">\n";
    for (const QString& relative : it.value())
      out << "  <file alias=\"" << relative.section('/', 1) << "\">" << relative
          << "</file>\n";
    out << "</qresource>\n";
  }
  out << "</RCC>\n";
  return 0;
}
