// cvgame30: the program's main window, 1000 x 660. Closing it hides it to
// the tray through the application object. For now a frame without panes.
// GUI thread.
#ifndef CVGAME30_MAIN_WINDOW_H_
#define CVGAME30_MAIN_WINDOW_H_

#include <QPoint>

#include "cvgame30/base_windows.h"

class cvgame30 : public QLBaseWindow {
  Q_OBJECT

 public:
  cvgame30(QWidget* parent, Qt::WindowFlags f);
  ~cvgame30() override;

  // Where a starting download's icon flies to, in global coordinates.
  QPoint mygameButtonGlobalPos() const;
  // Shows the all-games pane.
  void gotoAllgameView();

 signals:
  void LoginButtonClicked();

 public slots:
  void delegateDateUpdated();

 protected:
  void closeEvent(QCloseEvent* event) override;
};

#endif  // CVGAME30_MAIN_WINDOW_H_
