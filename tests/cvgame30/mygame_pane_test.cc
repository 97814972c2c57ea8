// The my-games pane: the order of its games (the saved value read and
// written, the games listed, the rows a refresh adds), and the pane itself
// inside the application object with the scripted root: the first build, the
// saved order, moves, incremental refreshes, rows that remove themselves and
// the empty notice.
#include "cvgame30/mygame_pane.h"

#include <memory>
#include <string>
#include <vector>

#include <QAbstractAnimation>
#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QImage>
#include <QLabel>
#include <QListWidget>
#include <QPainter>
#include <QPointer>
#include <QPushButton>
#include <QScrollBar>
#include <QSignalSpy>
#include <QStyleOptionFocusRect>
#include <QTest>

#include "cvgame30/app_delegate.h"
#include "cvgame30/main_window.h"
#include "cvgame30/mygame_pane_order.h"
#include "cvgame30/mygame_row.h"
#include "cvgame30/program_folder.h"
#include "cvgame30/settings_file.h"
#include "gtest/gtest.h"
#include "tests/desktop_support/app_with_fakes.h"
#include "tests/desktop_support/fake_root.h"
#include "tests/desktop_support/qt_wait.h"

namespace {

using Ids = std::vector<p2sp::gid>;

// Parts between commas that are empty are skipped, but a part that is no whole number in int range
// is kept as 0: "x" and "1e3" both give 0, and so does 99999999999, which overflows. Duplicates
// and negative ids pass through, so later steps have to cope with both.
TEST(MygameOrderTest, ReadsTheSavedValue) {
  const struct {
    const char* value;
    Ids ids;
  } kCases[] = {
      {"", {}},
      {"5,2", {5, 2}},
      {"12,3,7", {12, 3, 7}},
      {",,5,,2,", {5, 2}},
      {"x,5,1e3,2", {0, 5, 0, 2}},
      {"-4,99999999999", {-4, 0}},
      {"5,5", {5, 5}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(c.ids, ParseMygameOrder(QString::fromUtf8(c.value)));
  }
}

// An empty list is written as an empty text, and a written list reads back as the same ids in the
// same order. The pane depends on that round trip between one run and the next.
TEST(MygameOrderTest, WritesIdsJoinedByCommas) {
  EXPECT_EQ("", FormatMygameOrder({}));
  EXPECT_EQ("12,3,7", FormatMygameOrder({12, 3, 7}));
  EXPECT_EQ(Ids({12, 3, 7}), ParseMygameOrder(FormatMygameOrder({12, 3, 7})));
}

// The sequence is the downloads from last to first, then the installed games, and a repeated id
// keeps its last place. With installed 2, 5 and downloads 7, 8 that gives 8, 7, 2, 5. With a
// download of 5 the raw sequence is 5, 2, 5, and dropping the first 5 leaves 2, 5.
TEST(MygameOrderTest, ListsDownloadsReversedAheadOfInstalledGamesEachOnce) {
  const struct {
    Ids installed;
    Ids downloading;
    Ids listed;
  } kCases[] = {
      {{2, 5, 9}, {7}, {7, 2, 5, 9}},
      {{2, 5}, {7, 8}, {8, 7, 2, 5}},
      {{2, 5}, {5}, {2, 5}},  // the place of its last occurrence
      {{}, {7, 7}, {7}},
      {{}, {}, {}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(::testing::PrintToString(c.installed) + " " +
                 ::testing::PrintToString(c.downloading));
    EXPECT_EQ(c.listed, MygameListedGames(c.installed, c.downloading));
  }
}

// The result holds only games that still need a row, top row first. Listed games that were never
// saved come first, in reverse of the listed order, then the saved ones in saved order. For listed
// 7, 2, 5, 9 and saved 5, 2 the unsaved 7, 9 turn into 9, 7 and the rows are 9, 7, 5, 2. Saved ids
// that are not listed (4 and 0) get no row, and with rows for 9, 7, 5, 2 already there only 12 is
// returned.
TEST(MygameOrderTest, NewRowsPutUnsavedGamesOnTopThenTheSavedOrder) {
  const struct {
    const char* name;
    Ids saved;
    Ids listed;
    Ids with_rows;
    Ids rows;
  } kCases[] = {
      {"nothing saved", {}, {7, 2, 5, 9}, {}, {9, 5, 2, 7}},
      {"saved 5,2", {5, 2}, {7, 2, 5, 9}, {}, {9, 7, 5, 2}},
      {"saved games gone", {4, 0, 5, 2}, {7, 2, 5, 9}, {}, {9, 7, 5, 2}},
      {"a game saved twice gets one row", {5, 2, 5}, {2, 5}, {}, {5, 2}},
      {"rows kept", {5, 2}, {7, 2, 5, 9, 12}, {9, 7, 5, 2}, {12}},
      {"nothing listed", {5, 2}, {}, {}, {}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.rows, MygameNewRows(c.saved, c.listed, c.with_rows));
  }
}

// Sets just the id, the state and a name; the other fields keep the record's defaults.
p2sp::game Game(p2sp::gid id, int local_state) {
  p2sp::game game;
  game.gid_ = id;
  game.local_state_ = local_state;
  game.name_ = u"Game";
  return game;
}

// Scripts the fake root and the settings file first, then builds a pane from them. Tests call
// SetSaved and SetGame before MakePane, because the first build takes its rows from what is there
// at that moment.
class MygamePaneTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(fakes_.ok());
    ASSERT_TRUE(fakes_.Init());
    app_ = fakes_.app();
    root_ = fakes_.roots().root();
    ASSERT_NE(nullptr, root_);
  }

  // Installed games 2, 5, 9 and a first download of game 7.
  void ScriptFourGames() {
    for (p2sp::gid id : {2, 5, 9})
      root_->SetGame(Game(id, p2sp::local_playable));
    // Game 7 is not installed, so its row exists only through the download below. Removing
    // download 1 is therefore enough to make the row go.
    root_->SetGame(Game(7, p2sp::local_not_installed));
    p2sp::download download;
    download.did_ = 1;
    download.gid_ = 7;
    download.status_ = p2sp::download_downloading;
    root_->SetDownload(download);
  }

  // A pane that is still alive writes its own order when it is destroyed, so the old pane has to
  // be gone before this is called for the next one.
  void SetSaved(const char* value) {
    ASSERT_TRUE(
        SettingsFile(SettingsFilePath()).WriteText(SettingsKey::kGamesMyGame, value));
  }
  QString Saved() {
    return SettingsFile(SettingsFilePath()).ReadText(SettingsKey::kGamesMyGame);
  }

  // A pane of its own (the main window has another), built from the root.
  void MakePane() {
    // On a second call the new pane is constructed first and the assignment then destroys the old
    // one, which saves its rows' order before InitData runs on the new pane.
    pane_ = std::make_unique<MainMygameWidget>(nullptr);
    // The spy is attached before InitData, otherwise the selection made by the first build would
    // not be recorded.
    selected_ = std::make_unique<QSignalSpy>(pane_.get(),
                                             &MainMygameWidget::MygameListItemSelcted);
    list_ = pane_->findChild<QListWidget*>("listWidget");
    ASSERT_NE(nullptr, list_);
    pane_->InitData();
  }

  // -100 marks an index without a row widget. It differs from the ids used here and from the -1
  // that the pane reports when it has no games.
  Ids Rows() {
    Ids ids;
    for (int index = 0; index < pane_->rowCount(); ++index)
      ids.push_back(pane_->rowAt(index) ? pane_->rowAt(index)->gameid() : -100);
    return ids;
  }
  std::vector<int> Selections() {
    std::vector<int> ids;
    for (const QList<QVariant>& call : *selected_)
      ids.push_back(call.at(0).toInt());
    return ids;
  }
  // Finds the game through the current list row, so it checks that the selection and the row
  // widgets agree; -100 means there is no row at that index.
  int CurrentGame() {
    CustomListItem* row = pane_->rowAt(list_->currentRow());
    return row ? row->gameid() : -100;
  }
  QPushButton* RowButton(int index, const char* name) {
    CustomListItem* row = pane_->rowAt(index);
    // A fatal assertion cannot be used in a function that returns a value, so the failure is
    // recorded here and the null goes back to the caller.
    EXPECT_NE(nullptr, row);
    return row ? row->findChild<QPushButton*>(name) : nullptr;
  }
  QString Text(const char* label) { return pane_->findChild<QLabel*>(label)->text(); }

  test::AppWithFakes fakes_;
  cvgameAppDelegate* app_ = nullptr;
  test::FakeRoot* root_ = nullptr;
  // The order of these members matters: the spy is declared after the pane and destroyed before
  // it, and the fakes, declared first, outlive both. The list pointer belongs to the pane and is
  // valid only while that pane lives.
  std::unique_ptr<MainMygameWidget> pane_;
  std::unique_ptr<QSignalSpy> selected_;
  QListWidget* list_ = nullptr;
};

// Listed order is 7, 2, 5, 9 (the download, then the installed games), and with nothing saved the
// rows are its reverse. The single recorded selection shows that building four rows does not
// announce each of them in turn.
TEST_F(MygamePaneTest, FirstStartListsNewestFirstAndSelectsTheTopRow) {
  ScriptFourGames();
  SetSaved("");
  MakePane();
  EXPECT_EQ(Ids({9, 5, 2, 7}), Rows());
  EXPECT_EQ(0, list_->currentRow());
  EXPECT_EQ(std::vector<int>({9}), Selections());
  EXPECT_EQ("4", Text("label_gamecount"));
  // The pane is not shown in this test, so isVisible would be false for each widget. isHidden
  // tells whether the pane hid the widget itself.
  EXPECT_FALSE(list_->isHidden());
  EXPECT_TRUE(pane_->findChild<QPushButton*>("pushButton_gotoLibrary")->isHidden());
  EXPECT_TRUE(pane_->findChild<QLabel*>("label_NullListText")->isHidden());
  EXPECT_EQ(QSize(224, 160), list_->item(0)->sizeHint());
}

// In the third case the value reads as 0, 5, 4, 2, -1; of these only 5 and 2 are listed, so the
// result equals that of "5,2". In the last case each game is saved and nothing is put on top.
TEST_F(MygamePaneTest, TheSavedOrderComesAfterNewGames) {
  ScriptFourGames();
  const struct {
    const char* saved;
    Ids rows;
  } kCases[] = {
      {"5,2", {9, 7, 5, 2}},
      {"5,2,5", {9, 7, 5, 2}},
      {"x,5,,4,2,-1", {9, 7, 5, 2}},
      {"7,2,9,5", {7, 2, 9, 5}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.saved);
    // Has to be written again for each case, since the pane of the case before left its own order
    // in the file.
    SetSaved(c.saved);
    MakePane();
    EXPECT_EQ(c.rows, Rows());
    EXPECT_EQ(std::vector<int>({c.rows.front()}), Selections());
    pane_.reset();  // saves the rows' order
    EXPECT_EQ(FormatMygameOrder(c.rows), Saved());
  }
}

TEST_F(MygamePaneTest, MovesSwapGamesKeepTheSelectionAndSaveAtOnce) {
  ScriptFourGames();
  SetSaved("");
  MakePane();
  ASSERT_EQ(Ids({9, 5, 2, 7}), Rows());
  list_->setCurrentRow(1);
  list_->setCurrentRow(1);  // the same game again: told once
  EXPECT_EQ(std::vector<int>({9, 5}), Selections());

  // Kept to show that a move exchanges the games of two rows and leaves the list items where they
  // are.
  QListWidgetItem* second = list_->item(1);
  RowButton(1, "btn_mouve_up")->click();
  EXPECT_EQ(Ids({5, 9, 2, 7}), Rows());
  EXPECT_EQ(5, CurrentGame());
  EXPECT_EQ(0, list_->currentRow());
  EXPECT_EQ(second, list_->item(1));  // the items stay, the games move
  EXPECT_EQ("5,9,2,7", Saved());

  // Game 5 goes from row 0 to row 1 with the first click, so the second click uses the button of
  // row 1. The order passes through 9, 5, 2, 7 to 9, 2, 5, 7.
  RowButton(0, "btn_move_down")->click();
  RowButton(1, "btn_move_down")->click();
  EXPECT_EQ(Ids({9, 2, 5, 7}), Rows());
  EXPECT_EQ(5, CurrentGame());
  EXPECT_EQ("9,2,5,7", Saved());
  // Moving another row next to the current one moves the selection with
  // the current game.
  RowButton(3, "btn_mouve_up")->click();
  EXPECT_EQ(Ids({9, 2, 7, 5}), Rows());
  EXPECT_EQ(5, CurrentGame());
  EXPECT_EQ(3, list_->currentRow());
  // The current row has changed several times since, but the current game has not, so no further
  // selection is announced.
  EXPECT_EQ(std::vector<int>({9, 5}), Selections());

  // The four calls below cannot move anything: the top row up, the bottom row down, and the
  // indexes 7 and -1, which are outside the four rows. A save by any of them would replace this
  // marker text.
  SetSaved("untouched");
  RowButton(0, "btn_mouve_up")->click();
  RowButton(3, "btn_move_down")->click();
  pane_->ItemUpButtonClicked(7, 9);
  pane_->ItemDownButtonClicked(-1, 9);
  EXPECT_EQ(Ids({9, 2, 7, 5}), Rows());
  EXPECT_EQ("untouched", Saved());
}

TEST_F(MygamePaneTest, ANewlyInstalledGameComesOnTopAndOtherRowsKeepTheirState) {
  for (p2sp::gid id : {2, 5})
    root_->SetGame(Game(id, p2sp::local_playable));
  SetSaved("");
  MakePane();
  list_->setCurrentRow(1);
  // Guarded pointers become null when their row is deleted, so a refresh that rebuilt the rows
  // would fail the comparisons below instead of leaving dangling pointers.
  std::vector<QPointer<CustomListItem>> kept = {pane_->rowAt(0), pane_->rowAt(1)};
  // The rows settle in their play layout.
  QCoreApplication::processEvents();
  for (CustomListItem* row : kept)
    row->updateP2SPInfo();
  // The slides have to be over first; otherwise the later check that nothing is sliding could not
  // tell a restarted row from one still on its first slide.
  ASSERT_TRUE(test::WaitUntilStill(pane_.get()));
  ASSERT_EQ(QPoint(124, 116), kept[0]->findChild<QPushButton*>("btn_play_game")->pos());

  root_->SetGame(Game(12, p2sp::local_playable));
  // Sent through the application's signal instead of calling the pane, so the connection is
  // covered as well. The rows are expected to be up to date as soon as emit returns.
  emit app_->sigRefreshGameList();
  EXPECT_EQ(Ids({12, 5, 2}), Rows());
  EXPECT_EQ(kept[0].data(), pane_->rowAt(1));
  EXPECT_EQ(kept[1].data(), pane_->rowAt(2));
  for (CustomListItem* row : kept) {
    // Not restarted: still in the play layout, with nothing sliding.
    EXPECT_EQ(QPoint(124, 116), row->findChild<QPushButton*>("btn_play_game")->pos());
    for (QAbstractAnimation* a : row->findChildren<QAbstractAnimation*>())
      EXPECT_EQ(QAbstractAnimation::Stopped, a->state());
  }
  // Game 2 was current in row 1 and is now in row 2. The selection follows the game, and the log
  // below stays at 5, 2: the first build's choice and the test's own.
  EXPECT_EQ(2, CurrentGame());
  EXPECT_EQ(std::vector<int>({5, 2}), Selections());
  EXPECT_EQ("3", Text("label_gamecount"));
}

// A row can find during its own refresh that its game is gone. The pane then drops the row from
// the list at once but deletes the widget later, because the row's method is still running on it.
TEST_F(MygamePaneTest, ARowThatRemovesItselfInItsRefreshGoesLater) {
  for (p2sp::gid id : {2, 5})
    root_->SetGame(Game(id, p2sp::local_playable));
  SetSaved("");
  MakePane();
  QSignalSpy updates(pane_.get(), &MainMygameWidget::MygameListDataUpdate);
  QPointer<CustomListItem> row = pane_->rowAt(0);
  ASSERT_EQ(5, row->gameid());

  root_->RemoveGame(5);
  row->updateP2SPInfo();  // asks for its removal from inside
  EXPECT_EQ(1, updates.count());
  EXPECT_EQ(Ids({2}), Rows());
  ASSERT_FALSE(row.isNull());  // still alive: its refresh has to return
  EXPECT_TRUE(row->isHidden());
  EXPECT_EQ("1", Text("label_gamecount"));  // every removal keeps it true
  row->updateP2SPInfo();                    // asks again: nothing more happens
  EXPECT_EQ(1, updates.count());
  // Deferred deletions wait for the event loop, which this test never enters, so they are
  // delivered by hand.
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  EXPECT_TRUE(row.isNull());

  // A full refresh after a single removal must not count the same row off a second time.
  pane_->RefreshGameList();
  EXPECT_EQ("1", Text("label_gamecount"));
}

TEST_F(MygamePaneTest, RefreshRemovesRowsOfGamesGone) {
  ScriptFourGames();
  SetSaved("");
  MakePane();
  QSignalSpy updates(pane_.get(), &MainMygameWidget::MygameListDataUpdate);
  // Game 7 loses its download and game 5 its record, so two rows go, with one update signal for
  // each.
  root_->RemoveDownload(1);
  root_->RemoveGame(5);
  pane_->RefreshGameList();
  EXPECT_EQ(Ids({9, 2}), Rows());
  EXPECT_EQ(2, updates.count());
  EXPECT_EQ("2", Text("label_gamecount"));
}

// A game of the saved rows whose folder has not answered the start's check
// keeps its row in its place: the rows below stay where the pointer is, and
// a click on the row below acts on that row's game. Once its check answers,
// it keeps that row when installed and loses it when not.
TEST_F(MygamePaneTest, AGameWhoseCheckHasNotAnsweredKeepsItsRowsPlace) {
  for (const bool installed : {true, false}) {
    SCOPED_TRACE(installed ? "installed" : "not installed");
    root_->SetGame(Game(5, p2sp::local_playable));
    root_->SetGame(Game(9, p2sp::local_not_installed));
    root_->SetGame(Game(2, p2sp::local_playable));
    // Game 9 has no download and counts as not installed, so being unchecked is the one thing that
    // keeps its row.
    root_->SetUncheckedGames({9});
    SetSaved("5,9,2");
    MakePane();
    ASSERT_EQ(Ids({5, 9, 2}), Rows());
    // Watched by pointer: after the refresh this item is still at index 2 when game 9 stays, and
    // at index 1 when its row is taken out above it.
    QListWidgetItem* below = list_->item(2);
    RowButton(2, "btn_mouve_up")->click();
    EXPECT_EQ(Ids({5, 2, 9}), Rows()) << "the click went to another game";
    RowButton(1, "btn_move_down")->click();
    ASSERT_EQ(Ids({5, 9, 2}), Rows());

    root_->SetGame(Game(9, installed ? p2sp::local_playable : p2sp::local_not_installed));
    root_->SetUncheckedGames({});
    pane_->RefreshGameList();
    EXPECT_EQ(installed ? Ids({5, 9, 2}) : Ids({5, 2}), Rows());
    EXPECT_EQ(below, list_->item(installed ? 2 : 1));
    // Destroyed here, not by the next MakePane: a pane that lived on until then would write its
    // order over the value that SetSaved puts in place for the second pass.
    pane_.reset();
  }
}

// Three rows are in view. While there are more, a vertical scroll bar is
// shown beside them, in the program's colours, the rows keeping their full
// width, and at its end the last row is in view; with three or fewer there
// is none.
TEST_F(MygamePaneTest, AScrollBarShowsWhileTheRowsOverflow) {
  const QColor kGroove(0x11, 0x25, 0x3c);
  const QColor kHandle(0x86, 0xff, 0xff);
  const struct {
    int games;
    bool bar;
  } kCases[] = {{1, false}, {3, false}, {4, true}, {9, true}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.games);
    // The root keeps the games of earlier cases, so the counts in the table have to grow from case
    // to case.
    for (p2sp::gid id = 1; id <= c.games; ++id)
      root_->SetGame(Game(id, p2sp::local_playable));
    MakePane();
    ASSERT_EQ(c.games, pane_->rowCount());
    // The bar's visibility can be checked only on a shown pane.
    pane_->show();
    QScrollBar* bar = list_->verticalScrollBar();
    // The rows laid out: one step per row out of view.
    ASSERT_TRUE(QTest::qWaitFor([&] { return bar->maximum() == qMax(0, c.games - 3); },
                                test::kWaitMs));
    ASSERT_TRUE(test::WaitUntilStill(pane_.get()));
    EXPECT_EQ(c.bar, bar->isVisible());
    EXPECT_GE(list_->viewport()->width(), MainMygameWidget::kRowWidth);
    if (!c.bar)
      continue;
    // Both positions are in the list's coordinates: the bar ends exactly at the list's right edge.
    EXPECT_EQ(list_->rect().right(), bar->mapTo(list_, bar->rect().topRight()).x());

    bar->setValue(bar->maximum());
    CustomListItem* last = pane_->rowAt(c.games - 1);
    ASSERT_NE(nullptr, last);
    // The whole rectangle of the last item has to be inside the viewport, so a row that is cut off
    // does not pass.
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
          return list_->viewport()->rect().contains(
              list_->visualItemRect(last->listItem()));
        },
        test::kWaitMs));
    EXPECT_TRUE(last->isVisible());
    // At the end the handle is at the bottom of the groove.
    const QImage shot = bar->grab().toImage();
    // Samples the middle column: one pixel below the top has to be groove and six above the bottom
    // handle, so the handle has left the top.
    const int middle = bar->width() / 2;
    EXPECT_EQ(kGroove.rgb(), shot.pixelColor(middle, 1).rgb());
    EXPECT_EQ(kHandle.rgb(), shot.pixelColor(middle, shot.height() - 6).rgb());
  }
}

