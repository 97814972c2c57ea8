#include "cvgame30/app_delegate.h"

#include <stdint.h>

#include <algorithm>
#include <limits>
#include <optional>
#include <string>
#include <utility>

#include <QApplication>
#include <QDebug>
#include <QDir>
#include <QDomDocument>
#include <QFile>
#include <QLocale>
#include <QMutex>
#include <QMutexLocker>
#include <QResource>
#include <QStringList>
#include <QTimer>
#include <QTranslator>

#include "base/utf_string_conversions.h"
#include "cvgame30/about_widget.h"
#include "cvgame30/config_window.h"
#include "cvgame30/details_window.h"
#include "cvgame30/error_texts.h"
#include "cvgame30/game_launcher.h"
#include "cvgame30/initialize_dialog.h"
#include "cvgame30/install_animation.h"
#include "cvgame30/installer_window.h"
#include "cvgame30/main_window.h"
#include "cvgame30/message_boxes.h"
#include "cvgame30/program_folder.h"
#include "cvgame30/settings_file.h"
#include "cvgame30/systray_menu.h"
#include "cvgame30/update_checker.h"
#include "cvgame30/updater_handover.h"
#include "cvgame30/user_manager.h"
#include "cvgame30/web_link.h"
#include "log_service/log.h"
#include "platform/code_page.h"
#include "platform/named_event.h"
#include "updater/launch_identifier.h"
#include "vudoz2iderovuvdelegate/p2sp_config.h"

const char kQuitRequestEventName[] = "062781A9-01E3-836E-0C42-B585B9DA06FC";

bool IsGamePlayable(p2sp::interface_root* root, p2sp::gid game_id) {
  if (!root)
    return false;
  if (root->game_playable(game_id))
    return true;
  p2sp::game game;
  return root->get_game(game_id, &game) &&
         (game.local_state_ == p2sp::local_predownload_patch ||
          game.local_state_ == p2sp::local_predownload_full);
}

namespace {

constexpr int kRootTimerMs = 1000;
constexpr int kBalloonMs = 20000;

// The value store's ids of the local game list's texts and the save folder.
constexpr int kIndexXmlValue = 28;
constexpr int kInfo1Value = 29;
constexpr int kInfo2Value = 30;
constexpr int kDetailsInfoValue = 31;
constexpr int kSavePathValue = 39;

const char kLocalGameList[] = ":/files/Resources/files/p2sp_game_list.xml";
const char kStyleSheet[] = ":/cvgame30/Resources/qss/style.qss";
const char kTranslation[] = ":/translations/Resources/tanslations/qt_%1.qm";
const char kProgramName[] = "Corvina下载器";
const char kMinimisedToTray[] = "Corvina下载器已经最小化到托盘，关闭请右击托盘图标";

cvgameAppDelegate* g_instance = nullptr;

QMutex& InstanceMutex() {
  static QMutex mutex;
  return mutex;
}

// A stored limit in KiB per second as bytes per second for the root: the
// value is an unsigned number, so a negative one means no limit (0), and a
// product beyond int is the largest limit.
int LimitBytesPerSecond(int kib_per_second) {
  if (kib_per_second <= 0)
    return 0;
  return static_cast<int>(std::min<int64_t>(int64_t{kib_per_second} * 1024,
                                            std::numeric_limits<int>::max()));
}

// An account text (GBK) as a QString; bytes that are no GBK are decoded as
// UTF-8, an invalid sequence becoming U+FFFD.
QString FromAccountText(const std::string& gbk) {
  std::string utf8;
  if (platform::GbkToUtf8(gbk, &utf8))
    return QString::fromStdString(utf8);
  return QString::fromUtf8(gbk.data(), static_cast<int>(gbk.size()));
}

// |text| in GBK for the account client; false when GBK cannot hold it.
bool ToAccountText(const QString& text, std::string* gbk) {
  return platform::Utf8ToGbk(text.toStdString(), gbk);
}

// A user id as the record keeps it: the 32 bits widened without sign.
quint64 WidenUid(int uid) {
  return static_cast<quint64>(static_cast<quint32>(uid));
}

// The login failure texts by the server's status.
QString LoginFailureText(size_t status) {
  switch (status) {
    case 10:
      return QString("服务器忙请稍后再试");
    case 1:
      return QString("该用户已在别处登陆！请稍后再试。");
    case 11:
      return QString("亲，您尝试登陆次数过多，歇一会儿再好好想想，5分钟后再登陆吧！");
    default:
      return QString("对不起，您输入的用户名或密码有误，请重新输入。");
  }
}

const char kDownloadCompletedText[] = "游戏《%1》的下载任务已完成，马上为您安装";
const char kDownloadErrorText[] = "任务下载失败，原因：%1";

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

bool cvgameAppDelegate::init() {
  released_ = false;
  if (!services_.program_folder.isEmpty())
    SetProgramFolder(services_.program_folder);
  if (services_.download_roots)
    SetDownloadRootsSource(services_.download_roots);
  deployment_ = services_.deployment_values ? services_.deployment_values()
                                            : DefaultDeploymentValues();

  // 1. The external resource file.
  resource_path_ = ResourceFilePath();
  if (!QResource::registerResource(resource_path_)) {
    qDebug() << "cannot register" << resource_path_;
    initialised_ = false;
    return false;
  }
  resource_registered_ = true;

  // 2. The translator (texts are UTF-8 throughout; no 8-bit codec).
  translator_ = new QTranslator(qApp);
  if (translator_->load(QString(kTranslation).arg(QLocale::system().name()))) {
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
  connect(this, &cvgameAppDelegate::AppWillQuit, this, &cvgameAppDelegate::slot_AppWillQuit,
          Qt::UniqueConnection);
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
    if (services_.choose_install_folder)
      settings.choose_folder = services_.choose_install_folder;
    installer_window_ = new GameInstallerWidget(nullptr, {}, std::move(settings));
  }
  if (!launcher_)
    launcher_ = new GameLauncher(nullptr);
  if (!user_manager_)
    user_manager_ = new UserManager(this);
  qDebug() << "cvgameAppDelegate::init windows made";

  // 14. The local game list and the download folder; then the deployment's
  // overrides of the delegate layer's configuration.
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
    init_dialog_->deleteLater();
    init_dialog_ = nullptr;
  }

