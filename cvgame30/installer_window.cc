#include "cvgame30/installer_window.h"

#include <QCloseEvent>
#include <QDebug>
#include <QLabel>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QSystemTrayIcon>

#include "cvgame30/app_delegate.h"
#include "cvgame30/error_texts.h"
#include "cvgame30/folder_dialog.h"
#include "cvgame30/message_boxes.h"
#include "cvgame30/system_functions.h"
#include "vudoz2iderovuvdelegate/p2sp_interface.h"

namespace {

constexpr int kTrayTipMs = 20000;

const char kInstalled[] = "游戏安装成功！";
const char kExtractedForTheUser[] = "游戏解压完成，请手动安装游戏！";
const char kInstallFailed[] = "游戏安装失败！";
const char kInstallFailedTitle[] = "安装失败";
const char kPatchFailedTitle[] = "更新失败";
// A package or a patch that left the download folder is downloaded again,
// and installed or run when that download completes: nothing failed yet.
const char kDownloadingAgainTitle[] = "正在重新下载";

// The tray tip of the games whose patches need the user's help; null for
// the others.
const char* PatchTrayTip(p2sp::gid game_id) {
  switch (game_id) {
    case 16:
    case 1601:
      return "为了确保连续安装过程顺利进行，建议您更新完成后点击“退出”按钮继续安装下一个"
             "更新包";
    case 21:
    case 10:
      return "为确保连续安装顺利进行，建议您更新完毕在运行游戏处点“否”，之后点“X”关闭游戏"
             "，"
             "直至补丁全部安装完毕。";
    default:
      return nullptr;
  }
}

}  // namespace

QString PatchStatusText(const QString& name, int package_count, int sub_idx) {
  if (package_count <= 1)
    return QString("正在更新《%1》...").arg(name);
  if (sub_idx == -1)
    return QString("正在更新《%1》...共%2个").arg(name).arg(package_count);
  return QString("正在更新《%1》...%2/%3").arg(name).arg(sub_idx + 1).arg(package_count);
}

int PackageProgressValue(int sub_idx, int package_count, bool qualifying_full_package) {
  if (qualifying_full_package)
    return 100;
  if (package_count <= 0)
    return -1;
  return static_cast<int>(static_cast<double>(sub_idx + 1) / package_count * 100);
}

QString InstallFinishText(p2sp::gid game_id, bool result) {
  if (!result)
    return QString(kInstallFailed);
  return QString(game_id == 2801 ? kInstalled : kExtractedForTheUser);
}

QString HandInstallText(const QString& folder, const QString& setup) {
  QString text =
      QString(kExtractedForTheUser) + '\n' + QString("游戏已解压到：%1").arg(folder);
  if (!setup.isEmpty())
    return text + '\n' + QString("请运行其中的安装程序：%1").arg(setup);
  return text + '\n' + QString("请运行其中的游戏安装程序。");
}

QString InstallerEndedText(const QString& folder,
                           const QString& installer,
                           bool extracted) {
  if (extracted)
    return QString(kExtractedForTheUser) + '\n' +
           QString("游戏已解压到：%1").arg(folder) + '\n' +
           QString(
               "安装程序 %1 已结束，游戏还没有安装好，请完成它打开的安装或再次运行它。")
               .arg(installer);
  return QString("请手动完成游戏的安装！") + '\n' +
         QString("安装程序 %1 已结束，游戏还没有安装好。").arg(installer) + '\n' +
         QString("请完成它打开的安装，或在 %1 中再次运行它。").arg(folder);
}

QString InstallEndText(p2sp::gid /*game_id*/,
                       const InstallOutcome& outcome,
                       InstallWayOn way_on) {
  // The user's own choices are no failure.
  if (outcome.end == InstallEnd::kStopped || outcome.end == InstallEnd::kCancelled)
    return InstallFailureText(outcome, way_on);
  // Done: left to the user in a folder, or installed by the game's
  // installer or patcher (the game was then found installed).
  if (outcome.end == InstallEnd::kDone) {
    if (outcome.folder.isEmpty())
      return QString(kInstalled);
    return outcome.installer_ended
               ? InstallerEndedText(outcome.folder, outcome.setup, outcome.extracted)
               : HandInstallText(outcome.folder, outcome.setup);
  }
  // Downloaded again: no failure (yet).
  if (outcome.end == InstallEnd::kPackageMissing)
    return InstallFailureText(outcome, way_on);
  return QString(kInstallFailed) + '\n' + InstallFailureText(outcome, way_on);
}

