// The my-games row: the layout its game's data calls for (positions after the
// slides), its figures and buttons, blocking during an install, and its
// actions, against the application object with the scripted root.
#include "cvgame30/mygame_row.h"

#include <stdint.h>

#include <algorithm>
#include <climits>
#include <functional>
#include <limits>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include <QAbstractAnimation>
#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QElapsedTimer>
#include <QImage>
#include <QLabel>
#include <QListWidget>
#include <QParallelAnimationGroup>
#include <QProgressBar>
#include <QPropertyAnimation>
#include <QPushButton>
#include <QSignalSpy>

#include "base/utf_string_conversions.h"
#include "cvgame30/app_delegate.h"
#include "cvgame30/mygame_row_state.h"
#include "gtest/gtest.h"
#include "log_service/log.h"
#include "tests/desktop_support/app_with_fakes.h"
#include "tests/desktop_support/fake_root.h"
#include "tests/desktop_support/modal_driver.h"
#include "tests/desktop_support/qt_wait.h"
#include "tests/desktop_support/recording_analytics.h"
#include "tests/desktop_support/recording_card_host.h"
#include "tests/support/test_support.h"

// Failures print texts as text.
inline void PrintTo(const QString& text, std::ostream* out) {
  *out << '"' << text.toStdString() << '"';
}

namespace {

// |game| with a program that starts, for the rows that play it.
p2sp::game Startable(p2sp::game game) {
  // A program that does nothing and exits with success, so a launch in a test leaves no process
  // behind.
  game.exe_path_ = u"/bin/true";
  return game;
}

// The positions of every sliding control in each layout, as the form gives
// them (control, waiting, updating, unupdate, play).
struct TargetRow {
  RowControl control;
  const char* name;
  QPoint at[4];
};
// ExpectLayout uses the RowLayout value as the index into the four points, so the columns have to
// stay in the order of the enumerators; kRemove has no column. Controls that a layout does not use
// are moved outside the 224 x 160 row and not hidden: the play button waits at x 304 and comes to
// 124 only in kPlay, and the start button waits at y 178, below the bottom edge.
const TargetRow kTargets[] = {
    {RowControl::kCaptionCurrent,
     "label",
     {{-31, 116}, {-31, 116}, {14, 116}, {14, 116}}},
    {RowControl::kCaptionLatest,
     "label_2",
     {{-31, 136}, {-31, 136}, {14, 136}, {14, 136}}},
    {RowControl::kCurrentVersion,
     "lb_curver",
     {{-80, 116}, {-80, 116}, {47, 116}, {47, 116}}},
    {RowControl::kLatestVersion,
     "lb_tarver",
     {{-80, 136}, {-80, 136}, {47, 136}, {47, 136}}},
    {RowControl::kStart, "btn_start", {{13, 133}, {13, 133}, {4, 178}, {4, 178}}},
    {RowControl::kPause, "btn_pause", {{13, 133}, {13, 133}, {4, 178}, {4, 178}}},
    {RowControl::kDeleteTask,
     "btn_delete_task",
     {{32, 133}, {32, 133}, {24, 178}, {24, 178}}},
    {RowControl::kSpeed, "label_dlspeed", {{30, 176}, {30, 119}, {30, 176}, {30, 176}}},
    {RowControl::kSizes,
     "label_downsize",
     {{104, 176}, {104, 119}, {104, 176}, {104, 176}}},
    {RowControl::kProgress, "progressBar", {{55, 170}, {55, 137}, {55, 170}, {55, 170}}},
    {RowControl::kPlay,
     "btn_play_game",
     {{304, 116}, {304, 116}, {304, 116}, {124, 116}}},
    {RowControl::kUpdate,
     "btn_update_game",
     {{304, 116}, {304, 116}, {124, 116}, {304, 116}}},
    {RowControl::kWaiting, "label_waiting", {{60, 115}, {60, 197}, {60, 197}, {60, 197}}},
};

// Gives each test rows without a pane, reading the scripted root. Timers and folder opens are
// taken over by the fixture, so tests decide when a lock-out ends and see which paths would have
// been opened.
class MygameRowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(fakes_.ok());
    // The recorder is in place before Init, so no launch can go to another analytics object.
    cvgameAppDelegate::instance()->setLaunchAnalytics(&analytics_);
    ASSERT_TRUE(fakes_.Init());
    app_ = fakes_.app();
    root_ = fakes_.roots().root();
    ASSERT_NE(nullptr, root_);
  }

  // A row of its own list item in list_, its lock-out timer held by the
  // test.
  CustomListItem* MakeRow(p2sp::gid id) {
    // The list owns the item and the fixture owns the row widget, which has no parent. The two are
    // tied together only by the pointer given to the row.
    auto* item = new QListWidgetItem(&list_);
    rows_.push_back(std::make_unique<CustomListItem>(id, nullptr, item));
    CustomListItem* row = rows_.back().get();
    // Nothing runs when the time is up: the callback is stored with its delay, and a test ends the
    // lock-out by calling it.
    row->setSingleShot([this](int msecs, std::function<void()> done) {
      timers_.push_back({msecs, std::move(done)});
    });
    // Calls done at once, as if the file manager had opened without delay, so the row is not left
    // waiting for the opener between two clicks.
    row->setFolderOpener([this](const base::string16& path, std::function<void()> done) {
      opened_.push_back(base::UTF16ToUTF8(path));
      done();
    });
    return row;
  }

  // The machine starts, a second refresh selects the layout, the slides end.
  void Settle(CustomListItem* row) {
    // The order matters. A new row stays in the waiting layout until the event loop has run and a
    // refresh follows; a refresh alone, or events alone, would leave the layout unselected.
    QCoreApplication::processEvents();
    row->updateP2SPInfo();
    Finish(row);
  }
  void Finish(CustomListItem* row) {
    QCoreApplication::processEvents();
    // A fatal failure in a helper ends only the helper. The test goes on, and the layout checks
    // after it then fail as well.
    ASSERT_TRUE(test::WaitUntilStill(row));
  }

  void ExpectLayout(CustomListItem* row, RowLayout layout) {
    for (const TargetRow& target : kTargets) {
      SCOPED_TRACE(target.name);
      QWidget* control = row->findChild<QWidget*>(target.name);
      ASSERT_NE(nullptr, control);
      // Positions are compared exactly, so this is meaningful only once the slides have ended;
      // tests call Settle or Finish first.
      EXPECT_EQ(target.at[static_cast<int>(layout)], control->pos());
    }
  }

  template <typename T>
  T* Find(CustomListItem* row, const char* name) {
    T* found = row->findChild<T*>(name);
    // Names the missing control in the failure, but the null is still returned, and callers use it
    // without a check.
    EXPECT_NE(nullptr, found) << name;
    return found;
  }
  QPushButton* Button(CustomListItem* row, const char* name) {
    return Find<QPushButton>(row, name);
  }
  QString Text(CustomListItem* row, const char* name) {
    return Find<QLabel>(row, name)->text();
  }
  std::vector<std::string> DeleteLines() {
    std::vector<std::string> lines;
    for (const std::string& line : fakes_.roots().lines().Lines()) {
      // rfind with position 0 tests for a prefix and does not search the rest of the line.
      if (line.rfind("delete_task", 0) == 0)
        lines.push_back(line);
    }
    return lines;
  }
  // The list items |row| asks to have removed, from now on.
  std::shared_ptr<std::vector<QListWidgetItem*>> Removals(CustomListItem* row) {
    // The vector is shared between the caller and the connected lambda, so it stays valid for
    // whichever of the two lives longer.
    auto removals = std::make_shared<std::vector<QListWidgetItem*>>();
    // Requests sent while the row was being constructed are not seen, since the connection is made
    // on a finished row.
    QObject::connect(row, &CustomListItem::signal_itemNeedtoDelete,
                     [removals](QListWidgetItem* item) { removals->push_back(item); });
    return removals;
  }

  // Declared before the fakes and so destroyed after them: the application object is given a
  // pointer to it.
  test::RecordingAnalytics analytics_;
  test::AppWithFakes fakes_;
  cvgameAppDelegate* app_ = nullptr;
  test::FakeRoot* root_ = nullptr;
  QListWidget list_;
  // Declared after the list, so the rows are destroyed while their list items still exist.
  std::vector<std::unique_ptr<CustomListItem>> rows_;
  struct Timer {
    int msecs;
    std::function<void()> done;
  };
  // One entry for each lock-out a row has started. Entries are not removed when their callback is
  // run, so the size counts the lock-outs so far.
  std::vector<Timer> timers_;
  std::vector<std::string> opened_;
  test::ModalDeadline modal_deadline_;
};

