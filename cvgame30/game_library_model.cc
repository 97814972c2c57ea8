/*
 * Turns plain ids, names and sizes into the grid's tile order, labels, positions and category
 * pictures. The functions do not call one another and share no changing state, so a caller may use
 * them in any order.
 */
#include "cvgame30/game_library_model.h"

#include <algorithm>
#include <set>

#include "cvgame30/game_picture.h"

namespace {

// Where each slot of a page puts a tile's top-left corner.
constexpr QPointF kGridPoints[kLibraryTilesPerPage] = {
    {80, 49},  {290, 49},  {500, 49},  {710, 49},
    {80, 269}, {290, 269}, {500, 269}, {710, 269},
};

}  // namespace

const std::vector<p2sp::gid>& LibraryPreferredOrder() {
  static const std::vector<p2sp::gid> order = {16, 2801, 4,  11, 33, 3,  26, 8,    5, 1,
                                               68, 6,    12, 2,  9,  21, 7,  1601, 10};
  return order;
}

std::vector<p2sp::gid> LibraryGameOrder(const std::vector<p2sp::gid>& preferred,
                                        const std::vector<p2sp::gid>& available) {
  const std::set<p2sp::gid> held(available.begin(), available.end());
  std::set<p2sp::gid> taken;
  std::vector<p2sp::gid> order;
  for (p2sp::gid id : preferred) {
    // With preferred {16, 4} and available {4, 7, 4}, 16 is skipped as not held, 4 goes first, and
    // the second loop adds 7 alone.
    if (held.count(id) && taken.insert(id).second)
      order.push_back(id);
  }
  for (p2sp::gid id : available) {
    if (taken.insert(id).second)
      order.push_back(id);
  }
  return order;
}

LibraryLabel LibraryLabelFor(p2sp::gid id, const QString& name) {
  // Ids are tested before the name, so a listed game keeps its label even when its name has the
  // trial mark.
  if (id == 33 || id == 68)
    return LibraryLabel::kNew;
  if (id == 4 || id == 3 || id == 2801 || id == 16)
    return LibraryLabel::kHot;
  if (IsTrialGameName(name))
    return LibraryLabel::kTrial;
  return LibraryLabel::kNone;
}

QPointF LibraryTileOffset(int k, int view_width) {
  // |k| must not be negative, as it leads to a table index. Tile 13 in a view 1000 wide is slot 5
  // of page 1, so (290, 269) moves to (1290, 269).
  const int slot = k % kLibraryTilesPerPage;
  const qreal page = k / kLibraryTilesPerPage;
  return kGridPoints[slot] + QPointF(qreal(view_width) * page, 0);
}

QString LibraryCategoryPicture(int class_id) {
  switch (class_id) {
    case 0:
    case 1:
    case 2:
    case 3:
      return QString(":/img/Resources/img/gamelib_navigator_cate%1.png").arg(class_id);
    default:
      return ":/img/Resources/img/gamelib_navigator_cateall.png";
  }
}
