/*
 * Shows the stored settings in a dialog and writes them back on Apply. Work on folders runs as
 * queued actions, one at a time: inTurn queues, runActions starts, and lookThen carries an action
 * across a PathLook, whose answer comes later so that a slow disk does not hold the window. The
 * disk-space label has a look of its own beside that queue; serial numbers tell current answers
 * from outdated ones. Apply stores the speed limits at the click, then takes a turn to check the
 * folder, store the other values and hand the folder to the root.
 */
#include "cvgame30/config_window.h"

#include <QCheckBox>
#include <QComboBox>
#include <QCompleter>
#include <QDebug>
#include <QDesktopServices>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QIcon>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QPushButton>
#include <QSettings>
#include <QSpinBox>
#include <QStringList>
#include <QTimer>
#include <QUrl>

#include "base/utf_string_conversions.h"
#include "cvgame30/app_delegate.h"
#include "cvgame30/deployment_values.h"
#include "cvgame30/error_texts.h"
#include "cvgame30/folder_dialog.h"
#include "cvgame30/font_pixels.h"
#include "cvgame30/form_style.h"
#include "cvgame30/message_boxes.h"
#include "cvgame30/program_folder.h"
#include "cvgame30/start_with_system.h"
#include "cvgame30/system_functions.h"
#include "platform/volumes.h"
#include "vudoz2iderovuvdelegate/p2sp_interface.h"

namespace {

constexpr int kWidth = 540;
constexpr int kHeight = 396;
constexpr int kSmallPoints = 10;
// 0 lies below the range on purpose of the stored format: it is what an unticked limit is stored
// as. The labels beside the spin boxes spell out 10-2048 as text, so a change of these bounds has
// to be made there too.
constexpr int kMinLimit = 10;    // KB/s
constexpr int kMaxLimit = 2048;  // KB/s

// The network types, in list order: the stored number is the index.
const char* const kNetTypes[] = {"未知类型",     "ISDN",       "ADSL",         "小区宽带",
                                 "有线电视上网", "电力线上网", "卫星通信上网", "其他"};
// The download modes, in list order.
const char* const kDownloadModes[] = {"自定义", "上网优先", "下载优先"};

const char kNoticeTitle[] = "提示";
const char kChoosePath[] = "请选择保存路径";
const char kPathEmpty[] = "保存路径不能为空！";
const char kChooseAgain[] = "请重新选择路径...";
const char kNotNtfs[] =
    "当前磁盘分区为FAT32分区，该分区不支持大于4G的文件，推荐您选择NTFS分区。";
const char kPathWrong[] = "您输入的地址有误，请重新输入！";
const char kDiskSpace[] = "当前磁盘剩余空间：%1";
const char kNoDisk[] = "当前磁盘不存在，请重新选择！";
const char kReadingSpace[] = "正在读取当前磁盘剩余空间…";

// |folder| as the file system names it.
std::string Encoded(const QString& folder) {
  return QFile::encodeName(folder).toStdString();
}

// Whether the look found the folder (a directory) there.
bool FolderThere(const PathLookAnswer& answer) {
  // A plain file at the path counts as no folder, the same as nothing at all.
  return answer.exists && answer.is_directory;
}

// The box for a folder whose look found no writes possible: the look
// program's failure when no look could be made for it.
QString NoWritesText(const PathLookAnswer& answer) {
  return answer.look_program_failed ? LookProgramMissingText() : FolderNotWritableText();
}

QString CheckBoxStyle() {
  // Order matters: a pressed indicator is usually hovered as well, both rules are equally
  // specific, and the later one wins, so :pressed has to follow :hover. The pressed pictures are
  // those of the state the release leads to: an unchecked box being pressed already shows the
  // checked picture.
  const struct {
    const char* state;
    const char* image;
  } kIndicators[] = {
      {":unchecked", "checkbox_config_ucn.png"},
      {":unchecked:hover", "checkbox_config_uch.png"},
      {":unchecked:pressed", "checkbox_config_cp.png"},
      {":checked", "checkbox_config_cp.png"},
      {":checked:hover", "checkbox_config_ch.png"},
      {":checked:pressed", "checkbox_config_ucn.png"},
      {":indeterminate:hover", "checkbox_config_ch.png"},
      {":indeterminate:pressed", "checkbox_config_ucn.png"},
  };
  QString style =
      "QCheckBox\n{\n\tcolor: rgb(255, 255, 255);\n}\n"
      "QCheckBox::indicator\n{\n\twidth: 14px;\n\theight: 14px;\n}\n";
  for (const auto& indicator : kIndicators)
    style += QString("QCheckBox::indicator%1\n{\n\timage: url(%2);\n}\n")
                 .arg(indicator.state, ImagePath(indicator.image));
  return style;
}

// Border images of a sub-control, one per state: normal, hover, pressed,
// disabled.
QString SubControlStyle(const char* selector, const char* base, const char* extra) {
  // The state order decides which picture shows when several states hold at once, since the later
  // of two equally specific rules wins. Only the first rule, without a state, gets |extra|, and
  // its sizes and margins hold for the other states too. For "spinbox_up" the rules use
  // spinbox_up_n.png, then _h, _p and _d.
  const struct {
    const char* state;
    const char* suffix;
  } kStates[] = {{"", "_n"}, {":hover", "_h"}, {":pressed", "_p"}, {":disabled", "_d"}};
  QString style;
  for (const auto& state : kStates)
    style += QString("%1%2\n{\n\t%3border-image: url(%4);\n}\n")
                 .arg(selector, state.state, state.state[0] ? "" : extra,
                      ImagePath(QString(base) + state.suffix + ".png"));
  return style;
}

QString FieldStyle() {
  const QString background = ImagePath("config_lineedit_bkg.png");
  const QString focus = ImagePath("config_lineedit_bkg_focus.png");
  // Each QString part has its %1 and %2 filled before the parts are joined, so the numbering
  // starts again in each of them.
  return QString(
             "QLineEdit, QSpinBox, QComboBox\n{\n\tcolor: rgb(255, 255, 255);\n"
             "\tborder-image: url(%1) 0 5 0 10;\n\tborder-style: solid;\n"
             "\tborder-color: transparent;\n\tborder-width: 0px 5px 0px 10px;\n}\n"
             "QSpinBox:focus, QComboBox:focus\n{\n\tborder-image: url(%2) 0 5 0 10;\n}\n"
             "QLineEdit:focus\n{\n\tbackground: transparent;\n}\n")
             .arg(background, focus) +
         SubControlStyle("QSpinBox::up-button", "spinbox_up",
                         "width: 9px;\n\theight: 6px;\n\tmargin-top: 5px;\n\t") +
         SubControlStyle("QSpinBox::down-button", "spinbox_down",
                         "width: 9px;\n\theight: 6px;\n\tmargin-bottom: 3px;\n\t") +
         QString(
             "QComboBox\n{\n\tpadding: 5px 2px 2px 3px;\n}\n"
             "QComboBox::drop-down\n{\n\twidth: 11px;\n\theight: 8px;\n\ttop: 7px;\n"
             "\tborder-image: url(%1);\n}\n")
             .arg(ImagePath("comboxbox_down_n.png")) +
         SubControlStyle("QComboBox::down-arrow", "comboxbox_down", "") +
         "QComboBox::down-arrow:on\n{\n\ttop: 1px;\n\tleft: 1px;\n}\n"
         "QComboBox QAbstractItemView\n{\n\tborder: 1px solid white;\n"
         "\tbackground-color: rgb(36, 72, 119);\n"
         "\tselection-background-color: rgb(45, 67, 91);\n\tcolor: rgb(255, 255, 255);\n"
         "\tfont: 75 12px \"" +
         QString::fromUtf8(kFontFace) +
         "\";\n}\n"
         "QComboBox QAbstractItemView::item\n{\n\theight: 30px;\n}\n";
}

}  // namespace

