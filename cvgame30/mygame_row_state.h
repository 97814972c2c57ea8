// What a my-games row shows, computed without a widget: the layout its game's
// data calls for, the four layouts' positions of the sliding controls, and
// the texts and progress value of a download's figures. Pure functions; any
// thread (the texts use QCoreApplication::translate).
#ifndef CVGAME30_MYGAME_ROW_STATE_H_
#define CVGAME30_MYGAME_ROW_STATE_H_

#include <stdint.h>

#include <QPoint>
#include <QRect>
#include <QString>

#include "cvgame30/path_look.h"
#include "vudoz2iderovuvdelegate/p2sp_records.h"

// The four layouts of a row, and the answer that the row has no business in
// the list any more.
enum class RowLayout { kWaiting, kUpdating, kUnupdate, kPlay, kRemove };

// The game tests of the root that select a layout.
struct RowData {
  bool has_download = false;
  bool has_waiting_download = false;
  bool playable = false;  // IsGamePlayable: installed states 2, 3 and 4
  bool need_upgrade = false;
  // A completed download of a game that is not installed (its install
  // failed or was stopped): the row offers the install again.
  bool install_pending = false;
  // The live download is being added or started and has not run yet (its
  // server may not have answered): shown as waiting.
  bool not_yet_running = false;
  // Such a download, or the completed update of a game that needs one,
  // whose package was extracted for the user to run the game's own setup (a
  // HandInstall): the row waits for that setup.
  bool awaiting_installer = false;
  // The game's folder has not answered the start's check yet: the row keeps
  // its place, waiting, until it does.
  bool unchecked = false;
  // Its check could not be made at all (the look program failed): the
  // waiting row says so (RowLookProgramMissingText) instead of "等待中...".
  bool check_failed = false;
};

// A live download in status waiting, or one that has not run yet → waiting,
// any other live download → updating; without one: playable → play, needs an
// update → unupdate (waiting when the update waits for the game's own
// setup), a completed download waiting for its install → updating (waiting
// when it waits for the game's own setup), a game whose check has not
// answered → waiting, else the row is removed.
RowLayout LayoutForData(const RowData& data);

// The controls that slide between the layouts, in the order their
// animations are made.
enum class RowControl {
  kDeleteTask,
  kStart,
  kPause,
  kCaptionCurrent,  // "当前："
  kCaptionLatest,   // "最新："
  kSpeed,
  kSizes,
  kCurrentVersion,
  kLatestVersion,
  kProgress,
  kPlay,
  kUpdate,
  kWaiting,
};
constexpr int kRowControlCount = 13;

// The form geometry of every sliding control (indexed by RowControl) and the
// row's height.
struct RowForm {
  QRect geometry[kRowControlCount];
  int height = 0;
};

// Where |control| sits in |layout| (one of the four layouts), computed from
// the form: the visible controls inside the row, the others below its bottom
// edge, left of its left edge or right of x 215.
QPoint RowTarget(const RowForm& form, RowControl control, RowLayout layout);

// The progress bar's value for a fraction of 0 to 1: × 100, truncated toward
// zero (0.999 gives 99); clamped to 0..100, and 0 for a value that is not a
// number.
int RowProgressValue(float ratio);

// Whether |download| is being added or started and nothing of it was
// verified yet: it has not run, and its row shows it as waiting.
bool DownloadNotYetRunning(const p2sp::download& download);

// The bytes a running download's row shows: the verified ones and those
// received since (not yet in a verified piece), below |total| until every
// piece is verified.
uint64_t RowReceivedBytes(const p2sp::progress_status& progress, uint64_t total);

// The waiting layout's text while the game is being installed (its row is
// greyed): "正在安装...".
QString InstallingText();
// What a greyed row says while its install waits for those queued before
// it: "等待安装...".
QString QueuedInstallText();
// What a row says in a line of its own when the look program failed (its
// tip says LookProgramMissingText): "客户端辅助程序缺失…".
QString RowLookProgramMissingText();

// "%1/s" with the formatted speed; a negative speed shows as 0.
QString RowSpeedText(int bytes_per_second);
// The speed of a download in |status|: "连接中..." while it downloads with
// no data flowing and bytes still missing (its servers and peers do not
// answer), else RowSpeedText.
QString RowSpeedText(int status, int bytes_per_second, uint64_t verified, uint64_t total);
// "%1/%2" with the formatted verified and total sizes.
QString RowSizeText(uint64_t verified, uint64_t total);

// What the row says of |download| when its package server answered in
// place of its file: "服务器上的文件已损坏…" for data that failed its checks
// (while no data flows, and once the download stopped for it), else
// "服务器出错（%1），正在重试…" with the status while it runs with no data
// flowing; empty when there is nothing to say (the speed is shown).
QString RowServerText(const p2sp::download& download);

// Whether every byte of |download| arrived while it runs with no data
// flowing and its pieces are not all checked: their writes wait on its
// folder (a disk or a share that is slow or does not answer).
bool RowWritesWaitOnTheFolder(const p2sp::download& download);
// What the row says then, in place of its speed and sizes:
// "下载目录响应缓慢或无响应…", and its tip.
QString RowFolderWaitText();
QString RowFolderWaitTip();

// What the row says of |download| once it stopped because its file or folder
// failed it (its file_error_): for a file that could not be made, as
// |folder| (the caller's look at the folder) says, "磁盘空间不足…" in a
// writable folder, "下载目录无法写入…" in one that refuses writes and
// "客户端辅助程序缺失…" when the look program failed; "下载目录无法写入…"
// for a folder that refuses writes, "下载目录已不存在…" for a folder that
// went away, "磁盘读写出错…" for an I/O
// error of its disk or share, "文件被其他程序占用…" for a file another
// program holds, "磁盘格式不支持大文件…" for a file over the largest its file
// system holds, "打开的文件过多…" and "系统内存不足…" for a system out of
// descriptors or memory, "路径中有循环链接…" for a path whose symbolic links
// loop, "已下载的部分不在目录中…" for a folder that is there without the
// download's file (a disk unmounted from under it), "下载文件已被替换…" for
// another file in its place, "目录无响应 " and the kept and total sizes for
// a folder that did not answer the start; empty for a download that runs or
// stopped for another reason.
QString RowFileErrorText(const p2sp::download& download, FolderLook folder);

#endif  // CVGAME30_MYGAME_ROW_STATE_H_
