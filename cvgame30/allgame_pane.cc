#include "cvgame30/allgame_pane.h"

MainAllgameWidget::MainAllgameWidget(QWidget* parent) : QWidget(parent) {
  setObjectName("MainAllgameWidget");
  resize(1000, 542);
}

MainAllgameWidget::~MainAllgameWidget() = default;
