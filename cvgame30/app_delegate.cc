#include "cvgame30/app_delegate.h"

#include <errno.h>
#include <sys/stat.h>

#include <chrono>
#include <optional>
#include <string>
#include <utility>

#include <QApplication>
#include <QDebug>
#include <QDir>
#include <QDomDocument>
#include <QEvent>
#include <QFile>
#include <QGuiApplication>
#include <QMutex>
#include <QMutexLocker>
#include <QResource>
#include <QScreen>
#include <QTimer>
#include <QTranslator>

#include "cvgame30/about_widget.h"
#include "cvgame30/config_window.h"
#include "cvgame30/details_window.h"
#include "cvgame30/error_texts.h"
#include "cvgame30/game_launcher.h"
#include "cvgame30/game_refresher.h"
#include "cvgame30/hand_install.h"
#include "cvgame30/hand_install_watcher.h"
#include "cvgame30/initialize_dialog.h"
#include "cvgame30/installer_window.h"
#include "cvgame30/main_window.h"
#include "cvgame30/message_boxes.h"
#include "cvgame30/path_look.h"
#include "cvgame30/program_folder.h"
#include "cvgame30/quit_deadline.h"
#include "cvgame30/settings_file.h"
#include "cvgame30/systray_menu.h"
#include "cvgame30/update_checker.h"
#include "cvgame30/user_manager.h"
#include "cvgame30/web_link.h"
#include "platform/descriptor_reserve.h"
#include "platform/named_event.h"
#include "updater/launch_identifier.h"
#include "vudoz2iderovuvdelegate/p2sp_config.h"

const char kQuitRequestEventName[] = "062781A9-01E3-836E-0C42-B585B9DA06FC";

namespace {

constexpr int kRootTimerMs = 1000;
// How long one wait of the quit-request watcher lasts before it waits anew.
constexpr std::chrono::milliseconds kQuitRequestRetest(1000);
// How long the start waits for a look at the download folder.
constexpr std::chrono::seconds kStartFolderLook(3);
// How long the quit waits for record drops still writing.
constexpr std::chrono::seconds kRecordDropsWait(5);

const char kLocalGameList[] = ":/files/Resources/files/p2sp_game_list.xml";
const char kStyleSheet[] = ":/cvgame30/Resources/qss/style.qss";
const char kTranslation[] = ":/translations/Resources/tanslations/qt_%1.qm";
// The program speaks Chinese whatever the user's locale: Qt's own dialogs
// and buttons too.
const char kProgramLanguage[] = "zh_CN";
const char kMinimisedToTray[] = "Corvina下载器已经最小化到托盘，关闭请右击托盘图标";

cvgameAppDelegate* g_instance = nullptr;

QMutex& InstanceMutex() {
  static QMutex mutex;
  return mutex;
}

// Tells a waiting updater that the program has ended: at the end of the run,
// and from the quit's bound when the end waits on a folder past it. The
// event lives in the user's runtime folder, never on a share.
void TellTheUpdater() {
  platform::NamedEvent handover;
  const std::optional<platform::NamedEvent::Opened> opened =
      handover.CreateOrOpen(updater::kLaunchIdentifier);
  if (opened == platform::NamedEvent::Opened::kAlreadyExisted)
    (void)handover.Set();
}

}  // namespace

cvgameAppDelegate* cvgameAppDelegate::instance() {
  QMutexLocker lock(&InstanceMutex());
  if (!g_instance)
    g_instance = new cvgameAppDelegate();
  return g_instance;
}