QString InstallEndText(p2sp::gid game_id, InstallEnd end) {
  InstallOutcome outcome;
  outcome.end = end;
  return InstallEndText(game_id, outcome);
}

QString InstallEndTitle(const InstallOutcome& outcome) {
  switch (outcome.end) {
    case InstallEnd::kDone:
      // Left to the user: extracted, or the installer ended before the game
      // was installed.
      if (!outcome.folder.isEmpty())
        return QString(outcome.extracted ? "解压完成" : "安装未完成");
      return QString("安装完成");
    case InstallEnd::kStopped:
      return QString("安装已停止");
    case InstallEnd::kCancelled:
      return QString("安装已取消");
    case InstallEnd::kPackageMissing:
      return QString(kDownloadingAgainTitle);
    default:
      return QString(kInstallFailedTitle);
  }
}

QString InstallEndTitle(InstallEnd end) {
  InstallOutcome outcome;
  outcome.end = end;
  return InstallEndTitle(outcome);
}

QString PatchFinishText(bool result) {
  return result ? QString("游戏更新成功！") : QString("游戏更新失败！");
}

QString PatchLeftText(const QString& folder, const QString& patch) {
  return QString("更新包已运行，请手动完成更新！") + '\n' +
         QString("更新程序 %1 已结束，游戏还没有更新好。").arg(patch) + '\n' +
         QString("请完成它打开的更新，或在 %1 中再次运行它。").arg(folder);
}

QString PatchEndText(const InstallOutcome& outcome) {
  if (outcome.end == InstallEnd::kDone)
    return outcome.folder.isEmpty() ? PatchFinishText(true)
                                    : PatchLeftText(outcome.folder, outcome.setup);
  // Downloaded again: no failure (yet).
  if (outcome.end == InstallEnd::kPackageMissing)
    return InstallFailureText(outcome);
  return PatchFinishText(false) + '\n' + InstallFailureText(outcome);
}

QString PatchEndTitle(bool result) {
  return QString(result ? "更新完成" : kPatchFailedTitle);
}

QString PatchEndTitle(const InstallOutcome& outcome) {
  if (outcome.end == InstallEnd::kPackageMissing)
    return QString(kDownloadingAgainTitle);
  // Left to the user: the patch ended before the game was updated.
  if (outcome.end == InstallEnd::kDone && !outcome.folder.isEmpty())
    return QString("更新未完成");
  return PatchEndTitle(outcome.end == InstallEnd::kDone);
}

QString ExtractedFolderText(p2sp::gid game_id, const QString& name) {
  return game_id == 2801 ? QString("正在安装游戏<<%1>>...").arg(name)
                         : QString("游戏<<%1>>解压完成，请手动安装游戏。").arg(name);
}

QString InstallFolderLabel(const QString& game_name) {
  return QString("将《%1》安装到：").arg(game_name);
}

QString ChooseInstallFolder(const QString& caption,
                            const QString& start,
                            const QString& game_name) {
  FolderDialogLook look;
  look.object_name = "installFolderDialog";
  // Qt's own dialog: the desktop's (GTK's under a gtk3 platform theme)
  // would drop the label naming the game and speak the desktop's language.
  if (!game_name.isEmpty())
    look.name_label = InstallFolderLabel(game_name);
  return ChooseFolderInDialog(nullptr, caption, start, look, FolderAnswer::kSelectedFile);
}

InstallerWindowSettings DefaultInstallerWindowSettings() {
  InstallerWindowSettings settings;
  settings.choose_folder = ChooseInstallFolder;
  settings.extract = DefaultExtractFunction();
  settings.second_clock = nullptr;
  settings.hand_install = DefaultHandInstallLookup();
  settings.worker = DefaultInstallWorkerSettings();
  return settings;
}

GameInstallerWidget::GameInstallerWidget(QWidget* parent, Qt::WindowFlags f)
    : GameInstallerWidget(parent, f, DefaultInstallerWindowSettings()) {}

