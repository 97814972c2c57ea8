// The shell, disk, key-state and version functions that the windows and
// workers of the desktop program share. No state; any thread, except that
// IsLeftButtonDown and the document and folder openings (QDesktopServices)
// belong to the GUI thread. Failure is reported only through the result.
#ifndef CVGAME30_SYSTEM_FUNCTIONS_H_
#define CVGAME30_SYSTEM_FUNCTIONS_H_

#include <stdint.h>

#include <functional>
#include <string>
#include <vector>

#include "base/string16.h"

struct StartResult;

// The drive type every caller of GetMostFreeDrive passes.
constexpr int DRIVE_FIXED = 3;

bool IsLeftButtonDown();
bool IsVistaOrLater();

// "runas" for a path ending in ".exe" (case-sensitive) with |elevate| on a
// Vista or later system, else "open". Both start the program as the user.
const char* ShellVerb(const base::string16& path, bool elevate, bool vista_or_later);

// The two functions below start as the user whatever ShellVerb says: there
// is no elevation. |elevate| is kept for the callers.
//
// Starts a program or opens a document in the file's folder, without
// waiting; false when |path| does not exist or the start failed, with the
// cause in |result| when given.
bool ShellExecuteFile(const base::string16& path,
                      bool elevate,
                      StartResult* result = nullptr);

// Starts a program in its folder, with "-autoclose" as the only argument
// when |autoClose|, and waits until the program ends, or until |stop| (when
// given) returns true, leaving the program running. True when the program
// started; a file that is no program is not opened and gives false. The
// start's answer (why it failed, or how the program ended) goes to |result|
// when given.
bool ShellExecuteAndWait(const base::string16& path,
                         bool autoClose,
                         bool elevate,
                         const std::function<bool()>& stop = {},
                         StartResult* result = nullptr);

// Shows |path| selected in the file manager (org.freedesktop.FileManager1 over
// D-Bus), else opens its folder; one window either way. Returns at once:
// whether the file is there is looked at off the calling thread (PathLook: a
// share that does not answer holds nothing), the D-Bus call is
// asynchronous, and the folder is opened only when the file is not there or
// no file manager took the call (one that answers late may still show the
// file). GUI thread. |done|, when given, hears later whether the file was
// shown selected (false: the folder was opened instead); neither comes while
// the look does not answer.
void OpenFolderSelectFile(const base::string16& path,
                          std::function<void(bool shown)> done = nullptr);

// "<n> 字节" below 1024 bytes; else the largest of KB to EB that gives at
// least 1, truncated to two decimals below 10, one below 100, none above.
base::string16 FormatByteSize(uint64_t bytes);

bool QueryDiskFreeSpace(const base::string16& folder,
                        uint64_t* freeForCaller,
                        uint64_t* total,
                        uint64_t* totalFree);

// The free bytes for the caller of a root; false when the query failed.
using FreeSpaceQuery = std::function<bool(const std::string& root, uint64_t* free)>;
// The root with the most free space: a failed query is skipped, ties go to
// the later root, a root with 0 free still counts. Empty without a root.
std::string ChooseMostFreeRoot(const std::vector<std::string>& roots,
                               const FreeSpaceQuery& query);
// ChooseMostFreeRoot over the download roots (by default the system's,
// platform/volumes.h); the empty string for any type other than DRIVE_FIXED.
void GetMostFreeDrive(base::string16* out, int driveType);

// Replaces the download roots GetMostFreeDrive chooses from (tests pass
// temporary folders); an empty function goes back to the system's.
using DownloadRootsSource = std::function<std::vector<std::string>()>;
void SetDownloadRootsSource(DownloadRootsSource source);

// False for FAT file systems (msdos, vfat, exfat), true for any other type.
bool IsNtfsFileSystemType(int64_t type);
// IsNtfsFileSystemType of |path|'s file system; false when it cannot be read.
bool IsNtfsVolume(const base::string16& path);

#endif  // CVGAME30_SYSTEM_FUNCTIONS_H_
