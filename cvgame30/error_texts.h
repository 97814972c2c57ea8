// The sentences the program shows when something went wrong: each names the
// cause and what the user can do about it, in the program's language. One
// table for the delegate layer's codes (whose own messages are empty), one
// each for the ends of an extraction and of an install, for a game program
// that did not start and for an account error that ended a login. Used by
// the tray texts, the message boxes, the extraction dialog, the installer
// window, the game launcher and the login pane, on the GUI thread (the folder
// checks read the disk).
#ifndef CVGAME30_ERROR_TEXTS_H_
#define CVGAME30_ERROR_TEXTS_H_

#include <QString>

#include "au/client.h"
#include "cvgame30/archive/archive_extractor.h"
#include "cvgame30/install_worker.h"
#include "vudoz2iderovuvdelegate/p2sp_records.h"

// Whether files can be made in |folder|: in it when it exists, else in its
// nearest existing ancestor (where it would be made). Tries with a file
// that it removes at once.
bool FolderIsWritable(const QString& folder);

// Whether |err| is a package file that could not be made (21, 22).
bool IsPackageFileError(p2sp::p2sp_error err);
// The sentence for |err|. For the codes of a package file that could not be
// made (21, 22) the folder's state decides: |folder_writable| false gives
// the not-writable sentence, true the lack of space.
QString P2spErrorText(p2sp::p2sp_error err, bool folder_writable);
// The same with the state of the download folder of the settings.
QString P2spErrorText(p2sp::p2sp_error err);
// Whether |err| is a package file that could not be made for want of space
// in the download folder of the settings (the disk-full box's case).
bool IsDownloadDiskFull(p2sp::p2sp_error err);

// The sentence for an extraction that ended with |result|; empty for kDone.
QString ExtractFailureText(ExtractResult result);

// The sentence for an install that ended with |end|; empty for kDone.
QString InstallFailureText(InstallEnd end);

// The sentence that the settings window shows for a folder it refuses
// because nothing can be written in it.
QString FolderNotWritableText();

// The sentence that the game launcher shows below its failure text for a
// game the game list does not hold.
QString GameNotListedText();

// Why the game launcher could not start a game's program.
enum class GameStartFailure {
  kProgramMissing,  // no file at the program's path
  kNoRunner,        // a Windows program, and no runner is set
  kRunnerUnusable,  // the runner set is no program this user can run
  kNotPermitted,    // the system does not let this user run the program
  kNotAProgram,     // no program this system can run
  kNoResources,     // the system had no memory or process left
  kSystemError,     // any other refusal of the system
};

// The sentence for the program at |program| that did not start for |cause|.
// kRunnerUnusable names |runner|; kSystemError names |system_error| (an
// errno value).
QString GameStartFailureText(GameStartFailure cause,
                             const QString& program,
                             const QString& runner = QString(),
                             int system_error = 0);

// The sentence for an account-client error (the code of its on_error) that
// ended a login the user asked for.
QString AccountErrorText(au::ErrorCode code);

#endif  // CVGAME30_ERROR_TEXTS_H_
