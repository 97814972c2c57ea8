// GameInfoDetailsWidget: a game's details page in a window of its own. For
// now a frame that remembers the game it was asked for. GUI thread.
#ifndef CVGAME30_DETAILS_WINDOW_H_
#define CVGAME30_DETAILS_WINDOW_H_

#include "cvgame30/base_windows.h"
#include "vudoz2iderovuvdelegate/p2sp_records.h"

class GameInfoDetailsWidget : public QLBaseWindow {
  Q_OBJECT

 public:
  GameInfoDetailsWidget(QWidget* parent, Qt::WindowFlags f);
  ~GameInfoDetailsWidget() override;

  void ShowGameInfo(p2sp::gid game_id);
  p2sp::gid game_id() const { return game_id_; }

 private:
  p2sp::gid game_id_ = 0;
};

#endif  // CVGAME30_DETAILS_WINDOW_H_
