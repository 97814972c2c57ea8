// The list of resources in resource.rcc (resource_list.txt beside this file),
// read by the generator that draws and packs them and by the test that looks
// every one up in the packed file.
#ifndef RESOURCES_RESOURCE_LIST_H_
#define RESOURCES_RESOURCE_LIST_H_

#include <QSize>
#include <QString>
#include <QStringList>
#include <QVector>

#include "resources/table_file.h"

struct ResourceEntry {
  QString path;    // ":/img/Resources/img/x_n.png"
  QString name;    // its file's base name as the list writes it, "x_{n,h,p,d}"
  QSize size;      // an image to draw; invalid for a file
  QString source;  // a file to copy, relative to the generator's folders
  QChar state;     // 'n', 'h', 'p' or 'd' for a button state; else null
  int game = -1;   // the game a "{games}" line was expanded for
};

// The entries of |list_file|, "{n,h,p,d}" expanded and "{games}" expanded
// for each of |games|; empty when it cannot be read or a line is malformed
// (|error| then says which).
inline QVector<ResourceEntry> ReadResourceList(const QString& list_file,
                                               QString* error,
                                               const QVector<int>& games = {}) {
  QVector<ResourceEntry> entries;
  const bool read = ReadTableFile(
      list_file, error, [&](int number, const QString& line, const QStringList& fields) {
        ResourceEntry entry;
        entry.path = fields.value(0);
        entry.name = entry.path.section('/', -1).section('.', 0, 0);
        if (fields.size() == 3 && fields[1] == "file") {
          entry.source = fields[2];
        } else if (fields.size() == 2) {
          const QStringList size = fields[1].split('x');
          entry.size = QSize(size.value(0).toInt(), size.value(1).toInt());
        }
        if (!entry.path.startsWith(":/") ||
            (entry.source.isEmpty() && entry.size.isEmpty())) {
          *error = QString("line %1: %2").arg(number).arg(line);
          return false;
        }
        const QString kStates = "{n,h,p,d}";
        const QString kGames = "{games}";
        if (entry.path.contains(kGames)) {
          for (int game : games) {
            ResourceEntry one = entry;
            one.path.replace(kGames, QString::number(game));
            one.game = game;
            entries.push_back(one);
          }
          return true;
        }
        if (!entry.path.contains(kStates)) {
          entries.push_back(entry);
          return true;
        }
        for (QChar state : QString("nhpd")) {
          ResourceEntry one = entry;
          one.path.replace(kStates, state);
          one.state = state;
          entries.push_back(one);
        }
        return true;
      });
  return read ? entries : QVector<ResourceEntry>();
}

#endif  // RESOURCES_RESOURCE_LIST_H_
