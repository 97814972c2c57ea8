#include "cvgame30/installer_window.h"

GameInstallerWidget::GameInstallerWidget(QWidget* parent, Qt::WindowFlags f)
    : QLBaseDialog(parent, f) {
  setObjectName("GameInstallerWidget");
}

GameInstallerWidget::~GameInstallerWidget() = default;

void GameInstallerWidget::InstallDownload(p2sp::did) {}
