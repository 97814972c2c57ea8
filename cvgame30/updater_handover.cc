/*
 * Takes a downloaded updater from its staged path to an installed, started program.
 * SlotNeedForUpdate leads to CheckNeedUpdate, which uses a staged file left from before or starts
 * a download; SlotHttpDownloadFinished then picks up the result. Both go through HandOver to
 * InstallStagedUpdater, which installs nothing unless its MD5 matches the one the update checker
 * found. The paths are worked out from the configuration anew at each step.
 */
#include "cvgame30/updater_handover.h"

#include <string>

#include <QCryptographicHash>
#include <QDebug>
#include <QFile>
#include <QStringList>

#include "base/plain_file_name.h"
#include "cvgame30/app_delegate.h"
#include "cvgame30/program_folder.h"
#include "cvgame30/program_starter.h"
#include "cvgame30/update_checker.h"
#include "platform/replace_file_contents.h"
#include "updater/launch_identifier.h"
#include "vudoz2iderovuvdelegate/p2sp_config.h"

namespace {

// The installed file needs the execute bits to be started; the download itself was written without
// them.
constexpr mode_t kProgramMode = 0755;

}  // namespace

std::optional<UpdaterPaths> UpdaterPathsFor(const QString& url) {
  // Without a slash lastIndexOf gives -1, so the cut starts at 0 and the whole text is the name.
  // The same name serves the staged and the installed file, hence the check that it is a plain
  // one.
  const QString name = url.mid(url.lastIndexOf('/') + 1);
  if (!base::IsPlainFileName(name.toStdString()))
    return std::nullopt;
  return UpdaterPaths{QUrl(url), name, StagedFilePath(name),
                      ProgramFolder() + "/" + name};
}

std::optional<UpdaterPaths> ConfiguredUpdaterPaths() {
  std::string url;
  if (!p2sp::get_config_value(p2sp::k_config_updater_exe_url, &url))
    return std::nullopt;
  const QString text = QString::fromStdString(url);
  const std::optional<UpdaterPaths> paths = UpdaterPathsFor(text);
  if (!paths)
    qDebug() << "updater URL without a plain file name:" << text;
  return paths;
}

bool Md5HexMatches(const QByteArray& bytes, const QString& expected_md5) {
  if (expected_md5.isEmpty())
    return false;
  const QString actual = QString::fromLatin1(
      QCryptographicHash::hash(bytes, QCryptographicHash::Md5).toHex());
  // Case is ignored here, unlike in CheckUpdateDescription: "0CC1" and "0cc1" match.
  return actual.compare(expected_md5, Qt::CaseInsensitive) == 0;
}

// The file is read once, and the bytes that were checked are the ones written, so a later change
// to the staged file cannot reach the installed one.
HandOverResult InstallStagedUpdater(const UpdaterPaths& paths,
                                    const QString& expected_md5) {
  QByteArray bytes;
  bool read = false;
  {
    QFile staged(paths.staged);
    if (staged.open(QIODevice::ReadOnly)) {
      bytes = staged.readAll();
      // A read that breaks off leaves partial bytes, which count as a mismatch.
      read = staged.error() == QFileDevice::NoError;
    }
  }
  // Removed before any result is known, so a bad file is not tried again on the next run. The
  // inner block has closed it by now.
  QFile::remove(paths.staged);
  if (expected_md5.isEmpty())
    return HandOverResult::kNothingToVerify;
  if (!read || !Md5HexMatches(bytes, expected_md5))
    return HandOverResult::kMismatch;
  if (platform::ReplaceFileContents(paths.installed.toStdString(), bytes.toStdString(),
                                    kProgramMode) != platform::kErrorSuccess)
    return HandOverResult::kInstallFailed;
  StartRequest request;
  request.path = paths.installed.toStdString();
  request.arguments = {updater::kLaunchIdentifier};
  request.folder = ProgramFolder().toStdString();
  request.target = StartTarget::kProgramOnly;
  request.wait = StartWait::kDetached;
  // A failed start leaves the new updater installed.
  return StartFile(request) ? HandOverResult::kStarted : HandOverResult::kStartFailed;
}

namespace {

// Installs and starts the staged updater; the debug line names |step|.
HandOverResult HandOver(const char* step, const UpdaterPaths& paths, const QString& md5) {
  const HandOverResult result = InstallStagedUpdater(paths, md5);
  // Both results mean that the file was installed; the others stopped before that.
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
  const std::optional<UpdaterPaths> paths = ConfiguredUpdaterPaths();
  if (!paths)
    return;
  // A staged file that fails the comparison is the one case that goes on to a download; a failed
  // installation or start ends the attempt.
  const QString md5 = update_checker_ ? update_checker_->neededMd5() : QString();
  // A staged file of an earlier run: installed when it matches, fetched
  // again when it does not.
  if (QFile::exists(paths->staged) &&
      HandOver("CheckNeedUpdate", *paths, md5) != HandOverResult::kMismatch)
    return;
  if (md5.isEmpty())
    return;  // nothing could verify a download
  // A URL that is still pending is refused, so a repeated call starts no second fetch.
  downloader_->startDownload(paths->url, paths->staged);
}

void cvgameAppDelegate::SlotHttpDownloadFinished(QUrl req, QString dstSaveFile) {
  const std::optional<UpdaterPaths> paths = ConfiguredUpdaterPaths();
  // Other downloads are ignored, and so is this one if the configured URL has changed since it was
  // started.
  if (!paths || req != paths->url || dstSaveFile != paths->staged ||
      !QFile::exists(dstSaveFile))
    return;
  HandOver("HttpDownloadFinished", *paths,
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
