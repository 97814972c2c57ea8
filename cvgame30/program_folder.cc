/*
 * Keeps one folder that can be overridden and builds the other paths from it at each call, so a
 * new folder takes effect on the next call.
 */
#include "cvgame30/program_folder.h"

#include <QCoreApplication>

namespace {

QString& FolderOverride() {
  static QString folder;
  return folder;
}

}  // namespace

QString ProgramFolder() {
  const QString& folder = FolderOverride();
  return folder.isEmpty() ? QCoreApplication::applicationDirPath() : folder;
}

void SetProgramFolder(const QString& folder) {
  QString path = folder;
  // A lone "/" is kept, since chopping it would select the default.
  while (path.size() > 1 && path.endsWith('/'))
    path.chop(1);
  FolderOverride() = path;
}

QString SettingsFilePath() {
  return ProgramFolder() + "/config/cvgame.ini";
}

QString ResourceFilePath() {
  return ProgramFolder() + "/resource.rcc";
}

QString InstalledUpdaterPath() {
  return ProgramFolder() + "/cvgame_update";
}

QString StagedFilePath(const QString& file_name) {
  return ProgramFolder() + "/update/" + file_name;
}