// --- DirModel -----------------------------------------------------------------

DirModel::DirModel(QObject* parent) : QFileSystemModel(parent) {
  // "" is every drive: here "/" alone. The folders are read on the model's
  // own thread, and its end waits for that thread; "/" as the root would
  // have it read every entry of "/" at once, and a share mounted there that
  // does not answer would hold the closing of the window.
  setRootPath(QString());
  // Folders only, and no hidden ones, since QDir::Hidden is not among the flags.
  setFilter(QDir::Dirs);
}

QVariant DirModel::data(const QModelIndex& index, int role) const {
  // The first column shows the whole path, "/home/games" instead of "games", so an entry in the
  // completion list can be told from one of the same name elsewhere. Other roles and columns keep
  // the base class's answer.
  if (role == Qt::DisplayRole && index.column() == 0)
    return filePath(index);
  return QFileSystemModel::data(index, role);
}

ConfigWindowServices DefaultConfigWindowServices() {
  // Only the chooser is filled in here. isNtfsVolume uses the look's own answer while
  // file_system_type is empty.
  ConfigWindowServices services;
  services.choose_folder = [](QWidget* parent, const QString& caption,
                              const QString& start) {
    // The program's own dialog on every desktop, in the program's language:
    // QFileDialog::getExistingDirectory's, in a dialog whose end does not
    // wait for a folder that does not answer beside the one chosen.
    return ChooseFolderInDialog(parent, caption, start, FolderDialogLook(),
                                FolderAnswer::kSelectedFileUrl);
  };
  return services;
}

// --- cvConfigWindow -----------------------------------------------------------

cvConfigWindow::cvConfigWindow(QWidget* parent,
                               Qt::WindowFlags f,
                               ConfigWindowServices services)
    : QLBaseDialog(parent, f), services_(std::move(services)) {
  // The order is fixed: setupUi makes the controls that the rest touches, and initSettings makes
  // file_ and default_folder_, which loadSettings reads.
  setupUi();
  scaleFonts();
  setWindowModality(Qt::ApplicationModal);
  for (QComboBox* box : {comboBox_downmode, comboBox_nettype}) {
    auto* view = new QListView(box);
    // The box takes ownership of the view. Its look comes from the QAbstractItemView rules in
    // FieldStyle, which also set the row height of 30 px.
    box->setView(view);
    view->setIconSize(QSize(0, 30));
  }
  dir_model_ = new DirModel(this);
  auto* completer = new QCompleter(dir_model_, this);
  completer->setCaseSensitivity(Qt::CaseInsensitive);
  lineEdit_savepath->setCompleter(completer);
  initSettings();
  loadSettings();
  // Last: loading the values reaches no slot, and Apply starts disabled.
  connectControls();
}

cvConfigWindow::~cvConfigWindow() {
  // initSettings stores values after its last sync; they are written to the file here at the
  // latest.
  if (settings_)
    settings_->sync();
}

bool cvConfigWindow::lookingAtFolder() const {
  // True from the moment an action is queued until the last one ended, and also while only the
  // disk-space label waits for its answer.
  return acting_ || !actions_.empty() || space_look_ != 0;
}

void cvConfigWindow::done(int result) {
  // accept and reject both come through here. Queued actions are dropped, and with action_look_ at
  // 0 the answer of a look still under way no longer matches its serial and is ignored.
  // space_look_ is left alone, so a disk-space answer may still fill the label and the busy cursor
  // stays until then.
  actions_.clear();
  action_look_ = 0;
  acting_ = false;
  choosing_ = false;
  showBusy();
  QLBaseDialog::done(result);
}

// --- Folder actions -----------------------------------------------------------

void cvConfigWindow::inTurn(std::function<void()> action) {
  // An action must not start anything that waits for a folder except through lookThen, which is
  // what keeps its turn open until the answer.
  actions_.push_back(std::move(action));
  runActions();
}

// Starts actions in the order they were queued until one has to wait for a look. Called again when
// that look has been dealt with, from the answer handler in lookThen.
void cvConfigWindow::runActions() {
  while (!acting_ && !actions_.empty()) {
    std::function<void()> action = std::move(actions_.front());
    actions_.pop_front();
    // Set before the call, so that an inTurn reached from inside the action, for example by a
    // click while its notice is open, only queues and does not start a second action in the middle
    // of the first.
    acting_ = true;
    action();
    // With no look pending the action is over and the next may run. Otherwise acting_ stays set,
    // the loop ends, and lookThen's handler closes the turn.
    if (action_look_ == 0)
      acting_ = false;
  }
  showBusy();
}