cvgameAppDelegate::cvgameAppDelegate()
    : QObject(nullptr), services_(DefaultAppServices()), root_timer_(new QTimer(this)) {
  downloader_ = new HttpDownloader(this);
  qRegisterMetaType<au::STRU_AULOGINUSERINFO>("au::STRU_AULOGINUSERINFO");
  qRegisterMetaType<au::ErrorCode>("au::ErrorCode");
  qRegisterMetaType<size_t>("size_t");
  qRegisterMetaType<QVariant>("QVariant");
  qRegisterMetaType<p2sp::did>("p2sp::did");
  qRegisterMetaType<p2sp::gid>("p2sp::gid");
  qRegisterMetaType<p2sp::p2sp_error>("p2sp::p2sp_error");
  qRegisterMetaType<QSystemTrayIcon::MessageIcon>("QSystemTrayIcon::MessageIcon");
  connect(downloader_, &HttpDownloader::SignalDownloadFinished, this,
          &cvgameAppDelegate::SlotHttpDownloadFinished);
  connect(downloader_, &HttpDownloader::SignalNetworkError, this,
          &cvgameAppDelegate::SlotHttpNetworkError);
  connect(downloader_, &HttpDownloader::SignalReplyCurrentProgress, this,
          &cvgameAppDelegate::SlotHttpReplyCurrentProgress);
  root_timer_->setInterval(kRootTimerMs);
  connect(root_timer_, &QTimer::timeout, this, &cvgameAppDelegate::rooTimerOut);
}

cvgameAppDelegate::~cvgameAppDelegate() {
  releaseServices();
  stopWatcher();
  delete install_animation_.data();
  delete installer_window_.data();
  delete details_window_.data();
  delete main_window_.data();
  delete launcher_.data();
  delete tray_.data();
  unregisterResource();
  if (deployment_source_set_)
    SetDeploymentValuesSource(nullptr);
  QMutexLocker lock(&InstanceMutex());
  if (g_instance == this)
    g_instance = nullptr;
}

void cvgameAppDelegate::setServices(AppServices services) {
  services_ = std::move(services);
}

UserManager* cvgameAppDelegate::getUserManager() const {
  return user_manager_;
}

GameLauncher* cvgameAppDelegate::getGameLauncher() const {
  return launcher_;
}

cvgame30* cvgameAppDelegate::getMainWindow() const {
  return main_window_;
}

GameInfoDetailsWidget* cvgameAppDelegate::getGameInfoDetailsWidget() const {
  return details_window_;
}

TrayPresenter* cvgameAppDelegate::getTrayIcon() const {
  return tray_;
}

bool cvgameAppDelegate::hasTrayHost() const {
  return tray_ && tray_->isAvailable();
}

bool cvgameAppDelegate::eventFilter(QObject* watched, QEvent* event) {
  // A window's show event comes before the toolkit blocks the other windows.
  if (event->type() == QEvent::Show && watched->isWidgetType()) {
    const auto* widget = static_cast<QWidget*>(watched);
    if (widget->isWindow() && widget->windowModality() == Qt::ApplicationModal)
      keepTrayReachable();
  }
  return QObject::eventFilter(watched, event);
}

void cvgameAppDelegate::keepTrayReachable() {
  if (!tray_)
    return;
  // A group leader is blocked only by modal windows of its own.
  for (QWidget* icon : tray_->iconWidgets())
    icon->setAttribute(Qt::WA_GroupLeader, true);
}

