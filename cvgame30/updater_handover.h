// The hand-over to the resident updater: where the new updater is staged and
// installed, and the step that installs a staged updater over the old one
// (which may be running) and starts it with the launch identifier, only when
// its MD5 is the one the update description named. The application object's
// hand-over slots (cvgameAppDelegate::SlotNeedForUpdate, CheckNeedUpdate and
// the downloader's slots) are defined in updater_handover.cc. GUI thread.
#ifndef CVGAME30_UPDATER_HANDOVER_H_
#define CVGAME30_UPDATER_HANDOVER_H_

#include <optional>

#include <QByteArray>
#include <QString>
#include <QUrl>

struct UpdaterPaths {
  QUrl url;           // the updater's URL
  QString name;       // the last segment of the updater's URL
  QString staged;     // <program folder>/update/<name>
  QString installed;  // <program folder>/<name>
};

// The paths for the updater at |url| (configuration value 55), whose text
// after the last '/' is the file name; nothing when that is no plain file
// name (base/plain_file_name.h).
std::optional<UpdaterPaths> UpdaterPathsFor(const QString& url);
// The paths of the updater that configuration value 55 names, for the update
// checker and the hand-over alike; nothing when the value is absent or names
// no plain file (a debug line says so).
std::optional<UpdaterPaths> ConfiguredUpdaterPaths();

// Whether the MD5 of |bytes| is |expected_md5| (hexadecimal, any case). An
// empty |expected_md5| matches nothing.
bool Md5HexMatches(const QByteArray& bytes, const QString& expected_md5);

enum class HandOverResult {
  kStarted,          // installed and started
  kStartFailed,      // installed, but it did not start
  kNothingToVerify,  // no expected MD5: nothing installed
  kMismatch,         // the staged file is unreadable or has another MD5
  kInstallFailed,    // the installed file could not be replaced
};

// Installs the staged file of |paths| as the installed one (mode 0755, by a
// rename, so a running old updater keeps its own file) when its MD5 matches
// |expected_md5|, then starts it detached in the program folder with the
// launch identifier as its only argument. The staged file is deleted in
// every case.
HandOverResult InstallStagedUpdater(const UpdaterPaths& paths,
                                    const QString& expected_md5);

#endif  // CVGAME30_UPDATER_HANDOVER_H_
