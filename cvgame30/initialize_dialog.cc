/*
 * Shows how far the start of the P2SP root has come and ends when that start finishes, fails or is
 * given up. Reports enter through SlotRootInterfaceInitProgress and setProgress, which move the
 * bar, store the step and total, restart the elapsed clock and accept or reject the dialog.
 * Between reports a timer calls CheckInitialize, which rebuilds both texts from that stored state.
 * StartWaitAfter turns step and total into a phase, from which come both the waiting line and the
 * error kept when the user ends the wait.
 */
#include "cvgame30/initialize_dialog.h"

#include <QCloseEvent>
#include <QIcon>
#include <QKeyEvent>
#include <QLabel>
#include <QProgressBar>
#include <QTime>
#include <QTimer>
#include <QUrl>
#include <QtConcurrent>

#include "cvgame30/app_delegate.h"
#include "cvgame30/form_style.h"
#include "vudoz2iderovuvdelegate/p2sp_config.h"
#include "vudoz2iderovuvdelegate/p2sp_interface.h"

namespace {

constexpr int kWidth = 541;
constexpr int kHeight = 135;
constexpr int kDotPeriodMs = 500;
constexpr int kContentPoints = 10;

// The margins run top, right, bottom, left: they take 20 of the widget's 28 pixels in height,
// which leaves 8 for the bar with its border.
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
  // A negative second has a negative remainder, so 3 is added and the remainder taken again to
  // keep the index in 0 to 2: -1 gives 2, three dots.
  return QString::fromUtf8("正在更新游戏数据") + kDots[((second % 3) + 3) % 3];
}

namespace {

// What the start does after the report of |step| of |total|.
enum class StartWait { kConfiguration, kGameList, kIndexes, kLocal };

StartWait StartWaitAfter(size_t step, size_t total) {
  if (step == 0)
    return StartWait::kConfiguration;
  // The configuration's report (1 of 100); then 2 of the games and 3, one
  // step per index after it, and the checks and the engine last.
  if (step == 1 && total == 100)
    return StartWait::kGameList;
  // The indexes take total - 3 steps: with a total of 5, steps 2 and 3 wait for an index and step
  // 4 is local work. A total of 3 has no index, so step 2 is local already. Testing total > 3
  // first also keeps the unsigned total - 1 from wrapping at 0.
  if (total > 3 && step >= 2 && step < total - 1)
    return StartWait::kIndexes;
  return StartWait::kLocal;
}

}  // namespace

QString InitializeWaitText(size_t step,
                           size_t total,
                           const QString& server,
                           int seconds) {
  switch (StartWaitAfter(step, total)) {
    case StartWait::kConfiguration:
      return server.isEmpty()
                 ? QString("正在连接游戏服务器，等待它的回应（%1 秒）").arg(seconds)
                 : QString("正在连接游戏服务器 %1，等待它的回应（%2 秒）")
                       .arg(server)
                       .arg(seconds);
    case StartWait::kGameList:
      return QString("正在下载游戏列表，等待服务器的回应（%1 秒）").arg(seconds);
    case StartWait::kIndexes:
      // Step 2 counts as none done, so 3 of 5 reads 1/2. The phase guarantees step >= 2 and total
      // > 3, so neither subtraction wraps.
      return QString("正在下载游戏信息 %1/%2，等待服务器的回应（%3 秒）")
          .arg(step - 2)
          .arg(total - 3)
          .arg(seconds);
    case StartWait::kLocal:
      break;
  }
  return QString("正在检查已安装的游戏并启动下载引擎（%1 秒）").arg(seconds);
}

// Uses the same phases as InitializeWaitText, so the error matches the waiting line: 1 of 100
// gives p2sp_err_http_get, 4 of 5 gives p2sp_err_ok.
p2sp::p2sp_error InitializeWaitError(size_t step, size_t total) {
  switch (StartWaitAfter(step, total)) {
    case StartWait::kConfiguration:
      return p2sp::p2sp_err_config_xml;
    case StartWait::kGameList:
      return p2sp::p2sp_err_http_get;
    case StartWait::kIndexes:
      return p2sp::p2sp_err_index_download;
    case StartWait::kLocal:
      break;
  }
  return p2sp::p2sp_err_ok;
}