// Starts a look for the running action and calls |handler| once, with the look's answer or, after
// |give_up_ms| milliseconds, with a default PathLookAnswer, whichever comes first. A |give_up_ms|
// of 0 waits for as long as the look takes.
void cvConfigWindow::lookThen(const PathLookRequest& request,
                              std::function<void(const PathLookAnswer&)> handler,
                              int give_up_ms) {
  // The counter is shared with updateDiskSpaceLabel, so the two kinds of look do not get the same
  // number.
  const unsigned serial = ++looks_made_;
  action_look_ = serial;
  auto answered = [this, serial, handler](const PathLookAnswer& answer) {
    // Dropped when the window ended, or taken already (given up on).
    if (action_look_ != serial)
      return;
    // Cleared before the handler runs: a second call, from the timer or the late look, then finds
    // another value and returns, and a look started by the handler can set its own serial.
    action_look_ = 0;
    handler(answer);
    // Still 0 means that the handler started no further look, so the turn ends and the next action
    // begins. With a chained look, as in selectPathInTurn, the same turn goes on.
    if (action_look_ == 0) {
      acting_ = false;
      runActions();
    }
    showBusy();
  };
  PathLook::Start(request)->WhenAnswered(this, answered);
  if (give_up_ms > 0)
    QTimer::singleShot(give_up_ms, this, [answered] { answered(PathLookAnswer()); });
  showBusy();
}

void cvConfigWindow::showBusy() {
  // The busy cursor shows for either kind of look, so this has to run after each change of
  // action_look_ or space_look_.
  if (action_look_ != 0 || space_look_ != 0)
    setCursor(Qt::BusyCursor);
  else
    unsetCursor();
}

void cvConfigWindow::setupUi() {
  // The style sheet below selects the window by this name; with another one the background rule
  // would no longer match.
  setObjectName("cvConfigWindow");
  resize(kWidth, kHeight);
  // Equal minimum and maximum fix the size, which the absolute geometries below rely on. They also
  // replace the smaller minimum that the base class set.
  setMinimumSize(kWidth, kHeight);
  setMaximumSize(kWidth, kHeight);
  setWindowIcon(QIcon(kWindowIconPath));
  setWindowTitle(tr("设置"));
  setStyleSheet(WindowBackgroundRule("QDialog#cvConfigWindow") + "\n" + CheckBoxStyle() +
                FieldStyle());
  const QFont small = FormFont(kSmallPoints, QFont::Normal);

  auto make_label = [&](const char* name, QRect geometry, const QString& text) {
    auto* made = MakeChild<QLabel>(this, name, geometry, kWhiteTextStyle);
    made->setFont(small);
    made->setText(text);
    return made;
  };
  auto make_check_box = [&](const char* name, QRect geometry, const QString& text) {
    auto* made = MakeChild<QCheckBox>(this, name, geometry);
    made->setFont(small);
    made->setText(text);
    return made;
  };
  auto make_spin_box = [&](const char* name, QRect geometry) {
    auto* made = MakeChild<QSpinBox>(this, name, geometry);
    made->setFont(small);
    made->setRange(kMinLimit, kMaxLimit);
    return made;
  };
  auto make_combo_box = [&](const char* name, QRect geometry) {
    auto* made = MakeChild<QComboBox>(this, name, geometry);
    made->setFont(small);
    made->setFrame(true);
    return made;
  };

  comboBox_nettype = make_combo_box("comboBox_nettype", QRect(240, 200, 141, 22));
  comboBox_nettype->setFocusPolicy(Qt::NoFocus);
  comboBox_nettype->setDuplicatesEnabled(false);
  // Entries are added in table order and applyChecked stores the index, so ADSL is 2. A new type
  // belongs at the end: one put in between would change the meaning of numbers already stored.
  for (const char* type : kNetTypes)
    comboBox_nettype->addItem(tr(type));
  pushButton_openfolder =
      MakeChild<QPushButton>(this, "pushButton_openfolder", QRect(422, 283, 61, 29),
                             PictureButtonStyle("config_button_open"));
  pushButton_close = MakeChild<QPushButton>(this, "pushButton_close",
                                            QRect(511, 3, 22, 22), CloseButtonStyle());
  label_3 = make_label("label_3", QRect(149, 202, 81, 20), tr("上网方式选择："));
  pushButton_apply =
      MakeChild<QPushButton>(this, "pushButton_apply", QRect(181, 350, 111, 29),
                             PictureButtonStyle("config_button_apply"));
  checkBox_applypredownload = make_check_box("checkBox_applypredownload",
                                             QRect(130, 75, 161, 31), tr("启动预下载"));
  checkBox_applypredownload->setToolTip(
      tr("开启此选项，Corvina下载器将自动为您下载游戏补丁。"));
  checkBox_applypredownload->setEnabled(false);
  // The shared check box style is white in every state, so this box needs a rule of its own to
  // look grey while disabled.
  checkBox_applypredownload->setStyleSheet(
      CheckBoxStyle() + "QCheckBox:disabled\n{\n\tcolor: rgb(150, 150, 150);\n}\n");
  label_5 = MakeFrameTitle(this, "label_5", QRect(10, 0, 41, 29));
  label_5->setText(tr("设置"));
  label_4 = make_label("label_4", QRect(149, 234, 81, 20), tr("下载模式选择："));
  pushButton_selectpath =
      MakeChild<QPushButton>(this, "pushButton_selectpath", QRect(354, 283, 61, 29),
                             PictureButtonStyle("config_button_select"));
  checkBox_maxdownloadspeed = make_check_box(
      "checkBox_maxdownloadspeed", QRect(130, 139, 101, 17), tr("最大下载速度"));
  label = make_label("label", QRect(320, 141, 101, 16), "KB/s (10-2048)");
  pushButton_reset =
      MakeChild<QPushButton>(this, "pushButton_reset", QRect(301, 350, 111, 29),
                             PictureButtonStyle("config_button_reset"));
  // The picture covers everything below the title strip (29 + 367 = 396, the window's height). It
  // is made after many of the controls, so the raising loop at the end starts with it; otherwise
  // it would hide them.
  label_6 = MakeChild<QLabel>(
      this, "label_6", QRect(0, 29, 540, 367),
      QString("background-image: url(%1);").arg(ImagePath("config_bkg.png")));
  pushButton_cancel =
      MakeChild<QPushButton>(this, "pushButton_cancel", QRect(420, 350, 111, 29),
                             PictureButtonStyle("config_button_cancel"));
  checkBox_maxupdatespeed = make_check_box("checkBox_maxupdatespeed",
                                           QRect(130, 171, 101, 17), tr("最大上传速度"));
  spinBox_maxuploadspeed =
      make_spin_box("spinBox_maxuploadspeed", QRect(240, 168, 71, 22));
  lineEdit_savepath =
      MakeChild<QLineEdit>(this, "lineEdit_savepath", QRect(130, 281, 216, 28));
  lineEdit_savepath->setFont(small);
  // The user cannot type here: the text changes through the setText and clear calls of this class,
  // after a folder was chosen, refused or reset.
  lineEdit_savepath->setReadOnly(true);
  lineEdit_savepath->setFocusPolicy(Qt::ClickFocus);
  lineEdit_savepath->setAcceptDrops(false);
  lineEdit_savepath->setPlaceholderText(tr(kChoosePath));
  comboBox_downmode = make_combo_box("comboBox_downmode", QRect(240, 232, 141, 22));
  comboBox_downmode->setFocusPolicy(Qt::WheelFocus);
  for (const char* mode : kDownloadModes)
    comboBox_downmode->addItem(tr(mode));
  spinBox_maxdownloadspeed =
      make_spin_box("spinBox_maxdownloadspeed", QRect(240, 136, 71, 22));
  checkBox_applyautostart = make_check_box(
      "checkBox_applyautostart", QRect(130, 45, 171, 31), tr("启动计算机时自动启动"));
  checkBox_applyautostart->setStyleSheet(CheckBoxStyle());
  label_2 = make_label("label_2", QRect(320, 173, 101, 16), "KB/s (10-2048)");
  label_disk_space = make_label("label_disk_space", QRect(130, 315, 351, 20), QString());

  // Bottom to top.
  for (QWidget* control : std::initializer_list<QWidget*>{label_6,
                                                          pushButton_openfolder,
                                                          label,
                                                          pushButton_close,
                                                          label_2,
                                                          comboBox_downmode,
                                                          comboBox_nettype,
                                                          checkBox_applyautostart,
                                                          spinBox_maxuploadspeed,
                                                          label_4,
                                                          label_5,
                                                          checkBox_maxupdatespeed,
                                                          label_3,
                                                          checkBox_maxdownloadspeed,
                                                          pushButton_reset,
                                                          pushButton_selectpath,
                                                          pushButton_apply,
                                                          lineEdit_savepath,
                                                          spinBox_maxdownloadspeed,
                                                          pushButton_cancel,
                                                          checkBox_applypredownload,
                                                          label_disk_space})
    control->raise();
}