GameInstallerWidget::GameInstallerWidget(QWidget* parent,
                                         Qt::WindowFlags f,
                                         InstallerWindowSettings settings)
    : QLBaseDialog(parent, f), settings_(std::move(settings)) {
  worker_ = std::make_unique<GameInstallThread>(this, settings_.worker);
  setWindowModality(Qt::ApplicationModal);
  setAttribute(Qt::WA_QuitOnClose, true);
  setupUi();
  ScaleInstallFormFonts(form_);
  form_.pushButton_confirm->setEnabled(false);
  connect(form_.pushButton_close, &QPushButton::clicked, this,
          &GameInstallerWidget::clickButtonClose);
  connect(form_.pushButton_confirm, &QPushButton::clicked, this,
          &GameInstallerWidget::clickButtonClose);
  GameInstallThread* worker = worker_.get();
  connect(worker, &GameInstallThread::sig_UpdateUIForPatch, this,
          &GameInstallerWidget::slot_ThreadUpdateUIForPatch);
  connect(worker, &GameInstallThread::sig_UpdateUIForInstall, this,
          &GameInstallerWidget::slot_ThreadUpdateUIForInstall);
  connect(worker, &GameInstallThread::sig_UpdateProgressUI, this,
          &GameInstallerWidget::slot_UpdateProgressUI);
  connect(worker, &GameInstallThread::sig_GameInstallFinish, this,
          &GameInstallerWidget::slot_ThreadGameInstallFinish);
  connect(worker, &GameInstallThread::sig_GamePatchFinish, this,
          &GameInstallerWidget::slot_ThreadGamePatchFinish);
  connect(worker, &GameInstallThread::sig_WantSavePath, this,
          &GameInstallerWidget::slot_WantSavePath);
  connect(worker, &GameInstallThread::sig_WantMessageBox, this,
          &GameInstallerWidget::slot_WantMessageBox);
  connect(worker, &GameInstallThread::sig_WantUnZipFile, this,
          &GameInstallerWidget::slot_WantUnZipFile);
  connect(worker, &GameInstallThread::sig_ZipNeedtoOpenFolder, this,
          &GameInstallerWidget::slot_ZipNeedtoOpenFolder);
  worker_->start(QThread::InheritPriority);
}

GameInstallerWidget::~GameInstallerWidget() {
  worker_.reset();
}

void GameInstallerWidget::setupUi() {
  form_ = BuildInstallForm(this, "GameInstallerWidget");
  for (QWidget* control : std::initializer_list<QWidget*>{
           form_.label, form_.label_content, form_.label_title, form_.pushButton_confirm,
           form_.pushButton_close, form_.progressBar})
    control->raise();
  setWindowTitle(tr("安装游戏"));
  form_.label_title->setText(tr("安装游戏"));
}

void GameInstallerWidget::StopWorker() {
  if (worker_)
    worker_->Stop();
}

bool GameInstallerWidget::ReadDownloadAndGame(p2sp::did download_id,
                                              p2sp::download* download,
                                              p2sp::game* game) {
  p2sp::interface_root* root = settings_.worker.root();
  return root && root->get_download(download_id, download) &&
         root->get_game(download->gid_, game);
}

void GameInstallerWidget::InstallDownload(p2sp::did download_id) {
  p2sp::interface_root* root = settings_.worker.root();
  p2sp::download download;
  if (!root || !root->get_download(download_id, &download))
    return;
  if (root->game_not_installed(download.gid_))
    InstallGame(download_id);
  else if (root->game_need_upgrade(download.gid_))
    PatchGame(download_id);
}

void GameInstallerWidget::InstallGame(p2sp::did download_id) {
  if (worker_)
    worker_->Enqueue(download_id);
}

void GameInstallerWidget::PatchGame(p2sp::did download_id) {
  if (worker_)
    worker_->Enqueue(download_id);
}

void GameInstallerWidget::clickButtonClose() {
  form_.progressBar->setValue(0);
  close();
  accept();
}

void GameInstallerWidget::slot_ThreadUpdateUIForInstall(p2sp::did download_id, int) {
  form_.pushButton_confirm->setEnabled(false);
  form_.label_title->setText(QString("正在安装游戏"));
  form_.label_content->clear();
  p2sp::download download;
  p2sp::game game;
  if (ReadDownloadAndGame(download_id, &download, &game)) {
    const QString text =
        QString("正在安装游戏《%1》").arg(QString::fromStdU16String(game.name_));
    form_.label_title->setText(text);
    form_.label_content->setText(text);
  }
  show();
}

