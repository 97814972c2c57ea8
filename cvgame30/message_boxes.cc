#include "cvgame30/message_boxes.h"

#include <functional>

#include <QDebug>
#include <QDesktopServices>
#include <QDir>
#include <QLabel>
#include <QPushButton>
#include <QUrl>

#include "cvgame30/app_delegate.h"
#include "cvgame30/form_style.h"
#include "cvgame30/held_enter.h"
#include "cvgame30/program_folder.h"
#include "cvgame30/settings_file.h"

namespace {

constexpr int kButtonY = 140;
constexpr int kButtonWidth = 61;
constexpr int kButtonHeight = 29;
constexpr int kContentPoints = 12;

// The dialog and its frame: fixed size, name, icon, background rule, title,
// close button and background picture.
DialogFrame BuildBoxFrame(QDialog* box, const char* name) {
  return BuildDialogFrame(box, "QDialog", name, MessageFrameLayout());
}

QLabel* MakeContent(QDialog* box) {
  auto* content =
      MakeChild<QLabel>(box, "label_content", QRect(100, 40, 320, 91), kWhiteTextStyle);
  content->setFont(FormFont(kContentPoints, QFont::Normal));
  content->setAlignment(Qt::AlignCenter);
  content->setWordWrap(true);
  content->setMargin(0);
  content->setScaledContents(false);
  return content;
}

QPushButton* MakeButton(QDialog* box, const char* name, int x, const QString& style) {
  return MakeChild<QPushButton>(box, name,
                                QRect(x, kButtonY, kButtonWidth, kButtonHeight), style);
}

// The pixel sizes of the Conventions: the content's own font, the title's
// font on the title and the background.
void ScaleBoxFonts(QLabel* title, QLabel* background, QLabel* content) {
  content->setFont(ScaledFont(content->font()));
  DialogFrame{title, nullptr, background}.ScaleFonts();
}

// The modal run of a box: the main window comes up when another dialog of
// the program already runs; the dialog flag is set for the run and cleared
// after it, also when the box ran nested inside another. The repeats of an
// Enter held down do not reach the box.
int RunBox(QDialog* box, const std::function<void()>& before_run) {
  cvgameAppDelegate* app = cvgameAppDelegate::instance();
  if (app && app->isDialogShowing())
    app->showMainWidget();
  if (app)
    app->setDialogShowing(true);
  // An Enter held down that opened the box (the login pane's) does not
  // close it with its repeats.
  IgnoreHeldEnter(box);
  before_run();
  const int result = box->exec();
  if (app)
    app->setDialogShowing(false);
  return result;
}

}  // namespace

// --- cvgameMessageBoxYesNo --------------------------------------------------

cvgameMessageBoxYesNo::cvgameMessageBoxYesNo(QWidget* parent, Qt::WindowFlags f)
    : QLBaseDialog(parent, f) {
  setupUi();
  ScaleBoxFonts(label_title, label, label_content);
  connect(pushButton_close, &QPushButton::clicked, this,
          &cvgameMessageBoxYesNo::clickButtonClose);
  connect(pushButton_no, &QPushButton::clicked, this,
          &cvgameMessageBoxYesNo::clickButtonNo);
  connect(pushButton_yes, &QPushButton::clicked, this,
          &cvgameMessageBoxYesNo::clickButtonYes);
}

cvgameMessageBoxYesNo::~cvgameMessageBoxYesNo() = default;

void cvgameMessageBoxYesNo::setupUi() {
  const DialogFrame frame = BuildBoxFrame(this, "cvgameMessageBoxYesNo");
  label_title = frame.title;
  pushButton_close = frame.close;
  label = frame.background;
  // "取消": the answer no, not the "关闭" of the notices.
  pushButton_no = MakeButton(this, "pushButton_no", 282,
                             PictureButtonStyle("messagebox_button_cancel"));
  pushButton_yes =
      MakeButton(this, "pushButton_yes", 164,
                 PictureButtonStyle("messagebox_button_confirm_n.png",
                                    "messagebox_button_confirm_h.png",
                                    "messagebox_button_confirm_p.png", QString()));
  label_content = MakeContent(this);
  setWindowTitle(tr("提示"));
  label_title->setText(tr("提示"));
  label_content->setText(tr("该帐号已在其他地点登陆，是否强制登录？"));
}

int cvgameMessageBoxYesNo::ShowMessage(QString text, QString title) {
  return RunBox(this, [&] {
    label_title->setText(title);
    label_content->setText(text);
    setWindowTitle(title);
  });
}

void cvgameMessageBoxYesNo::clickButtonYes() {
  accept();
}

void cvgameMessageBoxYesNo::clickButtonNo() {
  reject();
}

void cvgameMessageBoxYesNo::clickButtonClose() {
  reject();
}

// --- cvMessagebox -----------------------------------------------------------