// --- Layouts ------------------------------------------------------------------

TEST(MygameRowStateTest, TargetsComeFromTheForm) {
  // The targets come from the form's geometry and height alone, without widgets. The parked places
  // can be worked out from it: below the edge at height plus the control's own height, as 160 + 10
  // = 170 for the progress bar, 160 + 18 = 178 for start and 160 + 37 = 197 for the waiting text;
  // to the left at minus the width, as -31 for the captions and -80 for the versions.
  RowForm form;
  form.height = 160;
  // Indexed by the RowControl value, so the entries follow the order of that enum and not the
  // order of kTargets.
  const QRect geometry[kRowControlCount] = {
      {24, 132, 18, 18}, {4, 132, 18, 18},   {4, 132, 18, 18},    {11, 116, 31, 16},
      {11, 136, 31, 16}, {30, 129, 90, 16},  {104, 129, 111, 16}, {51, 116, 80, 16},
      {51, 136, 80, 16}, {55, 128, 151, 10}, {150, 116, 89, 37},  {150, 116, 89, 37},
      {60, 116, 101, 37}};
  for (int i = 0; i < kRowControlCount; ++i)
    form.geometry[i] = geometry[i];
  const RowLayout kLayouts[] = {RowLayout::kWaiting, RowLayout::kUpdating,
                                RowLayout::kUnupdate, RowLayout::kPlay};
  for (const TargetRow& target : kTargets) {
    for (int layout = 0; layout < 4; ++layout) {
      SCOPED_TRACE(std::string(target.name) + " in layout " + std::to_string(layout));
      EXPECT_EQ(target.at[layout], RowTarget(form, target.control, kLayouts[layout]));
    }
  }
}

TEST(MygameRowStateTest, TheDataSelectsTheLayout) {
  // The flags are given by position, and flags left out at the end keep their defaults. The table
  // fixes the order in which they count: {true, false, true, true} is kUpdating, so a live
  // download beats the installed game, and {false, false, true, true} is kPlay, so the third flag
  // beats the fourth. With no flag set there is nothing to show and the row is to be removed.
  const struct {
    RowData data;
    RowLayout layout;
  } kCases[] = {
      {{true, true, false, false}, RowLayout::kWaiting},
      {{true, true, true, false}, RowLayout::kWaiting},
      {{true, false, true, true}, RowLayout::kUpdating},
      {{false, false, true, true}, RowLayout::kPlay},
      {{false, false, false, true}, RowLayout::kUnupdate},
      {{false, false, false, false, true}, RowLayout::kUpdating},
      {{false, false, false, false}, RowLayout::kRemove},
      // Being added or started, not run yet: waiting.
      {{true, false, false, false, false, true}, RowLayout::kWaiting},
      // Completed, extracted for the game's own setup: waiting for it.
      {{false, false, false, false, true, false, true}, RowLayout::kWaiting},
      // An installed game's update left to the game's own setup: waiting.
      {{false, false, false, true, false, false, true}, RowLayout::kWaiting},
      // A live download or the game installed comes first.
      {{true, false, false, false, true, false, true}, RowLayout::kUpdating},
      {{false, false, true, false, true, false, true}, RowLayout::kPlay},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(static_cast<int>(c.layout));
    EXPECT_EQ(c.layout, LayoutForData(c.data));
  }
}

TEST(MygameRowStateTest, Figures) {
  EXPECT_EQ(50, RowProgressValue(0.5f));
  // Cut off and not rounded: 0.999 shows 99, so a bar at 100 does not appear before the ratio
  // reaches 1.
  EXPECT_EQ(99, RowProgressValue(0.999f));
  EXPECT_EQ(0, RowProgressValue(0.0f));
  EXPECT_EQ(100, RowProgressValue(1.0f));
  // Hostile ratios: a verified count above the size, a negative, no number.
  EXPECT_EQ(100, RowProgressValue(5e9f));
  // Ratios outside 0 to 1 have to be limited before the conversion, because converting NaN,
  // infinity or a value too large for int is undefined in C++.
  EXPECT_EQ(0, RowProgressValue(-3.0f));
  EXPECT_EQ(0, RowProgressValue(std::numeric_limits<float>::quiet_NaN()));
  EXPECT_EQ(100, RowProgressValue(std::numeric_limits<float>::infinity()));
  // 1536 / 1024 = 1.5, so the units step by 1024. A negative speed, down to INT_MIN, is shown as
  // zero.
  EXPECT_EQ(QString("1.50 KB/s"), RowSpeedText(1536));
  EXPECT_EQ(QString("0 字节/s"), RowSpeedText(INT_MIN));
  EXPECT_EQ(QString("0 字节/1.00 MB"), RowSizeText(0, 1048576));
}

