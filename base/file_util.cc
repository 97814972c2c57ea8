/*
 * Matches names against Windows-style patterns, and builds read, temporary-file and move helpers
 * as short sequences over lower-level calls. The temporary-file and move helpers stop at their
 * first failing step and return false or null, so a later step can rely on the earlier ones.
 */
#include "base/file_util.h"

#include <errno.h>

#include <vector>

#include "platform/error_codes.h"

namespace base {

PlatformFileInfo::PlatformFileInfo()
    : size(0), is_directory(false), is_symbolic_link(false) {}

namespace file_util {

namespace {

const size_t kReadBlockSize = 65536;

bool MatchWildcard(const string16& name, const string16& pattern) {
  // Iterative matching with one backtracking point for the last '*'.
  size_t n = 0;
  size_t p = 0;
  size_t star = string16::npos;
  size_t star_name = 0;
  while (n < name.size()) {
    // Tested before the literal case, so that a '*' in the name cannot use up the wildcard as a
    // plain character.
    if (p < pattern.size() && pattern[p] == u'*') {
      star = p++;
      star_name = n;
    } else if (p < pattern.size() &&
               (pattern[p] == u'?' ||
                FilePath::CompareEqualIgnoreCase(string16(1, pattern[p]),
                                                 string16(1, name[n])))) {
      ++p;
      ++n;
    } else if (star != string16::npos) {
      // The last '*' takes one more character and matching restarts behind it: "aab" against "*ab"
      // fails at the second "a", restarts there and succeeds. Earlier stars need no retry, as the
      // text before the last one is already matched.
      p = star + 1;
      n = ++star_name;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == u'*')
    ++p;
  return p == pattern.size();
}

}  // namespace

bool MatchesFilePattern(const string16& name, const string16& pattern) {
  if (pattern.empty() || pattern == u"*" || pattern == u"*.*")
    return true;
  if (MatchWildcard(name, pattern))
    return true;
  const size_t length = pattern.size();
  // "read*.*" also matches "readme": without its ".*" the pattern is "read*".
  if (length >= 2 && pattern.compare(length - 2, 2, u".*") == 0 &&
      MatchWildcard(name, pattern.substr(0, length - 2))) {
    return true;
  }
  // "*." stands for names without a dot: it is cut to "*" and matches "makefile", while "a.txt" is
  // refused. A pattern made of dots alone has nothing left to match with and gives false.
  if (pattern.back() == u'.' && name.find(u'.') == string16::npos) {
    const size_t last = pattern.find_last_not_of(u'.');
    return last != string16::npos && MatchWildcard(name, pattern.substr(0, last + 1));
  }
  return false;
}

bool CloseFile(FILE* file) {
  if (!file)
    return true;
  return fclose(file) == 0;
}

bool ReadFileToString(const FilePath& path, std::string* contents) {
  FILE* file = OpenFile(path, "rb");
  if (!file)
    return false;

  const size_t original_size = contents ? contents->size() : 0;
  std::vector<char> buffer(kReadBlockSize);
  size_t length;
  while ((length = fread(buffer.data(), 1, buffer.size(), file)) > 0) {
    if (contents)
      contents->append(buffer.data(), length);
  }
  // fread() returns 0 at the end and on an error alike; ferror() tells them apart. The error is
  // saved before the close can change errno, and the text appended so far is taken back.
  const bool read_ok = !ferror(file);
  if (!read_ok) {
    platform::SetLastErrorFromErrno();
    if (contents)
      contents->resize(original_size);
  }
  const bool closed = CloseFile(file);
  return read_ok && closed;
}

bool CreateTemporaryFile(FilePath* path) {
  FilePath temp_file;
  if (!GetTempDir(path))
    return false;
  if (!CreateTemporaryFileInDir(*path, &temp_file))
    return false;
  *path = temp_file;
  return true;
}

FILE* CreateAndOpenTemporaryFileInDir(const FilePath& dir, FilePath* path) {
  if (!CreateTemporaryFileInDir(dir, path))
    return nullptr;
  return OpenFile(*path, "wb+");
}

FILE* CreateAndOpenTemporaryFile(FilePath* path) {
  FilePath directory;
  if (!GetTempDir(&directory))
    return nullptr;
  return CreateAndOpenTemporaryFileInDir(directory, path);
}

bool CreateNewTempDirectory(const string16& prefix, FilePath* new_dir) {
  FilePath temp_dir;
  if (!GetTempDir(&temp_dir))
    return false;
  return CreateTemporaryDirInDir(temp_dir, prefix, new_dir);
}

bool CopyAndDeleteDirectory(const FilePath& from_path, const FilePath& to_path) {
  if (!CopyDirectory(from_path, to_path, true))
    return false;
  // Reached only after the copy reported success, so a failed copy does not cost the source.
  return Delete(from_path, true);
}

bool DevicePathToDriveLetterPath(const FilePath& device_path,
                                 FilePath* drive_letter_path) {
  if (!device_path.IsAbsolute()) {
    platform::SetLastError(platform::kErrorBadPathName);
    return false;
  }
  *drive_letter_path = device_path;
  return true;
}

}  // namespace file_util
}  // namespace base
