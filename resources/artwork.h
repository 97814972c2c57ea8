// The artwork of resource.rcc: reads the design table (design.txt) and the
// game lists that name the covers, and draws each image of resource_list.txt
// from its design entry in the palette of design.md. make_resources draws the
// packed images with it at build time and the resource test renders every
// image with it; both call it on the thread of their QGuiApplication.
#ifndef RESOURCES_ARTWORK_H_
#define RESOURCES_ARTWORK_H_

#include <QImage>
#include <QMap>
#include <QSize>
#include <QString>
#include <QStringList>

#include "resources/resource_list.h"

// One line of the design table.
struct DesignEntry {
  // How the image is drawn: "primary", "caption", "cover", ...
  QString kind;
  // The state each picture is drawn in: one letter, or four for "_{n,h,p,d}".
  QString looks;
  // The size the windows stretch the picture to; invalid for its own size.
  QSize shown;
  // The label (parts separated by '|') or the glyph; empty for none.
  QString text;
};

// Image name as the resource list writes it ("button_login_{n,h,p,d}") ->
// its entry.
using DesignTable = QMap<QString, DesignEntry>;

// False, with |error| saying which line, when |file| cannot be read or a line
// is malformed.
bool ReadDesignTable(const QString& file, DesignTable* table, QString* error);

// What the covers and the category entries are named after.
struct GameBook {
  QMap<int, QString> names;  // game id -> the name its cover shows
  QStringList categories;    // the local list's categories in order of first appearance
};

// Reads the local game list (ids with "Info1" names and "Info2" categories)
// and, when |catalogue_list| is not empty, a catalogue's game list (ids with
// "name"s). False, with |error|, when a file cannot be read or parsed.
bool ReadGameBook(const QString& local_list,
                  const QString& catalogue_list,
                  GameBook* book,
                  QString* error);

struct Artwork {
  QImage image;        // at the listed size; null when the entry cannot be drawn
  QStringList labels;  // every text drawn into it
  QStringList
      faults;  // what keeps it from its design: no entry, a label that does not fit, ...
};

// Draws |entry| as its design entry says.
Artwork DrawArtwork(const ResourceEntry& entry,
                    const DesignTable& table,
                    const GameBook& games);

#endif  // RESOURCES_ARTWORK_H_