// What a package server answered in place of the file, as the row says it:
// while no data flows, and for data that failed its checks also once the
// download stopped for it.
TEST(MygameRowStateTest, WhatTheServerAnswered) {
  // The text depends on several conditions together. Any speed above zero hides it, and so does a
  // verified count equal to the size of 1000, as nothing is missing then. An HTTP status is told
  // only while downloading, bad data also after a stop, and when both are set the bad data is what
  // the row tells.
  const struct {
    const char* name;
    int status;
    int speed;
    uint64_t verified;
    int http_code;
    bool bad_data;
    const char* text;
  } kCases[] = {
      {"an error status while it retries", p2sp::download_downloading, 0, 0, 500, false,
       "服务器出错（500），正在重试…"},
      {"another status", p2sp::download_downloading, 0, 400, 404, false,
       "服务器出错（404），正在重试…"},
      {"data flows again", p2sp::download_downloading, 1536, 0, 500, false, ""},
      {"stopped by the user while it retried", p2sp::download_stopped, 0, 0, 500, false,
       ""},
      {"data that failed its checks", p2sp::download_downloading, 0, 0, 0, true,
       "服务器上的文件已损坏…"},
      {"stopped for it", p2sp::download_stopped, 0, 0, 0, true, "服务器上的文件已损坏…"},
      {"both: the data", p2sp::download_downloading, 0, 0, 503, true,
       "服务器上的文件已损坏…"},
      {"peers send meanwhile", p2sp::download_downloading, 2048, 0, 0, true, ""},
      {"nothing missing", p2sp::download_downloading, 0, 1000, 500, true, ""},
      {"being added", p2sp::download_adding, 0, 0, 500, true, ""},
      {"nothing answered", p2sp::download_downloading, 0, 0, 0, false, ""},
      {"nothing answered, stopped", p2sp::download_stopped, 0, 0, 0, false, ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    p2sp::download download;
    download.status_ = c.status;
    download.speed_.download_speed_ = c.speed;
    download.progress_.verified_ = c.verified;
    // The same size for each case; the case with 1000 verified bytes relies on it to mean a
    // complete file.
    download.size_ = 1000;
    download.server_answer_.http_code_ = c.http_code;
    download.server_answer_.bad_data_ = c.bad_data;
    EXPECT_EQ(QString(c.text), RowServerText(download));
  }
}

// A download stopped by its file or folder names the cause; the full disk
// only when the caller found the folder writable.
TEST_F(MygameRowTest, TheFileErrorThatStoppedADownloadIsNamed) {
  // The same error can need different words: p2sp_err_file_create appears with three folder looks
  // and gives a full disk, a missing helper program or a folder that cannot be written. The last
  // two cases give no text, one because the download has left the stopped state although the error
  // is still recorded, the other because it stopped without an error.
  const struct {
    const char* name;
    int status;
    p2sp::p2sp_error error;
    FolderLook folder;
    const char* text;
  } kCases[] = {
      {"a full disk", p2sp::download_stopped, p2sp::p2sp_err_file_create,
       FolderLook::kWritable, "磁盘空间不足…"},
      {"a file the look program could not look at", p2sp::download_stopped,
       p2sp::p2sp_err_file_create, FolderLook::kNoLookProgram, "客户端辅助程序缺失…"},
      {"a file that cannot be made", p2sp::download_stopped, p2sp::p2sp_err_file_create,
       FolderLook::kNotWritable, "下载目录无法写入…"},
      {"a folder that refuses writes", p2sp::download_stopped,
       p2sp::p2sp_err_save_dir_not_writable, FolderLook::kWritable, "下载目录无法写入…"},
      {"a folder that went away", p2sp::download_stopped, p2sp::p2sp_err_save_dir_lost,
       FolderLook::kNotWritable, "下载目录已不存在…"},
      {"a failing disk", p2sp::download_stopped, p2sp::p2sp_err_save_dir_io_error,
       FolderLook::kNotWritable, "磁盘读写出错…"},
      {"a file another program holds", p2sp::download_stopped, p2sp::p2sp_err_file_in_use,
       FolderLook::kWritable, "文件被其他程序占用…"},
      {"a file over the disk's largest", p2sp::download_stopped,
       p2sp::p2sp_err_file_too_large, FolderLook::kWritable, "磁盘格式不支持大文件…"},
      {"no descriptor left", p2sp::download_stopped, p2sp::p2sp_err_too_many_open_files,
       FolderLook::kWritable, "打开的文件过多…"},
      {"no memory left", p2sp::download_stopped, p2sp::p2sp_err_out_of_memory,
       FolderLook::kWritable, "系统内存不足…"},
      {"links that loop", p2sp::download_stopped, p2sp::p2sp_err_path_link_loop,
       FolderLook::kWritable, "路径中有循环链接…"},
      {"the folder without the file", p2sp::download_stopped, p2sp::p2sp_err_file_gone,
       FolderLook::kNotWritable, "已下载的部分不在目录中…"},
      {"another file in its place", p2sp::download_stopped, p2sp::p2sp_err_file_replaced,
       FolderLook::kNotWritable, "下载文件已被替换…"},
      {"a folder that did not answer the start, with the kept size",
       p2sp::download_stopped, p2sp::p2sp_err_save_dir_not_answering,
       FolderLook::kNotWritable, "目录无响应 1.00 MB/4.00 MB"},
      {"started again", p2sp::download_starting, p2sp::p2sp_err_file_create,
       FolderLook::kWritable, ""},
      {"stopped by the user", p2sp::download_stopped, p2sp::p2sp_err_ok,
       FolderLook::kWritable, ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    p2sp::download download;
    download.status_ = c.status;
    download.file_error_ = c.error;
    // 1 << 20 of 4 << 20 bytes, the 1.00 MB/4.00 MB in the text for a folder that does not answer.
    // The other texts leave the sizes out.
    download.progress_.verified_ = 1 << 20;
    download.size_ = 4 << 20;
    EXPECT_EQ(QString(c.text), RowFileErrorText(download, c.folder));
  }
}

TEST_F(MygameRowTest, TheDataSelectsTheLayoutAfterTheSlides) {
  const struct {
    const char* name;
    int local_state;
    int download_status;  // 0: no download
    RowLayout layout;
  } kCases[] = {
      {"download waiting", p2sp::local_not_installed, p2sp::download_waiting,
       RowLayout::kWaiting},
      {"download running", p2sp::local_not_installed, p2sp::download_downloading,
       RowLayout::kUpdating},
      {"playable", p2sp::local_playable, 0, RowLayout::kPlay},
      {"needs an update", p2sp::local_need_upgrade, 0, RowLayout::kUnupdate},
      {"update downloading", p2sp::local_need_upgrade, p2sp::download_stopped,
       RowLayout::kUpdating},
  };
  // Counted up for each case, so each row has a game and a download of its own. The rows of
  // earlier cases stay alive in rows_ and must not be given new data.
  p2sp::gid id = 10;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    ++id;
    root_->SetGame(test::GameRecord(id, c.local_state, u"Game"));
    if (c.download_status)
      root_->SetDownload(test::DownloadRecord(id, id, c.download_status));
    CustomListItem* row = MakeRow(id);
    // A new row shows the waiting layout until the next refresh.
    QCoreApplication::processEvents();
    // Checked before the first refresh, so even the playable game has to start from the waiting
    // layout.
    ExpectLayout(row, RowLayout::kWaiting);
    Settle(row);
    ExpectLayout(row, c.layout);
    EXPECT_EQ(QString("Game"), Text(row, "label_game_name"));
  }
}

// One refresh leads to one request, which carries the row's own list item. The row does not delete
// itself; whoever listens to the signal has to take it out.
TEST_F(MygameRowTest, ARowWithNothingToShowAsksOnceToBeRemoved) {
  root_->SetGame(test::GameRecord(4, p2sp::local_not_installed, u"Game"));
  CustomListItem* row = MakeRow(4);
  auto removals = Removals(row);
  row->updateP2SPInfo();
  EXPECT_EQ(std::vector<QListWidgetItem*>{row->listItem()}, *removals);
}

// A completed download whose game is not installed (its install failed):
// the row stays with the download's controls, its start button installs
// again the designed way (a download over the same versions is installed),
// its delete button stays the user's.
TEST_F(MygameRowTest, AFailedInstallKeepsTheRowAndOffersTheInstallAgain) {
  root_->SetGame(test::GameRecord(3, p2sp::local_not_installed, u"Game"));
  root_->SetDownload(test::DownloadRecord(9, 3, p2sp::download_completed));
  // The root answers a new task for game 3 with download 9 and "exists already", which is the
  // answer the row gets when it asks for the install again.
  root_->SetAddTaskAnswer(3, 9, p2sp::p2sp_err_download_exists);
  CustomListItem* row = MakeRow(3);
  auto removals = Removals(row);
  Settle(row);
  ExpectLayout(row, RowLayout::kUpdating);
  EXPECT_TRUE(removals->empty());
  QPushButton* start = Button(row, "btn_start");
  EXPECT_TRUE(start->isEnabled());
  EXPECT_EQ(QString("安装游戏"), start->toolTip());
  // The text beside it takes the click too, and says so at every refresh.
  for (int refresh = 0; refresh < 2; ++refresh) {
    row->updateP2SPInfo();
    EXPECT_EQ(QString("安装游戏"), Text(row, "label_dlspeed"));
    EXPECT_EQ(QString("安装游戏"), Find<QLabel>(row, "label_dlspeed")->toolTip());
  }
  EXPECT_TRUE(Button(row, "btn_delete_task")->isEnabled());
  start->click();
  // The click has to add the task for the game again. A start of download 9 would be wrong here,
  // as that download is already complete.
  EXPECT_EQ(1u, fakes_.roots().lines().CountPrefix("add_task 3 0"));
  EXPECT_EQ(0u, fakes_.roots().lines().CountPrefix("start_task"));
}

// A completed download whose archive was extracted for the game's own
// setup: the row waits for that setup, and its start button opens the folder
// with the setup selected (the folder itself when the archive named none)
// instead of extracting again. A package that is no archive left the record
// by its installer, which exited 0: nothing was extracted, and the tips say
// so. A record of another package (an older download's) does not count: the
// install is offered again.
TEST_F(MygameRowTest, ARowExtractedForTheGamesOwnSetupWaitsForItAndOpensItsFolder) {
  const char kExtractedTip[] = "游戏已解压，请运行其中的安装程序；安装完成后即可启动游戏";
  const char kInstallerTip[] =
      "请完成安装程序打开的安装，或再次运行安装程序；安装完成后即可启动游戏";
  // The first three cases match the download's package and open the folder joined with the setup's
  // path, or the bare folder when the setup is empty. In the third the downloaded file is itself
  // the setup, which changes both tips. The last case has a record for package "old", so the row
  // offers the install and opens nothing.
  const struct {
    const char* package;
    const char* file;
    const char* setup;
    RowLayout layout;
    const char* waiting;
    std::vector<std::string> opened;
    size_t installs;
    const char* waiting_tip;
    const char* start_tip;
  } kCases[] = {
      {"p1",
       "g3.zip",
       "Game/setup",
       RowLayout::kWaiting,
       "等待安装程序",
       {"/g/x/Game/setup"},
       0,
       kExtractedTip,
       "打开游戏文件夹，运行其中的安装程序"},
      {"p1",
       "g3.zip",
       "",
       RowLayout::kWaiting,
       "等待安装程序",
       {"/g/x"},
       0,
       kExtractedTip,
       "打开游戏文件夹，运行其中的安装程序"},
      {"p1",
       "g3_setup.bin",
       "g3_setup.bin",
       RowLayout::kWaiting,
       "等待安装程序",
       {"/g/x/g3_setup.bin"},
       0,
       kInstallerTip,
       "打开安装程序所在的文件夹"},
      {"old",
       "g3.zip",
       "Game/setup",
       RowLayout::kUpdating,
       "等待中...",
       {},
       1,
       "",
       "安装游戏"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.package) + " " + c.file + " " + c.setup);
    root_->SetGame(test::GameRecord(3, p2sp::local_not_installed, u"Game"));
    p2sp::download download = test::DownloadRecord(9, 3, p2sp::download_completed);
    // The record counts only when its package equals this value, which is what separates "p1" from
    // "old" in the table.
    download.packages_[0].md5_ = "p1";
    download.packages_[0].filename_ = base::UTF8ToUTF16(c.file);
    root_->SetDownload(download);
    root_->SetAddTaskAnswer(3, 9, p2sp::p2sp_err_download_exists);
    CustomListItem* row = MakeRow(3);
    const HandInstall kept{3, c.package, "/g/x", c.setup};
    // Answers true for the right game even when the package is the old one, so it is the row that
    // has to compare the packages.
    row->setHandInstallLookup([kept](p2sp::gid game_id, HandInstall* record) {
      *record = kept;
      return game_id == kept.game_id;
    });
    opened_.clear();
    // The root's log runs through all the cases, so the installs are counted as a difference from
    // here.
    const size_t installs = fakes_.roots().lines().CountPrefix("add_task 3 0");
    Settle(row);
    ExpectLayout(row, c.layout);
    EXPECT_EQ(QString(c.waiting), Text(row, "label_waiting"));
    EXPECT_EQ(QString(c.waiting_tip), Find<QLabel>(row, "label_waiting")->toolTip());
    QPushButton* start = Button(row, "btn_start");
    EXPECT_EQ(QString(c.start_tip), start->toolTip());
    EXPECT_TRUE(start->isEnabled());
    EXPECT_TRUE(Button(row, "btn_delete_task")->isEnabled());
    start->click();
    EXPECT_EQ(c.opened, opened_);
    EXPECT_EQ(installs + c.installs, fakes_.roots().lines().CountPrefix("add_task 3 0"));
  }
}