  // 17.
  if (initialised_) {
    update_checker_ = new UpdateChecker(this);
    connect(update_checker_, &UpdateChecker::SingalNeedForUpdate, this,
            &cvgameAppDelegate::SlotNeedForUpdate);
    applyRootSettings();
    root_timer_->start();
    emit RootInterfaceValuabled();
  }
  return initialised_;
}

QString cvgameAppDelegate::downloadFolder() const {
  return SettingsFile(SettingsFilePath()).ReadText(SettingsKey::kPath);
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
    p2sp::set_game_value(gid, kInfo1Value, game.attribute("Info1").toStdString());
    p2sp::set_game_value(gid, kInfo2Value, game.attribute("Info2").toStdString());
    p2sp::set_game_value(gid, kDetailsInfoValue, game.attribute("DetailsInfo").toStdString());
    p2sp::set_game_value(gid, kIndexXmlValue, game.attribute("index_xml").toStdString());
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

  // 8. A folder that cannot be made: the user chooses another.
  if (!QDir(folder).exists() && !QDir().mkdir(folder)) {
    cvMessagebox box(nullptr, {});
    box.ShowMessage(QString("您的文件下载目录不可用，请重新选择保存路径"),
                    QString("提示"));
    clickConfigButton();
    folder = with_default.ReadText(SettingsKey::kPath);
  }

  // 9.
  p2sp::set_config_value(kSavePathValue, folder.toStdString());
}

