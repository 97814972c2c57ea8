// The order of the my-games list, apart from the pane: the saved value of
// "games/mygame" read and written, the games the list shows, and the games
// that get new rows on a refresh. Pure functions; any thread.
#ifndef CVGAME30_MYGAME_PANE_ORDER_H_
#define CVGAME30_MYGAME_PANE_ORDER_H_

#include <vector>

#include <QString>

#include "vudoz2iderovuvdelegate/p2sp_records.h"

// The ids of a saved value: the parts between "," in order, empty parts
// dropped, a part that is no decimal number read as 0.
std::vector<p2sp::gid> ParseMygameOrder(const QString& value);
// The ids in decimal joined by "," (empty for none).
QString FormatMygameOrder(const std::vector<p2sp::gid>& ids);

// The games the list shows: the downloads (in reverse order) ahead of the
// installed games, each game once, at the place of its last occurrence.
std::vector<p2sp::gid> MygameListedGames(const std::vector<p2sp::gid>& installed,
                                         const std::vector<p2sp::gid>& downloading);

// The games that get new rows, top to bottom: the listed games missing from
// |saved| (each put in front, so the last listed comes first), then |saved|;
// only listed games without a row in |with_rows|, each once.
std::vector<p2sp::gid> MygameNewRows(const std::vector<p2sp::gid>& saved,
                                     const std::vector<p2sp::gid>& listed,
                                     const std::vector<p2sp::gid>& with_rows);

#endif  // CVGAME30_MYGAME_PANE_ORDER_H_
