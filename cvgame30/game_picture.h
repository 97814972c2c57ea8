// What every game view shows of a game besides its state: its picture (one
// file per game in the resource file, with a default) and its name.
#ifndef CVGAME30_GAME_PICTURE_H_
#define CVGAME30_GAME_PICTURE_H_

#include <QPixmap>
#include <QString>

class QRect;

#include "vudoz2iderovuvdelegate/p2sp_interface.h"

// The game's picture: the card at (0, 0, 240, 330), the square icon at
// (245, 0, 180, 180), the row picture at (245, 185, 205, 118); the default
// picture when the game has none. GUI thread.
QPixmap GameIconImage(p2sp::gid id);

// The part |part| of the game's picture (a copy). The games without a
// picture of their own share one copy of each part of the default picture:
// a catalogue of many such games costs no copy per game. GUI thread.
QPixmap GameIconPart(p2sp::gid id, const QRect& part);

// The name shown for a game the root does not know: "未知游戏".
QString UnknownGameName();

// The game's name as |root| holds it; "未知游戏" without a root or without
// the game.
QString GameDisplayName(p2sp::interface_root* root, p2sp::gid id);

// True when |name| marks a trial game ("体验" anywhere, case-sensitive).
bool IsTrialGameName(const QString& name);

#endif  // CVGAME30_GAME_PICTURE_H_