void cvConfigWindow::scaleFonts() {
  DialogFrame{label_5}.ScaleFonts();
  // Scaled once from one control and given to all in the list, so they share one size.
  const QFont small = ScaledFont(checkBox_applyautostart->font());
  for (QWidget* control : std::initializer_list<QWidget*>{
           checkBox_applyautostart, checkBox_applypredownload, checkBox_maxdownloadspeed,
           checkBox_maxupdatespeed, comboBox_downmode, comboBox_nettype, label, label_2,
           label_3, label_4, label_6, label_disk_space, lineEdit_savepath,
           spinBox_maxdownloadspeed, spinBox_maxuploadspeed, comboBox_nettype->view()})
    control->setFont(small);
}

void cvConfigWindow::connectControls() {
  connect(pushButton_close, &QPushButton::clicked, this,
          &cvConfigWindow::clickCloseButton);
  connect(pushButton_cancel, &QPushButton::clicked, this,
          &cvConfigWindow::clickCloseButton);
  connect(pushButton_reset, &QPushButton::clicked, this,
          &cvConfigWindow::clickResetButton);
  connect(pushButton_apply, &QPushButton::clicked, this,
          &cvConfigWindow::clickApplyButton);
  connect(pushButton_selectpath, &QPushButton::clicked, this,
          &cvConfigWindow::clickSelectPathButton);
  connect(pushButton_openfolder, &QPushButton::clicked, this,
          &cvConfigWindow::clickOpenFolderButton);
  connect(checkBox_applyautostart, &QCheckBox::stateChanged, this,
          &cvConfigWindow::checkboxautostart_clicked);
  connect(checkBox_maxdownloadspeed, &QCheckBox::stateChanged, this,
          &cvConfigWindow::checkboxdown_clicked);
  connect(checkBox_maxupdatespeed, &QCheckBox::stateChanged, this,
          &cvConfigWindow::checkboxup_clicked);
  connect(spinBox_maxdownloadspeed, QOverload<int>::of(&QSpinBox::valueChanged), this,
          &cvConfigWindow::spin_down_change);
  connect(spinBox_maxuploadspeed, QOverload<int>::of(&QSpinBox::valueChanged), this,
          &cvConfigWindow::spin_up_change);
  connect(comboBox_nettype, QOverload<int>::of(&QComboBox::currentIndexChanged), this,
          &cvConfigWindow::combox_nettype_change);
  connect(comboBox_downmode, QOverload<int>::of(&QComboBox::currentIndexChanged), this,
          &cvConfigWindow::combox_downmode_change);
  connect(lineEdit_savepath, &QLineEdit::editingFinished, this,
          &cvConfigWindow::lineedit_savepath_change_editingFinished);
  connect(lineEdit_savepath, &QLineEdit::textChanged, this,
          &cvConfigWindow::lineedit_savepath_change_textChanged);
  connect(lineEdit_savepath, &QLineEdit::textEdited, this,
          &cvConfigWindow::lineedit_savepath_change_textEdited);
}

// --- Settings -----------------------------------------------------------------

