#include "cvgame30/details_window.h"

GameInfoDetailsWidget::GameInfoDetailsWidget(QWidget* parent, Qt::WindowFlags f)
    : QLBaseWindow(parent, f) {
  setObjectName("GameInfoDetailsWidget");
}

GameInfoDetailsWidget::~GameInfoDetailsWidget() = default;

void GameInfoDetailsWidget::ShowGameInfo(p2sp::gid game_id) {
  game_id_ = game_id;
}