TEST_F(MygameRowTest, ARowReadsOnlyItsOwnGamesDownload) {
  // Game 7 has a pre-download only; download 0 belongs to game 8.
  root_->SetGame(test::GameRecord(7, p2sp::local_need_upgrade, u"Game"));
  root_->SetGame(test::GameRecord(8, p2sp::local_not_installed, u"Game"));
  // A pre-download calls for the updating layout but is not the row's task: the three buttons stay
  // disabled and the figures stay at zero.
  p2sp::download pre = test::DownloadRecord(5, 7, p2sp::download_downloading);
  pre.pre_ = true;
  root_->SetDownload(pre);
  // The id 0 is chosen on purpose. A row that used 0 to mean "no download" and then looked it up
  // would show the figures of game 8.
  p2sp::download other = test::DownloadRecord(0, 8, p2sp::download_stopped);
  other.size_ = 1048576;
  other.progress_.verified_ = 524288;
  other.speed_.download_speed_ = 1536;
  root_->SetDownload(other);
  CustomListItem* row = MakeRow(7);
  Settle(row);
  ExpectLayout(row, RowLayout::kUpdating);
  for (const char* name : {"btn_start", "btn_pause", "btn_delete_task"}) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(Button(row, name)->isEnabled());
  }
  EXPECT_EQ(QString("0 字节/s"), Text(row, "label_dlspeed"));
  EXPECT_EQ(QString("0 字节/0 字节"), Text(row, "label_downsize"));
  // Enabled by force, so that the click reaches the handler and shows that the handler itself
  // refuses when the row has no download.
  Button(row, "btn_start")->setEnabled(true);
  Button(row, "btn_start")->click();
  EXPECT_EQ(0u, fakes_.roots().lines().CountPrefix("start_task"));
}

TEST_F(MygameRowTest, AChangeOfLayoutSlidesEveryControlTogether) {
  root_->SetGame(test::GameRecord(3, p2sp::local_not_installed, u"Game"));
  root_->SetDownload(test::DownloadRecord(8, 3, p2sp::download_waiting));
  CustomListItem* row = MakeRow(3);
  const QList<QPropertyAnimation*> animations = row->findChildren<QPropertyAnimation*>();
  // One animation for each of the 13 controls in kTargets. They are looked up once and still
  // expected to run later, so the row reuses them instead of making new ones for each slide.
  ASSERT_EQ(13, animations.size());
  for (QPropertyAnimation* animation : animations) {
    SCOPED_TRACE(animation->targetObject()->objectName().toStdString());
    EXPECT_EQ("pos", animation->propertyName());
    EXPECT_EQ(500, animation->duration());
    EXPECT_EQ(QEasingCurve::OutQuint, animation->easingCurve().type());
  }
  std::vector<int> group_sizes;
  for (QParallelAnimationGroup* group : row->findChildren<QParallelAnimationGroup*>())
    group_sizes.push_back(group->animationCount());
  // 6 + 1 + 6 makes the 13 controls, so each control is in one group.
  EXPECT_EQ((std::vector<int>{6, 1, 6}), group_sizes);
  Settle(row);
  ExpectLayout(row, RowLayout::kWaiting);

  // The download starts: the figures slide in, the notice out, at once.
  root_->SetDownload(test::DownloadRecord(8, 3, p2sp::download_downloading));
  row->updateP2SPInfo();
  QCoreApplication::processEvents();
  // Controls whose place is the same in both layouts run too, such as the captions, which stay at
  // x -31; so the whole set starts and ends together.
  for (QPropertyAnimation* animation : animations) {
    SCOPED_TRACE(animation->targetObject()->objectName().toStdString());
    EXPECT_EQ(QAbstractAnimation::Running, animation->state());
  }
  // Not there yet just after the start, which shows that the bar slides and does not jump.
  EXPECT_NE(QPoint(55, 137), Find<QProgressBar>(row, "progressBar")->pos());
  // A refresh that calls for the same layout changes nothing.
  row->updateP2SPInfo();
  Finish(row);
  ExpectLayout(row, RowLayout::kUpdating);
  row->updateP2SPInfo();
  QCoreApplication::processEvents();
  // Refreshes come again and again while a download runs; one that calls for the current layout
  // must not start the slides over.
  EXPECT_FALSE(test::Animating(row));
}

// --- Figures and buttons --------------------------------------------------------

TEST_F(MygameRowTest, FiguresOfADownload) {
  // Bytes received but not yet checked count in the figures. With 600 verified and 860 received
  // over HTTP, 260 are unchecked, so the sizes say 860 and the bar 86. With 1000 received the sum
  // would be the whole 1000, but 400 are still unchecked, so the text stops at 999 and the bar at
  // 99. A size of 0 has no missing bytes and shows a speed of 0 instead of "connecting".
  const struct {
    uint64_t verified, size;
    int speed;
    int progress;
    const char* speed_text;
    const char* size_text;
    uint64_t received = 0;  // over HTTP, checked or not
  } kCases[] = {
      // Downloading with nothing flowing: its servers do not answer.
      {500, 1000, 0, 50, "连接中...", "500 字节/1000 字节"},
      {999, 1000, 1536, 99, "1.50 KB/s", "999 字节/1000 字节"},
      {0, 1048576, 1536, 0, "1.50 KB/s", "0 字节/1.00 MB"},
      {0, 0, 0, 0, "0 字节/s", "0 字节/0 字节"},
      // Bytes received ahead of their pieces' checks: the sizes and the bar
      // count the same bytes.
      {600, 1000, 1536, 86, "1.50 KB/s", "860 字节/1000 字节", 860},
      // All received, the last piece unchecked: below the whole, both.
      {600, 1000, 1536, 99, "1.50 KB/s", "999 字节/1000 字节", 1000},
  };
  root_->SetGame(test::GameRecord(3, p2sp::local_not_installed, u"Game"));
  CustomListItem* row = MakeRow(3);
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.size_text);
    p2sp::download download = test::DownloadRecord(9, 3, p2sp::download_downloading);
    download.progress_.verified_ = c.verified;
    download.progress_.http_received_ = c.received;
    // Keeps the record consistent: the bytes verified over HTTP can be more than neither those
    // received nor those verified in total. For 860 received and 600 verified this gives 600.
    download.progress_.http_verified_ = std::min(c.received, c.verified);
    download.size_ = c.size;
    download.speed_.download_speed_ = c.speed;
    root_->SetDownload(download);
    row->updateP2SPInfo();
    EXPECT_EQ(c.progress, Find<QProgressBar>(row, "progressBar")->value());
    EXPECT_EQ(QString(c.speed_text), Text(row, "label_dlspeed"));
    EXPECT_EQ(QString(c.size_text), Text(row, "label_downsize"));
  }
}

