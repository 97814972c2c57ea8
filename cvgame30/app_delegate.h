// cvgameAppDelegate: the desktop program's application object. One object,
// made on first use by instance(), that builds the program's windows and
// services in a fixed order (init), owns them, turns the P2SP root's and the
// account client's callbacks into queued Qt signals, runs the event loop
// with the tray icon and the quit-request watcher (run), and takes the
// program down again (QuitApp, cleanup). Every view reaches the root, the
// user record, the launcher and the one-dialog-at-a-time flag through it.
//
// The object lives on the GUI thread and all its slots run there; the
// callbacks arrive on the root's worker thread, the thread that runs the
// root's initialisation, and the account client's I/O thread, and cross to
// the GUI thread only through signals whose argument types the constructor
// registers.
//
// Start-up and shutdown are defined in app_delegate.cc, the actions and the
// callbacks in app_delegate_actions.cc, the hand-over to a new updater in
// updater_handover.cc.
#ifndef CVGAME30_APP_DELEGATE_H_
#define CVGAME30_APP_DELEGATE_H_

#include <stddef.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include <QFuture>
#include <QMetaType>
#include <QNetworkReply>
#include <QObject>
#include <QPoint>
#include <QPointer>
#include <QString>
#include <QSystemTrayIcon>
#include <QUrl>
#include <QVariant>
#include <QWidget>

#include "au/client.h"
#include "cvgame30/app_services.h"
#include "cvgame30/game_card_host.h"
#include "cvgame30/password_cipher.h"
#include "vudoz2iderovuvdelegate/p2sp_interface.h"

class GameInfoDetailsWidget;
class GameInstallerWidget;
class GameLauncher;
class GameRefresher;
class HandInstallStore;
class HandInstallWatcher;
class HttpDownloader;
class QTimer;
class UpdateChecker;
class UserManager;
class cvGameInitializeDialog;
class cvgame30;
enum class FolderLook;  // path_look.h

namespace log_service {
class log;
}

namespace platform {
class NamedEvent;
}

// The named event another process sets to ask the program to quit.
extern const char kQuitRequestEventName[];

// Whether |game_id| is installed and plays: the root's playable state, or an
// installed game at or above the server version that has a package to
// pre-download (local states 2 and 3). False without a root.
bool IsGamePlayable(p2sp::interface_root* root, p2sp::gid game_id);

