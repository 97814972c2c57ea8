// GameInstallerWidget: the small modal window that shows what the install
// worker does, and the GUI half of its hand-shake. It owns the worker (one
// for the program, started with the window), queues completed downloads for
// it, shows the installing and updating texts with a progress bar and the
// outcome with a confirm button, and answers the worker's requests with a
// folder dialog, a notice or an extraction dialog. The system's close is
// refused while the worker runs; the confirm and close buttons and Esc hide
// the window. An end is shown at once while the game is checked again
// (its row follows that check); it stays until the user confirms or closes
// it, and only then does the worker take the next queued download. The
// folder dialog starts at the download folder once a look found it there
// (else, after a while, at the process's folder).
//
// GUI thread. The worker's signals arrive queued; the window never waits for
// the worker except in StopWorker and its destructor.
#ifndef CVGAME30_INSTALLER_WINDOW_H_
#define CVGAME30_INSTALLER_WINDOW_H_

#include <functional>
#include <memory>

#include <QString>

#include "cvgame30/base_windows.h"
#include "cvgame30/extraction_dialog.h"
#include "cvgame30/folder_dialog.h"
#include "cvgame30/install_form.h"
#include "cvgame30/install_worker.h"
#include "cvgame30/mygame_row_offer.h"
#include "vudoz2iderovuvdelegate/p2sp_records.h"

class QCloseEvent;

// Asks the user for a folder: (caption, start folder, the game's name) ->
// the folder, empty when cancelled.
using FolderChooser = std::function<
    QString(const QString& caption, const QString& start, const QString& game_name)>;

// The program's folder dialog: Qt's own, folders only, titled |caption|,
// with "将《name》安装到：" beside the folder's name when |game_name| is not
// empty. Modal; GUI thread.
QString ChooseInstallFolder(const QString& caption,
                            const QString& start,
                            const QString& game_name);
// The label beside the folder's name in the folder dialog.
QString InstallFolderLabel(const QString& game_name);

// What the window reaches outside itself; the defaults are the program's.
struct InstallerWindowSettings {
  // ChooseInstallFolder.
  FolderChooser choose_folder;
  // How long the folder dialog waits for the look at its start folder.
  int chooser_start_look_ms = kFolderChooserStartLookMs;
  // What each extraction dialog runs (DefaultExtractFunction()).
  ExtractFunction extract;
  // The second the extraction dialog's dots read (the wall clock).
  std::function<int()> second_clock;
  // The games' hand install records, as the my-games rows read them
  // (DefaultHandInstallLookup()).
  HandInstallLookup hand_install;
  InstallWorkerSettings worker;
};
InstallerWindowSettings DefaultInstallerWindowSettings();

// The texts and the bar value the window shows.
// "正在更新《name》..." with "共n个" at the start (|sub_idx| -1) or "i/n" for
// package |sub_idx| when the download has more than one package.
QString PatchStatusText(const QString& name, int package_count, int sub_idx);
// (sub_idx + 1) / count × 100 truncated; 100 for a qualifying full package;
// -1 (ignored by the bar) without packages.
int PackageProgressValue(int sub_idx, int package_count, bool qualifying_full_package);
QString InstallFinishText(p2sp::gid game_id, bool result);
// The text of an archive left to the user to install by hand: the
// extraction's sentence, the folder and the setup program to run there
// (relative to the folder; empty: the game's own, unnamed).
QString HandInstallText(const QString& folder, const QString& setup);
// The text of an installer (or, in a folder |extracted| from an archive
// without a setup, the patcher) that exited 0 without the game: it left the
// install to the setup it opened. That the game is still to be installed
// (the extraction's sentence and the folder when |extracted|), the
// program's name and where to run it again.
QString InstallerEndedText(const QString& folder,
                           const QString& installer,
                           bool extracted);
// The text of an ended install: a hand install's HandInstallText (or
// InstallerEndedText), else
// "游戏安装成功！" (the game was found installed); a failure's
// InstallFinishText with the cause beside it; a stopped or cancelled install
// says only that, and so does a missing package, which is downloaded
// again. |way_on|: what the game's row offers to go on.
QString InstallEndText(p2sp::gid game_id,
                       const InstallOutcome& outcome,
                       InstallWayOn way_on = InstallWayOn::kInstallGame);
