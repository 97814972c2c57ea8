// MainMygameWidget: the main window's list of the user's games (244 x 542).
// For now a pane without rows of its own: the number of rows is set from
// outside (setRowCount), and InitData() only counts its calls. It tells the
// main window which game is selected (MygameListItemSelcted, -1 for an empty
// list) and that a row went away (MygameListDataUpdate). GUI thread.
#ifndef CVGAME30_MYGAME_PANE_H_
#define CVGAME30_MYGAME_PANE_H_

#include <QWidget>

class MainMygameWidget : public QWidget {
  Q_OBJECT

 public:
  explicit MainMygameWidget(QWidget* parent);
  ~MainMygameWidget() override;

  // The number of rows of the list.
  int rowCount() const { return rows_; }
  void setRowCount(int rows) { rows_ = rows; }
  int initDataCalls() const { return init_data_calls_; }

 signals:
  void MygameListItemSelcted(int id);
  void MygameListDataUpdate();

 public slots:
  // Builds the list from the root.
  void InitData();

 private:
  int rows_ = 0;
  int init_data_calls_ = 0;
};

#endif  // CVGAME30_MYGAME_PANE_H_