void GameInstallerWidget::slot_ThreadUpdateUIForPatch(p2sp::did download_id,
                                                      int sub_idx) {
  form_.pushButton_confirm->setEnabled(false);
  form_.label_title->setText(QString("正在更新"));
  form_.label_content->clear();
  p2sp::download download;
  p2sp::game game;
  if (ReadDownloadAndGame(download_id, &download, &game)) {
    const QString name = QString::fromStdU16String(game.name_);
    const int count = static_cast<int>(download.packages_.size());
    form_.label_title->setText(QString("正在更新《%1》...").arg(name));
    form_.label_content->setText(PatchStatusText(name, count, sub_idx));
    cvgameAppDelegate* app = cvgameAppDelegate::instance();
    if (const char* tip = PatchTrayTip(game.gid_); tip && app)
      app->showTrayMessage(QString("即将为您安装更新《%1》").arg(name), QString(tip),
                           QSystemTrayIcon::NoIcon, kTrayTipMs);
  }
  show();
}

void GameInstallerWidget::slot_UpdateProgressUI(p2sp::did download_id, int sub_idx) {
  p2sp::interface_root* root = settings_.worker.root();
  p2sp::download download;
  if (!root || !root->get_download(download_id, &download))
    return;
  const auto package = download.packages_.find(sub_idx);
  const bool full_package = package != download.packages_.end() &&
                            PackageQualifies(root, package->second, true);
  form_.progressBar->setValue(PackageProgressValue(
      sub_idx, static_cast<int>(download.packages_.size()), full_package));
}

void GameInstallerWidget::slot_ThreadGameInstallFinish(p2sp::gid game_id,
                                                       bool bResult,
                                                       InstallOutcome outcome) {
  qDebug() << "game" << game_id << "installed:" << bResult
           << static_cast<int>(outcome.end);
  const unsigned end = ++ends_;
  end_unread_ = false;
  // The game's row follows its recheck (after a look at its folder, which
  // may not answer at once); the end is shown now, and its way on is read
  // again when the recheck answers while this end is still shown.
  QPointer<GameInstallerWidget> self(this);
  RecheckThen(game_id, [self, end, game_id, outcome] {
    if (self && self->ends_ == end && self->end_unread_)
      self->ShowInstallEndTexts(game_id, outcome, self->end_still_missing_);
  });
  ShowInstallEnd(game_id, outcome);
}

void GameInstallerWidget::RecheckThen(p2sp::gid game_id, std::function<void()> then) {
  if (cvgameAppDelegate* app = cvgameAppDelegate::instance())
    app->RecheckGame(game_id, std::move(then));
  else if (then)
    then();
}

void GameInstallerWidget::ShowInstallEnd(p2sp::gid game_id, InstallOutcome outcome) {
  if (outcome.end == InstallEnd::kDamaged) {
    QPointer<GameInstallerWidget> self(this);
    OfferDownloadAgain(game_id);
    // The question was this end's box.
    if (self && self->worker_)
      self->worker_->SetEndRead();
    return;
  }
  // A package that left the download folder is downloaded again; the
  // download installs it when it completes.
  end_still_missing_ =
      outcome.end == InstallEnd::kPackageMissing && !DownloadAgain(game_id);
  ShowInstallEndTexts(game_id, outcome, end_still_missing_);
  ShowEndToBeRead();
}

void GameInstallerWidget::ShowInstallEndTexts(p2sp::gid game_id,
                                              const InstallOutcome& outcome,
                                              bool still_missing) {
  // The way on is what the game's row offers now.
  const InstallWayOn way_on =
      InstallWayOnOf(settings_.worker.root(), game_id, settings_.hand_install);
  if (still_missing) {
    form_.label_title->setText(QString(kInstallFailedTitle));
    form_.label_content->setText(QString(kInstallFailed) + '\n' +
                                 PackageStillMissingText(false, way_on));
    return;
  }
  form_.label_title->setText(InstallEndTitle(outcome));
  form_.label_content->setText(InstallEndText(game_id, outcome, way_on));
}

void GameInstallerWidget::ShowEndToBeRead() {
  form_.pushButton_confirm->setEnabled(true);
  form_.pushButton_confirm->setFocus();
  end_unread_ = true;
  show();
  activateWindow();
}

void GameInstallerWidget::EndRead() {
  if (!end_unread_)
    return;
  end_unread_ = false;
  if (worker_)
    worker_->SetEndRead();
}

void GameInstallerWidget::done(int result) {
  QLBaseDialog::done(result);
  EndRead();
}

