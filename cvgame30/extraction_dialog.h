// The extraction of one archive behind a modal progress dialog:
// zipCompressWidget shows the percentage, the file being written and a title
// of animated dots while its ZipThread runs the archive layer
// (CArchiveExtractor::Extract) and turns the layer's progress calls into
// queued signals. The installer window makes one dialog per archive, as a
// local object without parent.
//
// Closing the dialog (close button, Esc) while the extraction runs ends the
// modal run with false; the extraction goes on, and the dialog's destructor
// waits for it to end (blocking the GUI thread until then). Dialog: GUI
// thread; ZipThread::run and the notifier calls: the extraction thread.
#ifndef CVGAME30_EXTRACTION_DIALOG_H_
#define CVGAME30_EXTRACTION_DIALOG_H_

#include <stdint.h>

#include <functional>
#include <memory>

#include <QString>
#include <QThread>

#include "base/string16.h"
#include "cvgame30/archive/archive_extractor.h"
#include "cvgame30/base_windows.h"
#include "cvgame30/install_form.h"

class QCloseEvent;
class QPaintEvent;
class QTimer;

// What the extraction thread runs; CArchiveExtractor::Extract by default.
using ExtractFunction = std::function<bool(const base::char16* archive,
                                           const base::char16* destination,
                                           IExtractNotifer* notifier)>;
ExtractFunction DefaultExtractFunction();

// The bar's value: completed / total × 100 truncated, 0 for a total of 0.
int ExtractionPercent(uint64_t completed, uint64_t total);
// "解压中" and ".", ".." or "..." for |second| modulo 3 being 0, 1 or 2.
QString ExtractingTitle(int second);

class ZipThread : public QThread, public IExtractNotifer {
  Q_OBJECT

 public:
  // |parent| is not passed on: the dialog owns the thread.
  explicit ZipThread(QWidget* parent, ExtractFunction extract = DefaultExtractFunction());
  // Waits for a running extraction to end.
  ~ZipThread() override;

  // IExtractNotifer, on the extraction thread: each emits its signal.
  void SetTotalSize(uint64_t total_size) override;
  void SetCompletedSize(uint64_t completed_size) override;
  void SetCurrentFile(const base::char16* full_path) override;

 signals:
  void sig_ZipThreadFinish(bool zipRet);
  void sig_ZipThread_total_size(quint64 _total_size);
  void sig_ZipThread_completed_size(quint64 _completed_size);
  void sig_ZipThread_CurrentFile(QString szCurrentFile);

 public slots:
  // Ignored while the thread runs; else extracts |strSrcZip| into |DstDir|.
  void zipThreadSlot(QString strSrcZip, QString DstDir);

 protected:
  void run() override;

 private:
  void RunGuarded();

  QString archive_;
  QString destination_;
  const ExtractFunction extract_;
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
  // the user closes it; the extraction's result, false when the dialog was
  // closed first. False at once while an extraction of this dialog runs.
  bool UnZipFile(QString archive, QString destination);

 public slots:
  void clickButtonClose();
  void zipFinished(bool ret);
  void slotZipThread_total_size(quint64 _total_size);
  void slotZipThread_completed_size(quint64 _completed_size);
  void slotZipThread_CurrentFile(QString szCurrentFile);
  void UITimerOut();

 protected:
  // Refused while the extraction runs.
  void closeEvent(QCloseEvent* event) override;
  void paintEvent(QPaintEvent* event) override;

 private:
  void setupUi();
  void UpdateProgress();

  InstallFormControls form_;
  std::unique_ptr<ZipThread> thread_;
  uint64_t total_size_ = 0;
  uint64_t completed_size_ = 0;
  QString current_file_;
  bool result_ = false;
  QString archive_;
  QString destination_;
  QTimer* refresh_timer_;
  std::function<int()> second_clock_;
};

#endif  // CVGAME30_EXTRACTION_DIALOG_H_