bool cvConfigWindow::isUsableFolder(const QString& folder) const {
  // The default folder passes even when the settings file cannot hold it, because storeFolder can
  // express it by leaving the key out. An empty text never passes.
  return !folder.isEmpty() && (folder == default_folder_ || SettingsFileCanHold(folder));
}

// Decides whether a look may create the folder. Where the answer is no, the folder is still looked
// at, only not made.
bool cvConfigWindow::mayMakeFolder(const QString& folder) const {
  // Not made where downloads keep their files: see DownloadsKeepFilesIn.
  cvgameAppDelegate* app = cvgameAppDelegate::instance();
  return isUsableFolder(folder) &&
         !DownloadsKeepFilesIn(folder, app ? app->getRootInterface() : nullptr);
}

// True says that the value was taken, not that it is on disk: applyLimits and applyChecked also
// check the status after a sync before they go on.
bool cvConfigWindow::store(SettingsKey key, const QVariant& value) {
  if (file_->Write(key, value))
    return true;
  qDebug() << "cvConfigWindow: cannot store" << InfoOf(key).name;
  return false;
}

bool cvConfigWindow::storeFolder(const QString& folder) {
  if (SettingsFileCanHold(folder))
    return store(SettingsKey::kPath, folder);
  // No key stands for the default folder, which file_ gets from the callback it was built with.
  // Callers let a folder that the file cannot hold come here only when it is the default one, so
  // nothing else is lost by removing the key.
  if (file_->Remove(SettingsKey::kPath))
    return true;
  qDebug() << "cvConfigWindow: cannot remove" << InfoOf(SettingsKey::kPath).name;
  return false;
}

void cvConfigWindow::initSettings() {
  if (settings_)
    settings_->sync();
  const SettingsFile file(SettingsFilePath());
  // Asked before anything is stored: the first write creates the file, and the first-run branch
  // below would then be skipped.
  const bool existed = file.Exists();
  settings_ = file.Open();
  default_folder_ = DefaultDownloadFolder();
  // file_ works through the pointer to settings_, so whoever replaces settings_ has to build a new
  // file_ as well, as keepSettingsWithoutAnError does.
  file_.emplace(settings_.get(), [this] { return default_folder_; });
  if (!existed) {
    // The first-run values are the key table's defaults.
    for (SettingsKey key : {SettingsKey::kAutoStart, SettingsKey::kAutoPredownload,
                            SettingsKey::kMaxDownload, SettingsKey::kMaxUpload,
                            SettingsKey::kNetType, SettingsKey::kDownloadMode})
      store(key, DefaultOf(key));
    storeFolder(default_folder_);
    settings_->sync();
  }
  // Also holds right after a first run, and at later openings, when the file cannot hold the
  // default folder: storeFolder then leaves no key behind. Doing it again changes nothing.
  if (!file_->Contains(SettingsKey::kPath) ||
      file_->ReadText(SettingsKey::kPath).isEmpty()) {
    // Made off the GUI thread; the disk-space look that follows makes it as
    // well when it is still missing.
    PathLookRequest make;
    make.path = Encoded(default_folder_);
    make.make_folder = mayMakeFolder(default_folder_);
    if (make.make_folder)
      PathLook::Start(make);
    storeFolder(default_folder_);
  }
  // The system's actual autostart entry wins over the stored value, so the box shows what will
  // really happen even when the entry was changed elsewhere.
  store(SettingsKey::kAutoStart, IsStartWithSystemTicked());
  const int default_net_type = DefaultOf(SettingsKey::kNetType).toInt();
  // The network type likewise comes from its own store, with the table's default where that has
  // none. Writing it back afterwards puts the default there too, so that both places agree.
  store(SettingsKey::kNetType, ReadNetTypeValue(default_net_type));
  if (!WriteNetTypeValue(ReadNetTypeValue(default_net_type)))
    qDebug() << "cvConfigWindow: cannot write Net-Type";
}

void cvConfigWindow::loadSettings() {
  pushButton_apply->setEnabled(false);
  const bool auto_start = file_->ReadBool(SettingsKey::kAutoStart);
  const int max_download = file_->ReadInt(SettingsKey::kMaxDownload);
  const int max_upload = file_->ReadInt(SettingsKey::kMaxUpload);
  const int net_type = file_->ReadInt(SettingsKey::kNetType);
  const int download_mode = file_->ReadInt(SettingsKey::kDownloadMode);
  const QString folder = file_->ReadText(SettingsKey::kPath);

  // A stored limit outside the range is shown bounded, and stored only by
  // Apply.
  checkBox_applyautostart->setChecked(auto_start);
  // A stored 0 means no limit: the box is unticked and its spin box disabled.
  checkBox_maxdownloadspeed->setChecked(max_download != 0);
  checkBox_maxupdatespeed->setChecked(max_upload != 0);
  spinBox_maxdownloadspeed->setEnabled(max_download != 0);
  spinBox_maxuploadspeed->setEnabled(max_upload != 0);
  // A stored 5000 shows as 2048 and a 5 as 10. A 0 shows as 10 in the disabled field, which
  // applyLimits does not read while the box is unticked.
  spinBox_maxdownloadspeed->setValue(qBound(kMinLimit, max_download, kMaxLimit));
  spinBox_maxuploadspeed->setValue(qBound(kMinLimit, max_upload, kMaxLimit));
  // An index outside the list selects nothing.
  comboBox_nettype->setCurrentIndex(net_type);
  comboBox_downmode->setCurrentIndex(download_mode);

  lineEdit_savepath->setText(folder);
  lineEdit_savepath->setPlaceholderText(tr(kChoosePath));

  label_disk_space->clear();
  // The mode is hidden but still loaded above and stored again by applyChecked, so a stored mode
  // that is in the list survives an Apply.
  label_4->hide();
  comboBox_downmode->hide();
  // The folder is made (one level) when missing, then its free space shown.
  updateDiskSpaceLabel(folder, mayMakeFolder(folder));
}

