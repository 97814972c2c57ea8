#include "cvgame30/extraction_dialog.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>

#include <QCloseEvent>
#include <QDebug>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QTimer>

#include "base/threading/platform_thread.h"
#include "base/utf_string_conversions.h"
#include "crash_dump/crash_dump.h"
#include "cvgame30/error_texts.h"
#include "cvgame30/initialize_dialog.h"
#include "cvgame30/path_look.h"

namespace {

constexpr int kRefreshMs = 1000;
// How long a stopped extraction is waited for before it is let go: many
// times what one takes to see its stop flag.
constexpr std::chrono::seconds kStopWait(2);
const char kExtractionThreadName[] = "extraction";

}  // namespace

ExtractFunction DefaultExtractFunction() {
  return [](const base::char16* archive, const base::char16* destination,
            IExtractNotifer* notifier, const std::atomic<bool>& stop) {
    CArchiveExtractor extractor;
    extractor.Extract(archive, destination, notifier, &stop);
    return extractor.result();
  };
}

int ExtractionPercent(uint64_t completed, uint64_t total) {
  if (total == 0)
    return 0;
  return static_cast<int>(static_cast<double>(completed) / static_cast<double>(total) *
                          100);
}

QString ExtractingTitle(int second) {
  static const char* const kDots[] = {".", "..", "..."};
  return QString("解压中") + kDots[((second % 3) + 3) % 3];
}

QString ExtractionEndTitle(ExtractResult result) {
  return QString(result == ExtractResult::kDone ? "解压完成" : "解压失败");
}

QString ExtractionEndText(ExtractResult result) {
  if (result == ExtractResult::kDone)
    return QString("解压缩成功!");
  return QString("解压缩失败!") + '\n' + ExtractFailureText(result);
}

// --- ZipThread ---------------------------------------------------------------

// What one extraction's thread shares with its ZipThread: the stop flag, the
// way of its progress to the ZipThread's signals (cut when the ZipThread
// lets go of it) and its end. Held by the thread to its end.
class ZipThread::Job : public IExtractNotifer {
 public:
  Job(ZipThread* owner, base::string16 destination)
      : owner_(owner), destination_(std::move(destination)) {}

  std::atomic<bool> stop{false};
  // The extraction's thread (as the kernel names it), once it runs.
  std::atomic<pid_t> thread{0};

  // IExtractNotifer, on the extraction's thread: each emits its signal
  // while the owner holds the job.
  void SetTotalSize(uint64_t total_size) override {
    std::lock_guard<std::mutex> hold(mutex_);
    if (owner_)
      emit owner_->sig_ZipThread_total_size(total_size);
  }
  void SetCompletedSize(uint64_t completed_size) override {
    std::lock_guard<std::mutex> hold(mutex_);
    if (owner_)
      emit owner_->sig_ZipThread_completed_size(completed_size);
  }
  void SetCurrentFile(const base::char16* full_path) override {
    const QString file = full_path ? QString::fromUtf16(full_path) : QString();
    std::lock_guard<std::mutex> hold(mutex_);
    current_ = full_path ? base::string16(full_path) : base::string16();
    if (owner_)
      emit owner_->sig_ZipThread_CurrentFile(file);
  }

  // The look that removes what the item being written leaves, should the
  // process end before this thread can (none when no item is being
  // written, or it lies outside the destination).
  std::optional<PathLookRequest> LeftPartsLook() const {
    std::lock_guard<std::mutex> hold(mutex_);
    base::string16 prefix = destination_;
    if (!prefix.empty() && prefix.back() != u'/')
      prefix += u'/';
    if (thread == 0 || current_.size() <= prefix.size() ||
        current_.compare(0, prefix.size(), prefix) != 0)
      return std::nullopt;
    PathLookRequest look;
    look.path = base::UTF16ToUTF8(destination_);
    look.remove_parts_of = base::UTF16ToUTF8(current_.substr(prefix.size()));
    look.extraction_process = getpid();
    look.extraction_thread = thread;
    return look;
  }

  // The end, on the extraction's thread.
  void Finish(ExtractResult result) {
    std::lock_guard<std::mutex> hold(mutex_);
    result_ = result;
    ended_ = true;
    if (owner_)
      emit owner_->sig_ZipThreadFinish(result);
    ended_changed_.notify_all();
  }

