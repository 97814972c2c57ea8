// cvConfigWindow: the settings window. For now an empty dialog that closes
// with Esc. GUI thread.
#ifndef CVGAME30_CONFIG_WINDOW_H_
#define CVGAME30_CONFIG_WINDOW_H_

#include "cvgame30/base_windows.h"

class cvConfigWindow : public QLBaseDialog {
  Q_OBJECT

 public:
  cvConfigWindow(QWidget* parent, Qt::WindowFlags f);
  ~cvConfigWindow() override;
};

#endif  // CVGAME30_CONFIG_WINDOW_H_
