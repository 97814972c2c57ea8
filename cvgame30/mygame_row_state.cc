/*
 * Turns a row's data into what it displays, without touching widgets or keeping state.
 * LayoutForData picks the layout, and RowTarget gives the place of each control in that layout, so
 * a slide is a move from one target to the next. The remaining functions make the progress value
 * and the texts from a download's status, speed and byte counts. RowServerText and
 * RowFileErrorText answer an empty string when they have nothing to report, which leaves the
 * choice of another text to the caller.
 */
#include "cvgame30/mygame_row_state.h"

#include <algorithm>
#include <cmath>

#include <QCoreApplication>

#include "base/utf_string_conversions.h"
#include "cvgame30/system_functions.h"

namespace {

// Controls of the play and update layouts that leave to the right go to
// their own width plus this x; the button shown sits left of it.
constexpr int kRightEdge = 215;
// The x of the version captions while they are shown.
constexpr int kCaptionX = 14;
// The x of the start and pause buttons while they are shown.
constexpr int kTaskButtonX = 13;
// The gap between the start button and the delete button.
constexpr int kDeleteGap = 10;
// The gap between a caption and its version.
constexpr int kVersionGap = 5;

QString Formatted(uint64_t bytes) {
  return QString::fromStdU16String(FormatByteSize(bytes));
}

bool Shows(RowLayout layout, std::initializer_list<RowLayout> layouts) {
  for (RowLayout shown : layouts) {
    if (layout == shown)
      return true;
  }
  return false;
}

}  // namespace

// The order of the tests is the priority. A download wins over everything, so a playable game that
// is downloading shows its task and not the play button; |unchecked| counts only when nothing else
// holds, and just keeps the row from being removed.
RowLayout LayoutForData(const RowData& data) {
  if (data.has_download) {
    return data.has_waiting_download || data.not_yet_running ? RowLayout::kWaiting
                                                             : RowLayout::kUpdating;
  }
  if (data.playable)
    return RowLayout::kPlay;
  if (data.need_upgrade)
    return data.awaiting_installer ? RowLayout::kWaiting : RowLayout::kUnupdate;
  if (data.install_pending)
    return data.awaiting_installer ? RowLayout::kWaiting : RowLayout::kUpdating;
  if (data.unchecked)
    return RowLayout::kWaiting;
  return RowLayout::kRemove;
}

// Works from the controls' geometry in the form, not from where they are now, so a slide cut short
// still has the right target. kRemove matches no layout below, which sends every control to its
// hidden place.
QPoint RowTarget(const RowForm& form, RowControl control, RowLayout layout) {
  const QRect& own = form.geometry[static_cast<int>(control)];
  const int h = form.height;
  // Hidden task controls sit wholly under the row: with a height of 160, a control 30 high goes to
  // y 190, and a shown start button to 160 - 30 - 9 = 121.
  const QPoint below(own.x(), h + own.height());
  const bool versions = Shows(layout, {RowLayout::kUnupdate, RowLayout::kPlay});
  const bool task = Shows(layout, {RowLayout::kWaiting, RowLayout::kUpdating});
  switch (control) {
    case RowControl::kCaptionCurrent:
    case RowControl::kCaptionLatest:
      return versions ? QPoint(kCaptionX, own.y()) : QPoint(-own.width(), own.y());
    case RowControl::kCurrentVersion:
    case RowControl::kLatestVersion: {
      const RowControl caption = control == RowControl::kCurrentVersion
                                     ? RowControl::kCaptionCurrent
                                     : RowControl::kCaptionLatest;
      // Measured from the caption's place in the form, not from kCaptionX: moving the caption in
      // one place means moving it in the other, or the gap changes.
      const QRect& label = form.geometry[static_cast<int>(caption)];
      return versions ? QPoint(label.x() + label.width() + kVersionGap, own.y())
                      : QPoint(-own.width(), own.y());
    }
    case RowControl::kStart:
    case RowControl::kPause:
      return task ? QPoint(kTaskButtonX, h - own.height() - 9) : below;
    case RowControl::kDeleteTask: {
      const QRect& start = form.geometry[static_cast<int>(RowControl::kStart)];
      return task ? QPoint(start.x() + start.width() + kDeleteGap, h - own.height() - 9)
                  : below;
    }
    case RowControl::kSpeed:
    case RowControl::kSizes:
      return layout == RowLayout::kUpdating ? QPoint(own.x(), h - own.height() - 25)
                                            : below;
    case RowControl::kProgress:
      return layout == RowLayout::kUpdating ? QPoint(own.x(), h - own.height() - 13)
                                            : below;
    case RowControl::kPlay:
    case RowControl::kUpdate: {
      const RowLayout shown =
          control == RowControl::kPlay ? RowLayout::kPlay : RowLayout::kUnupdate;
      // Only x changes, so the button slides sideways. One 80 wide is shown at 215 - 80 - 2 = 133
      // and hidden at 295, past the right edge of the row.
      return layout == shown ? QPoint(kRightEdge - own.width() - 2, own.y())
                             : QPoint(own.width() + kRightEdge, own.y());
    }
    case RowControl::kWaiting:
      return layout == RowLayout::kWaiting ? QPoint(own.x(), h - own.height() - 8)
                                           : below;
  }
  return own.topLeft();
}

