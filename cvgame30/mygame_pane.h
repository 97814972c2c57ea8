// MainMygameWidget: the main window's list of the user's games (244 x 542):
// one CustomListItem row per installed game, per game whose first
// download runs and per game whose download completed but is not installed
// (its install failed or was stopped: the row installs it again), in the
// order the user chose with the rows' move buttons
// (saved at once in "games/mygame" of the settings file), or a notice with
// a link to all games when there is none. Three rows are in view; while
// there are more, a narrow vertical scroll bar in the program's colours runs
// beside them (the wheel scrolls as well). Built when the root becomes
// available (InitData), then kept up to date without rebuilding the rows
// that stay (RefreshGameList; rows remove themselves). Tells the main window
// which game is selected (MygameListItemSelcted, -1 for an empty list) and
// that a row went away (MygameListDataUpdate). The pane and its rows read the
// root through their host (GameCardHost, the application object unless a
// test gives another) and follow its signals. GUI thread.
#ifndef CVGAME30_MYGAME_PANE_H_
#define CVGAME30_MYGAME_PANE_H_

#include <vector>

#include <QCommonStyle>
#include <QWidget>

#include "cvgame30/game_card_host.h"
#include "vudoz2iderovuvdelegate/p2sp_records.h"

class CustomListItem;
class QLabel;
class QListWidget;
class QListWidgetItem;
class QPushButton;
class QTimer;

// A style that draws no focus rectangle around the items of a list widget.
class NoFocusRectangleStyle : public QCommonStyle {
  Q_OBJECT

 public:
  void drawPrimitive(PrimitiveElement element,
                     const QStyleOption* option,
                     QPainter* painter,
                     const QWidget* widget = nullptr) const override;
};

class MainMygameWidget : public QWidget {
  Q_OBJECT

 public:
  static constexpr int kRowWidth = 224;
  static constexpr int kRowHeight = 160;
  // How often a notice of a row gone under the pointer looks whether the
  // pointer left the list.
  static constexpr int kGoneNoticeCheckMs = 300;

  // |host| (not owned, must outlive the pane) defaults to
  // GameCardHost::Default(); the rows get the same host.
  explicit MainMygameWidget(QWidget* parent, GameCardHost* host = nullptr);
  // Saves the order of the rows, once they were built from the root.
  ~MainMygameWidget() override;

  // The number of rows of the list (a notice of a row gone included).
  int rowCount() const;
  // The row at |index| (top 0), or null.
  CustomListItem* rowAt(int index) const;

 signals:
  void MygameListItemSelcted(int id);
  void MygameListDataUpdate();

 public slots:
  // Builds the list anew from the root and selects the top row.
  void InitData();
  // Adds rows for new games (on top) and removes rows of games gone.
  void RefreshGameList();
  void currentListItemChanged(QListWidgetItem* _curitem, QListWidgetItem* _previtem);
  void ItemUpButtonClicked(int idx, int id);
  void ItemDownButtonClicked(int idx, int id);
  // May be called from inside the row's own refresh: the row is hidden,
  // disconnected and deleted later, with its list item. The count follows.
  // A row under the pointer leaves a notice in its place that names its
  // game, until the pointer is off the list: no other game's button moves
  // under the pointer.
  void ItemNeedtoDelete(QListWidgetItem* _item);
  void ClickedButtonGotoLibrary();

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  void setupUi();
  void retranslateUi();
  void InitFonts();
  CustomListItem* RowOf(QListWidgetItem* item) const;
  // Takes |item| out of the list; its row goes later.
  void DropRow(QListWidgetItem* item);
  // Swaps the games of the rows at |from| and |to| (neighbours); the
  // selection follows the game, the list scrolls to |scroll_to| (relative
  // to |from|), and the order is saved.
  void SwapRows(int from, int to, int scroll_to);
  void SaveOrder() const;
  void ShowListOrNotice();
  // Whether the pointer is over |widget| where the list shows it.
  bool PointerOver(QWidget* widget) const;
  // Puts the notice that the row of the game named |name| went at |index|.
  void LeaveGoneNotice(int index, const QString& name);
  // Takes the notices out once the pointer is off the list.
  void DropGoneNoticesOffPointer();
  // The number of the games' rows, notices left out.
  int GameRowCount() const;

  GameCardHost* const host_;
  std::vector<p2sp::gid> saved_order_;
  // Whether the list was built from the root: before that (a start that
  // failed or was cancelled) the empty list says nothing of the order.
  bool listed_from_root_ = false;
  int last_selected_ = 0;
  // The notices of rows gone under the pointer, and their check.
  std::vector<QListWidgetItem*> gone_notices_;
  QTimer* gone_check_ = nullptr;

  QLabel* label = nullptr;
  QLabel* label_gamecount = nullptr;
  QListWidget* listWidget = nullptr;
  QLabel* label_horzsep = nullptr;
  QLabel* label_NullListText = nullptr;
  QPushButton* pushButton_gotoLibrary = nullptr;
  NoFocusRectangleStyle* no_focus_style_ = nullptr;
};

#endif  // CVGAME30_MYGAME_PANE_H_
