// File-system operations on base::FilePath: existence and attribute queries,
// folder creation, delete, move and copy, whole-file read and write, temporary
// files and folders, the current and absolute paths, and sizes.
//
// Every function reports failure through its result (a bool, -1, an empty path
// or a Windows error code from platform/error_codes.h) and never throws; the
// failing call also sets the thread's emulated last error. Paths are converted
// to UTF-8 for the system calls. Recursive delete and copy never follow
// symbolic links: a link is removed or copied as a link. Nothing here keeps
// shared state.
#ifndef BASE_FILE_UTIL_H_
#define BASE_FILE_UTIL_H_

#include <stdio.h>

#include <string>

#include "base/basictypes.h"
#include "base/file_path.h"
#include "base/string16.h"
#include "base/time.h"
#include "platform/error_codes.h"

namespace base {

// What GetFileInfo reports about one file or folder.
struct PlatformFileInfo {
  PlatformFileInfo();

  // The size in bytes.
  int64 size;
  bool is_directory;
  // Always false: the information is that of the link's target.
  bool is_symbolic_link;
  Time last_modified;
  Time last_accessed;
  // The birth time where the file system records one, else the time of the
  // last status change.
  Time creation_time;
};

namespace file_util {

// The attributes given to a folder when it is created: its permission bits
// (the process umask still applies). A null pointer means 0777.
struct DirectoryAttributes {
  unsigned mode;
};

// True when something exists at |path| (a link counts as its target).
bool PathExists(const FilePath& path);
// True when |path| is a folder (or a link to one).
bool DirectoryExists(const FilePath& path);
// Fills |info|; false when the path cannot be examined.
[[nodiscard]] bool GetFileInfo(const FilePath& path, PlatformFileInfo* info);

// Deletes a file, a link or an empty folder; with |recursive|, a folder with
// everything below it (links inside are removed, never followed). A path that
// does not exist counts as deleted.
[[nodiscard]] bool Delete(const FilePath& path, bool recursive);
// Scheduling a delete for the next start of the system is not available on
// Linux: always false (last error kErrorNotSupported).
[[nodiscard]] bool DeleteAfterReboot(const FilePath& path);

// Renames |from_path| to |to_path|, replacing an existing file. Across file
// systems a file is copied and then deleted, a folder copied with
// CopyAndDeleteDirectory; when that fails too, the last error is the one of
// the first attempt.
[[nodiscard]] bool Move(const FilePath& from_path, const FilePath& to_path);
// Replaces |to_path| by |from_path| (which disappears).
[[nodiscard]] bool ReplaceFile(const FilePath& from_path, const FilePath& to_path);

// Recursive: copies |from_path| (file or folder, with everything below it) to
// |to_path|, or into it when |to_path| is an existing folder. Not recursive:
// copies the files (and links) directly inside |from_path| into |to_path|,
// creating that folder when needed. Existing files are overwritten.
[[nodiscard]] bool CopyDirectory(const FilePath& from_path,
                                 const FilePath& to_path,
                                 bool recursive);
// A recursive CopyDirectory followed by a recursive Delete of |from_path|;
// a failed delete leaves the copy in place.
[[nodiscard]] bool CopyAndDeleteDirectory(const FilePath& from_path,
                                          const FilePath& to_path);

// Creates |full_path| and its missing parents. True when the folder exists
// afterwards; false when the path (or a parent) is something else.
[[nodiscard]] bool CreateDirectory(const FilePath& full_path);
// Creates the absolute folder |path| and every missing folder above it (the
// root "/" is never created). Returns 0 when the folder exists afterwards or
// already existed; kErrorBadPathName (161) for a relative path;
// kErrorAlreadyExists (183) when a file of that name exists; otherwise the
// code of the last creation. |attributes| apply to the last folder only.
[[nodiscard]] platform::ErrorCode CreateDirectoryRecursive(
    const char16* path,
    const DirectoryAttributes* attributes = nullptr);
// CreateDirectoryRecursive on the folder part of |file_path| (everything
// before its last '/'; "/" for a file in the root). kErrorBadPathName (161)
// when the path has no folder part. Callers treat 0, 183 and 80 as success.
[[nodiscard]] platform::ErrorCode CreateParentDirectory(
    const char16* file_path,
    const DirectoryAttributes* attributes = nullptr);

// Reads exactly |size| bytes from the start of the file into |data|: |size|,
// or -1 when the file cannot be opened or holds fewer bytes.
[[nodiscard]] int ReadFile(const FilePath& path, char* data, int size);
// Creates or truncates the file and writes |size| bytes: |size| or -1. The
// file is held with an exclusive lock while it is written; when another
// holder has it locked the call fails with kErrorSharingViolation.
[[nodiscard]] int WriteFile(const FilePath& path, const char* data, int size);

// fopen with a stdio |mode|; null on failure. The stream is not inherited by
// child processes.
[[nodiscard]] FILE* OpenFile(const FilePath& path, const char* mode);
// fclose; a null stream counts as closed.
[[nodiscard]] bool CloseFile(FILE* file);

// Appends the whole content of the file to |*contents| (a null |contents| only
// reads the file through). False when the file cannot be opened or a read
// fails; |*contents| is then unchanged.
[[nodiscard]] bool ReadFileToString(const FilePath& path, std::string* contents);

// The private temporary folder of this user ($TMPDIR or /tmp, subfolder with
// mode 0700), created on demand.
[[nodiscard]] bool GetTempDir(FilePath* path);
// Creates an empty file with a unique name (ending in ".tmp", mode 0600) in
// |dir| and returns its path.
[[nodiscard]] bool CreateTemporaryFileInDir(const FilePath& dir, FilePath* temp_file);
// The same in the folder of GetTempDir.
[[nodiscard]] bool CreateTemporaryFile(FilePath* path);
// CreateTemporaryFileInDir, then the file opened "wb+"; null on failure.
[[nodiscard]] FILE* CreateAndOpenTemporaryFileInDir(const FilePath& dir, FilePath* path);
[[nodiscard]] FILE* CreateAndOpenTemporaryFile(FilePath* path);
// Creates a new folder (mode 0700) in |base_dir| named |prefix| followed by a
// random decimal number below 32767; up to 50 names are tried.
[[nodiscard]] bool CreateTemporaryDirInDir(const FilePath& base_dir,
                                           const string16& prefix,
                                           FilePath* new_dir);
[[nodiscard]] bool CreateNewTempDirectory(const string16& prefix, FilePath* new_dir);

// The current directory, without a trailing separator.
[[nodiscard]] bool GetCurrentDirectory(FilePath* path);
[[nodiscard]] bool SetCurrentDirectory(const FilePath& path);
// Makes |*path| absolute against the current directory and removes ".", ".."
// and repeated separators from it, as text (links are not resolved and the
// path need not exist).
[[nodiscard]] bool AbsolutePath(FilePath* path);

// The number of entries directly inside |path| created at or after
// |file_time|.
int CountFilesCreatedAfter(const FilePath& path, const Time& file_time);
// The sum of the sizes of all regular files below |root_path|; links are not
// followed.
int64 ComputeDirectorySize(const FilePath& root_path);
// The sum of the sizes of the non-folder entries directly inside |directory|
// whose names match |pattern| (see MatchesFilePattern).
int64 ComputeFilesSize(const FilePath& directory, const string16& pattern);

// Linux has no device paths to map: an absolute |device_path| is already the
// usable path and is copied to |*drive_letter_path|; a relative one gives
// false.
[[nodiscard]] bool DevicePathToDriveLetterPath(const FilePath& device_path,
                                               FilePath* drive_letter_path);

// Whether the file name |name| matches the folder-listing pattern |pattern|
// with its Windows meaning: '*' any run of characters, '?' one character,
// letters compared without case; "*" and "*.*" match every name, a pattern
// ending in ".*" also matches the name without that extension ("a.*" matches
// "a"), and a pattern ending in '.' matches names without a '.'.
bool MatchesFilePattern(const string16& name, const string16& pattern);

}  // namespace file_util
}  // namespace base

#endif  // BASE_FILE_UTIL_H_
