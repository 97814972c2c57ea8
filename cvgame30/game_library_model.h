// What the library grid computes without a widget: the order of its tiles,
// a tile's label, where tile k of a page stands, the category picture of a
// class, and the game's picture and name as the tiles show them. The grid
// (game_library.h) calls these; the rules are tested on their own.
#ifndef CVGAME30_GAME_LIBRARY_MODEL_H_
#define CVGAME30_GAME_LIBRARY_MODEL_H_

#include <vector>

#include <QPixmap>
#include <QPointF>
#include <QString>

#include "vudoz2iderovuvdelegate/p2sp_interface.h"

// The library's preferred order of game ids.
const std::vector<p2sp::gid>& LibraryPreferredOrder();

// The preferred ids that |available| holds, in preferred order, then the
// other ids of |available| in their own order; each id once.
std::vector<p2sp::gid> LibraryGameOrder(const std::vector<p2sp::gid>& preferred,
                                        const std::vector<p2sp::gid>& available);

// The one label a tile shows on its picture.
enum class LibraryLabel { kNone, kNew, kHot, kTrial };

// New for ids 33 and 68, hot for 4, 3, 2801 and 16; any other game is a
// trial when its name contains "体验".
LibraryLabel LibraryLabelFor(p2sp::gid id, const QString& name);

// Tiles per page, and the offset of tile |k| from the unscrolled scene
// rectangle's top-left corner for a view |view_width| wide: its slot on the
// page, pages side by side.
constexpr int kLibraryTilesPerPage = 8;
QPointF LibraryTileOffset(int k, int view_width);

// The category bar's picture of class |class_id| (-1 is "all").
QString LibraryCategoryPicture(int class_id);

#endif  // CVGAME30_GAME_LIBRARY_MODEL_H_