// A server's answer takes the line of the speed and the sizes, whole, with
// the full sentence as its tool tip; the figures come back with the data.
TEST_F(MygameRowTest, WhatTheServerAnsweredTakesTheFiguresLine) {
  root_->SetGame(test::GameRecord(3, p2sp::local_not_installed, u"Game"));
  CustomListItem* row = MakeRow(3);
  auto* speed = Find<QLabel>(row, "label_dlspeed");
  auto* sizes = Find<QLabel>(row, "label_downsize");
  p2sp::download download = test::DownloadRecord(9, 3, p2sp::download_downloading);
  download.size_ = 1000;
  download.server_answer_.http_code_ = 500;
  root_->SetDownload(download);
  row->updateP2SPInfo();
  EXPECT_EQ(QString("服务器出错（500），正在重试…"), speed->text());
  // The row is never shown, so isVisible would be false in any case. isVisibleTo asks whether the
  // label would appear once the row does.
  EXPECT_FALSE(sizes->isVisibleTo(row));
  // The label is widened to hold the whole text, yet stays inside the row: the right edge may
  // reach 215, about where the sizes label beside it ends (104 + 111).
  EXPECT_GE(speed->width(), speed->fontMetrics().horizontalAdvance(speed->text()));
  EXPECT_LE(speed->geometry().right(), 215);
  EXPECT_TRUE(speed->toolTip().contains("（500）"));
  EXPECT_TRUE(speed->toolTip().contains("不是您的网络问题"));

  // The HTTP status is still in the record. The running speed alone brings the figures back,
  // together with the label's width of 90 and an empty tip.
  download.speed_.download_speed_ = 1536;
  root_->SetDownload(download);
  row->updateP2SPInfo();
  EXPECT_EQ(QString("1.50 KB/s"), speed->text());
  EXPECT_TRUE(sizes->isVisibleTo(row));
  EXPECT_EQ(90, speed->width());
  EXPECT_TRUE(speed->toolTip().isEmpty());

  // Stopped with both answers set: the status 500 would no longer be told, but the damaged file
  // still is.
  download.status_ = p2sp::download_stopped;
  download.speed_.download_speed_ = 0;
  download.server_answer_.bad_data_ = true;
  root_->SetDownload(download);
  row->updateP2SPInfo();
  EXPECT_EQ(QString("服务器上的文件已损坏…"), speed->text());
  EXPECT_TRUE(speed->toolTip().contains("已损坏"));
  // Stopped: the start button resumes it.
  EXPECT_TRUE(Find<QPushButton>(row, "btn_start")->isEnabled());
}

// Every byte arrived while the pieces wait for their writes (a folder on a
// share that is slow or does not answer): the row says the folder is the
// wait, not the connection, across the speed and the sizes; the figures come
// back once the pieces are checked.
TEST_F(MygameRowTest, WritesWaitingOnTheFolderAreToldAsTheFolders) {
  root_->SetGame(test::GameRecord(3, p2sp::local_not_installed, u"Game"));
  CustomListItem* row = MakeRow(3);
  auto* speed = Find<QLabel>(row, "label_dlspeed");
  auto* sizes = Find<QLabel>(row, "label_downsize");
  p2sp::download download = test::DownloadRecord(9, 3, p2sp::download_downloading);
  // 700 bytes came over HTTP and 300 from peers, which makes the whole 1000, while only 400 are
  // verified. Nothing is left to receive, so the row names the folder, and the bar stays at 99
  // because the checks are not done.
  download.size_ = 1000;
  download.progress_.verified_ = 400;
  download.progress_.http_verified_ = 300;
  download.progress_.http_received_ = 700;
  download.progress_.p2p_verified_ = 100;
  download.progress_.p2p_received_ = 300;
  root_->SetDownload(download);
  row->updateP2SPInfo();
  EXPECT_EQ(QString("下载目录响应缓慢或无响应…"), speed->text());
  EXPECT_FALSE(sizes->isVisibleTo(row));
  EXPECT_GE(speed->width(), speed->fontMetrics().horizontalAdvance(speed->text()));
  EXPECT_LE(speed->geometry().right(), 215);
  EXPECT_TRUE(speed->toolTip().contains("正在等待写入下载目录"));
  EXPECT_EQ(99, Find<QProgressBar>(row, "progressBar")->value());

  // A byte still missing: the connection is the wait.
  download.progress_.http_received_ = 699;
  // 699 + 300 = 999: with one byte missing the text goes back to the connection, although the
  // speed is 0 in both states.
  root_->SetDownload(download);
  row->updateP2SPInfo();
  EXPECT_EQ(QString("连接中..."), speed->text());
  EXPECT_TRUE(sizes->isVisibleTo(row));

  // The writes went through: the pieces are checked.
  download.progress_.verified_ = 1000;
  download.progress_.http_verified_ = 700;
  download.progress_.http_received_ = 700;
  download.progress_.p2p_verified_ = 300;
  // 1000 of 1000 are verified now. Nothing is missing and nothing is waiting, so the plain speed
  // of 0 is shown without a tip.
  root_->SetDownload(download);
  row->updateP2SPInfo();
  EXPECT_EQ(QString("0 字节/s"), speed->text());
  EXPECT_EQ(QString("1000 字节/1000 字节"), sizes->text());
  EXPECT_TRUE(speed->toolTip().isEmpty());
}

TEST_F(MygameRowTest, VersionsAndFonts) {
  const struct {
    int local_state;
    p2sp::version local, server;
    const char* current;
    const char* latest;
  } kCases[] = {
      {p2sp::local_playable, {2, 0, 0, 0}, {1, 0, 0, 0}, "2.0.0.0", "2.0.0.0"},
      {p2sp::local_playable, {1, 0, 0, 0}, {1, 2, 0, 0}, "1.0.0.0", "1.2.0.0"},
      {p2sp::local_need_upgrade, {2, 0, 0, 0}, {1, 0, 0, 0}, "2.0.0.0", "1.0.0.0"},
  };
  root_->SetGame(test::GameRecord(6, p2sp::local_playable, u"Game"));
  CustomListItem* row = MakeRow(6);
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.current) + " " + c.latest);
    p2sp::game game = test::GameRecord(6, c.local_state, u"Game");
    game.local_ver_ = c.local;
    game.server_ver_ = c.server;
    root_->SetGame(game);
    row->updateP2SPInfo();
    EXPECT_EQ(QString(c.current), Text(row, "lb_curver"));
    // The tip repeats the version, which can be longer than its label of 80 pixels.
    EXPECT_EQ(QString(c.current), Find<QLabel>(row, "lb_curver")->toolTip());
    EXPECT_EQ(QString(c.latest), Text(row, "lb_tarver"));
    EXPECT_EQ(QString(c.latest), Find<QLabel>(row, "lb_tarver")->toolTip());
  }
  EXPECT_EQ(QString("打开游戏目录"), Button(row, "btn_game_details")->toolTip());
  for (const char* name : {"label", "label_2", "label_dlspeed", "label_downsize",
                           "label_game_name", "lb_curver", "lb_tarver"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(12, Find<QLabel>(row, name)->font().pixelSize());
  }
  EXPECT_EQ(12, Find<QProgressBar>(row, "progressBar")->font().pixelSize());
  EXPECT_EQ(15, Find<QLabel>(row, "label_waiting")->font().pixelSize());
}

TEST_F(MygameRowTest, StartAndPauseFollowTheDownloadsStatus) {
  // The order of the cases matters, because a pending state keeps the button that was visible
  // before it. Starting comes after downloading and so keeps pause, stoping comes after stopped
  // and so keeps start. Reordering the table changes which button is expected.
  const struct {
    int status;
    bool start_shown, start_enabled, pause_shown, pause_enabled, delete_enabled;
  } kCases[] = {
      {p2sp::download_stopped, true, true, false, false, true},
      {p2sp::download_downloading, false, false, true, true, true},
      // Pending: the last visible button stays, disabled; a start that has
      // not run yet can be cancelled.
      {p2sp::download_starting, false, false, true, false, true},
      {p2sp::download_stopped, true, true, false, false, true},
      {p2sp::download_stoping, true, false, false, false, false},
      {p2sp::download_waiting, true, false, false, false, true},
  };
  root_->SetGame(test::GameRecord(2, p2sp::local_not_installed, u"Game"));
  root_->SetDownload(test::DownloadRecord(4, 2, p2sp::download_added));
  CustomListItem* row = MakeRow(2);
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.status);
    root_->SetDownload(test::DownloadRecord(4, 2, c.status));
    row->updateP2SPInfo();
    EXPECT_EQ(c.start_shown, !Button(row, "btn_start")->isHidden());
    EXPECT_EQ(c.start_enabled, Button(row, "btn_start")->isEnabled());
    EXPECT_EQ(c.pause_shown, !Button(row, "btn_pause")->isHidden());
    EXPECT_EQ(c.pause_enabled, Button(row, "btn_pause")->isEnabled());
    EXPECT_EQ(c.delete_enabled, Button(row, "btn_delete_task")->isEnabled());
  }
  // The same button says "open the download folder" here; for an installed game its tip speaks of
  // the game's folder.
  EXPECT_EQ(QString("打开下载目录"), Button(row, "btn_game_details")->toolTip());
}