// Starts a look at |folder|, or at the field's text when it is empty, and shows the free space
// once the answer is there. It takes no turn in the action queue and may run beside an action.
void cvConfigWindow::updateDiskSpaceLabel(QString folder, bool make) {
  if (folder.isEmpty())
    folder = lineEdit_savepath->text();
  PathLookRequest request;
  request.path = Encoded(folder);
  request.query_space = true;
  request.make_folder = make;
  // Only the newest look may fill the label. If two calls follow each other with serials 7 and 8,
  // the answer to 7 finds space_look_ at 8 and is dropped, so a slow old disk cannot overwrite the
  // figure of the new one.
  const unsigned serial = ++looks_made_;
  space_look_ = serial;
  label_disk_space->setText(tr(kReadingSpace));
  PathLook::Start(request)->WhenAnswered(this,
                                         [this, serial](const PathLookAnswer& answer) {
                                           if (space_look_ != serial)
                                             return;
                                           showDiskSpace(answer);
                                           showBusy();
                                         });
  showBusy();
}

void cvConfigWindow::showDiskSpace(const PathLookAnswer& answer) {
  // This also drops a disk-space look still under way when folderFinishedInTurn comes here with
  // the newer answer of its own look.
  space_look_ = 0;
  // Nothing is known of the disk: the boxes name the cause.
  if (answer.look_program_failed) {
    label_disk_space->clear();
    return;
  }
  if (!FolderThere(answer)) {
    label_disk_space->setText(tr(kNoDisk));
    return;
  }
  // The folder is there but its free space could not be read: the label goes blank instead of
  // showing a wrong figure.
  if (!answer.space_known) {
    label_disk_space->clear();
    return;
  }
  label_disk_space->setText(
      tr(kDiskSpace)
          .arg(QString::fromStdU16String(FormatByteSize(answer.free_for_caller))));
}

// --- Slots --------------------------------------------------------------------

void cvConfigWindow::clickCloseButton() {
  reject();
}

void cvConfigWindow::clickResetButton() {
  // Queued, so that an earlier action still waiting for its look, such as a chosen folder being
  // checked, cannot overwrite the field after the reset.
  inTurn([this] { resetInTurn(); });
}

// Puts the controls back to their defaults without storing anything; the values take effect with
// the next Apply.
void cvConfigWindow::resetInTurn() {
  checkBox_applyautostart->setChecked(true);
  checkBox_maxdownloadspeed->setChecked(false);
  checkBox_maxupdatespeed->setChecked(false);
  // Set explicitly, because a box that was already unticked sends no stateChanged and its slot
  // does not run.
  spinBox_maxdownloadspeed->setEnabled(false);
  spinBox_maxuploadspeed->setEnabled(false);
  // The spin box bounds this to its range and shows 10. It is the unticked box that makes
  // applyLimits store 0.
  spinBox_maxdownloadspeed->setValue(0);
  spinBox_maxuploadspeed->setValue(0);
  lineEdit_savepath->setText(default_folder_);
  lineEdit_savepath->setPlaceholderText(tr(kChoosePath));
  // An empty argument stands for the field's text, so this has to come after the field got the
  // default folder.
  updateDiskSpaceLabel(QString());
  label_4->hide();
  comboBox_downmode->hide();
  // Needed for the case where every control already had its default value and no change signal
  // enabled the button.
  enableApply();
}

void cvConfigWindow::clickApplyButton() {
  // The limits hold from the click on: they wait for no look at a folder
  // (nor for the folder actions before this one). A field Apply refuses at
  // once (empty, or a folder the file cannot hold) hands nothing over.
  if (isUsableFolder(lineEdit_savepath->text()) && !applyLimits())
    return;
  // Not reached when applyLimits failed, which has shown its notice by then. A field that cannot
  // be used is queued all the same, for applyInTurn to refuse with the fitting notice.
  inTurn([this] { applyInTurn(); });
}

// Stores both limits, hands them to the root and only then syncs the file. The old values are read
// first because the store calls change what file_ answers. With 500 stored and 800 entered, the
// root gets 800 at once; if the sync then fails it gets 500 back, a notice names the file, and the
// answer is false.
bool cvConfigWindow::applyLimits() {
  keepSettingsWithoutAnError();
  // What the root has of the file until the new limits are kept there.
  const int stored_download = file_->ReadInt(SettingsKey::kMaxDownload);
  const int stored_upload = file_->ReadInt(SettingsKey::kMaxUpload);
  bool file_stored = store(
      SettingsKey::kMaxDownload,
      checkBox_maxdownloadspeed->isChecked() ? spinBox_maxdownloadspeed->value() : 0);
  // The operator &= does not short-circuit, so the upload limit is stored even when the download
  // limit could not be.
  file_stored &=
      store(SettingsKey::kMaxUpload,
            checkBox_maxupdatespeed->isChecked() ? spinBox_maxuploadspeed->value() : 0);
  // The root has them before the file is synced, which waits for the disk
  // (long while downloads write to it).
  cvgameAppDelegate* app = cvgameAppDelegate::instance();
  p2sp::interface_root* root = file_stored && app ? app->getRootInterface() : nullptr;
  if (root) {
    ApplyLimitsToRoot(*file_, *root);
    qDebug() << "cvConfigWindow: the limits go to the root";
  }
  settings_->sync();
  // QSettings reports a failed write through its status, and only once it has tried to write, so
  // the status means something after the sync and not before.
  if (!file_stored || settings_->status() != QSettings::NoError) {
    // The root goes back to what the next start finds.
    if (root)
      HandLimitsToRoot(stored_download, stored_upload, *root);
    showNotice(SettingsNotSavedText(QStringList{file_->path()}));
    return false;
  }
  return true;
}

void cvConfigWindow::keepSettingsWithoutAnError() {
  // A settings object keeps its first error: an Apply after a failed one
  // goes through a fresh object.
  if (settings_->status() != QSettings::NoError) {
    // The path is taken from file_ while it still exists. Between this line and the next, file_
    // must not be read from or written to, since the settings object it was built on is gone.
    settings_ = SettingsFile(file_->path()).Open();
    file_.emplace(settings_.get(), [this] { return default_folder_; });
  }
}

