#include "cvgame30/app_delegate.h"

#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStringList>

#include "base/utf_string_conversions.h"
#include "cvgame30/details_window.h"
#include "cvgame30/error_texts.h"
#include "cvgame30/game_launcher.h"
#include "cvgame30/game_refresher.h"
#include "cvgame30/hand_install.h"
#include "cvgame30/install_animation.h"
#include "cvgame30/installer_window.h"
#include "cvgame30/main_window.h"
#include "cvgame30/message_boxes.h"
#include "cvgame30/path_look.h"
#include "cvgame30/program_folder.h"
#include "cvgame30/settings_file.h"
#include "cvgame30/user_manager.h"
#include "log_service/log.h"
#include "platform/code_page.h"
#include "platform/descriptor_reserve.h"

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
const char kPackageKeptText[] = "游戏《%1》的安装包已在下载目录中，马上为您安装";
const char kDownloadErrorText[] = "任务下载失败，原因：%1";
const char kDownloadRetryText[] = "任务下载出错，原因：%1";

}  // namespace

bool cvgameAppDelegate::DownloadGame(p2sp::gid game_id) {
  if (!root_ || !root_->game_not_installed(game_id) || root_->game_has_download(game_id))
    return false;
  qDebug() << QString("下载游戏:") << game_id;
  p2sp::p2sp_error err = p2sp::p2sp_err_ok;
  const p2sp::did download_id = root_->add_task(game_id, false, &err);
  // Before the views' refresh: the download's own check of the game's
  // folder takes this recheck's reads when they began first, and no second
  // look program is started for it.
  RecheckAllGamesOnceTheirFoldersAnswer();
  emit P2SPInfoUpdated();
  return takeAddedTask(download_id, err, QString("下载游戏出错"));
}

bool cvgameAppDelegate::DownloadGameAgain(p2sp::gid game_id, DownloadAgainCause cause) {
  if (!root_)
    return false;
  p2sp::did id = p2sp::k_no_did;
  if (!root_->get_did(game_id, false, &id) || id == p2sp::k_no_did)
    return addDownloadAgain(game_id);
  const auto added = added_again_.find(game_id);
  if (cause == DownloadAgainCause::kPackageMissing && added != added_again_.end() &&
      added->second == id) {
    qDebug() << "download" << id << "of game" << game_id
             << "completed without a download and its package is still missing";
    return false;
  }
  download_again_[id] = game_id;
  root_->delete_task(id, p2sp::p2sp_err_ok);
  return true;
}