// NaN is tested by name because it fails both comparisons and would reach the cast, where the
// result is undefined. The fraction is cut, not rounded: 0.999 gives 99, so 100 appears only for a
// ratio of 1 or more.
int RowProgressValue(float ratio) {
  if (std::isnan(ratio) || ratio <= 0.0f)
    return 0;
  if (ratio >= 1.0f)
    return 100;
  return static_cast<int>(static_cast<double>(ratio) * 100.0);
}

// The context is the row's class name here and in the other texts, and the Chinese source is the
// lookup key: changing either loses the existing translation.
QString InstallingText() {
  return QCoreApplication::translate("CustomListItem", "正在安装...");
}

// Adds data received but not yet verified, so the count moves between piece checks. With a total
// of 1000, 600 verified and 200 + 250 pending, the sum of 1050 is held at 999. A source whose
// verified count exceeds its received count adds 0 instead of wrapping around.
uint64_t RowReceivedBytes(const p2sp::progress_status& progress, uint64_t total) {
  const auto pending = [](uint64_t received, uint64_t verified) {
    return received > verified ? received - verified : 0;
  };
  const uint64_t unverified = pending(progress.http_received_, progress.http_verified_) +
                              pending(progress.p2p_received_, progress.p2p_verified_);
  const uint64_t verified = progress.verified_;
  // Received data a check will refuse is fetched again: the count stays
  // below the whole until every piece is verified.
  if (verified >= total)
    return verified;
  // Cannot wrap for a total of 0, because the return above has taken that case. Limiting
  // |unverified| to |total| below likewise keeps the sum from overflowing on a huge pending count.
  const uint64_t below_whole = total - 1;
  return std::max(verified,
                  std::min(below_whole, verified + std::min(unverified, total)));
}

QString QueuedInstallText() {
  return QCoreApplication::translate("CustomListItem", "等待安装...");
}

QString RowLookProgramMissingText() {
  return QCoreApplication::translate("CustomListItem", "客户端辅助程序缺失…");
}

QString RowSpeedText(int bytes_per_second) {
  const uint64_t bytes =
      bytes_per_second > 0 ? static_cast<uint64_t>(bytes_per_second) : 0;
  return QCoreApplication::translate("CustomListItem", "%1/s").arg(Formatted(bytes));
}

// Verified bytes make the answer false even while the status is still adding or starting, so a
// resumed download with data on disk is not taken for a fresh one.
bool DownloadNotYetRunning(const p2sp::download& download) {
  return (download.status_ == p2sp::download_adding ||
          download.status_ == p2sp::download_starting) &&
         download.progress_.verified_ == 0;
}

// A download with everything verified, or of size 0, shows its plain speed even at zero, since no
// data is left to connect for. So does one in any other status.
QString RowSpeedText(int status,
                     int bytes_per_second,
                     uint64_t verified,
                     uint64_t total) {
  if (status == p2sp::download_downloading && bytes_per_second <= 0 && verified < total)
    return QCoreApplication::translate("CustomListItem", "连接中...");
  return RowSpeedText(bytes_per_second);
}

QString RowSizeText(uint64_t verified, uint64_t total) {
  return QCoreApplication::translate("CustomListItem", "%1/%2")
      .arg(Formatted(verified), Formatted(total));
}