// --- Blocking -------------------------------------------------------------------

TEST_F(MygameRowTest, AnInstallBlocksOnlyItsOwnGamesRow) {
  root_->SetGame(test::GameRecord(7, p2sp::local_not_installed, u"Game"));
  root_->SetDownload(test::DownloadRecord(3, 7, p2sp::download_stopped));
  CustomListItem* row = MakeRow(7);
  Settle(row);
  ExpectLayout(row, RowLayout::kUpdating);
  ASSERT_TRUE(Button(row, "btn_start")->isEnabled());

  // The notice goes out for another game, so the row has to compare the id and ignore it.
  app_->notifyGameInstallBlockItem(8, true);
  Finish(row);
  EXPECT_FALSE(row->isBlocked());
  ExpectLayout(row, RowLayout::kUpdating);
  EXPECT_TRUE(Button(row, "btn_start")->isEnabled());

  app_->notifyGameInstallBlockItem(7, true);
  Finish(row);
  EXPECT_TRUE(row->isBlocked());
  // The record still says stopped, which would select the updating layout. Repeated refreshes must
  // neither slide the row back nor enable its buttons while the block lasts.
  for (int refresh = 0; refresh < 3; ++refresh) {
    SCOPED_TRACE(refresh);
    row->updateP2SPInfo();
    Finish(row);
    ExpectLayout(row, RowLayout::kWaiting);
    for (const char* name : {"btn_start", "btn_pause", "btn_delete_task"})
      EXPECT_FALSE(Button(row, name)->isEnabled()) << name;
  }

  // Meanwhile the install made the game playable.
  root_->RemoveDownload(3);
  root_->SetGame(test::GameRecord(7, p2sp::local_playable, u"Game"));
  // No refresh is asked for after this, so lifting the block has to make the row read its data
  // again by itself. It goes from waiting straight to play.
  app_->notifyGameInstallBlockItem(7, false);
  Finish(row);
  EXPECT_FALSE(row->isBlocked());
  ExpectLayout(row, RowLayout::kPlay);
}

// --- Buttons --------------------------------------------------------------------

TEST_F(MygameRowTest, PlayLaunchesOnceWithinTheLockOut) {
  root_->SetGame(Startable(test::GameRecord(5, p2sp::local_playable, u"Game")));
  CustomListItem* row = MakeRow(5);
  Settle(row);
  QPushButton* play = Button(row, "btn_play_game");
  play->click();
  play->click();
  EXPECT_EQ(std::vector<std::string>{"start_game 5 logined:0"}, analytics_.lines);
  EXPECT_FALSE(play->isEnabled());
  // Pressing play also makes the row the current one in its list.
  EXPECT_EQ(row->listItem(), list_.currentItem());
  ASSERT_EQ(1u, timers_.size());
  EXPECT_EQ(5000, timers_[0].msecs);
  // Disabled by hand to show that the end of the lock-out enables both the play and the update
  // button, not just the one that was pressed.
  Button(row, "btn_update_game")->setEnabled(false);
  timers_[0].done();
  EXPECT_TRUE(play->isEnabled());
  EXPECT_TRUE(Button(row, "btn_update_game")->isEnabled());
  play->click();
  EXPECT_EQ(2u, analytics_.lines.size());
}

// An installed game at the server's version with a package of the next one
// to pre-download is installed: its row stays, shows play and plays.
TEST_F(MygameRowTest, AnInstalledGameWithAPackageToPreDownloadPlays) {
  // Both states mean that the installed version is current and a package for the next one is
  // offered. The row must treat them like a playable game.
  const int kStates[] = {p2sp::local_predownload_patch, p2sp::local_predownload_full};
  p2sp::gid id = 20;
  for (int state : kStates) {
    SCOPED_TRACE(state);
    ++id;
    root_->SetGame(Startable(test::GameRecord(id, state, u"Game")));
    CustomListItem* row = MakeRow(id);
    auto removals = Removals(row);
    Settle(row);
    EXPECT_TRUE(removals->empty());
    ExpectLayout(row, RowLayout::kPlay);
    // The recorder is shared by both passes, so the line of the first state is dropped before the
    // second is checked.
    analytics_.lines.clear();
    Button(row, "btn_play_game")->click();
    EXPECT_EQ(std::vector<std::string>{"start_game " + std::to_string(id) + " logined:0"},
              analytics_.lines);
  }
}

TEST_F(MygameRowTest, PlayOnAGameThatNowNeedsAnUpdateStartsTheUpdate) {
  root_->SetGame(test::GameRecord(5, p2sp::local_playable, u"Game"));
  root_->SetAddTaskAnswer(5, 12, p2sp::p2sp_err_ok);
  CustomListItem* row = MakeRow(5);
  Settle(row);
  // The record changes without a refresh of the row, which therefore still shows play. The click
  // has to read the state anew and choose the update.
  root_->SetGame(test::GameRecord(5, p2sp::local_need_upgrade, u"Game"));
  Button(row, "btn_play_game")->click();
  EXPECT_TRUE(analytics_.lines.empty());
  EXPECT_EQ(1u, fakes_.roots().lines().CountPrefix("add_task 5 0"));
  // The lock-out covers the update button as well, so the update just started cannot be asked for
  // twice.
  EXPECT_FALSE(Button(row, "btn_update_game")->isEnabled());
  ASSERT_EQ(1u, timers_.size());

  // And update on a game that is playable again launches it.
  timers_[0].done();
  root_->SetGame(Startable(test::GameRecord(5, p2sp::local_playable, u"Game")));
  // The reverse case: the update button finds a playable game and launches it. The count of
  // add_task lines below stays at the one from before.
  Button(row, "btn_update_game")->click();
  EXPECT_EQ(std::vector<std::string>{"start_game 5 logined:0"}, analytics_.lines);
  EXPECT_EQ(1u, fakes_.roots().lines().CountPrefix("add_task"));
}

TEST_F(MygameRowTest, DeleteAsksFirst) {
  root_->SetGame(test::GameRecord(2, p2sp::local_not_installed, u"Game"));
  root_->SetDownload(test::DownloadRecord(6, 2, p2sp::download_stopped));
  CustomListItem* row = MakeRow(2);
  // A second item is made current, so that the change of the current row shows whether the delete
  // was carried out: a refusal leaves it at 1, a confirmation moves it to the deleted row's 0.
  new QListWidgetItem(&list_);
  list_.setCurrentRow(1);
  {
    // The driver has to be ready before the click, because the click does not return until the
    // question has been answered.
    test::ModalDriver driver;
    driver.RunWhenModal([](QWidget* box) {
      EXPECT_EQ(QString("确定要删除该任务？"),
                box->findChild<QLabel*>("label_content")->text());
      EXPECT_EQ(QString("提示"), box->findChild<QLabel*>("label_title")->text());
      test::ClickButton(box, "pushButton_no");
    });
    Button(row, "btn_delete_task")->click();
  }
  EXPECT_EQ(0u, fakes_.roots().lines().CountPrefix("delete_task"));
  EXPECT_EQ(1, list_.currentRow());
  // The application's mark for an open dialog has to be cleared after a refusal too.
  EXPECT_FALSE(app_->isDialogShowing());
  {
    test::ModalDriver driver;
    driver.ClickWhenModal("pushButton_yes");
    Button(row, "btn_delete_task")->click();
  }
  EXPECT_EQ(1u, fakes_.roots().lines().CountPrefix("delete_task 6 0"));
  EXPECT_EQ(0, list_.currentRow());
}

