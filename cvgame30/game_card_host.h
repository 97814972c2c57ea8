// GameCardHost: what the game views (the cover flow and its cards, the
// library grid and its tiles, the my-games pane and its rows, the details
// window) take from the application object: the P2SP root they read the
// catalogue, the game states and the live downloads from, the object whose
// signals they follow, and the actions of their buttons. cvgameAppDelegate
// implements it; a view given no host uses Default(), the application
// object, and tests give one of their own. GUI thread.
#ifndef CVGAME30_GAME_CARD_HOST_H_
#define CVGAME30_GAME_CARD_HOST_H_

#include <QPoint>

#include "vudoz2iderovuvdelegate/p2sp_interface.h"

class QObject;

class GameCardHost {
 public:
  virtual ~GameCardHost();

  // The application object; made on first use.
  static GameCardHost* Default();

  // The root the views read from; null before the root exists and after it
  // was released.
  virtual p2sp::interface_root* getRootInterface() const = 0;
  // The object whose RootInterfaceValuabled(), P2SPInfoUpdated(),
  // sigRefreshGameList() and sig_GameInstall_BlockItem(p2sp::gid,bool) the
  // views follow; null connects nothing.
  virtual QObject* toQObject() = 0;

  virtual void ShowGameDetails(p2sp::gid game_id) = 0;
  virtual bool DownloadGame(p2sp::gid game_id) = 0;
  virtual bool UpgradeGame(p2sp::gid game_id) = 0;
  virtual bool LaunchGame(p2sp::gid game_id) = 0;
  // The icon's flight from |from| to |to| (global; (0, 0) is the my-games
  // button).
  virtual void ShowInstallAnimation(p2sp::gid game_id, QPoint from, QPoint to) = 0;
  // Asks every view to refresh from the root now (after a task action).
  virtual void notifyP2SPInfoUpdated() = 0;
};

// Whether the download buttons of game |id| (card, tile, details window) are
// enabled: exactly when the game is not installed and has no live download
// (a completed one does not count). Without a root the answer is
// |without_root|: the details window keeps its button enabled then, the cards
// and tiles do not.
bool GameDownloadEnabled(p2sp::interface_root* root,
                         p2sp::gid id,
                         bool without_root = false);

#endif  // CVGAME30_GAME_CARD_HOST_H_