class cvgameAppDelegate : public QObject,
                          public GameCardHost,
                          public p2sp::interface_root_delegate,
                          public au::client_delagete {
  Q_OBJECT

 public:
  // The title of the program's balloons and notices (also of a start's notice
  // shown before the application object's start).
  static constexpr char kProgramName[] = "Corvina下载器";

  // The one object, made on the first call (no parent). Null only when it
  // could not be allocated.
  static cvgameAppDelegate* instance();
  // Clears instance()'s pointer.
  ~cvgameAppDelegate() override;

  // The services init() uses; replace them before init().
  void setServices(AppServices services);
  const AppServices& services() const { return services_; }
  // Where game starts are reported (not owned); null, the default, is the
  // process-wide reporter of log_service::instance.
  void setLaunchAnalytics(log_service::log* analytics) { launch_analytics_ = analytics; }
  // How long the process may go on once releaseServices() has saved what it
  // must before it ends itself (EndProcessAfter); zero, the default: it
  // never does. The program sets it.
  void setQuitDeadline(std::chrono::milliseconds limit) { quit_deadline_ = limit; }

  // Builds windows and services; true when the root initialised and the
  // program may run. An initialisation that failed with an error is told in
  // a notice (InitializeFailureText) before init() returns false.
  bool init();
  // Shows the tray icon and the main window and runs the event loop; -1
  // without a successful init().
  int run();
  // Runs releaseServices(), then unregisters the resource file once no
  // window that draws from it is left (after QuitApp() the windows go when
  // the event loop has ended; else the destructor deletes them and then
  // unregisters the file); initialised becomes false. Safe to call twice.
  void cleanup();

  // The release sequence: lets go of the single-instance block first (a
  // later start is the first one from then on, whatever this process still
  // waits for); waits a while for the record drops still writing and sets
  // the quit's deadline; stops the root timer and hides the main window;
  // stops the install worker and waits for it; uninitialises the root, waits for a
  // running initialisation and releases the root; destroys the account client. Runs once:
  // QuitApp runs it, and cleanup() after the quit-request event or a failed init(), so
  // that neither the root nor the client can call a deleted object.
  void releaseServices();

  p2sp::interface_root* getRootInterface() const override { return root_; }
  UserManager* getUserManager() const;
  GameLauncher* getGameLauncher() const;
  cvgame30* getMainWindow() const;
  GameInfoDetailsWidget* getGameInfoDetailsWidget() const;
  PasswordCipher* getPasswordCipher() { return &cipher_; }
  au::client* getAccountClient() const { return client_; }
  TrayPresenter* getTrayIcon() const;
  QObject* toQObject() override { return this; }
  bool isInitialised() const { return initialised_; }

  bool isDialogShowing() const { return dialog_showing_; }
  void setDialogShowing(bool showing) { dialog_showing_ = showing; }

  void showTrayMessage(QString title,
                       QString message,
                       QSystemTrayIcon::MessageIcon icon,
                       int msecs);
  void gotoAllGames();

  // Actions of the windows (GUI thread). The account texts go to the client
  // in GBK; RequestToken and DoLogin send nothing and answer false when a
  // text has no GBK form, DoLogout then sends nothing. Neither a token nor
  // a password digest is written to the debug output.
  bool DownloadGame(p2sp::gid game_id) override;
  // Why a game's download is made again.
  enum class DownloadAgainCause {
    kPackageMissing,  // the installer found a package or a patch gone
    kUserAsked,       // the user chose to replace a damaged package
  };
  // Deletes the game's download with its packages and, once the root
  // reports it removed, adds the game's download again: the first install
  // of a game not installed, the update its plan names (a full package or
  // patches) of an installed one; an add the root refuses is said in a box.
  // True when that is under way. False without a root, and for a missing
  // package when the download at hand is one that this made and that
  // completed without being started (the engine found its file whole), so
  // that a package the installer cannot see is not downloaded again and
  // again. GUI thread.
  bool DownloadGameAgain(p2sp::gid game_id, DownloadAgainCause cause);
  bool UpgradeGame(p2sp::gid game_id) override;
  bool LaunchGame(p2sp::gid game_id) override;
  bool RequestToken(int isAgent,
                    QString userName,
                    int uid,
                    QString agentName,
                    QString agentAccount,
                    int appId);
  bool DoLogin(QString name, QString password);
  void DoLogout();
  void ShowGameDetails(p2sp::gid game_id) override;
  // Rechecks every game at once, this thread waiting until every check
  // answered: the program's root has the look program read the games'
  // folders, and a folder that does not answer holds this thread until it
  // answers. For tests and measurements: the windows use the two below.
  void RecheckAllGames();
  // Rechecks every game the root knows, each on its own as RecheckGame does:
  // a game whose folder does not answer holds no other game's recheck, and
  // is rechecked once it answers. GUI thread.
  void RecheckAllGamesOnceTheirFoldersAnswer();
  // Rechecks the game without the GUI thread waiting on its folder (a look
  // at its program, then the checks' reads off the GUI thread, applied on
  // it; GameRefresher); a call while its recheck is under way is folded
  // into one more after it. Once a recheck begun after the call is applied,
  // sigRefreshGameList is emitted and |then| runs (also without a root).
  // A caller that shows something at once passes no |then| and lets the
  // views follow sigRefreshGameList. |then| does not run once the services
  // are released. GUI thread.
  void RecheckGame(p2sp::gid game_id, std::function<void()> then = {});
  void notifyP2SPInfoUpdated() override;
  void notifyGameInstallBlockItem(p2sp::gid game_id, bool blocked);
  // The install worker begins to install (or patch) the game: its row, greyed
  // since its download was queued, now says it installs.
  void notifyGameInstallBeginItem(p2sp::gid game_id);
  void showP2SPError(QString title, p2sp::p2sp_error err);

  // p2sp::interface_root_delegate.
  void on_initialize_progress(p2sp::p2sp_error err,
                              unsigned step,
                              unsigned total) override;
  void on_download_added(p2sp::did id, p2sp::p2sp_error err) override;
  void on_download_started(p2sp::did id, p2sp::p2sp_error err) override;
  void on_download_stoped(p2sp::did id, p2sp::p2sp_error err) override;
  void on_download_removed(p2sp::did id, p2sp::p2sp_error err) override;
  void on_download_completed(p2sp::did id) override;
  void on_download_error(p2sp::did id, p2sp::p2sp_error err) override;
  void on_download_progress(p2sp::did id, float ratio) override;
  void on_download_speed(p2sp::did id,
                         unsigned download_rate,
                         unsigned upload_rate) override;
  void on_total_speed(unsigned download_rate, unsigned upload_rate) override;

  // au::client_delagete.
  void on_logout(au::ErrorCode code, const std::string& username, size_t status) override;
  void on_login(au::ErrorCode code,
                const std::string& username,
                int userid,
                size_t status,
                au::STRU_AULOGINUSERINFO* info) override;
  void on_token(au::ErrorCode code,
                const std::string& username,
                int gameid,
                const std::string& token,
                size_t status) override;
  void on_bussiness_token(au::ErrorCode code,
                          const std::string& username,
                          int gameid,
                          const std::string& token,
                          size_t status,
                          int nBussinessID,
                          const std::string& strReserved) override;
  void on_error(int pkgType, au::ErrorCode code, size_t errcode) override;

 signals:
  void RootInterfaceInitProgress(p2sp::p2sp_error err, size_t cur, size_t total);
  void RootInterfaceValuabled();
  void sigRefreshGameList();
  void P2SPInfoUpdated();
  void UserLogin();
  void sig_login_onlogin(au::ErrorCode code,
                         QString uname,
                         qint64 uid,
                         size_t errcode,
                         QVariant UInfo);
  void sig_login_onlogout(au::ErrorCode code, QString uname, size_t errcode);
  void sig_login_ontoken(au::ErrorCode code,
                         QString name,
                         int gid,
                         QString token,
                         size_t errcode);
  void sig_login_onbussiness_token(au::ErrorCode code,
                                   QString name,
                                   int gid,
                                   QString token,
                                   size_t errcode,
                                   int nBussinessID,
                                   QString strReserved);
  void sig_login_onerror(int pkgType, au::ErrorCode code, size_t errcode);
  void sig_p2sp_download_error(p2sp::did download_id, p2sp::p2sp_error err);
  void sig_GameInstall_BlockItem(p2sp::gid game_id, bool blocked);
  void sig_GameInstall_BeginItem(p2sp::gid game_id);
  void AppWillQuit();

 public slots:
  void rooTimerOut();
  void SigletonAppMessage(QString message);
  void clickLoginButton();
  void clickRegisterButton();
  void clickMygameButton();
  void clickAllgameButton();
  void clickPayButton();
  void clickServiceButton();
  void clickConfigButton();
  void clickMinimizeButton();
  void clickCloseButton();
  void showMainWidget();
  void showPopflowWidget();
  void SetpreDownloadAction();
  void StartAllTask();
  void StopAllTask();
  void AboutQLDownloader();
  void QuitApp();
  void systrayActivated(QSystemTrayIcon::ActivationReason reason);
  void clickedSystrayMessage();
  void slot_login_onlogin(au::ErrorCode code,
                          QString uname,
                          qint64 uid,
                          size_t errcode,
                          QVariant UInfo);
  void slot_login_onlogout(au::ErrorCode code, QString uname, size_t errcode);
  void slot_login_ontoken(au::ErrorCode code,
                          QString name,
                          int gid,
                          QString token,
                          size_t errcode);
  void slot_login_onbussiness_token(au::ErrorCode code,
                                    QString name,
                                    int gid,
                                    QString token,
                                    size_t errcode,
                                    int nBussinessID,
                                    QString strReserved);
  void slot_login_onerror(int pkgType, au::ErrorCode code, size_t errcode);
  void slot_p2sp_download_error(p2sp::did download_id, p2sp::p2sp_error err);
  void ShowInstallAnimation(p2sp::gid game_id,
                            QPoint globalPosFrom,
                            QPoint globalPosTo) override;
  void ShowInstallAnimation(p2sp::gid game_id, QPoint globalPosFrom);
  void SlotHttpDownloadFinished(QUrl req, QString dstSaveFile);
  void SlotHttpNetworkError(QNetworkReply::NetworkError errorCode);
  void SlotHttpReplyCurrentProgress(qint64 _curDown, qint64 totalSize);
  void SlotNeedForUpdate(bool bNeed);

 private slots:
  void slot_AppWillQuit();

 private:
  cvgameAppDelegate();

  void loadConfig();
  void applyRootSettings();
  // Whether a window that draws from the resource file still exists.
  bool hasWindows() const;
  // Unregisters the resource file of init(), once.
  void unregisterResource();
  // The quit-request watcher's body, and its end: clears the flag,
  // interrupts the watcher's wait and joins it.
  void watchQuitRequest();
  void stopWatcher();
  // Whether the tray icon is shown by a tray host: the main window may hide
  // to it.
  bool hasTrayHost() const;
  // Keeps the tray icon's windows out of reach of the application-modal
  // windows (the extraction dialog, the installer and details windows, the
  // message boxes), so that the tray's menu opens while one is up.
  bool eventFilter(QObject* watched, QEvent* event) override;
  void keepTrayReachable();
  // Puts the main window in the middle of the screen before its first show,
  // and keeps it where it is (or was moved to) when it is shown again.
  void placeMainWindow();
  // The hand-over to a new updater (configuration value 55): installs a
  // staged one whose MD5 the checker reported, or fetches it into the staging
  // folder (SlotHttpDownloadFinished installs it then).
  void CheckNeedUpdate();

  // Acts on add_task's answer: true for a new download (P2SPInfoUpdated); a
  // completed download over the same versions goes to the installer; any
  // other answer is shown in a box titled |error_title|.
  bool takeAddedTask(p2sp::did download_id,
                     p2sp::p2sp_error err,
                     const QString& error_title);
  // A connect to the deployment's account server and port.
  void connectAccountServer();
  // Hands a completed download to the installer window. GUI thread.
  void installDownload(p2sp::did download_id);
  // How long a balloon shows.
  static constexpr int kBalloonMs = 20000;
  // Shows the balloon on the GUI thread; from any thread.
  void postTrayMessage(QString title, QString message, QSystemTrayIcon::MessageIcon icon);
  // The critical balloon |format| with %1 the sentence of |err| for download
  // |id|, shown on the GUI thread; from any thread. The sentence of a
  // package file that could not be made waits for a look at the download's
  // folder (lookAtFailedFolder).
  // |dropped|: the error of a new download's add, which the root dropped
  // (P2spAddFailureText).
  void postP2spErrorMessage(QString format,
                            p2sp::p2sp_error err,
                            p2sp::did id,
                            bool dropped = false);
  // Calls |done| on the GUI thread with what a look found of |folder| for
  // the error |err| (whether files can be made there, or that the look
  // program failed): at once for an error that is no package file's
  // (kWritable), else once a look at the folder off the GUI thread
  // answered (the folder may sit on a share that does not answer: nothing
  // waits for it). An empty |folder| is the download folder of the
  // settings. GUI thread.
  void lookAtFailedFolder(p2sp::p2sp_error err,
                          QString folder,
                          std::function<void(FolderLook)> done);
  // The folder of the files of download |id| as the root has it; empty when
  // there is no such download. Any thread.
  QString folderOfDownload(p2sp::did id);
  // Runs |call| on the GUI thread, in posting order; from any thread.
  void postToGui(std::function<void()> call);
  // The debug line and the balloon of one of the four task callbacks
  // (worker thread).
  enum class TaskEvent { kAdded, kStarted, kStoped, kRemoved };
  void reportTaskEvent(TaskEvent event, p2sp::did id, p2sp::p2sp_error err);
  // The name of the download's game as the root has it; false when the
  // root, the download or the game is missing. Any thread.
  bool gameNameOfDownload(p2sp::did id, QString* name);
  // The balloon and the install of a completed download: "下载任务已完成"
  // only when it was started (downloaded) in this run; a download that found
  // its package kept whole says so. GUI thread.
  void takeCompletedDownload(p2sp::did id);

  // Drops the hand install record that the removed download |id| left, if
  // any: the file is written off the GUI thread, and P2SPInfoUpdated follows
  // once it is. GUI thread.
  void forgetHandInstallOf(p2sp::did id);

  // Adds the download of |game_id| that DownloadGameAgain makes once the
  // old one is removed. GUI thread.
  bool addDownloadAgain(p2sp::gid game_id);

  // GUI thread: downloads started in this run; the games to download again
  // once their download (the key) is removed; by game, the download that
  // DownloadGameAgain added, until it starts.
  std::set<p2sp::did> started_downloads_;
  std::map<p2sp::did, p2sp::gid> download_again_;
  std::map<p2sp::gid, p2sp::did> added_again_;
  // GUI thread: the game and the package keys of each download handed to
  // the installer, whose delete drops a hand install record of them.
  struct InstalledPackages {
    p2sp::gid game_id = 0;
    std::set<std::string> md5s;
  };
  std::map<p2sp::did, InstalledPackages> installed_packages_;
  // The folders of the new downloads whose add failed for a package file,
  // noted when the root reported it (it drops such a download right after)
  // for the box of slot_p2sp_download_error.
  std::mutex failed_adds_mutex_;
  std::map<p2sp::did, QString> failed_add_folders_;  // guarded by failed_adds_mutex_
  // The rechecks of the games, made on first use and ended with the
  // services.
  GameRefresher* refresher();
  std::unique_ptr<GameRefresher> refresher_;
  // The record drops of forgetHandInstallOf still writing the records file
  // off the GUI thread: releaseServices waits for them a while, so that a
  // delete right before the quit is not undone at the next start.
  struct RecordDrops {
    std::mutex mutex;
    std::condition_variable done;
    int running = 0;  // guarded by mutex
  };
  const std::shared_ptr<RecordDrops> record_drops_ = std::make_shared<RecordDrops>();
  // Re-checks the games left to their own setup from init() until the
  // services are released.
  std::shared_ptr<HandInstallWatcher> hand_install_watcher_;
  // The program's hand install records, whose notice shows a balloon from
  // init() until the services are released.
  std::shared_ptr<HandInstallStore> hand_installs_;

  AppServices services_;
  bool initialised_ = false;
  QTimer* root_timer_ = nullptr;
  bool dialog_showing_ = false;
  // QuitApp schedules the deletion of these; the destructor deletes what
  // is left.
  QPointer<TrayPresenter> tray_;
  QPointer<cvgame30> main_window_;
  QPointer<GameInfoDetailsWidget> details_window_;
  QPointer<cvGameInitializeDialog> init_dialog_;
  // The last install animation started (a GameInstallAnimatingWidget, a
  // child of the main window when there is one).
  QPointer<QWidget> install_animation_;
  QPointer<GameInstallerWidget> installer_window_;
  QPointer<GameLauncher> launcher_;
  QPointer<UserManager> user_manager_;
  au::client* client_ = nullptr;
  p2sp::interface_root* root_ = nullptr;
  PasswordCipher cipher_;
  HttpDownloader* downloader_ = nullptr;
  UpdateChecker* update_checker_ = nullptr;

  // The root's initialisation on the global thread pool; released roots wait
  // for it.
  QFuture<void> initialization_;
  // The registered resource file, for cleanup().
  QString resource_path_;
  bool resource_registered_ = false;
  class QTranslator* translator_ = nullptr;
  DeploymentValues deployment_;
  // init() made services_' deployment values the program's; the destructor
  // lets them go.
  bool deployment_source_set_ = false;
  bool released_ = false;
  std::chrono::milliseconds quit_deadline_{0};
  log_service::log* launch_analytics_ = nullptr;

  // The quit-request watcher: the flag it reads after its wait, its event
  // (made before the thread starts, so run() can always wake it).
  std::atomic<bool> watching_{false};
  std::unique_ptr<platform::NamedEvent> quit_event_;
  std::thread watcher_;
};

Q_DECLARE_METATYPE(au::STRU_AULOGINUSERINFO)
Q_DECLARE_METATYPE(au::ErrorCode)
Q_DECLARE_METATYPE(p2sp::p2sp_error)

#endif  // CVGAME30_APP_DELEGATE_H_