void cvConfigWindow::applyInTurn() {
  // Read when the turn comes, not at the click: a folder chosen just before Apply has reached the
  // field by now and is the one applied.
  const QString folder = lineEdit_savepath->text();
  if (folder.isEmpty()) {
    showNotice(tr(kPathEmpty));
    lineEdit_savepath->setPlaceholderText(tr(kPathEmpty));
    lineEdit_savepath->clear();
    return;
  }
  if (!isUsableFolder(folder)) {
    refuseFolder();
    return;
  }
  // Whether files can be made there, off the GUI thread; the rest once the
  // look answered.
  PathLookRequest request;
  // Made absolute and tidied for the look alone: "/data/games/../new/" is checked as "/data/new",
  // while applyChecked gets the field's text as it was.
  request.path = Encoded(QDir::cleanPath(QFileInfo(folder).absoluteFilePath()));
  request.probe_write = true;
  lookThen(request, [this, folder](const PathLookAnswer& answer) {
    if (!answer.writable) {
      showNotice(NoWritesText(answer));
      return;
    }
    // The captured text goes on, not the field's present one, so the folder that is stored is the
    // one the look has checked.
    applyChecked(folder);
  });
}

// The second half of Apply, in the same turn, once files are known to be possible in |folder|. It
// stores the remaining values, has the folder made where that may be done, passes it to the root
// and ends in applyEnd, which closes the window.
void cvConfigWindow::applyChecked(const QString& folder) {
  keepSettingsWithoutAnError();
  // Every value is tried (the limits were stored at the click). A settings
  // file that does not keep them is named, and the window stays open:
  // nothing is handed over that the next start would not find.
  bool file_stored = store(SettingsKey::kAutoStart, checkBox_applyautostart->isChecked());
  file_stored &= store(SettingsKey::kNetType, comboBox_nettype->currentIndex());
  file_stored &= store(SettingsKey::kDownloadMode, comboBox_downmode->currentIndex());
  file_stored &= storeFolder(folder);
  settings_->sync();
  if (!file_stored || settings_->status() != QSettings::NoError) {
    showNotice(SettingsNotSavedText(QStringList{file_->path()}));
    return;
  }

  cvgameAppDelegate* app = cvgameAppDelegate::instance();
  // With no root there is nobody to hand the folder to, but the values are stored and applyEnd
  // still has the autostart entry and the network type to write.
  if (!app || !app->getRootInterface()) {
    applyEnd();
    return;
  }
  // The root got the limits at the click; it gets the stored folder once it
  // is made (one level) where it is missing, off the GUI thread; not where
  // downloads keep their files.
  const QString stored = file_->ReadText(SettingsKey::kPath);
  PathLookRequest request;
  // This is the folder as read back from the settings, so it also holds where storeFolder removed
  // the key instead of writing a path.
  request.path = Encoded(stored);
  request.make_folder = !DownloadsKeepFilesIn(stored, app->getRootInterface());
  // The answer is not looked at: the root gets the folder whether or not it could be made, and
  // ApplyFolderToRoot is told not to try again on this thread.
  lookThen(request, [this](const PathLookAnswer&) {
    // Asked for again because time has passed since the look began; the root found before it is
    // not carried across the wait.
    cvgameAppDelegate* app = cvgameAppDelegate::instance();
    if (p2sp::interface_root* root = app ? app->getRootInterface() : nullptr) {
      qDebug() << "cvConfigWindow: the folder goes to the root";
      ApplyFolderToRoot(*file_, *root, /*make_missing_folder=*/false);
    }
    applyEnd();
  });
}

// Writes the two values kept outside the settings file. Unlike a failure of that file, a failure
// here does not keep the window open: everything not stored is named in one notice, and the window
// closes as accepted.
void cvConfigWindow::applyEnd() {
  QStringList not_stored;
  if (!SetStartWithSystem(checkBox_applyautostart->isChecked())) {
    qDebug() << "cvConfigWindow: cannot change the autostart entry";
    not_stored << StartWithSystemEntryPath();
  }
  if (!WriteNetTypeValue(file_->ReadInt(SettingsKey::kNetType))) {
    qDebug() << "cvConfigWindow: cannot write Net-Type";
    not_stored << QString::fromStdString(NetTypeStorePath());
  }
  if (!not_stored.isEmpty())
    showNotice(SettingsNotSavedText(not_stored));
  // Goes through done, which drops actions queued behind this Apply.
  accept();
}

void cvConfigWindow::clickSelectPathButton() {
  // One dialog for a run of clicks: on a busy machine the dialog shows a
  // while after the click, and a click made before it shows would open
  // another once the first is closed.
  if (choosing_)
    return;
  // Cleared when the dialog has returned, or by done when the window ends before that.
  choosing_ = true;
  inTurn([this] { selectPathInTurn(); });
}

// One turn with two looks: the first finds out where the dialog may start, the second whether
// files can be made in the chosen folder. The field changes only after the second, so a cancelled
// dialog or a refused folder leaves it as it was.
void cvConfigWindow::selectPathInTurn() {
  const QString current = lineEdit_savepath->text();
  // The dialog starts at the field's folder when a look finds it there; one
  // that does not answer soon is not waited for.
  PathLookRequest request;
  request.path = Encoded(current);
  lookThen(
      request,
      [this, current](const PathLookAnswer& answer) {
        // An empty field, a missing folder or a path that is no directory starts the dialog in the
        // process's current folder.
        const QString start = !current.isEmpty() && FolderThere(answer)
                                  ? QDir(current).absolutePath()
                                  : QDir::currentPath();
        const QString chosen = services_.choose_folder(this, tr(kChoosePath), start);
        // Reset before the choice is checked: a click made while the second look runs is a new
        // request and queues a new dialog.
        choosing_ = false;
        if (chosen.isEmpty())
          return;
        if (!isUsableFolder(chosen)) {
          showNotice(tr(kPathWrong));
          return;
        }
        PathLookRequest look;
        look.path = Encoded(QDir::cleanPath(QFileInfo(chosen).absoluteFilePath()));
        look.probe_write = true;
        // Started from inside the first look's handler, which gives action_look_ a new serial, so
        // the turn stays open and later actions wait until this check is done.
        lookThen(look, [this, chosen](const PathLookAnswer& checked) {
          if (!checked.writable) {
            showNotice(NoWritesText(checked));
            return;
          }
          // The change signal of the field enables Apply; nothing is stored yet.
          lineEdit_savepath->setText(chosen);
          updateDiskSpaceLabel(chosen);
        });
      },
      services_.chooser_start_look_ms);
}

