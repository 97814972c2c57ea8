#include "cvgame30/mygame_pane.h"

MainMygameWidget::MainMygameWidget(QWidget* parent) : QWidget(parent) {
  setObjectName("MainMygameWidget");
  resize(244, 542);
}

MainMygameWidget::~MainMygameWidget() = default;

void MainMygameWidget::InitData() {
  ++init_data_calls_;
}
