// Stand-in until the tray menu lands.
#ifndef CVGAME30_SYSTRAY_MENU_H_
#define CVGAME30_SYSTRAY_MENU_H_
#include <QMenu>
class cvSystrayMenu : public QMenu {
  Q_OBJECT
 public:
  explicit cvSystrayMenu(QWidget* parent) : QMenu(parent) {}
};
#endif
