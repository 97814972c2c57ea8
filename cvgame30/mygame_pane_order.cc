/*
 * Works out which games the my-games list shows and in which order, from plain id lists and with
 * no state kept between calls. The saved text is parsed to ids, the root's downloads and installed
 * games are merged to one list, and the two results together give the ids that still need a row;
 * formatting turns ids back to the saved text.
 */
#include "cvgame30/mygame_pane_order.h"

#include <algorithm>
#include <set>

#include <QStringList>

std::vector<p2sp::gid> ParseMygameOrder(const QString& value) {
  std::vector<p2sp::gid> ids;
  // "3,,x,7" gives 3, 0, 7.
  for (const QString& part : value.split(',', Qt::SkipEmptyParts))
    ids.push_back(part.toInt(nullptr, 10));
  return ids;
}

QString FormatMygameOrder(const std::vector<p2sp::gid>& ids) {
  QStringList parts;
  for (p2sp::gid id : ids)
    parts.append(QString::number(id));
  return parts.join(',');
}

std::vector<p2sp::gid> MygameListedGames(const std::vector<p2sp::gid>& installed,
                                         const std::vector<p2sp::gid>& downloading) {
  std::vector<p2sp::gid> all(downloading.rbegin(), downloading.rend());
  all.insert(all.end(), installed.begin(), installed.end());
  // Each id at the place of its last occurrence.
  std::vector<p2sp::gid> listed;
  std::set<p2sp::gid> seen;
  // Walking backwards keeps the last occurrence: downloads 1, 2 and installed 3, 1 merge to 2, 1,
  // 3, 1 and end as 2, 3, 1.
  for (auto it = all.rbegin(); it != all.rend(); ++it) {
    if (seen.insert(*it).second)
      listed.push_back(*it);
  }
  std::reverse(listed.begin(), listed.end());
  return listed;
}

std::vector<p2sp::gid> MygameNewRows(const std::vector<p2sp::gid>& saved,
                                     const std::vector<p2sp::gid>& listed,
                                     const std::vector<p2sp::gid>& with_rows) {
  const std::set<p2sp::gid> saved_ids(saved.begin(), saved.end());
  std::vector<p2sp::gid> order;
  // Saved 5, 7 with listed 7, 8, 9 gives the order 9, 8, 5, 7; if 7 has a row already, the new
  // rows are 9, 8.
  for (auto it = listed.rbegin(); it != listed.rend(); ++it) {
    if (!saved_ids.count(*it))
      order.push_back(*it);
  }
  order.insert(order.end(), saved.begin(), saved.end());

  const std::set<p2sp::gid> listed_ids(listed.begin(), listed.end());
  std::set<p2sp::gid> taken(with_rows.begin(), with_rows.end());
  std::vector<p2sp::gid> rows;
  for (p2sp::gid id : order) {
    // A saved value may name a game twice: it still gets one row.
    if (listed_ids.count(id) && taken.insert(id).second)
      rows.push_back(id);
  }
  return rows;
}