bool cvgameAppDelegate::init() {
  released_ = false;
  if (!services_.program_folder.isEmpty())
    SetProgramFolder(services_.program_folder);
  if (services_.download_roots)
    SetDownloadRootsSource(services_.download_roots);
  // Every reader of a deployment value goes through one route from here on.
  SetDeploymentValuesSource(services_.deployment_values);
  deployment_source_set_ = true;
  deployment_ = CurrentDeploymentValues();
  cipher_.SetPassphrase(deployment_.passphrase);

  // 1. The external resource file.
  resource_path_ = ResourceFilePath();
  if (!QResource::registerResource(resource_path_)) {
    qDebug() << "cannot register" << resource_path_;
    // The program ends here: the user learns why and what to do.
    const QString failure = ResourceFileMissingText();
    qDebug().noquote() << "cvgameAppDelegate::init cannot start:" << failure;
    cvMessagebox box(nullptr, {});
    box.NameButtonsInWords();
    box.ShowMessage(failure, QString(kProgramName));
    initialised_ = false;
    return false;
  }
  resource_registered_ = true;

  // 2. The translator of Qt's own texts (the program's are UTF-8 Chinese
  // throughout; no 8-bit codec).
  translator_ = new QTranslator(qApp);
  if (translator_->load(QString(kTranslation).arg(kProgramLanguage))) {
    QCoreApplication::installTranslator(translator_);
  } else {
    delete translator_;
    translator_ = nullptr;
  }

  // 3. The style sheet.
  QString style;
  QFile style_file(kStyleSheet);
  if (style_file.open(QIODevice::ReadOnly))
    style = QString::fromUtf8(style_file.readAll());
  if (auto* application = qobject_cast<QApplication*>(QCoreApplication::instance()))
    application->setStyleSheet(style);

  // 5.
  connect(this, &cvgameAppDelegate::AppWillQuit, this,
          &cvgameAppDelegate::slot_AppWillQuit, Qt::UniqueConnection);
  connect(this, &cvgameAppDelegate::sig_p2sp_download_error, this,
          &cvgameAppDelegate::slot_p2sp_download_error, Qt::UniqueConnection);

  // 6.-8. The main window, the details window, the tray icon.
  if (!main_window_) {
    main_window_ = new cvgame30(nullptr, {});
    connect(main_window_, &cvgame30::LoginButtonClicked, this,
            &cvgameAppDelegate::clickLoginButton);
  }
  if (!details_window_)
    details_window_ = new GameInfoDetailsWidget(nullptr, {});
  if (!tray_) {
    qApp->installEventFilter(this);
    tray_ = services_.make_tray(this);
    connect(tray_, &TrayPresenter::activated, this, &cvgameAppDelegate::systrayActivated);
    connect(tray_, &TrayPresenter::messageClicked, this,
            &cvgameAppDelegate::clickedSystrayMessage);
  }

  // 9. A later start's message (only the single-instance application has it).
  QCoreApplication* application = QCoreApplication::instance();
  if (application->metaObject()->indexOfSignal("messageAvailable(QString)") >= 0)
    connect(application, SIGNAL(messageAvailable(QString)), this,
            SLOT(SigletonAppMessage(QString)), Qt::UniqueConnection);

  // 10. The account client.
  if (!client_ && services_.create_client)
    client_ = services_.create_client(this);
  if (client_) {
    connectAccountServer();
    connect(this, &cvgameAppDelegate::sig_login_onlogin, this,
            &cvgameAppDelegate::slot_login_onlogin, Qt::UniqueConnection);
    connect(this, &cvgameAppDelegate::sig_login_onlogout, this,
            &cvgameAppDelegate::slot_login_onlogout, Qt::UniqueConnection);
    connect(this, &cvgameAppDelegate::sig_login_ontoken, this,
            &cvgameAppDelegate::slot_login_ontoken, Qt::UniqueConnection);
    connect(this, &cvgameAppDelegate::sig_login_onbussiness_token, this,
            &cvgameAppDelegate::slot_login_onbussiness_token, Qt::UniqueConnection);
    connect(this, &cvgameAppDelegate::sig_login_onerror, this,
            &cvgameAppDelegate::slot_login_onerror, Qt::UniqueConnection);
  }

  // 11.-13.
  if (!installer_window_) {
    InstallerWindowSettings settings = DefaultInstallerWindowSettings();
    if (services_.choose_install_folder) {
      // The caption names the game already.
      settings.choose_folder = [choose = services_.choose_install_folder](
                                   const QString& caption, const QString& start,
                                   const QString&) { return choose(caption, start); };
    }
    installer_window_ = new GameInstallerWidget(nullptr, {}, std::move(settings));
  }
  if (!launcher_)
    launcher_ = new GameLauncher(nullptr);
  if (!user_manager_)
    user_manager_ = new UserManager(this);
  qDebug() << "cvgameAppDelegate::init windows made";

  // 14. The local game list and the download folder; then the deployment's
  // overrides of the delegate layer's configuration. They go in first too,
  // so that the download list the folder's check reads is the root's.
  ApplyP2spOverrides(deployment_.p2sp);
  loadConfig();
  ApplyP2spOverrides(deployment_.p2sp);

  // 15.-16. The root, initialised behind the dialog. The progress is
  // connected before the initialisation starts, so no report is lost.
  if (!root_ && services_.create_root)
    root_ = services_.create_root(this);
  initialised_ = false;
  if (root_ && !init_dialog_) {
    init_dialog_ = new cvGameInitializeDialog(nullptr, {});
    connect(this, &cvgameAppDelegate::RootInterfaceInitProgress, init_dialog_,
            &cvGameInitializeDialog::SlotRootInterfaceInitProgress);
    initialization_ = init_dialog_->StartInitialization();
    initialised_ = init_dialog_->exec() == QDialog::Accepted;
    qDebug() << "cvgameAppDelegate::init root initialised" << initialised_;
    const p2sp::p2sp_error error = init_dialog_->error();
    init_dialog_->deleteLater();
    init_dialog_ = nullptr;
    // The start is over: the descriptors held for its notice go back, to
    // the notice of a start that used up the rest, else to the run.
    platform::ReleaseReservedDescriptors();
    // The program ends here: the user learns why and what to do first.
    const QString failure = initialised_ ? QString() : InitializeFailureText(error);
    if (!failure.isEmpty()) {
      qDebug().noquote() << "cvgameAppDelegate::init cannot start, error"
                         << static_cast<int>(error) << ":" << failure;
      cvMessagebox box(nullptr, {});
      box.ShowMessage(failure, QString(kProgramName));
    }
  }

  // 17.
  if (initialised_) {
    update_checker_ = new UpdateChecker(this);
    connect(update_checker_, &UpdateChecker::SingalNeedForUpdate, this,
            &cvgameAppDelegate::SlotNeedForUpdate);
    applyRootSettings();
    hand_installs_ = ProgramHandInstalls();
    hand_installs_->SetFullNotice([this](const std::string& path) {
      postTrayMessage(QString(kProgramName),
                      HandInstallsFullText(QString::fromStdString(path)),
                      QSystemTrayIcon::Warning);
    });
    hand_install_watcher_ =
        std::make_shared<HandInstallWatcher>(DefaultHandInstallWatcherSettings());
    hand_install_watcher_->Start();
    root_timer_->start();
    emit RootInterfaceValuabled();
    // The cards and rows follow the root now, not at the timer's first tick:
    // a download button clicked as the window shows takes effect.
    emit P2SPInfoUpdated();
    // Games whose folders did not answer the start's checks (a share that
    // stops answering) are checked again off the GUI thread; their rows
    // follow once they answer.
    const std::vector<p2sp::gid> unchecked = root_->get_unchecked_game_list();
    if (!unchecked.empty())
      refresher()->RefreshGames(unchecked);
  }
  return initialised_;
}

