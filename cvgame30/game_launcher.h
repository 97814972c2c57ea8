// GameLauncher: starts installed games, with a single-sign-on token for the
// games that have an account application id. For now it knows the
// application ids but starts nothing. GUI thread.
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
  // The application object asked the account server for a token for
  // |app_id|; the reply names only that id.
  void NoteTokenRequest(int app_id);
  // Starts the game without a token.
  bool LaunchNormal(p2sp::gid game_id);
};

#endif  // CVGAME30_GAME_LAUNCHER_H_