  // Its end, once it came.
  std::optional<ExtractResult> WaitFor(std::optional<std::chrono::milliseconds> limit) {
    std::unique_lock<std::mutex> hold(mutex_);
    if (limit)
      ended_changed_.wait_for(hold, *limit, [this] { return ended_; });
    else
      ended_changed_.wait(hold, [this] { return ended_; });
    return ended_ ? std::optional<ExtractResult>(result_) : std::nullopt;
  }
  bool ended() const {
    std::lock_guard<std::mutex> hold(mutex_);
    return ended_;
  }

  // No signal comes from now on. GUI thread.
  void LetGo() {
    std::lock_guard<std::mutex> hold(mutex_);
    owner_ = nullptr;
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable ended_changed_;
  ZipThread* owner_;  // guarded by mutex_; null once let go
  const base::string16 destination_;
  base::string16 current_;                          // guarded by mutex_
  bool ended_ = false;                              // guarded by mutex_
  ExtractResult result_ = ExtractResult::kStopped;  // guarded by mutex_
};

ZipThread::ZipThread(QWidget*, ExtractFunction extract) : extract_(std::move(extract)) {
  qRegisterMetaType<ExtractResult>("ExtractResult");
}

ZipThread::~ZipThread() {
  Stop();
  wait(kStopWait);
  Abandon();
}

void ZipThread::Stop() {
  if (job_)
    job_->stop = true;
}

bool ZipThread::isRunning() const {
  return job_ && !job_->ended();
}

bool ZipThread::wait(std::optional<std::chrono::milliseconds> limit) {
  if (!job_)
    return true;
  const std::optional<ExtractResult> end = job_->WaitFor(limit);
  if (end)
    result_ = *end;
  return end.has_value();
}

void ZipThread::Abandon() {
  if (!job_)
    return;
  job_->LetGo();
  if (!job_->ended()) {
    result_ = ExtractResult::kStopped;
    // The item it writes is removed by the look program once the folder
    // answers and the thread ended, also when this process ended first.
    if (const std::optional<PathLookRequest> look = job_->LeftPartsLook())
      PathLook::Start(*look);
  }
  job_.reset();
}

void ZipThread::zipThreadSlot(QString strSrcZip, QString DstDir) {
  if (isRunning())
    return;
  result_ = ExtractResult::kStopped;
  auto job = std::make_shared<Job>(this, DstDir.toStdU16String());
  job_ = job;
  // The thread holds copies of all it reads, and the job.
  auto run = [job, extract = extract_, archive = strSrcZip.toStdU16String(),
              destination = DstDir.toStdU16String()] {
    base::PlatformThread::SetName(kExtractionThreadName);
    job->thread = static_cast<pid_t>(syscall(SYS_gettid));
    run_guarded([&] {
      job->Finish(extract(archive.c_str(), destination.c_str(), job.get(), job->stop));
    });
  };
  try {
    std::thread(std::move(run)).detach();
  } catch (const std::system_error&) {
    qDebug() << "no thread for the extraction of" << strSrcZip;
    job->Finish(ExtractResult::kStopped);
  }
}

// --- zipCompressWidget ------------------------------------------------------

zipCompressWidget::zipCompressWidget(QWidget* parent,
                                     Qt::WindowFlags f,
                                     ExtractFunction extract,
                                     std::function<int()> second_clock)
    : QLBaseDialog(parent, f),
      thread_(std::make_unique<ZipThread>(this, std::move(extract))),
      refresh_timer_(new QTimer(this)),
      second_clock_(second_clock ? std::move(second_clock) : CurrentWallClockSecond) {
  refresh_timer_->setInterval(kRefreshMs);
  setWindowModality(Qt::ApplicationModal);
  setAttribute(Qt::WA_QuitOnClose, true);
  setupUi();
  ScaleInstallFormFonts(form_);
  form_.pushButton_confirm->setEnabled(false);
  connect(form_.pushButton_close, &QPushButton::clicked, this,
          &zipCompressWidget::clickButtonClose);
  connect(form_.pushButton_confirm, &QPushButton::clicked, this,
          &zipCompressWidget::clickButtonClose);
  connect(thread_.get(), &ZipThread::sig_ZipThreadFinish, this,
          &zipCompressWidget::zipFinished, Qt::QueuedConnection);
  connect(thread_.get(), &ZipThread::sig_ZipThread_total_size, this,
          &zipCompressWidget::slotZipThread_total_size, Qt::QueuedConnection);
  connect(thread_.get(), &ZipThread::sig_ZipThread_completed_size, this,
          &zipCompressWidget::slotZipThread_completed_size, Qt::QueuedConnection);
  connect(thread_.get(), &ZipThread::sig_ZipThread_CurrentFile, this,
          &zipCompressWidget::slotZipThread_CurrentFile, Qt::QueuedConnection);
  connect(refresh_timer_, &QTimer::timeout, this, &zipCompressWidget::UITimerOut);
}

zipCompressWidget::~zipCompressWidget() {
  refresh_timer_->stop();
  thread_.reset();
}

void zipCompressWidget::setupUi() {
  form_ = BuildInstallForm(this, "zipCompressWidget");
  for (QWidget* control : std::initializer_list<QWidget*>{
           form_.label, form_.label_title, form_.pushButton_close, form_.label_content,
           form_.pushButton_confirm, form_.progressBar})
    control->raise();
  setWindowTitle(tr("解压中..."));
  form_.label_title->setText(tr("解压中."));
}

bool zipCompressWidget::UnZipFile(QString archive, QString destination) {
  if (thread_->isRunning())
    return false;
  archive_ = archive;
  destination_ = destination;
  result_ = ExtractResult::kStopped;
  reached_percent_ = 0;
  finished_ = false;
  thread_->zipThreadSlot(archive_, destination_);
  refresh_timer_->start();
  exec();
  if (!finished_) {
    // Closed, or the program quits, while extracting. An extraction whose
    // write waits on a folder that does not answer is not waited for: it
    // is let go, and ends on its own once the folder answers.
    hide();
    refresh_timer_->stop();
    thread_->Stop();
    if (!thread_->wait(kStopWait)) {
      qDebug() << "the extraction into" << destination << "is left to end on its own";
      thread_->Abandon();
    }
    result_ = thread_->result();
  }
  return result_ == ExtractResult::kDone;
}

void zipCompressWidget::clickButtonClose() {
  close();
  accept();
}

void zipCompressWidget::zipFinished(ExtractResult ret) {
  qDebug() << "zipFinished" << static_cast<int>(ret);
  refresh_timer_->stop();
  result_ = ret;
  finished_ = true;
  form_.label_content->setText(ExtractionEndText(ret));
  form_.label_title->setText(ExtractionEndTitle(ret));
  setWindowTitle(ExtractionEndTitle(ret));
  form_.pushButton_confirm->setEnabled(true);
  form_.pushButton_confirm->setFocus();
  activateWindow();
  total_size_ = 0;
  completed_size_ = 0;
  current_file_.clear();
  archive_.clear();
  destination_.clear();
  // A failure is told once, by the installer window that asked for the
  // extraction: this dialog ends at once.
  if (ret != ExtractResult::kDone)
    accept();
}

void zipCompressWidget::slotZipThread_total_size(quint64 _total_size) {
  total_size_ = _total_size;
  UpdateProgress();
}

void zipCompressWidget::slotZipThread_completed_size(quint64 _completed_size) {
  completed_size_ = _completed_size;
  UpdateProgress();
}

void zipCompressWidget::slotZipThread_CurrentFile(QString szCurrentFile) {
  qDebug() << "zipCompressWidget::OnNotifyExtractCurrentFile" << szCurrentFile << "\n";
  current_file_ = szCurrentFile;
  UpdateProgress();
}

void zipCompressWidget::UITimerOut() {
  form_.label_title->setText(ExtractingTitle(second_clock_()));
}

void zipCompressWidget::UpdateProgress() {
  reached_percent_ = ExtractionPercent(completed_size_, total_size_);
  form_.progressBar->setValue(reached_percent_);
  form_.label_content->setText(QString("正在解压缩文件：\n%1\n").arg(current_file_));
}

void zipCompressWidget::closeEvent(QCloseEvent* event) {
  thread_->Stop();
  event->accept();
}