cvMessagebox::cvMessagebox(QWidget* parent, Qt::WindowFlags f) : QLBaseDialog(parent, f) {
  setupUi();
  ScaleBoxFonts(label_title, label, label_content);
  connect(pushButton_confirm, &QPushButton::clicked, this,
          &cvMessagebox::clickButtonConfirm);
  connect(pushButton_close, &QPushButton::clicked, this, &cvMessagebox::clickButtonClose);
  if (!pushButton_confirm->hasFocus())
    pushButton_confirm->setFocus(Qt::TabFocusReason);
  pushButton_cancel->hide();
}

cvMessagebox::~cvMessagebox() = default;

void cvMessagebox::setupUi() {
  const DialogFrame frame = BuildBoxFrame(this, "cvMessagebox");
  label_title = frame.title;
  pushButton_close = frame.close;
  label = frame.background;
  setFocusPolicy(Qt::NoFocus);
  pushButton_confirm = MakeButton(this, "pushButton_confirm", 220,
                                  PictureButtonStyle("messagebox_button_confirm"));
  pushButton_confirm->setFocusPolicy(Qt::WheelFocus);
  pushButton_confirm->setDefault(true);
  pushButton_cancel = MakeButton(this, "pushButton_cancel", 282,
                                 PictureButtonStyle("messagebox_button_close"));
  pushButton_cancel->setEnabled(false);
  pushButton_cancel->setFocusPolicy(Qt::NoFocus);
  pushButton_close->setFocusPolicy(Qt::NoFocus);
  label_content = MakeContent(this);
  // Bottom to top.
  for (QWidget* control :
       {static_cast<QWidget*>(label), static_cast<QWidget*>(pushButton_close),
        static_cast<QWidget*>(label_title), static_cast<QWidget*>(label_content),
        static_cast<QWidget*>(pushButton_cancel),
        static_cast<QWidget*>(pushButton_confirm)})
    control->raise();
  setWindowTitle(tr("提示"));
  label_title->setText(tr("提示"));
}

int cvMessagebox::ShowMessage(QString text, QString title) {
  return RunBox(this, [&] {
    label_title->setText(title);
    label_content->setText(text);
    setWindowTitle(title);
    pushButton_confirm->setFocus();
    activateWindow();
  });
}

void cvMessagebox::NameButtonsInWords() {
  pushButton_confirm->setText(tr("确定"));
  pushButton_close->setText(QStringLiteral("×"));
}

void cvMessagebox::clickButtonConfirm() {
  accept();
}

void cvMessagebox::clickButtonCancel() {
  reject();
}

void cvMessagebox::clickButtonClose() {
  reject();
}

// --- cvMessageBoxDiskFull ---------------------------------------------------

cvMessageBoxDiskFull::cvMessageBoxDiskFull(QWidget* parent, Qt::WindowFlags f)
    : QLBaseDialog(parent, f) {
  setupUi();
  ScaleBoxFonts(label_title, label, label_content);
  connect(pushButton_open, &QPushButton::clicked, this,
          &cvMessageBoxDiskFull::clickButtonOpen);
  connect(pushButton_cancel, &QPushButton::clicked, this,
          &cvMessageBoxDiskFull::clickButtonClose);
  connect(pushButton_close, &QPushButton::clicked, this,
          &cvMessageBoxDiskFull::clickButtonClose);
}

cvMessageBoxDiskFull::~cvMessageBoxDiskFull() = default;

void cvMessageBoxDiskFull::setupUi() {
  const DialogFrame frame = BuildBoxFrame(this, "cvMessageBoxDiskFull");
  label_title = frame.title;
  pushButton_close = frame.close;
  label = frame.background;
  pushButton_cancel = MakeButton(this, "pushButton_cancel", 282,
                                 PictureButtonStyle("messagebox_button_close"));
  pushButton_open =
      MakeButton(this, "pushButton_open", 164, PictureButtonStyle("config_button_open"));
  label_content = MakeContent(this);
  setWindowTitle(tr("提示"));
  label_title->setText(tr("提示"));
  label_content->setText(
      tr("下载目录空间不足，下载未开启，\n请将磁盘空间清理后再次点击下载。"));
}

int cvMessageBoxDiskFull::ShowMessage() {
  return RunBox(this, [&] { pushButton_open->setFocus(); });
}

void cvMessageBoxDiskFull::clickButtonOpen() {
  // An absent key reads as empty here, not as the default download folder.
  const QString folder = SettingsFile(SettingsFilePath(), [] {
                           return QString();
                         }).ReadText(SettingsKey::kPath);
  const QString shown = folder.isEmpty() ? QDir::homePath() : folder;
  QDesktopServices::openUrl(QUrl::fromLocalFile(shown));
  qDebug() << QString::fromUtf8("DiskFull 打开文件夹：") << shown;
}

void cvMessageBoxDiskFull::clickButtonClose() {
  reject();
}
