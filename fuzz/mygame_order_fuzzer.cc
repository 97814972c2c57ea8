// The saved order of the my-games list over arbitrary values: the first
// line is the value of "games/mygame", the rest names the games listed (one
// id per byte pair). Only listed games without a row survive, each once, the
// saved ones in their saved order after the others; writing the rows' order
// and reading it back gives the same ids.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>

#include <algorithm>
#include <set>
#include <vector>

#include <QByteArray>
#include <QString>

#include "cvgame30/mygame_pane_order.h"

namespace {

void Check(bool condition) {
  if (!condition)
    abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const QByteArray input(reinterpret_cast<const char*>(data), static_cast<int>(size));
  const int end = input.indexOf('\n');
  const QString value = QString::fromUtf8(end < 0 ? input : input.left(end));
  std::vector<p2sp::gid> installed;
  std::vector<p2sp::gid> downloading;
  std::vector<p2sp::gid> with_rows;
  if (end >= 0) {
    for (int i = end + 1; i + 2 < input.size(); i += 3) {
      const p2sp::gid id = static_cast<uint8_t>(input[i + 1]) - 16;
      switch (static_cast<uint8_t>(input[i]) % 3) {
        case 0:
          installed.push_back(id);
          break;
        case 1:
          downloading.push_back(id);
          break;
        default:
          with_rows.push_back(id);
      }
    }
  }

  const std::vector<p2sp::gid> saved = ParseMygameOrder(value);
  const std::vector<p2sp::gid> listed = MygameListedGames(installed, downloading);
  const std::set<p2sp::gid> listed_ids(listed.begin(), listed.end());
  Check(listed_ids.size() == listed.size());
  for (p2sp::gid id : installed)
    Check(listed_ids.count(id) == 1);
  for (p2sp::gid id : downloading)
    Check(listed_ids.count(id) == 1);

  const std::vector<p2sp::gid> rows = MygameNewRows(saved, listed, with_rows);
  const std::set<p2sp::gid> row_ids(rows.begin(), rows.end());
  Check(row_ids.size() == rows.size());
  const std::set<p2sp::gid> kept(with_rows.begin(), with_rows.end());
  for (p2sp::gid id : listed)
    Check(row_ids.count(id) == (kept.count(id) ? 0u : 1u));
  for (p2sp::gid id : rows)
    Check(listed_ids.count(id) == 1 && kept.count(id) == 0);
  // Unsaved games first, then the saved ones in their first saved order.
  const std::set<p2sp::gid> saved_ids(saved.begin(), saved.end());
  size_t first_saved = 0;
  while (first_saved < rows.size() && !saved_ids.count(rows[first_saved]))
    ++first_saved;
  std::vector<p2sp::gid> saved_rows;
  for (p2sp::gid id : saved) {
    if (row_ids.count(id) &&
        std::find(saved_rows.begin(), saved_rows.end(), id) == saved_rows.end())
      saved_rows.push_back(id);
  }
  Check(std::vector<p2sp::gid>(rows.begin() + first_saved, rows.end()) == saved_rows);

  Check(ParseMygameOrder(FormatMygameOrder(rows)) == rows);
  return 0;
}
