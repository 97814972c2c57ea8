#include "cvgame30/game_launcher.h"

GameLauncher::GameLauncher(QObject* parent) : QObject(parent) {}

GameLauncher::~GameLauncher() = default;

int GameLauncher::GetAppId(p2sp::gid) const {
  return 0;
}

bool GameLauncher::LaunchNormal(p2sp::gid) {
  return false;
}
