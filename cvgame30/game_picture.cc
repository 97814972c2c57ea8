/*
 * Looks up pictures in the resource file by game id and names in the root, and gives a default
 * where the lookup fails. Only parts of the default picture go through QPixmapCache.
 */
#include "cvgame30/game_picture.h"

#include <QPixmapCache>
#include <QRect>

namespace {

const char kGamePicture[] = ":/game_icons/Resources/img/game_icons/game_icons_%1.png";
const char kDefaultPicture[] =
    ":/game_icons/Resources/img/game_icons/game_icons_default.png";
const char kUnknownGameName[] = "未知游戏";
const char kTrialMark[] = "体验";

}  // namespace

QPixmap GameIconImage(p2sp::gid id) {
  QPixmap picture(QString(kGamePicture).arg(id));
  if (picture.isNull())
    picture.load(kDefaultPicture);
  return picture;
}

QPixmap GameIconPart(p2sp::gid id, const QRect& part) {
  const QPixmap own(QString(kGamePicture).arg(id));
  if (!own.isNull())
    return own.copy(part);
  // The key leaves out the id, so games without a picture share an entry, and holds the rectangle,
  // so different parts stay apart: the square icon's key ends in "245,0,180,180".
  const QString key = QString("GameIconPart/default/%1,%2,%3,%4")
                          .arg(part.x())
                          .arg(part.y())
                          .arg(part.width())
                          .arg(part.height());
  QPixmap shared;
  // The cache may drop an entry when it is full; a miss then cuts the part again.
  if (!QPixmapCache::find(key, &shared)) {
    shared = QPixmap(kDefaultPicture).copy(part);
    QPixmapCache::insert(key, shared);
  }
  return shared;
}

QString UnknownGameName() {
  return QString::fromUtf8(kUnknownGameName);
}

QString GameDisplayName(p2sp::interface_root* root, p2sp::gid id) {
  p2sp::game game;
  if (!root || !root->get_game(id, &game))
    return UnknownGameName();
  return QString::fromStdU16String(game.name_);
}

bool IsTrialGameName(const QString& name) {
  return name.contains(QString::fromUtf8(kTrialMark), Qt::CaseSensitive);
}
