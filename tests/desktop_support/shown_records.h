// Records for pictures of the my-games views: a game one patch behind its
// server (1.0.2.15 of 1.0.3.2) and a download of 700 MB, 288 MB of it
// verified, at 1.80 MB/s.
#ifndef TESTS_DESKTOP_SUPPORT_SHOWN_RECORDS_H_
#define TESTS_DESKTOP_SUPPORT_SHOWN_RECORDS_H_

#include <QString>

#include "tests/desktop_support/fake_root.h"

namespace test {

inline p2sp::game ShownGame(p2sp::gid id, int local_state, const char* name) {
  p2sp::game game = GameRecord(id, local_state);
  game.name_ = QString::fromUtf8(name).toStdU16String();
  game.local_ver_ = p2sp::version(1, 0, 2, 15);
  game.server_ver_ = p2sp::version(1, 0, 3, 2);
  return game;
}

inline p2sp::download ShownDownload(p2sp::did id, p2sp::gid game_id, int status) {
  p2sp::download download = DownloadRecord(id, game_id, status);
  download.size_ = 734003200;
  download.progress_.verified_ = 301989888;
  download.speed_.download_speed_ = 1887437;
  return download;
}

}  // namespace test

#endif  // TESTS_DESKTOP_SUPPORT_SHOWN_RECORDS_H_
