#include "cvgame30/updater_handover.h"

#include <QCryptographicHash>
#include <QFile>

#include "base/plain_file_name.h"
#include "cvgame30/program_folder.h"
#include "cvgame30/program_starter.h"
#include "platform/replace_file_contents.h"
#include "updater/launch_identifier.h"

namespace {

constexpr mode_t kProgramMode = 0755;

}  // namespace

std::optional<UpdaterPaths> UpdaterPathsFor(const QString& url) {
  const QString name = url.mid(url.lastIndexOf('/') + 1);
  if (!base::IsPlainFileName(name.toStdString()))
    return std::nullopt;
  return UpdaterPaths{name, StagedFilePath(name), ProgramFolder() + "/" + name};
}

bool Md5HexMatches(const QByteArray& bytes, const QString& expected_md5) {
  if (expected_md5.isEmpty())
    return false;
  const QString actual = QString::fromLatin1(
      QCryptographicHash::hash(bytes, QCryptographicHash::Md5).toHex());
  return actual.compare(expected_md5, Qt::CaseInsensitive) == 0;
}

HandOverResult InstallStagedUpdater(const UpdaterPaths& paths,
                                    const QString& expected_md5) {
  QByteArray bytes;
  bool read = false;
  {
    QFile staged(paths.staged);
    if (staged.open(QIODevice::ReadOnly)) {
      bytes = staged.readAll();
      read = staged.error() == QFileDevice::NoError;
    }
  }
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
  return StartFile(request) ? HandOverResult::kStarted : HandOverResult::kStartFailed;
}
