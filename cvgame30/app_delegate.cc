#include "cvgame30/app_delegate.h"

#include <QTimer>

#include "platform/named_event.h"

const char kQuitRequestEventName[] = "062781A9-01E3-836E-0C42-B585B9DA06FC";

namespace {
cvgameAppDelegate* g_instance = nullptr;
}  // namespace

cvgameAppDelegate* cvgameAppDelegate::instance() {
  if (!g_instance)
    g_instance = new cvgameAppDelegate();
  return g_instance;
}

cvgameAppDelegate::cvgameAppDelegate() : services_(DefaultAppServices()) {}

cvgameAppDelegate::~cvgameAppDelegate() {
  if (g_instance == this)
    g_instance = nullptr;
}

void cvgameAppDelegate::setServices(AppServices services) {
  services_ = std::move(services);
}

bool cvgameAppDelegate::init() { return false; }
int cvgameAppDelegate::run() { return -1; }
void cvgameAppDelegate::cleanup() {}
void cvgameAppDelegate::releaseServices() {}
void cvgameAppDelegate::showTrayMessage(QString, QString, QSystemTrayIcon::MessageIcon, int) {}
void cvgameAppDelegate::gotoAllGames() {}
bool cvgameAppDelegate::DownloadGame(p2sp::gid) { return false; }
bool cvgameAppDelegate::UpgradeGame(p2sp::gid) { return false; }
bool cvgameAppDelegate::LaunchGame(p2sp::gid) { return false; }
bool cvgameAppDelegate::RequestToken(int, QString, int, QString, QString, int) { return true; }
bool cvgameAppDelegate::DoLogin(QString, QString) { return true; }
void cvgameAppDelegate::DoLogout() {}
void cvgameAppDelegate::ShowGameDetails(p2sp::gid) {}
void cvgameAppDelegate::RecheckAllGames() {}
void cvgameAppDelegate::RecheckGame(p2sp::gid) {}
void cvgameAppDelegate::notifyP2SPInfoUpdated() { emit P2SPInfoUpdated(); }
void cvgameAppDelegate::notifyGameInstallBlockItem(p2sp::gid g, bool b) { emit sig_GameInstall_BlockItem(g, b); }
void cvgameAppDelegate::showP2SPError(QString, p2sp::p2sp_error) {}
void cvgameAppDelegate::on_initialize_progress(p2sp::p2sp_error, unsigned, unsigned) {}
void cvgameAppDelegate::on_download_added(p2sp::did, p2sp::p2sp_error) {}
void cvgameAppDelegate::on_download_started(p2sp::did, p2sp::p2sp_error) {}
void cvgameAppDelegate::on_download_stoped(p2sp::did, p2sp::p2sp_error) {}
void cvgameAppDelegate::on_download_removed(p2sp::did, p2sp::p2sp_error) {}
void cvgameAppDelegate::on_download_completed(p2sp::did) {}
void cvgameAppDelegate::on_download_error(p2sp::did, p2sp::p2sp_error) {}
void cvgameAppDelegate::on_download_progress(p2sp::did, float) {}
void cvgameAppDelegate::on_download_speed(p2sp::did, unsigned, unsigned) {}
void cvgameAppDelegate::on_total_speed(unsigned, unsigned) {}
void cvgameAppDelegate::on_logout(au::ErrorCode, const std::string&, size_t) {}
void cvgameAppDelegate::on_login(au::ErrorCode, const std::string&, int, size_t, au::STRU_AULOGINUSERINFO*) {}
void cvgameAppDelegate::on_token(au::ErrorCode, const std::string&, int, const std::string&, size_t) {}
void cvgameAppDelegate::on_bussiness_token(au::ErrorCode, const std::string&, int, const std::string&, size_t, int, const std::string&) {}
void cvgameAppDelegate::on_error(int, au::ErrorCode, size_t) {}
void cvgameAppDelegate::rooTimerOut() {}
void cvgameAppDelegate::SigletonAppMessage(QString) { showMainWidget(); }
void cvgameAppDelegate::clickLoginButton() {}
void cvgameAppDelegate::clickRegisterButton() {}
void cvgameAppDelegate::clickMygameButton() {}
void cvgameAppDelegate::clickAllgameButton() {}
void cvgameAppDelegate::clickPayButton() {}
void cvgameAppDelegate::clickServiceButton() {}
void cvgameAppDelegate::clickConfigButton() {}
void cvgameAppDelegate::clickMinimizeButton() {}
void cvgameAppDelegate::clickCloseButton() {}
void cvgameAppDelegate::showMainWidget() {}
void cvgameAppDelegate::showPopflowWidget() {}
void cvgameAppDelegate::SetpreDownloadAction() {}
void cvgameAppDelegate::StartAllTask() {}
void cvgameAppDelegate::StopAllTask() {}
void cvgameAppDelegate::AboutQLDownloader() {}
void cvgameAppDelegate::QuitApp() {}
void cvgameAppDelegate::systrayActivated(QSystemTrayIcon::ActivationReason) {}
void cvgameAppDelegate::clickedSystrayMessage() {}
void cvgameAppDelegate::slot_login_onlogin(au::ErrorCode, QString, qint64, size_t, QVariant) {}
void cvgameAppDelegate::slot_login_onlogout(au::ErrorCode, QString, size_t) {}
void cvgameAppDelegate::slot_login_ontoken(au::ErrorCode, QString, int, QString, size_t) {}
void cvgameAppDelegate::slot_login_onbussiness_token(au::ErrorCode, QString, int, QString, size_t, int, QString) {}
void cvgameAppDelegate::slot_login_onerror(int, au::ErrorCode, size_t) {}
void cvgameAppDelegate::slot_p2sp_download_error(p2sp::did, p2sp::p2sp_error) {}
void cvgameAppDelegate::ShowInstallAnimation(p2sp::gid, QPoint, QPoint) {}
void cvgameAppDelegate::ShowInstallAnimation(p2sp::gid g, QPoint from) { ShowInstallAnimation(g, from, QPoint()); }
void cvgameAppDelegate::SlotHttpDownloadFinished(QUrl, QString) {}
void cvgameAppDelegate::SlotHttpNetworkError(QNetworkReply::NetworkError) {}
void cvgameAppDelegate::SlotHttpReplyCurrentProgress(qint64, qint64) {}
void cvgameAppDelegate::SlotNeedForUpdate(bool) {}
void cvgameAppDelegate::slot_AppWillQuit() {}
void cvgameAppDelegate::loadConfig() {}
void cvgameAppDelegate::applyRootSettings() {}
void cvgameAppDelegate::watchQuitRequest() {}
QString cvgameAppDelegate::downloadFolder() const { return QString(); }
