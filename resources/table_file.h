// Reads the plain-text tables beside the resources (resource_list.txt,
// design.txt): UTF-8, one entry a line, fields separated by spaces, blank
// lines and '#' comments passed over. Used by the resource list and design
// table readers, on their caller's thread.
#ifndef RESOURCES_TABLE_FILE_H_
#define RESOURCES_TABLE_FILE_H_

#include <QFile>
#include <QString>
#include <QStringList>
#include <QTextStream>

// Calls |read_line|(number, line, fields) for each entry line of |file|: its
// number counting from 1, the trimmed line and its fields. False when |file|
// cannot be read (|error| then says so) or as soon as |read_line| returns
// false (it sets |error| itself).
template <typename ReadLine>
bool ReadTableFile(const QString& file, QString* error, ReadLine read_line) {
  QFile in_file(file);
  if (!in_file.open(QIODevice::ReadOnly | QIODevice::Text)) {
    *error = "cannot read " + file;
    return false;
  }
  QTextStream in(&in_file);
  in.setCodec("UTF-8");
  int number = 0;
  while (!in.atEnd()) {
    const QString line = in.readLine().trimmed();
    ++number;
    if (line.isEmpty() || line.startsWith('#'))
      continue;
    if (!read_line(number, line, line.split(' ', Qt::SkipEmptyParts)))
      return false;
  }
  return true;
}

#endif  // RESOURCES_TABLE_FILE_H_