TEST_F(MygameRowTest, DeleteActsOnTheGameItAskedAbout) {
  root_->SetGame(test::GameRecord(2, p2sp::local_not_installed, u"Game"));
  root_->SetDownload(test::DownloadRecord(6, 2, p2sp::download_stopped));
  root_->SetGame(test::GameRecord(3, p2sp::local_not_installed, u"Game"));
  root_->SetDownload(test::DownloadRecord(7, 3, p2sp::download_stopped));
  CustomListItem* row = MakeRow(2);
  {
    // The pane gives the row another game while the question is open.
    test::ModalDriver driver;
    driver.RunWhenModal([row](QWidget* box) {
      // The row shows game 3 by the time yes is pressed. The answer still belongs to the question,
      // so download 6 of game 2 is deleted and download 7 stays.
      row->setGameid(3);
      test::ClickButton(box, "pushButton_yes");
    });
    Button(row, "btn_delete_task")->click();
  }
  EXPECT_EQ((std::vector<std::string>{"delete_task 6 0"}), DeleteLines());
  {
    // The pane removes the row while the question is open.
    test::ModalDriver driver;
    driver.RunWhenModal([this](QWidget* box) {
      // Destroys the row while its own click handler is still waiting for the answer. After the
      // dialog returns, the handler must notice that the row is gone, touch none of its members
      // and delete nothing.
      rows_.clear();
      test::ClickButton(box, "pushButton_yes");
    });
    Button(row, "btn_delete_task")->click();
  }
  // Still the one line from the first half: the yes given for a destroyed row had no effect.
  EXPECT_EQ(1u, DeleteLines().size());
}

TEST_F(MygameRowTest, StartAndPauseReachTheRoot) {
  root_->SetGame(test::GameRecord(2, p2sp::local_not_installed, u"Game"));
  root_->SetDownload(test::DownloadRecord(6, 2, p2sp::download_stopped));
  CustomListItem* row = MakeRow(2);
  QSignalSpy refreshes(app_, &cvgameAppDelegate::P2SPInfoUpdated);
  Button(row, "btn_start")->click();
  EXPECT_EQ(1u, fakes_.roots().lines().CountPrefix("start_task 6"));
  // After passing the command to the root the row asks the application to refresh, once for start
  // and once for pause, so that the views show the new state without waiting.
  EXPECT_EQ(1, refreshes.count());
  // The pause button is enabled only for a running download, so the record is changed and the row
  // refreshed before it is clicked.
  root_->SetDownload(test::DownloadRecord(6, 2, p2sp::download_downloading));
  row->updateP2SPInfo();
  Button(row, "btn_pause")->click();
  EXPECT_EQ(1u, fakes_.roots().lines().CountPrefix("stop_task 6"));
  EXPECT_EQ(2, refreshes.count());
}

// A row given a host of its own reads that host's root and acts through it
// alone: the application object's root and actions are not touched.
TEST_F(MygameRowTest, ARowGivenAHostReadsAndActsThroughIt) {
  // Separate from the fixture's root and without any of its games, so the name "Own" can come only
  // from the host that was passed in.
  test::FakeRoot own_root(nullptr);
  own_root.SetGame(test::GameRecord(5, p2sp::local_playable, u"Own"));
  own_root.SetGame(test::GameRecord(6, p2sp::local_need_upgrade, u"Own"));
  own_root.SetGame(test::GameRecord(7, p2sp::local_not_installed, u"Own"));
  own_root.SetDownload(test::DownloadRecord(8, 7, p2sp::download_stopped));
  test::RecordingCardHost host(&own_root);
  const size_t app_root_lines = fakes_.roots().lines().Lines().size();
  // Declared after the host and its root, so the rows are destroyed before the objects they point
  // to.
  std::vector<std::unique_ptr<CustomListItem>> rows;
  for (p2sp::gid id : {5, 6, 7}) {
    rows.push_back(std::make_unique<CustomListItem>(id, nullptr,
                                                    new QListWidgetItem(&list_), &host));
    // The lock-out timer is dropped, as each button is clicked just once.
    rows.back()->setSingleShot([](int, std::function<void()>) {});
    EXPECT_EQ(QString("Own"), rows.back()->findChild<QLabel*>("label_game_name")->text());
  }
  Button(rows[0].get(), "btn_play_game")->click();
  Button(rows[1].get(), "btn_update_game")->click();
  Button(rows[2].get(), "btn_start")->click();
  // Launch and upgrade are calls on the host. A start goes to the host's root instead, as
  // start_task 8, and leaves only the refresh in the host's log.
  EXPECT_EQ((std::vector<std::string>{"launch 5", "upgrade 6", "refresh"}), host.lines());
  EXPECT_EQ(1u, own_root.lines().CountPrefix("start_task 8"));
  // Unchanged since the count was taken: neither building the rows nor the clicks sent a line to
  // the application's root.
  EXPECT_EQ(app_root_lines, fakes_.roots().lines().Lines().size());
  EXPECT_TRUE(analytics_.lines.empty());
}

// Clicks |button| until the folder opener has been asked |count| times in
// all; a click within a second of the last open opens nothing.
bool ClickUntilOpened(QPushButton* button,
                      const std::vector<std::string>& opened,
                      size_t count) {
  // Each poll clicks again only while the count is short, so clicks swallowed by the one-second
  // limit are repeated until one gets through. The list is taken by reference because the opener
  // adds to it during the wait. Returns false when the time runs out.
  return QTest::qWaitFor(
      [&] {
        if (opened.size() < count)
          button->click();
        return opened.size() >= count;
      },
      test::kWaitMs);
}

TEST_F(MygameRowTest, TheFolderButtonShowsTheFileOrItsFolder) {
  test::ScopedTempFolder folder;
  // The trailing slash is part of the expected path: when the file is missing, the folder is
  // opened exactly as the record spells it.
  const std::string save = folder.Child("save") + "/";
  ASSERT_TRUE(QDir().mkpath(QString::fromStdString(save)));
  p2sp::game game = test::GameRecord(2, p2sp::local_not_installed, u"Game");
  root_->SetGame(game);
  p2sp::download download = test::DownloadRecord(6, 2, p2sp::download_downloading);
  // Two packages are stored under the keys 3 and 4, and the one with the lower key is shown;
  // "later.7z" never appears among the opened paths. The space in the other name checks that paths
  // are passed on unaltered.
  p2sp::task_downloading package;
  package.save_path_ = base::UTF8ToUTF16(save);
  package.filename_ = u"game 2.7z";
  download.packages_[3] = package;
  package.filename_ = u"later.7z";
  download.packages_[4] = package;
  root_->SetDownload(download);
  CustomListItem* row = MakeRow(2);
  QPushButton* details = Button(row, "btn_game_details");
  // The file is looked at off the GUI thread: the folder opens once the look
  // answers.
  details->click();
  ASSERT_TRUE(QTest::qWaitFor([this] { return opened_.size() == 1; }, test::kWaitMs));
  // The same button now finds the file and opens its path instead of the folder's, so the file is
  // looked for at each click and not remembered.
  ASSERT_TRUE(test::WriteFile(save + "game 2.7z", "7z"));
  ASSERT_TRUE(ClickUntilOpened(details, opened_, 2));

  // The download is still in the root. Once the game is installed, its program comes before the
  // package.
  game = test::GameRecord(2, p2sp::local_playable, u"Game");
  game.exe_path_ = u"/games/two/two.exe";
  root_->SetGame(game);
  ASSERT_TRUE(ClickUntilOpened(details, opened_, 3));
  EXPECT_EQ((std::vector<std::string>{save, save + "game 2.7z", "/games/two/two.exe"}),
            opened_);

  // A download without packages shows nothing, also once the button may
  // open again.
  QElapsedTimer since_open;
  // Started after the third open, so when it expires the limit is certainly over, and a click that
  // opens nothing cannot be put down to the limit.
  since_open.start();
  root_->SetGame(test::GameRecord(2, p2sp::local_not_installed, u"Game"));
  root_->SetDownload(test::DownloadRecord(6, 2, p2sp::download_downloading));
  ASSERT_TRUE(QTest::qWaitFor(
      [&] { return since_open.hasExpired(CustomListItem::kFolderOpenIntervalMs); },
      test::kWaitMs));
  details->click();
  QCoreApplication::processEvents();
  EXPECT_EQ(3u, opened_.size());
}

