// The extraction of one archive behind a modal progress dialog:
// zipCompressWidget shows the percentage, the file being written and a title
// of animated dots while its ZipThread runs the archive layer
// (CArchiveExtractor::Extract) and turns the layer's progress calls into
// queued signals. The installer window makes one dialog per archive, as a
// local object without parent.
//
// Closing the dialog (close button, Esc, the system's close) or quitting the
// program while the extraction runs ends the modal run and stops the
// extraction: the archive layer looks at the stop flag at least once per
// megabyte written, removes the item it was writing and ends as stopped, so
// the dialog waits well under a second for it. An extraction that has not
// ended two seconds after its stop (a write of it waits on a folder that
// does not answer, a share whose server went away) is let go, and the
// dialog ends as stopped: its thread ends on its own once the folder
// answers, removing the item it wrote, and touches only what it shares with
// nobody else by then. Should the program end first (its quit), the item's
// temporary file is removed all the same, by a look program that waits for
// the folder and that thread's end. Dialog: GUI thread; the extraction and the notifier
// calls: the extraction's own thread.
#ifndef CVGAME30_EXTRACTION_DIALOG_H_
#define CVGAME30_EXTRACTION_DIALOG_H_

#include <stdint.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include <QObject>
#include <QString>

#include "base/string16.h"
#include "cvgame30/archive/archive_extractor.h"
#include "cvgame30/base_windows.h"
#include "cvgame30/install_form.h"

class QCloseEvent;
class QTimer;

// What the extraction thread runs; CArchiveExtractor::Extract by default.
// It ends soon after |stop| is raised.
using ExtractFunction = std::function<ExtractResult(const base::char16* archive,
                                                    const base::char16* destination,
                                                    IExtractNotifer* notifier,
                                                    const std::atomic<bool>& stop)>;
ExtractFunction DefaultExtractFunction();

// The bar's value: completed / total × 100 truncated, 0 for a total of 0.
int ExtractionPercent(uint64_t completed, uint64_t total);
// "解压中" and ".", ".." or "..." for |second| modulo 3 being 0, 1 or 2.
QString ExtractingTitle(int second);
// The title and the text of an ended extraction: "解压完成" and "解压缩成功!";
// else "解压失败" and "解压缩失败!" with the cause on the next line.
QString ExtractionEndTitle(ExtractResult result);
QString ExtractionEndText(ExtractResult result);

// Runs one extraction at a time on a thread of its own, which holds what it
// shares with this object (the stop flag, the progress's way to the
// signals, the result) to its end, so that it may be let go (Abandon) while
// it waits on a folder. GUI thread, but for the signals, which come from
// the extraction's thread.
class ZipThread : public QObject {
  Q_OBJECT

 public:
  // |parent| is not passed on: the dialog owns the thread.
  explicit ZipThread(QWidget* parent, ExtractFunction extract = DefaultExtractFunction());
  // Stops a running extraction and waits for its end two seconds at most;
  // then lets it go (Abandon).
  ~ZipThread() override;

  // Asks a running extraction to stop. Any thread.
  void Stop();
  // Whether an extraction runs (and was not let go).
  bool isRunning() const;
  // Waits until the extraction ended, |limit| at most (none: until it
  // ends); whether it has ended (true when none runs).
  bool wait(std::optional<std::chrono::milliseconds> limit = std::nullopt);
  // Lets go of a running extraction: no signal of it comes any more, its
  // thread ends on its own, and the next zipThreadSlot starts anew. A look
  // program (PathLook's remove_parts_of) removes the temporary files of the
  // item it was writing once the folder answers and the thread ended.
  void Abandon();
  // How the last extraction ended; read once it ended (kStopped for one
  // let go).
  ExtractResult result() const { return result_; }

 signals:
  void sig_ZipThreadFinish(ExtractResult zipRet);
  void sig_ZipThread_total_size(quint64 _total_size);
  void sig_ZipThread_completed_size(quint64 _completed_size);
  void sig_ZipThread_CurrentFile(QString szCurrentFile);

 public slots:
  // Ignored while the thread runs; else extracts |strSrcZip| into |DstDir|.
  void zipThreadSlot(QString strSrcZip, QString DstDir);

 private:
  class Job;

  const ExtractFunction extract_;
  // The running extraction's, or the last one's; null once let go.
  std::shared_ptr<Job> job_;
  ExtractResult result_ = ExtractResult::kStopped;
};

class zipCompressWidget : public QLBaseDialog {
  Q_OBJECT

 public:
  // |second_clock| gives the second the title's dots read.
  zipCompressWidget(QWidget* parent,
                    Qt::WindowFlags f,
                    ExtractFunction extract = DefaultExtractFunction(),
                    std::function<int()> second_clock = nullptr);
  ~zipCompressWidget() override;

  // Extracts |archive| into |destination| and runs the dialog modally until
  // the user closes it, or until the extraction fails (the caller tells
  // the failure); true when every item was extracted. Closing it
  // first stops the extraction (result() kStopped, unless it had just
  // ended). False at once while an extraction of this dialog runs.
  bool UnZipFile(QString archive, QString destination);
  // How the last extraction of UnZipFile ended.
  ExtractResult result() const { return result_; }
  // The bar's value where the last extraction stopped.
  int reached_percent() const { return reached_percent_; }

 public slots:
  void clickButtonClose();
  void zipFinished(ExtractResult ret);
  void slotZipThread_total_size(quint64 _total_size);
  void slotZipThread_completed_size(quint64 _completed_size);
  void slotZipThread_CurrentFile(QString szCurrentFile);
  void UITimerOut();

 protected:
  // Stops a running extraction.
  void closeEvent(QCloseEvent* event) override;

 private:
  void setupUi();
  void UpdateProgress();

  InstallFormControls form_;
  std::unique_ptr<ZipThread> thread_;
  uint64_t total_size_ = 0;
  uint64_t completed_size_ = 0;
  QString current_file_;
  ExtractResult result_ = ExtractResult::kStopped;
  int reached_percent_ = 0;
  // Whether the extraction's end arrived.
  bool finished_ = false;
  QString archive_;
  QString destination_;
  QTimer* refresh_timer_;
  std::function<int()> second_clock_;
};

Q_DECLARE_METATYPE(ExtractResult)

#endif  // CVGAME30_EXTRACTION_DIALOG_H_
