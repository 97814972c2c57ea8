// MainAllgameWidget: the main window's all-games pane (1000 x 542). For now an
// empty pane that the main window slides in and out. GUI thread.
#ifndef CVGAME30_ALLGAME_PANE_H_
#define CVGAME30_ALLGAME_PANE_H_

#include <QWidget>

class MainAllgameWidget : public QWidget {
  Q_OBJECT

 public:
  explicit MainAllgameWidget(QWidget* parent);
  ~MainAllgameWidget() override;
};

#endif  // CVGAME30_ALLGAME_PANE_H_