void cvgameAppDelegate::loadConfig() {
  // 1.-2. The local game list into the value store (texts kept in UTF-8).
  QDomDocument document;
  QFile list(kLocalGameList);
  if (!list.open(QIODevice::ReadOnly | QIODevice::Text))
    qDebug() << "open for read error...";
  else if (!document.setContent(&list))
    qDebug() << "setcontent error...";
  const QDomElement root = document.documentElement();
  if (!root.isNull() && root.tagName() != "games")
    qDebug() << "root.tagname != ipconfig...";
  for (QDomNode node = root.firstChild(); !node.isNull(); node = node.nextSibling()) {
    const QDomElement game = node.toElement();
    if (game.isNull())
      continue;
    bool ok = false;
    int gid = game.attribute("id").toInt(&ok, 10);
    if (!ok)
      gid = 0;
    p2sp::set_game_value(gid, p2sp::k_game_info1, game.attribute("Info1").toStdString());
    p2sp::set_game_value(gid, p2sp::k_game_info2, game.attribute("Info2").toStdString());
    p2sp::set_game_value(gid, p2sp::k_game_details_info,
                         game.attribute("DetailsInfo").toStdString());
    p2sp::set_game_value(gid, p2sp::k_game_index_xml,
                         game.attribute("index_xml").toStdString());
  }

  // 3.-7. The settings file and the download folder. A default folder the
  // file cannot hold is not stored: it is taken anew at each start.
  SettingsFile settings(SettingsFilePath());
  const QString default_folder = DefaultDownloadFolder();
  if (!settings.Exists() || !settings.Contains(SettingsKey::kPath) ||
      settings.ReadText(SettingsKey::kPath).isEmpty()) {
    const bool stored = SettingsFileCanHold(default_folder)
                            ? settings.WriteText(SettingsKey::kPath, default_folder)
                            : !settings.Contains(SettingsKey::kPath) ||
                                  settings.Remove(SettingsKey::kPath);
    if (!stored)
      qDebug() << "cannot write" << settings.path();
  }
  SettingsFile with_default(SettingsFilePath(), [&] { return default_folder; });
  QString folder = with_default.ReadText(SettingsKey::kPath);

  // 8. A folder that cannot be made: the user hears why and chooses another.
  // A missing folder the saved downloads keep their files in is not made: it
  // is most likely a disk or a share that is away, and a folder made in its
  // place would have those downloads start over there. Their rows say the
  // folder is missing; a new download still makes it.
  // The look and the make run in a child (PathLook): a folder on a share
  // that does not answer holds the start for kStartFolderLook at most, and
  // the start then goes on as though the folder were there (each download
  // names what it meets there).
  PathLookRequest request;
  request.path = QFile::encodeName(folder).toStdString();
  request.make_folder = !DownloadsKeepFilesIn(folder, nullptr);
  const std::optional<PathLookAnswer> look =
      PathLook::Start(request)->WaitFor(kStartFolderLook);
  int error = 0;
  if (!look || !look->answered) {
    qDebug() << "the download folder" << folder << "did not answer at the start";
  } else if (request.make_folder && look->exists && !look->is_directory) {
    error = EEXIST;
  } else if (request.make_folder && !look->exists) {
    error = look->make_errno != 0 ? look->make_errno : ENOENT;
  }
  if (error != 0) {
    cvMessagebox box(nullptr, {});
    box.ShowMessage(DownloadFolderUnusableText(folder, error), QString("提示"));
    clickConfigButton();
    folder = with_default.ReadText(SettingsKey::kPath);
  }

  // 9.
  p2sp::set_config_value(p2sp::k_config_default_save_path, folder.toStdString());
}

