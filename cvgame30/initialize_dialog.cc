#include "cvgame30/initialize_dialog.h"

#include <QCloseEvent>
#include <QIcon>
#include <QLabel>
#include <QProgressBar>
#include <QTime>
#include <QTimer>
#include <QtConcurrent>

#include "cvgame30/app_delegate.h"
#include "cvgame30/form_style.h"
#include "vudoz2iderovuvdelegate/p2sp_interface.h"

namespace {

constexpr int kWidth = 541;
constexpr int kHeight = 135;
constexpr int kDotPeriodMs = 500;
constexpr int kContentPoints = 10;

const char kProgressBarStyle[] =
    "QProgressBar\n"
    "{\n"
    "\tborder: 1px solid #162840;\n"
    "\ttext-align : right ;\n"
    "\tmargin:10px 40px 10px 0px;\n"
    "\tbackground-color: qlineargradient(spread:reflect, x1:0.5, y1:0, x2:0.5, y2:1, "
    "stop:0 rgba(210, 211, 213, 255), stop:0.19774 rgba(230, 230, 230, 255), "
    "stop:0.39548 rgba(236, 236, 236, 255), stop:0.615819 rgba(240, 240, 240, 255), "
    "stop:0.836158 rgba(222, 222, 222, 255), stop:1 rgba(197, 198, 200, 255));\n"
    "\tpadding:0px;\n"
    "\tcolor: rgb(255, 255, 255);\n"
    "}\n"
    "QProgressBar::chunk\n"
    "{\n"
    "\tbackground-color: qlineargradient(spread:reflect, x1:0.5, y1:0, x2:0.5, y2:1, "
    "stop:0 rgba(244, 219, 52, 255), stop:0.384181 rgba(255, 203, 2, 255), "
    "stop:1 rgba(241, 174, 49, 255));\n"
    "}\n";

}  // namespace

int CurrentWallClockSecond() {
  return QTime::currentTime().second();
}

QString InitializingText(int second) {
  static const char* const kDots[] = {".", "..", "..."};
  return QString::fromUtf8("正在更新游戏数据") + kDots[((second % 3) + 3) % 3];
}

cvGameInitializeDialog::cvGameInitializeDialog(QWidget* parent,
                                               Qt::WindowFlags f,
                                               std::function<int()> second_clock)
    : QLBaseDialog(parent, f),
      dot_timer_(new QTimer(this)),
      second_clock_(std::move(second_clock)) {
  setupUi();
  DialogFrame{label_title, nullptr, label}.ScaleFonts();
  progressBar->setFont(ScaledFont(progressBar->font()));
  label_content->setFont(ScaledFont(label_content->font()));
  connect(dot_timer_, &QTimer::timeout, this, &cvGameInitializeDialog::CheckInitialize);
  dot_timer_->start(kDotPeriodMs);
}

cvGameInitializeDialog::~cvGameInitializeDialog() = default;

void cvGameInitializeDialog::setupUi() {
  setObjectName("cvGameInitializeDialog");
  resize(kWidth, kHeight);
  setWindowIcon(QIcon(kWindowIconPath));
  setStyleSheet(WindowBackgroundRule("QDialog#cvGameInitializeDialog") + "\n");

  label_content =
      MakeChild<QLabel>(this, "label_content", QRect(20, 74, 141, 20), kWhiteTextStyle);
  label_content->setFont(FormFont(kContentPoints, QFont::Normal));
  label_content->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
  label_content->setWordWrap(true);
  label_content->setMargin(0);
  label_content->setScaledContents(false);

  label = MakeFrameBackground(this, "label", QRect(0, 30, 541, 105));

  label_title = MakeFrameTitle(this, "label_title", QRect(10, 4, 351, 22));

  progressBar = MakeChild<QProgressBar>(this, "progressBar", QRect(140, 70, 366, 28),
                                        kProgressBarStyle);
  progressBar->setFont(FormFont(kDefaultFontPoints));
  progressBar->setValue(0);

  // Bottom to top.
  for (QWidget* control :
       {static_cast<QWidget*>(label), static_cast<QWidget*>(label_content),
        static_cast<QWidget*>(label_title), static_cast<QWidget*>(progressBar)})
    control->raise();

  setWindowTitle(tr("Corvina下载器"));
  label_content->setText(tr("正在更新游戏数据..."));
  label_title->setText(tr("Corvina下载器"));
}

QFuture<void> cvGameInitializeDialog::StartInitialization() {
  cvgameAppDelegate* app = cvgameAppDelegate::instance();
  return StartInitialization(app ? app->getRootInterface() : nullptr);
}

QFuture<void> cvGameInitializeDialog::StartInitialization(p2sp::interface_root* root) {
  if (!root)
    return QFuture<void>();
  // The outcome reaches the dialog as progress reports, not as the result.
  return QtConcurrent::run([root] { root->initialize(); });
}

void cvGameInitializeDialog::CheckInitialize() {
  label_content->setText(InitializingText(second_clock_()));
}

void cvGameInitializeDialog::SlotRootInterfaceInitProgress(p2sp::p2sp_error err,
                                                           size_t _cur,
                                                           size_t _total) {
  setProgress(err, _cur, _total);
}

void cvGameInitializeDialog::setProgress(p2sp::p2sp_error err, size_t _1, size_t _2) {
  progressBar->setMaximum(static_cast<int>(_2));
  progressBar->setValue(static_cast<int>(_1));
  if (err != p2sp::p2sp_err_ok) {
    // The first error is the cause; a report queued behind it changes
    // nothing.
    if (error_ == p2sp::p2sp_err_ok)
      error_ = err;
    reject();
  } else if (_1 == _2)
    accept();
}

void cvGameInitializeDialog::closeEvent(QCloseEvent* event) {
  event->accept();
}