TEST_F(MygamePaneTest, WithNoGamesTheNoticeLinksToAllGames) {
  // Saved ids alone make no rows: neither game is known to the root, so the list stays empty and
  // -1 is announced as the selection.
  SetSaved("5,2");
  MakePane();
  EXPECT_EQ(0, pane_->rowCount());
  EXPECT_TRUE(list_->isHidden());
  QPushButton* link = pane_->findChild<QPushButton*>("pushButton_gotoLibrary");
  QLabel* notice = pane_->findChild<QLabel*>("label_NullListText");
  EXPECT_FALSE(link->isHidden());
  EXPECT_FALSE(notice->isHidden());
  EXPECT_EQ(QString::fromUtf8("还没有安装游戏？您可以访问"), notice->text());
  EXPECT_EQ(QString::fromUtf8("所有游戏"), link->text());
  EXPECT_EQ(std::vector<int>({-1}), Selections());
  EXPECT_EQ("0", Text("label_gamecount"));

  // The link has no page of its own to open; it presses the main window's button, which is why the
  // clicks of that button are counted.
  QPushButton* all_games =
      app_->getMainWindow()->findChild<QPushButton*>("pushButton_Allgame");
  ASSERT_NE(nullptr, all_games);
  QSignalSpy clicks(all_games, &QPushButton::clicked);
  link->click();
  EXPECT_EQ(1, clicks.count());
}

