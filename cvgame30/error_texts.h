// The sentences the program shows when something went wrong: each names the
// cause and what the user can do about it, in the program's language. One
// table for the delegate layer's codes (whose own messages are empty), one
// each for the ends of an extraction and of an install, for a game program
// that did not start and for an account error that ended a login. Used by
// the tray texts, the message boxes, the extraction dialog, the installer
// window, the game launcher and the login pane. Every remedy names a control
// the program shows where the text is read: the my-games row's "安装游戏" for
// a downloaded game not installed (until the program ends), its "更新游戏"
// for an installed game, its start button for a game waiting for its own
// setup, the library's "下载" button (enabled for a game not installed: it
// installs from the kept package or downloads again), the settings, the
// customer-service button; a restart where only it changes what the row
// offers (completed downloads are not kept across it).
// Every text may be made on any thread; none looks at a folder (the caller
// that needs a folder's state looks at it off the GUI thread, PathLook).
#ifndef CVGAME30_ERROR_TEXTS_H_
#define CVGAME30_ERROR_TEXTS_H_

#include <QString>
#include <QStringList>

#include "au/client.h"
#include "cvgame30/archive/archive_extractor.h"
#include "cvgame30/install_worker.h"
#include "cvgame30/path_look.h"
#include "cvgame30/program_starter.h"
#include "vudoz2iderovuvdelegate/p2sp_records.h"

// The sentence for a look at a folder or a start of a program that the
// program's own look program (platform/look_program.h) could not make, as
// it is missing or damaged: it names that program and the remedy, a new
// install of the client. Not for a folder that does not answer.
QString LookProgramMissingText();

// The notice of a start that ends because the program's resource file
// (resource.rcc in the program folder, its pictures, style sheet and local
// game list) is missing or cannot be read: it names that file and the
// remedy, a new install of the client.
QString ResourceFileMissingText();

// The notice of a start that ends because the program's descriptor limit
// (ulimit -n) is |limit|, below the |least| it starts under: it names the
// limit and what to raise it to (a restart alone does not help).
QString DescriptorLimitTooLowText(long limit, long least);

// Whether |err| is a package file that could not be made (21, 22).
bool IsPackageFileError(p2sp::p2sp_error err);
// The sentence for |err|. For the codes of a package file that could not be
// made (21, 22) the folder's state decides: |folder_writable| false gives
// the not-writable sentence, true the lack of space.
QString P2spErrorText(p2sp::p2sp_error err, bool folder_writable);
// The notice of a start that ends because the root's initialisation failed
// with |err|: the cause as the user can act on it and the way on, a new
// start once the network is back for the catalogue's documents that did not
// come (whether the server was away or answered something else: a network
// that shows its own login page answers too), a new install of the client
// for its missing parts. Empty for p2sp_err_ok and p2sp_err_cancelled (the
// user or the quit ended the start).
QString InitializeFailureText(p2sp::p2sp_error err);
// The sentence for |err| after a look at the package file's folder (as
// above; kNoLookProgram gives LookProgramMissingText for those codes).
QString P2spErrorText(p2sp::p2sp_error err, FolderLook folder);

// The sentence for a new download whose add failed with |err| and that was
// dropped (nothing to continue): for the errors of its file and folder the
// cause, that no download was made, and what to do before downloading
// again; P2spErrorText for the others.
QString P2spAddFailureText(p2sp::p2sp_error err, FolderLook folder);

// The start-up notice for a download folder that could not be made:
// "您的文件下载目录不可用，请重新选择保存路径" and, on the next line, why
// |folder| could not be made (|mkdir_errno|, errno of the attempt).
QString DownloadFolderUnusableText(const QString& folder, int mkdir_errno);

// The sentence for an extraction that ended with |result|: the cause
// alone (the extraction dialog shows it while the install still runs and
// the game's row reads "正在安装..."; the installer window says the way on
// once the install has ended); empty for kDone.
QString ExtractFailureText(ExtractResult result);

// Where a first install (or a full package's install over an installed
// game) goes on after it ended without the game: what the game's my-games
// row offers then.
enum class InstallWayOn {
  // A game not installed: the row's "安装游戏" (while its completed download
  // is kept) or the library's "下载".
  kInstallGame,
  // An installed game whose update is a full package: the row's "更新游戏"
  // (the library's "下载" is disabled).
  kUpdateGame,
  // A game not installed whose row waits for its own setup in a folder it
  // was extracted into earlier: the row's start button opens that folder,
  // the library's "下载" extracts the package again.
  kOwnInstaller,
  // A game not installed whose row waits for the setup that its installer
  // (a package that is no archive) opened before it exited 0: nothing was
  // extracted; the row's start button opens the installer's folder, the
  // library's "下载" runs the installer again.
  kInstallerAgain,
};

// The sentence for an install or a patch run that ended with |outcome|:
// the cause and the way on (|way_on| for a first install); empty for kDone.
QString InstallFailureText(const InstallOutcome& outcome,
                           InstallWayOn way_on = InstallWayOn::kInstallGame);
QString InstallFailureText(InstallEnd end);

// The sentence for what a package server answered in place of a game's
// file: data that failed its checks (the download stopped for it), or an
// error status while the download retries; it says the user's network is
// not the cause. Empty when |answer| holds nothing.
QString ServerAnswerText(const p2sp::server_answer& answer);
// The sentence for a package (|patch|: a patch) still missing after it was
// downloaded again, which is not done once more: what the user can do with
// what the game's row offers (|way_on| for a full package). A game not
// installed: the row's delete, then a new download. An installed game (a
// patch, or a full package to update it): its row has no delete and its
// "更新游戏" finds the same completed download until a restart drops it.
QString PackageStillMissingText(bool patch,
                                InstallWayOn way_on = InstallWayOn::kInstallGame);
// The question after a first install that found its package damaged: the
// failure, the cause and whether to delete the package and download it
// again.
QString DamagedPackageQuestion();

// The sentence that the settings window shows for a folder it refuses
// because nothing can be written in it.
QString FolderNotWritableText();

// The notice of a settings window whose Apply could not store everything:
// the files in |places| that could not be written, and what to do.
QString SettingsNotSavedText(const QStringList& places);

// The notice of a web page or a folder that was not opened because the
// desktop's opener (|opener|, xdg-open) could not be started: what was not
// opened, the remedy, and the address or the path (|target|, a web address,
// or a folder or file when |local|) for the user to open by hand.
QString OpenerMissingText(const QString& opener, bool local, const QString& target);

// The sentence that the game launcher shows below its failure text for a
// game the game list does not hold.
QString GameNotListedText();

// What a program that did not start was to do.
enum class ProgramRole {
  kGame,       // a game's program, started by the launcher
  kInstaller,  // a game's installer or its patcher, run by the install worker
  kPatch,      // a patch program, run by the install worker
};

// The sentence for the program at |program_path| that did not start as
// |start| says: the cause (the runner and the system's error code where they
// matter) and the way on for |role| (|way_on| for an installer). A game's
// program is named by its path, an installer, the patcher or a patch by its
// file name. Empty when it started.
QString StartFailureText(ProgramRole role,
                         const StartResult& start,
                         const QString& program_path,
                         InstallWayOn way_on = InstallWayOn::kInstallGame);

// The sentence for an account-client error (the code of its on_error) that
// ended a login the user asked for.
QString AccountErrorText(au::ErrorCode code);

#endif  // CVGAME30_ERROR_TEXTS_H_