bool cvgameAppDelegate::addDownloadAgain(p2sp::gid game_id) {
  if (!root_)
    return false;
  const bool installed = !root_->game_not_installed(game_id);
  qDebug() << QString("重新下载游戏:") << game_id;
  p2sp::p2sp_error err = p2sp::p2sp_err_ok;
  const p2sp::did download_id = root_->add_task(game_id, false, &err);
  if (download_id != p2sp::k_no_did && err == p2sp::p2sp_err_ok)
    added_again_[game_id] = download_id;
  else
    added_again_.erase(game_id);
  return takeAddedTask(download_id, err,
                       QString(installed ? "升级游戏出错" : "下载游戏出错"));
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

GameRefresher* cvgameAppDelegate::refresher() {
  if (!refresher_) {
    refresher_ = std::make_unique<GameRefresher>([this] { return root_; });
    connect(refresher_.get(), &GameRefresher::Refreshed, this,
            &cvgameAppDelegate::sigRefreshGameList);
  }
  return refresher_.get();
}

void cvgameAppDelegate::RecheckAllGamesOnceTheirFoldersAnswer() {
  refresher()->RefreshAll();
}

void cvgameAppDelegate::RecheckGame(p2sp::gid game_id, std::function<void()> then) {
  refresher()->Refresh(game_id, std::move(then));
}

void cvgameAppDelegate::notifyP2SPInfoUpdated() {
  emit P2SPInfoUpdated();
}

void cvgameAppDelegate::notifyGameInstallBlockItem(p2sp::gid game_id, bool blocked) {
  emit sig_GameInstall_BlockItem(game_id, blocked);
}

void cvgameAppDelegate::notifyGameInstallBeginItem(p2sp::gid game_id) {
  emit sig_GameInstall_BeginItem(game_id);
}

void cvgameAppDelegate::showP2SPError(QString title, p2sp::p2sp_error err) {
  // A package file's error waits for a look at the download folder.
  lookAtFailedFolder(err, QString(), [title, err](FolderLook folder) {
    cvMessagebox box(nullptr, {});
    box.ShowMessage(P2spErrorText(err, folder), title);
  });
}

void cvgameAppDelegate::lookAtFailedFolder(p2sp::p2sp_error err,
                                           QString folder,
                                           std::function<void(FolderLook)> done) {
  if (!IsPackageFileError(err)) {
    done(FolderLook::kWritable);
    return;
  }
  // The download folder of the settings is the one of a new download.
  if (folder.isEmpty())
    folder = SettingsFile(SettingsFilePath()).ReadText(SettingsKey::kPath);
  if (folder.isEmpty()) {
    done(FolderLook::kNotWritable);
    return;
  }
  PathLookRequest request;
  request.path = QFile::encodeName(QDir::cleanPath(QFileInfo(folder).absoluteFilePath()))
                     .toStdString();
  request.probe_write = true;
  PathLook::Start(request)->WhenAnswered(
      this, [done](const PathLookAnswer& answer) { done(FolderLookOf(answer)); });
}

QString cvgameAppDelegate::folderOfDownload(p2sp::did id) {
  p2sp::download download;
  if (!root_ || id == p2sp::k_no_did || !root_->get_download(id, &download) ||
      download.packages_.empty())
    return QString();
  return QString::fromStdU16String(download.packages_.begin()->second.save_path_);
}

void cvgameAppDelegate::installDownload(p2sp::did download_id) {
  qDebug() << "cvgameAppDelegate::installDownload did" << download_id;
  p2sp::download download;
  if (root_ && root_->get_download(download_id, &download)) {
    InstalledPackages& packages = installed_packages_[download_id];
    packages.game_id = download.gid_;
    for (const auto& package : download.packages_)
      packages.md5s.insert(package.second.md5_);
  }
  if (installer_window_)
    installer_window_->InstallDownload(download_id);
}

void cvgameAppDelegate::forgetHandInstallOf(p2sp::did id) {
  const auto installed = installed_packages_.find(id);
  if (installed == installed_packages_.end())
    return;
  const InstalledPackages packages = installed->second;
  installed_packages_.erase(installed);
  const std::shared_ptr<HandInstallStore> store = ProgramHandInstalls();
  HandInstall record;
  if (!store->Find(packages.game_id, &record) || !packages.md5s.count(record.package_md5))
    return;
  // The file is replaced with its syncs off the GUI thread; the views are
  // refreshed once the record is gone.
  qDebug() << "the hand install of game" << record.game_id << "goes with download" << id;
  const std::shared_ptr<RecordDrops> drops = record_drops_;
  {
    std::lock_guard<std::mutex> hold(drops->mutex);
    ++drops->running;
  }
  RunOffThread(
      this,
      [store, record, drops] {
        if (!store->ForgetRecord(record))
          qDebug() << "the hand install of game" << record.game_id << "stays in the file";
        std::lock_guard<std::mutex> hold(drops->mutex);
        --drops->running;
        drops->done.notify_all();
      },
      [this] { emit P2SPInfoUpdated(); });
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

void cvgameAppDelegate::postP2spErrorMessage(QString format,
                                             p2sp::p2sp_error err,
                                             p2sp::did id,
                                             bool dropped) {
  // The download's folder is read now, as the root reported the error; the
  // sentence of a package-file error looks at it from the GUI thread.
  const QString folder = IsPackageFileError(err) ? folderOfDownload(id) : QString();
  postToGui([this, format, err, folder, dropped] {
    lookAtFailedFolder(err, folder, [this, format, err, dropped](FolderLook looked) {
      const QString text =
          dropped ? P2spAddFailureText(err, looked) : P2spErrorText(err, looked);
      showTrayMessage(QString(kProgramName), format.arg(text), QSystemTrayIcon::Critical,
                      kBalloonMs);
    });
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
  if (err != p2sp::p2sp_err_ok) {
    // The start has failed: the descriptors held for its notice go back at
    // once, before the window system next needs one (a repaint of the
    // start's dialog may take one; without it, it would wait for good).
    platform::ReleaseReservedDescriptors();
    qDebug() << "cvgameAppDelegate::p2sp initialize p2sp_error" << err;
  }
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
      // The root drops the download once this returns: its folder is noted
      // for the box.
      const QString folder = folderOfDownload(id);
      {
        std::lock_guard<std::mutex> hold(failed_adds_mutex_);
        failed_add_folders_[id] = folder;
      }
      emit sig_p2sp_download_error(id, err);
      return;
    }
    // A failed add is followed by the download's drop: nothing to continue.
    postP2spErrorMessage(QString(texts.failure), err, id,
                         /*dropped=*/event == TaskEvent::kAdded);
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
  if (err == p2sp::p2sp_err_ok) {
    postToGui([this, id] {
      started_downloads_.insert(id);
      // Whether the download is still there, without a copy of its record
      // (its seed's piece digests, thousands for a large package): the
      // game's entry names the download added for it.
      p2sp::uintx64 size = 0;
      if (!root_ || !root_->get_download_total_size(id, &size))
        return;
      for (auto added = added_again_.begin(); added != added_again_.end(); ++added) {
        if (added->second == id) {
          added_again_.erase(added);
          break;
        }
      }
    });
  }
}

void cvgameAppDelegate::on_download_stoped(p2sp::did id, p2sp::p2sp_error err) {
  reportTaskEvent(TaskEvent::kStoped, id, err);
}

void cvgameAppDelegate::on_download_removed(p2sp::did id, p2sp::p2sp_error err) {
  reportTaskEvent(TaskEvent::kRemoved, id, err);
  postToGui([this, id] {
    started_downloads_.erase(id);
    forgetHandInstallOf(id);
    const auto again = download_again_.find(id);
    if (again == download_again_.end())
      return;
    const p2sp::gid game_id = again->second;
    download_again_.erase(again);
    addDownloadAgain(game_id);
  });
}

void cvgameAppDelegate::on_download_completed(p2sp::did id) {
  qDebug() << "cvgameAppDelegate::on_download_completed did" << id;
  postToGui([this, id] { takeCompletedDownload(id); });
}

void cvgameAppDelegate::takeCompletedDownload(p2sp::did id) {
  const bool downloaded = started_downloads_.erase(id) > 0;
  // A completed download the root brought back from its list whose package
  // was already extracted for the game's own setup waits for that setup: it
  // is not extracted again.
  p2sp::download download;
  HandInstall waiting;
  if (root_ && root_->get_download(id, &download) && download.restored_ &&
      ProgramHandInstalls()->Find(download.gid_, &waiting)) {
    for (const auto& package : download.packages_) {
      if (package.second.md5_ == waiting.package_md5) {
        qDebug() << "the restored download" << id << "waits for the setup of game"
                 << download.gid_;
        return;
      }
    }
  }
  installDownload(id);
  QString name;
  if (id != p2sp::k_no_did && gameNameOfDownload(id, &name)) {
    const char* text = downloaded ? kDownloadCompletedText : kPackageKeptText;
    showTrayMessage(QString(kProgramName), QString(text).arg(name),
                    QSystemTrayIcon::NoIcon, kBalloonMs);
  }
}

void cvgameAppDelegate::on_download_error(p2sp::did id, p2sp::p2sp_error err) {
  qDebug() << "cvgameAppDelegate::on_download_error did" << id << "p2sp_error" << err;
  // The download goes on; only its place in the saved list is lost.
  if (err == p2sp::p2sp_err_download_list_not_saved) {
    postTrayMessage(QString(kProgramName), P2spErrorText(err, true),
                    QSystemTrayIcon::Warning);
    return;
  }
  // A package server's answer names the server as the cause, not the
  // user's network; read now, on the worker, as the root reported it.
  p2sp::download download;
  if (err == p2sp::p2sp_err_http_download && root_ &&
      root_->get_download(id, &download)) {
    const p2sp::server_answer& answer = download.server_answer_;
    const QString sentence = ServerAnswerText(answer);
    if (!sentence.isEmpty()) {
      postTrayMessage(
          QString(kProgramName),
          QString(answer.bad_data_ ? kDownloadErrorText : kDownloadRetryText)
              .arg(sentence),
          answer.bad_data_ ? QSystemTrayIcon::Critical : QSystemTrayIcon::Warning);
      return;
    }
  }
  postP2spErrorMessage(QString(kDownloadErrorText), err, id);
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

void cvgameAppDelegate::slot_p2sp_download_error(p2sp::did id, p2sp::p2sp_error err) {
  if (!IsPackageFileError(err))
    return;
  // The download's own folder, as noted when the add failed (else as the
  // root still has it), is looked at off the GUI thread; the box comes once
  // the look answers. The disk-full box only for a folder that can be
  // written.
  QString folder;
  {
    std::lock_guard<std::mutex> hold(failed_adds_mutex_);
    const auto noted = failed_add_folders_.find(id);
    if (noted != failed_add_folders_.end()) {
      folder = noted->second;
      failed_add_folders_.erase(noted);
    }
  }
  if (folder.isEmpty())
    folder = folderOfDownload(id);
  lookAtFailedFolder(err, folder, [err](FolderLook looked) {
    if (looked == FolderLook::kWritable) {
      cvMessageBoxDiskFull box(nullptr, {});
      box.ShowMessage();
      return;
    }
    cvMessagebox box(nullptr, {});
    box.ShowMessage(P2spErrorText(err, looked), QString("提示"));
  });
}
void cvgameAppDelegate::ShowInstallAnimation(p2sp::gid game_id,
                                             QPoint globalPosFrom,
                                             QPoint globalPosTo) {
  if (globalPosTo.isNull() && main_window_)
    globalPosTo = main_window_->mygameButtonGlobalPos();
  delete install_animation_.data();
  // Drawn over the main window, where no window manager's frame can take
  // the click on the tab it flies to. A flight from a click in the details
  // window (which lies over the main window, the tab outside it) is a window
  // of its own over both, which passes clicks on: drawn in either window it
  // would be hidden or cut at that window's edge.
  QWidget* over = main_window_.data();
  if (details_window_ && details_window_->isVisible() &&
      details_window_->frameGeometry().contains(globalPosFrom))
    over = nullptr;
  auto* animation = new GameInstallAnimatingWidget(over);
  install_animation_ = animation;
  animation->StartAnimation(game_id, globalPosFrom, globalPosTo);
}

void cvgameAppDelegate::ShowInstallAnimation(p2sp::gid game_id, QPoint globalPosFrom) {
  ShowInstallAnimation(game_id, globalPosFrom, QPoint(0, 0));
}