void cvgameAppDelegate::applyRootSettings() {
  if (!root_)
    return;
  // The folder was made at the start (step 8), off the GUI thread.
  ApplySettingsToRoot(SettingsFile(SettingsFilePath()), *root_,
                      /*make_missing_folder=*/false);
}

int cvgameAppDelegate::run() {
  if (!initialised_)
    return -1;
  // The watcher's event exists before the window shows and before the loop:
  // a quit request is never lost, nor the wake-up after the loop.
  quit_event_ = std::make_unique<platform::NamedEvent>();
  if (!quit_event_->CreateOrOpen(kQuitRequestEventName)) {
    qDebug() << "cannot open the quit-request event";
    quit_event_.reset();
  }
  if (tray_) {
    tray_->setToolTip(
        QString("Corvina下载器 v%1").arg(QCoreApplication::applicationVersion()));
    tray_->setContextMenu(new cvSystrayMenu(main_window_));
    tray_->show();
    keepTrayReachable();
  }
  if (main_window_) {
    main_window_->setCloseButtonQuits(!hasTrayHost());
    if (QCoreApplication::arguments().contains("/silent")) {
      if (hasTrayHost()) {
        main_window_->hide();
        showTrayMessage(QString(), QString(kMinimisedToTray), QSystemTrayIcon::NoIcon,
                        kBalloonMs);
      } else {
        main_window_->showMinimized();
      }
    } else {
      placeMainWindow();
      main_window_->show();
      qDebug() << "cvgameAppDelegate::run main window shown";
    }
  }

  if (quit_event_) {
    watching_ = true;
    watcher_ = std::thread([this] { watchQuitRequest(); });
  }

  const int result = QApplication::exec();
  stopWatcher();
  TellTheUpdater();
  return result;
}

