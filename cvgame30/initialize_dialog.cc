#include "cvgame30/initialize_dialog.h"

#include "cvgame30/app_delegate.h"

cvGameInitializeDialog::cvGameInitializeDialog(QWidget* parent, Qt::WindowFlags f)
    : QLBaseDialog(parent, f) {}

QFuture<void> cvGameInitializeDialog::StartInitialization() {
  return QtConcurrent::run([] {
    if (p2sp::interface_root* root = cvgameAppDelegate::instance()->getRootInterface())
      root->initialize();
  });
}