QString InstallEndText(p2sp::gid game_id, InstallEnd end);
// The title of an ended install: "安装完成" (the game was found installed),
// for a game left to the user "解压完成" (extracted) or "安装未完成" (the
// installer ended first), "安装失败", "安装已停止", "安装已取消", or
// "正在重新下载" for a missing package downloaded again.
QString InstallEndTitle(const InstallOutcome& outcome);
QString InstallEndTitle(InstallEnd end);
QString PatchFinishText(bool result);
// The text of a patch that exited 0 with the game not updated (it left the
// update to a setup of its own): the patch's name and its folder.
QString PatchLeftText(const QString& folder, const QString& patch);
// The text of an ended patch run: PatchFinishText, PatchLeftText for a
// patch left to the user, the cause beside a failure; a missing patch,
// downloaded again, says only that.
QString PatchEndText(const InstallOutcome& outcome);
// The title of an ended patch run: "更新完成" or "更新失败"; "正在重新下载"
// for a missing patch downloaded again.
QString PatchEndTitle(bool result);
QString PatchEndTitle(const InstallOutcome& outcome);
// What the window says once an archive was extracted for the user to go on.
QString ExtractedFolderText(p2sp::gid game_id, const QString& name);

class GameInstallerWidget : public QLBaseDialog {
  Q_OBJECT

 public:
  GameInstallerWidget(QWidget* parent, Qt::WindowFlags f);
  GameInstallerWidget(QWidget* parent,
                      Qt::WindowFlags f,
                      InstallerWindowSettings settings);
  // Stops the worker, then the base.
  ~GameInstallerWidget() override;

  // Queues |download_id| when its game is not installed or needs an update;
  // nothing without a root or such a download.
  void InstallDownload(p2sp::did download_id);
  void InstallGame(p2sp::did download_id);
  void PatchGame(p2sp::did download_id);

  // Stops the worker and waits for it: a pending request is answered as
  // cancelled and a patch or installer is no longer waited for. The
  // application object calls it before it releases the root.
  void StopWorker();

 public slots:
  void clickButtonClose();
  void slot_ThreadUpdateUIForPatch(p2sp::did download_id, int sub_idx = -1);
  void slot_ThreadUpdateUIForInstall(p2sp::did download_id, int sub_idx = -1);
  void slot_UpdateProgressUI(p2sp::did download_id, int sub_idx = -1);
  void slot_ThreadGameInstallFinish(p2sp::gid game_id,
                                    bool bResult,
                                    InstallOutcome outcome);
  void slot_ThreadGamePatchFinish(p2sp::gid game_id,
                                  bool bResult,
                                  InstallOutcome outcome);
  void slot_WantSavePath(QString caption, QString startDir, QString gameName);
  void slot_WantMessageBox(QString content, QString title);
  void slot_WantUnZipFile(QString archive, QString destDir);
  void slot_ZipNeedtoOpenFolder(p2sp::gid game_id, QString strFolder);

 protected:
  // Refused while the worker runs.
  void closeEvent(QCloseEvent* event) override;
  // An end shown is read once the window ends (confirmed, closed, Esc).
  void done(int result) override;

 private:
  // Has the game checked again (app->RecheckGame), then runs |then|.
  static void RecheckThen(p2sp::gid game_id, std::function<void()> then);
  void ShowInstallEnd(p2sp::gid game_id, InstallOutcome outcome);
  // The end's title and text with the way on that the game's row offers
  // now; |still_missing|: its missing package could not be downloaded
  // again.
  void ShowInstallEndTexts(p2sp::gid game_id,
                           const InstallOutcome& outcome,
                           bool still_missing);
  void ShowPatchEnd(p2sp::gid game_id, bool bResult, InstallOutcome outcome);
  // Shows the end's confirm button and the window; the end now waits to be
  // read.
  void ShowEndToBeRead();
  // Tells the worker that the end was read (once per end).
  void EndRead();
  // Answers the worker's folder request with the user's choice, the dialog
  // started at |start|.
  void AnswerSavePath(const QString& caption,
                      const QString& start,
                      const QString& game_name);
  // Ends the window and asks whether to delete the damaged package of
  // |game_id| and download the game again (yes: the application object
  // does).
  void OfferDownloadAgain(p2sp::gid game_id);
  // Has the application object download the game's missing package again;
  // false when it does not.
  bool DownloadAgain(p2sp::gid game_id);
  void setupUi();
  // The download and its game from the root; false when either is missing.
  bool ReadDownloadAndGame(p2sp::did download_id,
                           p2sp::download* download,
                           p2sp::game* game);

  InstallFormControls form_;
  const InstallerWindowSettings settings_;
  std::unique_ptr<GameInstallThread> worker_;
  // Counts the ends reported: a recheck's late answer touches only the end
  // it was made for, while it is still shown.
  unsigned ends_ = 0;
  // The end shown waits for the user (EndRead).
  bool end_unread_ = false;
  // The install end shown could not have its missing package downloaded
  // again.
  bool end_still_missing_ = false;
  // Counts the worker's folder requests: a look's answer or its time limit,
  // whichever comes first, opens the dialog.
  unsigned save_path_asks_ = 0;
};

#endif  // CVGAME30_INSTALLER_WINDOW_H_
