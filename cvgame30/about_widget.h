// Stand-in until the about box lands.
#ifndef CVGAME30_ABOUT_WIDGET_H_
#define CVGAME30_ABOUT_WIDGET_H_
#include "cvgame30/base_windows.h"
class AboutWidget : public QLBaseDialog {
  Q_OBJECT
 public:
  AboutWidget(QWidget* parent, Qt::WindowFlags f) : QLBaseDialog(parent, f) {}
};
#endif