void cvgameAppDelegate::stopWatcher() {
  if (watcher_.joinable()) {
    // The flag first: the watcher reads it after its wait. Only this
    // program's wait ends: the event stays as other copies see it.
    watching_ = false;
    quit_event_->Interrupt();
    watcher_.join();
  }
  quit_event_.reset();
}

void cvgameAppDelegate::watchQuitRequest() {
  // Watches until stopWatcher(): a wait that ends without the event set (a
  // failure of the wait) is no quit request, and the watch goes on, testing
  // the event once a second.
  while (watching_ && quit_event_->is_open()) {
    if (quit_event_->Wait(kQuitRequestRetest)) {
      if (watching_)
        emit AppWillQuit();
      return;
    }
  }
}

void cvgameAppDelegate::releaseServices() {
  if (released_)
    return;
  released_ = true;
  // A thread left waiting on a folder that does not answer keeps the
  // process, and with it every descriptor it holds, until the folder
  // answers: the single-instance block goes before anything that may wait
  // on a disk, so that a later start is the first one and shows its window.
  // (Only the program's application object has the block.)
  QCoreApplication* application = QCoreApplication::instance();
  if (application && application->metaObject()->indexOfSlot("releaseInstance()") >= 0)
    QMetaObject::invokeMethod(application, "releaseInstance", Qt::DirectConnection);
  root_timer_->stop();
  {
    // The records file is in the program's own folder: a drop takes
    // milliseconds unless that folder does not answer.
    std::unique_lock<std::mutex> hold(record_drops_->mutex);
    if (!record_drops_->done.wait_for(hold, kRecordDropsWait,
                                      [this] { return record_drops_->running == 0; }))
      qDebug() << "the quit goes on while" << record_drops_->running
               << "hand install record drops still write";
  }
  // From here on the process ends within its deadline, whatever a step
  // below or a thread it joins waits on (the root's first step, the save of
  // the download list, is one of them; the list is written whole or not at
  // all).
  if (quit_deadline_.count() > 0)
    EndProcessAfter(quit_deadline_, 0, TellTheUpdater);
  if (main_window_)
    main_window_->hide();
  // The watch of the games left to their own setup reads the root too; it
  // may wait on a folder that does not answer, and is not waited for.
  if (hand_install_watcher_) {
    hand_install_watcher_->Stop();
    hand_install_watcher_.reset();
  }
  if (hand_installs_) {
    hand_installs_->SetFullNotice(nullptr);
    hand_installs_.reset();
  }
  // No recheck of the games reaches the root any more; a read left on a
  // folder that does not answer touches only its own copies.
  refresher_.reset();
  // The install worker reads the root: it ends (a request or a wait for a
  // patch cancelled) before the root goes.
  if (installer_window_)
    installer_window_->StopWorker();
  if (root_) {
    root_->uninitialize();
    initialization_.waitForFinished();
    services_.release_root(root_);
    root_ = nullptr;
  }
  if (client_) {
    services_.destroy_client(client_);
    client_ = nullptr;
  }
}

bool cvgameAppDelegate::hasWindows() const {
  return main_window_ || details_window_ || init_dialog_ || install_animation_ ||
         installer_window_ || tray_;
}

void cvgameAppDelegate::unregisterResource() {
  if (resource_registered_) {
    QResource::unregisterResource(resource_path_);
    resource_registered_ = false;
  }
}

void cvgameAppDelegate::cleanup() {
  releaseServices();
  // A window torn down after its pictures are gone restyles itself from
  // missing files; the destructor unregisters once it has deleted them.
  if (!hasWindows())
    unregisterResource();
  if (translator_) {
    QCoreApplication::removeTranslator(translator_);
    delete translator_;
    translator_ = nullptr;
  }
  initialised_ = false;
}

void cvgameAppDelegate::QuitApp() {
  releaseServices();
  for (QObject* object : std::initializer_list<QObject*>{
           user_manager_.data(), launcher_.data(), installer_window_.data(),
           details_window_.data(), main_window_.data(), tray_.data()}) {
    if (object)
      object->deleteLater();
  }
  if (initialised_)
    cleanup();
  emit AppWillQuit();
}

