// GameLauncher: starts installed games, with a single-sign-on token for the
// games that have an account application id. For now it knows no
// application id and starts nothing. GUI thread.
#ifndef CVGAME30_GAME_LAUNCHER_H_
#define CVGAME30_GAME_LAUNCHER_H_

#include <QObject>

#include "vudoz2iderovuvdelegate/p2sp_records.h"

class GameLauncher : public QObject {
  Q_OBJECT

 public:
  explicit GameLauncher(QObject* parent);
  ~GameLauncher() override;

  // The game's account application id; 0 for none.
  int GetAppId(p2sp::gid game_id) const;
  // Starts the game without a token.
  bool LaunchNormal(p2sp::gid game_id);
};

#endif  // CVGAME30_GAME_LAUNCHER_H_