cvGameInitializeDialog::cvGameInitializeDialog(QWidget* parent,
                                               Qt::WindowFlags f,
                                               std::function<int()> second_clock)
    : QLBaseDialog(parent, f),
      dot_timer_(new QTimer(this)),
      second_clock_(std::move(second_clock)) {
  setupUi();
  // The controls exist only after setupUi, and the fonts set there are the ones scaled. This frame
  // has no close button, hence the null.
  DialogFrame{label_title, nullptr, label}.ScaleFonts();
  progressBar->setFont(ScaledFont(progressBar->font()));
  label_content->setFont(ScaledFont(label_content->font()));
  label_waiting->setFont(ScaledFont(label_waiting->font()));
  std::string url;
  if (p2sp::get_config_value(p2sp::k_config_p2sp_xml_url, &url)) {
    // QUrl gives port -1 when the address names none; then the host stands alone. Without the
    // setting server_ stays empty and the waiting line leaves the server out.
    const QUrl parsed(QString::fromStdString(url));
    server_ = parsed.port() > 0 ? QString("%1:%2").arg(parsed.host()).arg(parsed.port())
                                : parsed.host();
  }
  since_report_.start();
  connect(dot_timer_, &QTimer::timeout, this, &cvGameInitializeDialog::CheckInitialize);
  dot_timer_->start(kDotPeriodMs);
  label_waiting->setText(InitializeWaitText(step_, total_, server_, 0));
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

  label_waiting =
      MakeChild<QLabel>(this, "label_waiting", QRect(20, 40, 501, 22), kWhiteTextStyle);
  label_waiting->setFont(FormFont(kDefaultFontPoints, QFont::Normal));
  label_waiting->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);

  // Made after the two labels it overlaps, the background would cover them; the raise calls below
  // put it at the bottom.
  label = MakeFrameBackground(this, "label", QRect(0, 30, 541, 105));

  label_title = MakeFrameTitle(this, "label_title", QRect(10, 4, 351, 22));

  progressBar = MakeChild<QProgressBar>(this, "progressBar", QRect(140, 70, 366, 28),
                                        kProgressBarStyle);
  progressBar->setFont(FormFont(kDefaultFontPoints));
  progressBar->setValue(0);

  // Bottom to top.
  for (QWidget* control :
       {static_cast<QWidget*>(label), static_cast<QWidget*>(label_content),
        static_cast<QWidget*>(label_waiting), static_cast<QWidget*>(label_title),
        static_cast<QWidget*>(progressBar)})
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
  // The dots follow the clock's second, not the ticks, so two ticks within one second show the
  // same dots. The waited time is cut to whole seconds: 1999 ms shows 1.
  label_content->setText(InitializingText(second_clock_()));
  label_waiting->setText(InitializeWaitText(
      step_, total_, server_, static_cast<int>(since_report_.elapsed() / 1000)));
}

void cvGameInitializeDialog::SlotRootInterfaceInitProgress(p2sp::p2sp_error err,
                                                           size_t _cur,
                                                           size_t _total) {
  setProgress(err, _cur, _total);
}

void cvGameInitializeDialog::setProgress(p2sp::p2sp_error err, size_t _1, size_t _2) {
  // The maximum goes first: QProgressBar ignores a value outside its range, so 120 of 130 would be
  // dropped while the maximum was still 100.
  progressBar->setMaximum(static_cast<int>(_2));
  progressBar->setValue(static_cast<int>(_1));
  step_ = _1;
  total_ = _2;
  since_report_.restart();
  label_waiting->setText(InitializeWaitText(step_, total_, server_, 0));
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
  EndedByTheUser();
  event->accept();
}

void cvGameInitializeDialog::keyPressEvent(QKeyEvent* event) {
  // The error is noted before the base class handles the key and ends the dialog. Escape with a
  // modifier such as Shift leaves error_ alone.
  if (event->key() == Qt::Key_Escape && event->modifiers() == Qt::NoModifier)
    EndedByTheUser();
  QLBaseDialog::keyPressEvent(event);
}

void cvGameInitializeDialog::EndedByTheUser() {
  // A reported error stays the cause, and a dialog already accepted gets none. Ended after 1 of
  // 100, error_ becomes p2sp_err_http_get; once only local work is left it stays p2sp_err_ok.
  if (error_ == p2sp::p2sp_err_ok && result() != QDialog::Accepted)
    error_ = InitializeWaitError(step_, total_);
}