// A quick run of clicks on the folder button opens the file manager once,
// for an installed game and for a download, and so does one on the start
// button of a row waiting for its game's own setup; a click a second after
// the open opens it again.
TEST_F(MygameRowTest, TheFolderButtonOpensAtMostOnceASecond) {
  test::ScopedTempFolder folder;
  const std::string save = folder.Child("save") + "/";
  ASSERT_TRUE(QDir().mkpath(QString::fromStdString(save)));
  ASSERT_TRUE(test::WriteFile(save + "game.7z", "7z"));
  p2sp::game installed = test::GameRecord(2, p2sp::local_playable, u"Game");
  installed.exe_path_ = u"/games/two/two.exe";
  p2sp::download download = test::DownloadRecord(6, 2, p2sp::download_downloading);
  download.packages_[3].save_path_ = base::UTF8ToUTF16(save);
  download.packages_[3].filename_ = u"game.7z";
  p2sp::download completed = test::DownloadRecord(6, 2, p2sp::download_completed);
  completed.packages_[0].md5_ = "p1";
  completed.packages_[0].filename_ = u"g2.zip";
  // Matches the completed download's package "p1". Folder and setup join to the path that the
  // third case expects.
  const HandInstall kept{2, "p1", "/g/x", "Game/setup"};
  const struct {
    const char* name;
    bool installed;
    const p2sp::download* download;
    const char* button;
    std::string opened;
  } kCases[] = {
      {"installed", true, &download, "btn_game_details", "/games/two/two.exe"},
      {"downloading", false, &download, "btn_game_details", save + "game.7z"},
      {"waiting for its setup", false, &completed, "btn_start", "/g/x/Game/setup"},
  };
  for (const auto& c : kCases) {
    // Each case builds a new row for the same game 2, with its own one-second limit. The records
    // are replaced first, so nothing of the case before remains in the root.
    SCOPED_TRACE(c.name);
    root_->SetGame(c.installed ? installed
                               : test::GameRecord(2, p2sp::local_not_installed, u"Game"));
    root_->SetDownload(*c.download);
    CustomListItem* row = MakeRow(2);
    // Compares addresses: only the third case points at the completed download. For the others the
    // lookup answers false, although it fills in the record.
    const bool waiting = c.download == &completed;
    row->setHandInstallLookup([kept, waiting](p2sp::gid game_id, HandInstall* record) {
      *record = kept;
      return waiting && game_id == kept.game_id;
    });
    Settle(row);
    QPushButton* details = Button(row, c.button);
    ASSERT_TRUE(details->isEnabled());
    opened_.clear();
    QElapsedTimer clicking;
    // Started before the first click and so before the first open. The time measured at the second
    // open is then never shorter than the real distance between the two.
    clicking.start();
    details->click();
    ASSERT_TRUE(QTest::qWaitFor([this] { return !opened_.empty(); }, test::kWaitMs));
    // Nine more clicks, each once the one before was answered.
    for (int i = 0; i < 9; ++i) {
      details->click();
      QCoreApplication::processEvents();
    }
    // Counted only if the clicks came within the second.
    if (!clicking.hasExpired(CustomListItem::kFolderOpenIntervalMs)) {
      EXPECT_EQ(std::vector<std::string>{c.opened}, opened_);
    }
    ASSERT_TRUE(ClickUntilOpened(details, opened_, 2));
    EXPECT_GE(clicking.elapsed(), CustomListItem::kFolderOpenIntervalMs);
    // Exactly two equal paths: the swallowed clicks were dropped and not saved up to open later.
    EXPECT_EQ((std::vector<std::string>{c.opened, c.opened}), opened_);
  }
}

TEST_F(MygameRowTest, MoveButtonsTellTheRowAndTheGame) {
  // Takes index 0, so that the row under test is at index 1 and the signals can be seen to carry
  // the row's place first and the game's id second.
  new QListWidgetItem(&list_);
  root_->SetGame(test::GameRecord(9, p2sp::local_playable, u"Game"));
  CustomListItem* row = MakeRow(9);
  QSignalSpy up(row, &CustomListItem::signal_click_up);
  QSignalSpy down(row, &CustomListItem::signal_click_down);
  Button(row, "btn_mouve_up")->click();
  Button(row, "btn_move_down")->click();
  ASSERT_EQ(1, up.count());
  ASSERT_EQ(1, down.count());
  EXPECT_EQ((QList<QVariant>{1, 9}), up.at(0));
  EXPECT_EQ((QList<QVariant>{1, 9}), down.at(0));
}

// --- Hostile catalogue values ---------------------------------------------------

TEST_F(MygameRowTest, HostileRecordsKeepTheLayout) {
  // Far wider than the label; the name has to be kept whole as the text while the label keeps its
  // geometry.
  const std::u16string long_name(10000, u'長');
  const struct {
    // Each case has its own id, because the rows of earlier cases stay alive. For the unknown id
    // nothing is put into the root, and the row shows a fixed text in place of the name.
    const char* name;
    p2sp::gid id;
    std::u16string game_name;
    bool known;
    QString shown;
  } kCases[] = {
      {"empty name", 31, u"", true, QString()},
      {"very long name", 32, long_name, true, QString::fromStdU16String(long_name)},
      {"control characters", 33, u"a\nb\tc\x1b[0m\r", true,
       QString::fromStdU16String(u"a\nb\tc\x1b[0m\r")},
      {"markup", 34, u"<img src=\"/etc/passwd\"><b>x</b>", true,
       QString("<img src=\"/etc/passwd\"><b>x</b>")},
      {"negative id", -5, u"Game", true, QString("Game")},
      {"huge id", INT_MAX, u"Game", true, QString("Game")},
      {"unknown id", 999, u"", false, QString("未知游戏")},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    if (c.known) {
      p2sp::game game =
          test::GameRecord(c.id, p2sp::local_not_installed, c.game_name.c_str());
      game.local_ver_ = p2sp::version(UINT32_MAX, 0, UINT32_MAX, 0);
      root_->SetGame(game);
      p2sp::download download =
          test::DownloadRecord(50, c.id, p2sp::download_downloading);
      download.size_ = 0;
      // The largest count against a size of 0 would give a ratio without meaning; the bar has to
      // end at 100, and the negative speed has to show as zero.
      download.progress_.verified_ = std::numeric_limits<uint64_t>::max();
      download.speed_.download_speed_ = INT_MIN;
      root_->SetDownload(download);
    }
    CustomListItem* row = MakeRow(c.id);
    auto removals = Removals(row);
    Settle(row);
    QLabel* name = Find<QLabel>(row, "label_game_name");
    EXPECT_EQ(c.shown, name->text());
    // With plain text the markup in a name is shown as typed. A label that detected the format
    // itself would read it as rich text and try to load the image.
    EXPECT_EQ(Qt::PlainText, name->textFormat());
    EXPECT_EQ(QRect(8, 14, 111, 16), name->geometry());
    EXPECT_EQ(QSize(224, 160), row->size());
    row->grab();  // Paints without a crash.
    if (c.known) {
      EXPECT_TRUE(removals->empty());
      ExpectLayout(row, RowLayout::kUpdating);
      EXPECT_EQ(100, Find<QProgressBar>(row, "progressBar")->value());
      EXPECT_EQ(QString("0 字节/s"), Text(row, "label_dlspeed"));
    } else {
      // Checked only for not being empty, as a game the root does not know may lead to a request
      // at more than one refresh.
      EXPECT_FALSE(removals->empty());
      EXPECT_EQ(QString("0.0.0.0"), Text(row, "lb_curver"));
    }
    // The next case uses download 50 again for another game, so the old record is taken out first.
    root_->RemoveDownload(50);
  }
}

TEST_F(MygameRowTest, TrialGamesCarryTheMark) {
  // Two games without a picture of their own: the same default picture.
  root_->SetGame(test::GameRecord(11, p2sp::local_playable, u"Game"));
  root_->SetGame(test::GameRecord(12, p2sp::local_playable, u"体验版 Game"));
  // Both rows are grabbed without Settle, in the waiting layout they start with, so the positions
  // of the controls cannot make a difference.
  const QImage plain = MakeRow(11)->grab().toImage();
  const QImage trial = MakeRow(12)->grab().toImage();
  ASSERT_EQ(plain.size(), trial.size());
  // The mark is drawn at (8, 37) in its own 40 x 40; below it the rows agree.
  bool marked = false;
  // Searches just the 40 x 40 area of the mark. The names differ too, but their label ends at y
  // 29, above this area, so a difference found here comes from the mark.
  for (int y = 37; y < 77 && !marked; ++y) {
    for (int x = 8; x < 48 && !marked; ++x)
      marked = plain.pixel(x, y) != trial.pixel(x, y);
  }
  EXPECT_TRUE(marked);
  // One sample pixel outside the mark, to show that the rest of the picture was not replaced.
  EXPECT_EQ(plain.pixel(100, 100), trial.pixel(100, 100));
}

}  // namespace
