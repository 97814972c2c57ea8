// Stand-in until the initialisation dialog lands.
#ifndef CVGAME30_INITIALIZE_DIALOG_H_
#define CVGAME30_INITIALIZE_DIALOG_H_
#include <stddef.h>
#include <QFuture>
#include <QtConcurrent>
#include "cvgame30/base_windows.h"
#include "vudoz2iderovuvdelegate/p2sp_interface.h"
class cvGameInitializeDialog : public QLBaseDialog {
  Q_OBJECT
 public:
  cvGameInitializeDialog(QWidget* parent, Qt::WindowFlags f);
  QFuture<void> StartInitialization();
 public slots:
  void SlotRootInterfaceInitProgress(p2sp::p2sp_error err, size_t cur, size_t total) {
    if (err != 0) reject(); else if (cur == total) accept();
  }
};
#endif
