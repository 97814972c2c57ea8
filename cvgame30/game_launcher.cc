#include "cvgame30/game_launcher.h"

#include <QDebug>

namespace {

// Game id -> account application id, for the games started with a token.
struct AppIdRow {
  p2sp::gid game_id;
  int app_id;
};
constexpr AppIdRow kAppIds[] = {{2, 9}, {3, 10}, {4, 11}, {6, 13}, {7, 14}, {11, 19}};

}  // namespace

GameLauncher::GameLauncher(QObject* parent) : QObject(parent) {}

GameLauncher::~GameLauncher() = default;

int GameLauncher::GetAppId(p2sp::gid game_id) const {
  for (const AppIdRow& row : kAppIds) {
    if (row.game_id == game_id)
      return row.app_id;
  }
  return 0;
}

void GameLauncher::NoteTokenRequest(int app_id) {
  qDebug() << "GameLauncher::NoteTokenRequest aid:" << app_id;
}

bool GameLauncher::LaunchNormal(p2sp::gid) {
  return false;
}