void GameInstallerWidget::OfferDownloadAgain(p2sp::gid game_id) {
  // The question is the one box of this end.
  form_.progressBar->setValue(0);
  accept();
  cvgameMessageBoxYesNo box(nullptr, {});
  if (box.ShowMessage(DamagedPackageQuestion(), InstallEndTitle(InstallEnd::kDamaged)) !=
      1)
    return;
  if (cvgameAppDelegate* app = cvgameAppDelegate::instance())
    app->DownloadGameAgain(game_id, cvgameAppDelegate::DownloadAgainCause::kUserAsked);
}

bool GameInstallerWidget::DownloadAgain(p2sp::gid game_id) {
  cvgameAppDelegate* app = cvgameAppDelegate::instance();
  return app && app->DownloadGameAgain(
                    game_id, cvgameAppDelegate::DownloadAgainCause::kPackageMissing);
}

void GameInstallerWidget::slot_ThreadGamePatchFinish(p2sp::gid game_id,
                                                     bool bResult,
                                                     InstallOutcome outcome) {
  ++ends_;
  end_unread_ = false;
  // The game's row follows its recheck; the end is shown now.
  RecheckThen(game_id, nullptr);
  ShowPatchEnd(game_id, bResult, outcome);
}

void GameInstallerWidget::ShowPatchEnd(p2sp::gid game_id,
                                       bool bResult,
                                       InstallOutcome outcome) {
  InstallOutcome shown = outcome;
  if (bResult)
    shown.end = InstallEnd::kDone;
  form_.label_title->setText(PatchEndTitle(shown));
  form_.label_content->setText(PatchEndText(shown));
  // A patch that left the download folder is downloaded again, as a
  // package is; the download runs it when it completes.
  if (outcome.end == InstallEnd::kPackageMissing && !DownloadAgain(game_id)) {
    form_.label_title->setText(PatchEndTitle(false));
    form_.label_content->setText(PatchFinishText(false) + '\n' +
                                 PackageStillMissingText(true));
  }
  ShowEndToBeRead();
}

void GameInstallerWidget::slot_WantSavePath(QString caption,
                                            QString startDir,
                                            QString gameName) {
  // The dialog would read its start folder on this thread: it starts there
  // once a look found it (a download folder on a share that does not answer
  // is not waited for).
  const unsigned ask = ++save_path_asks_;
  QPointer<GameInstallerWidget> self(this);
  LookForChooserStart(
      this, startDir,
      [self, ask, caption, gameName](const QString& start) {
        if (self && self->save_path_asks_ == ask)
          self->AnswerSavePath(caption, start, gameName);
      },
      settings_.chooser_start_look_ms);
}

void GameInstallerWidget::AnswerSavePath(const QString& caption,
                                         const QString& start,
                                         const QString& game_name) {
  QPointer<GameInstallerWidget> self(this);
  const QString folder = settings_.choose_folder(caption, start, game_name);
  if (self && self->worker_)
    self->worker_->SetSavePathAnswer(folder);
}

void GameInstallerWidget::slot_WantMessageBox(QString content, QString title) {
  cvMessagebox box(nullptr, {});
  const int result = box.ShowMessage(content, title);
  if (worker_)
    worker_->SetMessageBoxAnswer(result);
}

void GameInstallerWidget::slot_WantUnZipFile(QString archive, QString destDir) {
  zipCompressWidget dialog(nullptr, {}, settings_.extract, settings_.second_clock);
  // An extraction that did not finish leaves this window's bar where it
  // stopped.
  if (!dialog.UnZipFile(archive, destDir))
    form_.progressBar->setValue(dialog.reached_percent());
  if (worker_)
    worker_->SetUnZipAnswer(dialog.result());
}

void GameInstallerWidget::slot_ZipNeedtoOpenFolder(p2sp::gid game_id, QString strFolder) {
  QString text = QString("游戏安装完成！");
  p2sp::interface_root* root = settings_.worker.root();
  p2sp::game game;
  if (root && root->get_game(game_id, &game))
    text = ExtractedFolderText(game_id, QString::fromStdU16String(game.name_));
  form_.label_content->setText(text);
  OpenFolderSelectFile(strFolder.toStdU16String());
}

void GameInstallerWidget::closeEvent(QCloseEvent* event) {
  if (worker_ && worker_->isRunning())
    event->ignore();
  else
    event->accept();
}
