// make_resources <list> <design table> <local game list> <catalogue game list>
//                <output folder> <source folder>...: draws every image of the
// resource list at its size as its design table entry says (artwork.h), a
// cover for each game of the two game lists (the catalogue's may be "" for
// none), the application icon also as ICO; copies the listed files from the
// first source folder that has them, and writes resource.qrc for rcc. An
// image without a design entry or with a label that does not fit fails it.
// Runs on the offscreen platform at build time.
#include <stdio.h>

#include <QDir>
#include <QFileInfo>
#include <QGuiApplication>
#include <QMap>
#include <QTextStream>

#include "resources/artwork.h"
#include "resources/resource_list.h"

int main(int argc, char** argv) {
  qputenv("QT_QPA_PLATFORM", "offscreen");
  QGuiApplication application(argc, argv);
  if (argc < 7) {
    fprintf(stderr,
            "usage: make_resources <list> <design table> <local game list> "
            "<catalogue game list> <output folder> <source folder>...\n");
    return 2;
  }
  QString error;
  DesignTable design;
  GameBook games;
  if (!ReadDesignTable(argv[2], &design, &error) ||
      !ReadGameBook(argv[3], argv[4], &games, &error)) {
    fprintf(stderr, "make_resources: %s\n", qPrintable(error));
    return 1;
  }
  const QVector<ResourceEntry> entries =
      ReadResourceList(argv[1], &error, games.names.keys().toVector());
  if (entries.isEmpty()) {
    fprintf(stderr, "make_resources: %s\n", qPrintable(error));
    return 1;
  }
  const QDir output(argv[5]);
  QMap<QString, QStringList> files_by_prefix;
  for (const ResourceEntry& entry : entries) {
    const QString relative = entry.path.mid(2);  // "img/Resources/img/x.png"
    const QString prefix = relative.section('/', 0, 0);
    const QString target = output.filePath(relative);
    QDir().mkpath(QFileInfo(target).path());
    QFile::remove(target);
    bool written = false;
    if (!entry.source.isEmpty()) {
      for (int i = 6; i < argc && !written; ++i) {
        const QString source = QDir(argv[i]).filePath(entry.source);
        written = QFileInfo::exists(source) && QFile::copy(source, target);
      }
    } else {
      const Artwork artwork = DrawArtwork(entry, design, games);
      if (!artwork.faults.isEmpty()) {
        fprintf(stderr, "make_resources: %s: %s\n", qPrintable(entry.path),
                qPrintable(artwork.faults.join("; ")));
        return 1;
      }
      const char* format = entry.path.endsWith(".ico") ? "ICO" : "PNG";
      written = artwork.image.save(target, format);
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