void cvConfigWindow::clickOpenFolderButton() {
  inTurn([this] { openFolderInTurn(); });
}

void cvConfigWindow::openFolderInTurn() {
  QString folder = lineEdit_savepath->text();
  // The field is empty after a refused folder; the stored one is opened then.
  if (folder.isEmpty())
    folder = file_->ReadText(SettingsKey::kPath);
  // Made (one level) off the GUI thread when missing, then opened.
  PathLookRequest request;
  request.path = Encoded(folder);
  request.make_folder = mayMakeFolder(folder);
  // The folder is handed to the desktop whatever the look found. The look is there to make it
  // first where that is allowed.
  lookThen(request, [folder](const PathLookAnswer&) {
    // One file URL to the desktop's opener: the folder never becomes part
    // of a command line.
    QDesktopServices::openUrl(QUrl::fromLocalFile(QDir(folder).absolutePath()));
    qDebug() << QString("ConfigWindow 打开文件夹：") << folder;
  });
}

void cvConfigWindow::checkboxautostart_clicked(int) {
  enableApply();
}

void cvConfigWindow::checkboxpredownload_clicked(int) {
  enableApply();
}

void cvConfigWindow::checkboxdown_clicked(int state) {
  enableApply();
  // Disabling keeps the number in the field, so ticking the box again brings the same limit back.
  spinBox_maxdownloadspeed->setEnabled(state == Qt::Checked);
}

void cvConfigWindow::checkboxup_clicked(int state) {
  enableApply();
  spinBox_maxuploadspeed->setEnabled(state == Qt::Checked);
}

void cvConfigWindow::spin_down_change(int) {
  enableApply();
}

void cvConfigWindow::spin_up_change(int) {
  enableApply();
}

void cvConfigWindow::combox_nettype_change(int) {
  enableApply();
}

void cvConfigWindow::combox_downmode_change(int) {
  enableApply();
}

void cvConfigWindow::lineedit_savepath_change_editingFinished() {
  enableApply();
  // Qt sends editingFinished when the field loses focus, which may happen through a click on
  // another button of this window; the check then takes its turn ahead of that button's action.
  inTurn([this] { folderFinishedInTurn(); });
}

void cvConfigWindow::folderFinishedInTurn() {
  const QString folder = QDir::toNativeSeparators(lineEdit_savepath->text());
  // The field may have been emptied by an earlier refusal. The placeholder then repeats the
  // reason, since it shows only while there is no text.
  if (folder.isEmpty()) {
    showNotice(tr(kPathEmpty));
    lineEdit_savepath->setPlaceholderText(tr(kPathEmpty));
    lineEdit_savepath->clear();
    label_disk_space->clear();
    return;
  }
  if (!isUsableFolder(folder)) {
    refuseFolder();
    // The refused folder is passed explicitly, because refuseFolder has just cleared the field
    // that an empty argument would fall back to.
    updateDiskSpaceLabel(folder);
    return;
  }
  // One look off the GUI thread: makes a missing folder (one level, where
  // that may be done), then reads whether it is there, whether files can be
  // made where it would be, its free space and its file system.
  PathLookRequest request;
  request.path = Encoded(folder);
  request.make_folder = mayMakeFolder(folder);
  request.probe_write = true;
  request.query_space = true;
  request.query_file_system = true;
  lookThen(request, [this, folder](const PathLookAnswer& answer) {
    // Tells a folder that existed before from one this look has just made. Only the former goes
    // through the file system check below; a new one is kept without a notice.
    const bool was_there = FolderThere(answer) && !answer.made;
    if (answer.look_program_failed) {
      // Nothing is known of the folder: it is kept, and the cause named.
      showNotice(LookProgramMissingText());
    } else if (was_there) {
      // A false answer covers a file system of another type as well as one that could not be read;
      // either way the field is cleared and asks for another choice.
      if (!isNtfsVolume(folder, answer)) {
        showNotice(tr(kNotNtfs));
        lineEdit_savepath->setPlaceholderText(tr(kChooseAgain));
        lineEdit_savepath->clear();
      }
    } else if (!FolderThere(answer)) {
      // A folder that cannot be made for want of rights says so.
      refuseFolder(answer.writable ? QString() : FolderNotWritableText());
    }
    // The same answer already carries the free space, so the label needs no second look.
    showDiskSpace(answer);
  });
}

void cvConfigWindow::lineedit_savepath_change_textChanged(QString) {
  // textChanged also comes for setText and clear, so a folder set by the chooser or cleared by a
  // refusal enables Apply as well.
  enableApply();
}

void cvConfigWindow::lineedit_savepath_change_textEdited(QString) {
  enableApply();
}

void cvConfigWindow::refuseFolder(const QString& cause) {
  showNotice(cause.isEmpty() ? tr(kPathWrong) : tr(kPathWrong) + "\n" + cause);
  // The placeholder is visible only in an empty field, so together with the clear it keeps the
  // reason in view after the notice is closed.
  lineEdit_savepath->setPlaceholderText(tr(kPathWrong));
  lineEdit_savepath->clear();
}

void cvConfigWindow::enableApply() {
  // Any change enables the button, even one back to the stored value: nothing here compares the
  // controls with the file.
  if (!pushButton_apply->isEnabled())
    pushButton_apply->setEnabled(true);
}

void cvConfigWindow::showNotice(const QString& text) {
  cvMessagebox box(nullptr, {});
  box.ShowMessage(text, tr(kNoticeTitle));
}

bool cvConfigWindow::isNtfsVolume(const QString& folder,
                                  const PathLookAnswer& answer) const {
  // The type from the look is the starting value. A file_system_type service, where there is one,
  // decides in its place and overwrites it through the pointer.
  int64_t type = answer.file_system_type;
  const bool known = services_.file_system_type
                         ? services_.file_system_type(folder.toStdString(), &type)
                         : answer.file_system_known;
  // An unknown type answers false, just like a known one that is not NTFS.
  return known && IsNtfsFileSystemType(type);
}