void cvgameAppDelegate::showTrayMessage(QString title,
                                        QString message,
                                        QSystemTrayIcon::MessageIcon icon,
                                        int msecs) {
  if (tray_)
    tray_->showMessage(title, message, icon, msecs);
}

void cvgameAppDelegate::gotoAllGames() {
  if (main_window_)
    main_window_->gotoAllgameView();
}

void cvgameAppDelegate::connectAccountServer() {
  client_->connect(deployment_.account_server,
                   services_.account_port ? services_.account_port : AccountServerPort());
}

void cvgameAppDelegate::rooTimerOut() {
  if (root_)
    emit P2SPInfoUpdated();
}

void cvgameAppDelegate::SigletonAppMessage(QString) {
  showMainWidget();
}

void cvgameAppDelegate::clickLoginButton() {}
void cvgameAppDelegate::clickRegisterButton() {}
void cvgameAppDelegate::clickMygameButton() {}
void cvgameAppDelegate::clickAllgameButton() {}

void cvgameAppDelegate::clickPayButton() {
  OpenExternalWebLink(QUrl(QString::fromStdString(deployment_.pay_page)));
}

void cvgameAppDelegate::clickServiceButton() {
  OpenExternalWebLink(QUrl(QString::fromStdString(deployment_.service_page)));
}

void cvgameAppDelegate::clickConfigButton() {
  if (dialog_showing_)
    return;
  dialog_showing_ = true;
  cvConfigWindow window(nullptr, {});
  window.exec();
  dialog_showing_ = false;
}

void cvgameAppDelegate::clickMinimizeButton() {
  if (main_window_)
    main_window_->showMinimized();
}

void cvgameAppDelegate::clickCloseButton() {
  if (!main_window_)
    return;
  // Without a tray host nothing could show a hidden window again, nor
  // reach the tray's quit: closing quits, as the tray's quit does.
  if (!hasTrayHost()) {
    qDebug() << "cvgameAppDelegate::clickCloseButton quits without a tray host";
    QuitApp();
    return;
  }
  main_window_->hide();
  showTrayMessage(QString(kProgramName), QString(kMinimisedToTray),
                  QSystemTrayIcon::NoIcon, kBalloonMs);
}

void cvgameAppDelegate::placeMainWindow() {
  // A window the toolkit was never told where to put lands where the window
  // system likes (without a window manager: the screen's top-left corner),
  // also each time it is shown again. Placed once in the middle of the
  // screen, its position is its own: the window system keeps it, and the
  // place the user dragged it to, whenever it is shown again.
  if (main_window_->testAttribute(Qt::WA_Moved))
    return;
  if (const QScreen* screen = QGuiApplication::primaryScreen()) {
    QRect frame = main_window_->frameGeometry();
    frame.moveCenter(screen->availableGeometry().center());
    main_window_->move(frame.topLeft());
  }
}

void cvgameAppDelegate::showMainWidget() {
  if (!main_window_)
    return;
  placeMainWindow();
  main_window_->show();
  main_window_->showNormal();
  main_window_->activateWindow();
  qDebug() << "cvgameAppDelegate::showMainWidget";
}

void cvgameAppDelegate::showPopflowWidget() {}
void cvgameAppDelegate::SetpreDownloadAction() {}

void cvgameAppDelegate::StartAllTask() {
  if (root_)
    root_->start_all_tasks();
}

void cvgameAppDelegate::StopAllTask() {
  if (root_)
    root_->stop_all_tasks();
}

void cvgameAppDelegate::AboutQLDownloader() {
  showMainWidget();
  AboutWidget about(nullptr, {});
  about.exec();
}

void cvgameAppDelegate::systrayActivated(QSystemTrayIcon::ActivationReason reason) {
  switch (reason) {
    case QSystemTrayIcon::DoubleClick:
    case QSystemTrayIcon::Trigger:
    case QSystemTrayIcon::MiddleClick:
      showMainWidget();
      break;
    default:
      break;
  }
}

void cvgameAppDelegate::clickedSystrayMessage() {}

void cvgameAppDelegate::slot_AppWillQuit() {
  QCoreApplication::quit();
}