QString RowServerText(const p2sp::download& download) {
  const p2sp::server_answer& answer = download.server_answer_;
  const bool no_data_flows = download.status_ == p2sp::download_downloading &&
                             download.speed_.download_speed_ <= 0 &&
                             download.progress_.verified_ < download.size_;
  // Damaged data is tested before the HTTP status and still reported once the download has
  // stopped. The HTTP text promises a retry, so it is limited to a running download.
  if (answer.bad_data_ && (no_data_flows || download.status_ == p2sp::download_stopped))
    return QCoreApplication::translate("CustomListItem", "服务器上的文件已损坏…");
  if (answer.http_code_ > 0 && no_data_flows) {
    return QCoreApplication::translate("CustomListItem", "服务器出错（%1），正在重试…")
        .arg(answer.http_code_);
  }
  return QString();
}

bool RowWritesWaitOnTheFolder(const p2sp::download& download) {
  const p2sp::progress_status& progress = download.progress_;
  const auto pending = [](uint64_t received, uint64_t verified) {
    return received > verified ? received - verified : 0;
  };
  const uint64_t unverified = pending(progress.http_received_, progress.http_verified_) +
                              pending(progress.p2p_received_, progress.p2p_verified_);
  // True when the pending bytes cover all that is left: of 1000 bytes with 700 verified, 300
  // pending answer true and 299 false. The zero speed keeps out a download that is still
  // receiving.
  return download.status_ == p2sp::download_downloading &&
         download.speed_.download_speed_ <= 0 && progress.verified_ < download.size_ &&
         progress.verified_ + unverified >= download.size_;
}

QString RowFolderWaitText() {
  return QCoreApplication::translate("CustomListItem", "下载目录响应缓慢或无响应…");
}

QString RowFolderWaitTip() {
  return QCoreApplication::translate(
      "CustomListItem",
      "游戏文件的数据已全部收到，正在等待写入下载目录：下载目录所在的磁盘或网络共享"
      "响应缓慢或没有响应。它恢复后下载会自动完成。");
}

// |folder| matters only for a failed file creation, which alone does not tell a full disk from a
// folder that refuses writes. The other errors name their cause themselves.
QString RowFileErrorText(const p2sp::download& download, FolderLook folder) {
  if (download.status_ != p2sp::download_stopped)
    return QString();
  switch (download.file_error_) {
    case p2sp::p2sp_err_file_create:
      switch (folder) {
        case FolderLook::kWritable:
          return QCoreApplication::translate("CustomListItem", "磁盘空间不足…");
        case FolderLook::kNotWritable:
          return QCoreApplication::translate("CustomListItem", "下载目录无法写入…");
        case FolderLook::kNoLookProgram:
          return RowLookProgramMissingText();
      }
      return QString();
    case p2sp::p2sp_err_save_dir_not_writable:
      return QCoreApplication::translate("CustomListItem", "下载目录无法写入…");
    case p2sp::p2sp_err_save_dir_lost:
      return QCoreApplication::translate("CustomListItem", "下载目录已不存在…");
    case p2sp::p2sp_err_save_dir_io_error:
      return QCoreApplication::translate("CustomListItem", "磁盘读写出错…");
    case p2sp::p2sp_err_file_in_use:
      return QCoreApplication::translate("CustomListItem", "文件被其他程序占用…");
    case p2sp::p2sp_err_file_too_large:
      return QCoreApplication::translate("CustomListItem", "磁盘格式不支持大文件…");
    case p2sp::p2sp_err_too_many_open_files:
      return QCoreApplication::translate("CustomListItem", "打开的文件过多…");
    case p2sp::p2sp_err_out_of_memory:
      return QCoreApplication::translate("CustomListItem", "系统内存不足…");
    case p2sp::p2sp_err_path_link_loop:
      return QCoreApplication::translate("CustomListItem", "路径中有循环链接…");
    case p2sp::p2sp_err_file_gone:
      return QCoreApplication::translate("CustomListItem", "已下载的部分不在目录中…");
    case p2sp::p2sp_err_file_replaced:
      return QCoreApplication::translate("CustomListItem", "下载文件已被替换…");
    case p2sp::p2sp_err_look_program_missing:
      return RowLookProgramMissingText();
    case p2sp::p2sp_err_save_dir_not_answering:
      // Carries the verified and total sizes inside the message, so the progress stays readable in
      // this text alone.
      return QCoreApplication::translate("CustomListItem", "目录无响应 %1")
          .arg(RowSizeText(download.progress_.verified_, download.size_));
    // Covers success as well as errors without a text here; a new error code stays silent in the
    // row until it gets a case.
    default:
      return QString();
  }
}