void cvgameAppDelegate::applyRootSettings() {
  if (!root_)
    return;
  SettingsFile settings(SettingsFilePath());
  root_->set_max_download_speed(LimitBytesPerSecond(settings.ReadInt(SettingsKey::kMaxDownload)));
  root_->set_max_upload_speed(LimitBytesPerSecond(settings.ReadInt(SettingsKey::kMaxUpload)));
  const QString folder = settings.ReadText(SettingsKey::kPath);
  if (!QDir(folder).exists())
    QDir().mkdir(folder);
  root_->set_default_save_path(folder.toStdU16String());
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
  }
  if (main_window_) {
    if (QCoreApplication::arguments().contains("/silent")) {
      if (hasTrayHost()) {
        main_window_->hide();
        showTrayMessage(QString(), QString(kMinimisedToTray), QSystemTrayIcon::NoIcon,
                        kBalloonMs);
      } else {
        main_window_->showMinimized();
      }
    } else {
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

  // The updater waits for this event when it runs.
  platform::NamedEvent handover;
  const std::optional<platform::NamedEvent::Opened> opened =
      handover.CreateOrOpen(updater::kLaunchIdentifier);
  if (opened == platform::NamedEvent::Opened::kAlreadyExisted)
    (void)handover.Set();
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
  // A wait that failed or was interrupted is no quit request.
  if (quit_event_->Wait() && watching_)
    emit AppWillQuit();
}

void cvgameAppDelegate::releaseServices() {
  if (released_)
    return;
  released_ = true;
  root_timer_->stop();
  if (main_window_)
    main_window_->hide();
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
  for (QObject* object :
       std::initializer_list<QObject*>{user_manager_.data(), launcher_.data(),
                                       installer_window_.data(), details_window_.data(),
                                       main_window_.data(), tray_.data()}) {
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

bool cvgameAppDelegate::DownloadGame(p2sp::gid game_id) {
  if (!root_ || !root_->game_not_installed(game_id) || root_->game_has_download(game_id))
    return false;
  qDebug() << QString("下载游戏:") << game_id;
  p2sp::p2sp_error err = p2sp::p2sp_err_ok;
  const p2sp::did download_id = root_->add_task(game_id, false, &err);
  emit P2SPInfoUpdated();
  RecheckAllGames();
  return takeAddedTask(download_id, err, QString("下载游戏出错"));
}

bool cvgameAppDelegate::UpgradeGame(p2sp::gid game_id) {
  if (!root_ || !root_->game_need_upgrade(game_id))
    return false;
  qDebug() << QString("升级游戏：id：") << game_id;
  p2sp::p2sp_error err = p2sp::p2sp_err_ok;
  const p2sp::did download_id = root_->add_task(game_id, false, &err);
  return takeAddedTask(download_id, err, QString("升级游戏出错"));
}

bool cvgameAppDelegate::takeAddedTask(p2sp::did download_id,
                                      p2sp::p2sp_error err,
                                      const QString& error_title) {
  if (download_id != p2sp::k_no_did && err == p2sp::p2sp_err_ok) {
    emit P2SPInfoUpdated();
    return true;
  }
  // A completed download over the same versions: install it.
  if (download_id != p2sp::k_no_did && err == p2sp::p2sp_err_download_exists) {
    installDownload(download_id);
    return false;
  }
  showP2SPError(error_title, err);
  return false;
}

bool cvgameAppDelegate::LaunchGame(p2sp::gid game_id) {
  if (!IsGamePlayable(root_, game_id))
    return false;
  qDebug() << QString("启动游戏：id：") << game_id;

  const bool logged_in = user_manager_ && user_manager_->isLogined();
  QStringList analytics{QString("logined:%1").arg(logged_in ? 1 : 0)};
  if (logged_in)
    analytics << QString("uid:%1").arg(user_manager_->UID());
  log_service::log* reporter =
      launch_analytics_ ? launch_analytics_ : log_service::instance(std::string());
  reporter->start_game(game_id, analytics.join(",").toStdString());

  const int app_id = launcher_ ? launcher_->GetAppId(game_id) : 0;
  if (app_id != 0 && logged_in) {
    // The launcher starts the game when the token for this request arrives.
    if (RequestToken(user_manager_->isAgent() ? 1 : 0, user_manager_->userName(),
                     static_cast<int>(static_cast<quint32>(user_manager_->UID())),
                     user_manager_->agentName(), user_manager_->userName(), app_id))
      launcher_->NoteTokenRequest(app_id);
  } else if (launcher_) {
    qDebug() << "cvgameAppDelegate::LaunchGame normal launch of" << game_id;
    launcher_->LaunchNormal(game_id);
  }
  return true;
}

bool cvgameAppDelegate::RequestToken(int isAgent,
                                     QString userName,
                                     int uid,
                                     QString agentName,
                                     QString agentAccount,
                                     int appId) {
  if (!client_)
    return true;
  std::string name, agent, account;
  if (!ToAccountText(userName, &name) || !ToAccountText(agentName, &agent) ||
      !ToAccountText(agentAccount, &account)) {
    qDebug() << "cvgameAppDelegate::RequestToken a text has no GBK form";
    return false;
  }
  client_->request_token(isAgent, name, uid, agent, account, appId);
  return true;
}

bool cvgameAppDelegate::DoLogin(QString name, QString password) {
  if (!client_)
    return true;
  std::string gbk_name, gbk_password;
  if (!ToAccountText(name, &gbk_name) || !ToAccountText(password, &gbk_password)) {
    qDebug() << "cvgameAppDelegate::DoLogin a text has no GBK form";
    return false;
  }
  client_->login(gbk_name, gbk_password);
  return true;
}

void cvgameAppDelegate::DoLogout() {
  if (!client_ || !user_manager_)
    return;
  std::string name;
  if (!ToAccountText(user_manager_->userName(), &name)) {
    qDebug() << "cvgameAppDelegate::DoLogout the name has no GBK form";
    return;
  }
  client_->logout(name);
}

void cvgameAppDelegate::ShowGameDetails(p2sp::gid game_id) {
  if (details_window_)
    details_window_->ShowGameInfo(game_id);
}

void cvgameAppDelegate::RecheckAllGames() {
  if (root_ && root_->refresh_all_games())
    emit sigRefreshGameList();
}

void cvgameAppDelegate::RecheckGame(p2sp::gid game_id) {
  if (root_ && root_->refresh_game(game_id))
    emit sigRefreshGameList();
}

void cvgameAppDelegate::notifyP2SPInfoUpdated() {
  emit P2SPInfoUpdated();
}

void cvgameAppDelegate::notifyGameInstallBlockItem(p2sp::gid game_id, bool blocked) {
  emit sig_GameInstall_BlockItem(game_id, blocked);
}

void cvgameAppDelegate::showP2SPError(QString title, p2sp::p2sp_error err) {
  const QString text = P2spErrorText(err);
  cvMessagebox box(nullptr, {});
  box.ShowMessage(text, title);
}

void cvgameAppDelegate::connectAccountServer() {
  client_->connect(deployment_.account_server,
                   services_.account_port ? services_.account_port : AccountServerPort());
}

void cvgameAppDelegate::installDownload(p2sp::did download_id) {
  qDebug() << "cvgameAppDelegate::installDownload did" << download_id;
  if (installer_window_)
    installer_window_->InstallDownload(download_id);
}

void cvgameAppDelegate::postToGui(std::function<void()> call) {
  QMetaObject::invokeMethod(this, std::move(call), Qt::QueuedConnection);
}

void cvgameAppDelegate::postTrayMessage(QString title,
                                        QString message,
                                        QSystemTrayIcon::MessageIcon icon) {
  postToGui([this, title, message, icon] {
    showTrayMessage(title, message, icon, kBalloonMs);
  });
}

bool cvgameAppDelegate::gameNameOfDownload(p2sp::did id, QString* name) {
  p2sp::download download;
  p2sp::game game;
  if (!root_ || !root_->get_download(id, &download) ||
      !root_->get_game(download.gid_, &game))
    return false;
  *name = QString::fromStdU16String(game.name_);
  return true;
}

void cvgameAppDelegate::on_initialize_progress(p2sp::p2sp_error err,
                                               unsigned step,
                                               unsigned total) {
  if (err != p2sp::p2sp_err_ok)
    qDebug() << "cvgameAppDelegate::p2sp initialize p2sp_error" << err;
  emit RootInterfaceInitProgress(err, step, total);
}

void cvgameAppDelegate::reportTaskEvent(TaskEvent event,
                                        p2sp::did id,
                                        p2sp::p2sp_error err) {
  struct Texts {
    const char* debug;    // the debug line's head
    const char* failure;  // %1: the error's sentence
    const char* success;  // %1: the game's name
  };
  static const Texts kTexts[] = {
      {"cvgameAppDelegate::on_download_added did", "添加任务失败：%1",
       "成功添加游戏《%1》的下载任务，即将为您下载..."},
      {"cvgameAppDelegate::on_download_started did", "开始任务失败：%1",
       "开始游戏《%1》的下载任务..."},
      {"cvgameAppDelegate::on_download_stoped did", "暂停任务失败：%1",
       "暂停游戏《%1》的下载任务..."},
      {"cvgameAppDelegate::on_download_removed did", "删除任务失败：%1",
       "删除游戏《%1》的下载任务..."},
  };
  const Texts& texts = kTexts[static_cast<int>(event)];
  qDebug() << texts.debug << id << "p2sp_error" << err;

  // A start queued behind the active downloads is no news, whatever the did.
  if (err == p2sp::p2sp_err_queued)
    return;
  if (err != p2sp::p2sp_err_ok || id == p2sp::k_no_did) {
    if (event == TaskEvent::kAdded &&
        (err == p2sp::p2sp_err_file_create || err == p2sp::p2sp_err_reserved_22)) {
      emit sig_p2sp_download_error(id, err);
      return;
    }
    postTrayMessage(QString(kProgramName), QString(texts.failure).arg(P2spErrorText(err)),
                    QSystemTrayIcon::Critical);
    return;
  }
  QString name;
  if (gameNameOfDownload(id, &name))
    postTrayMessage(QString(kProgramName), QString(texts.success).arg(name),
                    QSystemTrayIcon::NoIcon);
}

void cvgameAppDelegate::on_download_added(p2sp::did id, p2sp::p2sp_error err) {
  reportTaskEvent(TaskEvent::kAdded, id, err);
}

void cvgameAppDelegate::on_download_started(p2sp::did id, p2sp::p2sp_error err) {
  reportTaskEvent(TaskEvent::kStarted, id, err);
}

void cvgameAppDelegate::on_download_stoped(p2sp::did id, p2sp::p2sp_error err) {
  reportTaskEvent(TaskEvent::kStoped, id, err);
}

void cvgameAppDelegate::on_download_removed(p2sp::did id, p2sp::p2sp_error err) {
  reportTaskEvent(TaskEvent::kRemoved, id, err);
}

void cvgameAppDelegate::on_download_completed(p2sp::did id) {
  qDebug() << "cvgameAppDelegate::on_download_completed did" << id;
  postToGui([this, id] { installDownload(id); });
  QString name;
  if (id != p2sp::k_no_did && gameNameOfDownload(id, &name)) {
    postTrayMessage(QString(kProgramName), QString(kDownloadCompletedText).arg(name),
                    QSystemTrayIcon::NoIcon);
  }
}

void cvgameAppDelegate::on_download_error(p2sp::did id, p2sp::p2sp_error err) {
  qDebug() << "cvgameAppDelegate::on_download_error did" << id << "p2sp_error" << err;
  postTrayMessage(QString(kProgramName),
                  QString(kDownloadErrorText).arg(P2spErrorText(err)),
                  QSystemTrayIcon::Critical);
}

// The windows poll the root every second instead.
void cvgameAppDelegate::on_download_progress(p2sp::did, float) {}
void cvgameAppDelegate::on_download_speed(p2sp::did, unsigned, unsigned) {}
void cvgameAppDelegate::on_total_speed(unsigned, unsigned) {}

// The account callbacks copy what they got and emit on the GUI thread, in
// the order the client reported.

void cvgameAppDelegate::on_logout(au::ErrorCode code,
                                  const std::string& username,
                                  size_t status) {
  const QString name = FromAccountText(username);
  postToGui([this, code, name, status] { emit sig_login_onlogout(code, name, status); });
}

void cvgameAppDelegate::on_login(au::ErrorCode code,
                                 const std::string& username,
                                 int userid,
                                 size_t status,
                                 au::STRU_AULOGINUSERINFO* info) {
  const QString name = FromAccountText(username);
  const QVariant record = QVariant::fromValue(info ? *info : au::STRU_AULOGINUSERINFO());
  const quint64 uid = WidenUid(userid);
  // Every receiver of the signal sees the record written.
  postToGui([this, code, name, uid, status, record] {
    if (code == au::au_ok && user_manager_) {
      user_manager_->setUserName(name);
      user_manager_->setUserNick(name);
      user_manager_->setUID(uid);
    }
    emit sig_login_onlogin(code, name, static_cast<qint64>(uid), status, record);
  });
}

void cvgameAppDelegate::on_token(au::ErrorCode code,
                                 const std::string& username,
                                 int gameid,
                                 const std::string& token,
                                 size_t status) {
  const QString name = FromAccountText(username);
  const QString text = FromAccountText(token);
  postToGui([this, code, name, gameid, text, status] {
    emit sig_login_ontoken(code, name, gameid, text, status);
  });
}

void cvgameAppDelegate::on_bussiness_token(au::ErrorCode code,
                                           const std::string& username,
                                           int gameid,
                                           const std::string& token,
                                           size_t status,
                                           int nBussinessID,
                                           const std::string& strReserved) {
  const QString name = FromAccountText(username);
  const QString text = FromAccountText(token);
  const QString reserved = FromAccountText(strReserved);
  postToGui([this, code, name, gameid, text, status, nBussinessID, reserved] {
    emit sig_login_onbussiness_token(code, name, gameid, text, status, nBussinessID,
                                     reserved);
  });
}

void cvgameAppDelegate::on_error(int pkgType, au::ErrorCode code, size_t errcode) {
  postToGui(
      [this, pkgType, code, errcode] { emit sig_login_onerror(pkgType, code, errcode); });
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
  // Without a tray host nothing could show a hidden window again.
  if (!hasTrayHost()) {
    main_window_->showMinimized();
    return;
  }
  main_window_->hide();
  showTrayMessage(QString(kProgramName), QString(kMinimisedToTray),
                  QSystemTrayIcon::NoIcon, kBalloonMs);
}

void cvgameAppDelegate::showMainWidget() {
  if (!main_window_)
    return;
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

void cvgameAppDelegate::slot_login_onlogin(au::ErrorCode code,
                                           QString uname,
                                           qint64 uid,
                                           size_t errcode,
                                           QVariant UInfo) {
  const au::STRU_AULOGINUSERINFO info = UInfo.value<au::STRU_AULOGINUSERINFO>();
  if (code != au::au_ok) {
    cvMessagebox box(nullptr, {});
    box.ShowMessage(LoginFailureText(errcode), QString("登陆失败"));
  }
  qDebug() << QString("cvgameAppDelegate::slot_login_onlogin ErrorCode：") << code
           << "username:" << uname << "UID:" << uid << "errcode:" << errcode
           << "STRU_AULOGINUSERINFO:" << &info;
}

void cvgameAppDelegate::slot_login_onlogout(au::ErrorCode code,
                                            QString uname,
                                            size_t errcode) {
  qDebug() << QString("cvgameAppDelegate::slot_login_onlogout ErrorCode：") << code
           << "username:" << uname << "errcode;" << errcode;
}

// A token is a credential: only its length is written.
void cvgameAppDelegate::slot_login_ontoken(au::ErrorCode code,
                                           QString name,
                                           int gid,
                                           QString token,
                                           size_t errcode) {
  qDebug() << QString("cvgameAppDelegate::slot_login_ontoken ErrorCode：") << code
           << "username:" << name << "gid:" << gid << "token length:" << token.size()
           << "errcode;" << errcode;
}

void cvgameAppDelegate::slot_login_onbussiness_token(au::ErrorCode code,
                                                     QString name,
                                                     int gid,
                                                     QString token,
                                                     size_t errcode,
                                                     int nBussinessID,
                                                     QString strReserved) {
  qDebug() << QString("cvgameAppDelegate::slot_login_onbussiness_token ErrorCode：")
           << code << "username:" << name << "gid:" << gid
           << "token length:" << token.size() << "errcode;" << errcode
           << "BussinessID:" << nBussinessID << "Reserved" << strReserved;
}

// The account connection's error policy. Every error ends the session as
// the views show it, so the record is reset with it (a launch then goes
// without a token).
void cvgameAppDelegate::slot_login_onerror(int pkgType,
                                           au::ErrorCode code,
                                           size_t errcode) {
  if (user_manager_)
    user_manager_->reset();
  // No token asked for before the error will start a game.
  if (launcher_)
    launcher_->DropTokenRequests();
  const bool read_failed = pkgType == -1;
  if ((read_failed || code == au::au_connect_failed || code == au::au_send_failed) &&
      client_)
    client_->close(0);
  if (read_failed && code == au::au_read_header_failed) {
    // The connection dropped: reconnect at once. A refused connect is not
    // retried.
    if (client_)
      connectAccountServer();
    qDebug() << QString("cvgameAppDelegate::slot_login_onerror 正在尝试重新链接AU")
             << "pkgType:" << pkgType << QString("ErrorCode：") << code << "errcode;"
             << errcode;
    return;
  }
  qDebug() << QString("cvgameAppDelegate::slot_login_onerror 未知的AU错误")
           << "pkgType:" << pkgType << QString("ErrorCode：") << code << "errcode;"
           << errcode;
}

void cvgameAppDelegate::slot_p2sp_download_error(p2sp::did, p2sp::p2sp_error err) {
  if (err != p2sp::p2sp_err_file_create && err != p2sp::p2sp_err_reserved_22)
    return;
  // The disk-full box only for a folder that can be written.
  if (IsDownloadDiskFull(err)) {
    cvMessageBoxDiskFull box(nullptr, {});
    box.ShowMessage();
    return;
  }
  cvMessagebox box(nullptr, {});
  box.ShowMessage(P2spErrorText(err), QString("提示"));
}
void cvgameAppDelegate::ShowInstallAnimation(p2sp::gid game_id,
                                             QPoint globalPosFrom,
                                             QPoint globalPosTo) {
  if (globalPosTo.isNull() && main_window_)
    globalPosTo = main_window_->mygameButtonGlobalPos();
  delete install_animation_.data();
  auto* animation = new GameInstallAnimatingWidget(nullptr);
  install_animation_ = animation;
  animation->StartAnimation(game_id, globalPosFrom, globalPosTo);
}

void cvgameAppDelegate::ShowInstallAnimation(p2sp::gid game_id, QPoint globalPosFrom) {
  ShowInstallAnimation(game_id, globalPosFrom, QPoint(0, 0));
}

namespace {

// The updater's URL (configuration value 55) and its paths; nothing when
// the value is absent or names no plain file.
std::optional<std::pair<QUrl, UpdaterPaths>> UpdaterSource() {
  std::string url;
  if (!p2sp::get_config_value(p2sp::k_config_updater_exe_url, &url))
    return std::nullopt;
  const QString text = QString::fromStdString(url);
  const std::optional<UpdaterPaths> paths = UpdaterPathsFor(text);
  if (!paths) {
    qDebug() << "AppDelegate updater URL without a plain file name:" << text;
    return std::nullopt;
  }
  return std::make_pair(QUrl(text), *paths);
}

// Installs and starts the staged updater; the debug line names |step|.
HandOverResult HandOver(const char* step, const UpdaterPaths& paths, const QString& md5) {
  const HandOverResult result = InstallStagedUpdater(paths, md5);
  if (result == HandOverResult::kStarted || result == HandOverResult::kStartFailed) {
    qDebug() << "AppDelegate" << step << QString("启动程序：") << paths.installed
             << QString("参数：") << QStringList{updater::kLaunchIdentifier};
  } else {
    qDebug() << "AppDelegate" << step
             << "updater not installed:" << static_cast<int>(result);
  }
  return result;
}

}  // namespace

void cvgameAppDelegate::CheckNeedUpdate() {
  const auto source = UpdaterSource();
  if (!source)
    return;
  const auto& [url, paths] = *source;
  const QString md5 = update_checker_ ? update_checker_->neededMd5() : QString();
  // A staged file of an earlier run: installed when it matches, fetched
  // again when it does not.
  if (QFile::exists(paths.staged) &&
      HandOver("CheckNeedUpdate", paths, md5) != HandOverResult::kMismatch)
    return;
  if (md5.isEmpty())
    return;  // nothing could verify a download
  downloader_->startDownload(url, paths.staged);
}

void cvgameAppDelegate::SlotHttpDownloadFinished(QUrl req, QString dstSaveFile) {
  const auto source = UpdaterSource();
  if (!source)
    return;
  const auto& [url, paths] = *source;
  if (req != url || dstSaveFile != paths.staged || !QFile::exists(dstSaveFile))
    return;
  HandOver("HttpDownloadFinished", paths,
           update_checker_ ? update_checker_->neededMd5() : QString());
}

void cvgameAppDelegate::SlotHttpNetworkError(QNetworkReply::NetworkError errorCode) {
  qDebug() << QString("HTTP文件下载出错！错误码：") << errorCode;
}

void cvgameAppDelegate::SlotHttpReplyCurrentProgress(qint64, qint64) {}

void cvgameAppDelegate::SlotNeedForUpdate(bool bNeed) {
  if (bNeed)
    CheckNeedUpdate();
  qDebug() << QString("检察程序是否需要更新：") << bNeed;
}

void cvgameAppDelegate::slot_AppWillQuit() {
  QCoreApplication::quit();
}