TEST_F(MygamePaneTest, FormAndFonts) {
  MakePane();
  EXPECT_EQ(QSize(244, 542), pane_->size());
  EXPECT_EQ(QString::fromUtf8("我的游戏"), pane_->windowTitle());
  EXPECT_EQ(QRect(10, 52, 230, 480), list_->geometry());
  // A widget does not take ownership of a style set on it, so finding the style among the pane's
  // children shows that it is deleted with the pane.
  EXPECT_NE(nullptr, pane_->findChild<NoFocusRectangleStyle*>());
  const struct {
    const char* name;
    int pixels;
  } kFonts[] = {{"label", 16}, {"label_gamecount", 12}, {"pushButton_gotoLibrary", 15}};
  for (const auto& f : kFonts) {
    SCOPED_TRACE(f.name);
    EXPECT_EQ(f.pixels, pane_->findChild<QWidget*>(f.name)->font().pixelSize());
  }
  EXPECT_TRUE(pane_->findChild<QWidget*>("pushButton_gotoLibrary")->font().underline());
}

// The style is asked to draw the same rectangle for a list, for a plain widget and for no widget
// at all. The null case has to fall back to drawing and must not look into the widget.
TEST(NoFocusRectangleStyleTest, DrawsNoFocusRectangleOnlyInListWidgets) {
  NoFocusRectangleStyle style;
  QListWidget list;
  QWidget other;
  QStyleOptionFocusRect option;
  option.rect = QRect(0, 0, 20, 20);
  option.backgroundColor = Qt::white;
  const struct {
    const char* name;
    QStyle::PrimitiveElement element;
    QWidget* widget;
    bool drawn;
  } kCases[] = {
      {"focus rectangle in a list", QStyle::PE_FrameFocusRect, &list, false},
      {"focus rectangle elsewhere", QStyle::PE_FrameFocusRect, &other, true},
      {"focus rectangle without a widget", QStyle::PE_FrameFocusRect, nullptr, true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    QImage image(20, 20, QImage::Format_ARGB32);
    image.fill(Qt::transparent);
    // Copied before drawing; the painter's write detaches the image, so this copy stays
    // transparent for the comparison.
    QImage blank = image;
    {
      // The inner scope ends the painter before the two images are compared.
      QPainter painter(&image);
      style.drawPrimitive(c.element, &option, &painter, c.widget);
    }
    EXPECT_EQ(c.drawn, image != blank);
  }
}

}  // namespace
