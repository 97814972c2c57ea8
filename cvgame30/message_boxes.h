// Stand-in until the message boxes land.
#ifndef CVGAME30_MESSAGE_BOXES_H_
#define CVGAME30_MESSAGE_BOXES_H_
#include "cvgame30/base_windows.h"
class cvMessagebox : public QLBaseDialog {
  Q_OBJECT
 public:
  cvMessagebox(QWidget* parent, Qt::WindowFlags f) : QLBaseDialog(parent, f) {}
  int ShowMessage(QString text, QString title) { setWindowTitle(title); (void)text; return exec(); }
};
#endif
