/*
 * Walks folders with an explicit stack instead of recursion. Next() pops a pending folder, has
 * ReadDirectory() load and sort its entries, then hands them out one per call, pushing real
 * subfolders on the stack as it passes them. has_find_data_ says whether a loaded folder is still
 * in use, and root_path_ is moved to that folder so that names can be joined to it. The set of
 * (device, inode) pairs ends the walk even when one folder can be reached twice.
 */
#include "base/file_enumerator.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>

#include "base/file_util.h"
#include "base/logging.h"
#include "base/platform_file.h"
#include "base/utf_string_conversions.h"

namespace base {
namespace file_util {

namespace {

bool IsDot(const char* name) {
  return name[0] == '.' && name[1] == '\0';
}

bool IsDotDot(const char* name) {
  return name[0] == '.' && name[1] == '.' && name[2] == '\0';
}

}  // namespace

FileEnumerator::FindInfo::FindInfo()
    : is_directory(false), is_symbolic_link(false), size(0) {}

FileEnumerator::FileEnumerator(const FilePath& root_path, bool recursive, int file_type)
    : FileEnumerator(root_path, recursive, file_type, string16()) {}

FileEnumerator::FileEnumerator(const FilePath& root_path,
                               bool recursive,
                               int file_type,
                               const string16& pattern)
    : has_find_data_(false),
      next_entry_(0),
      root_path_(root_path),
      recursive_(recursive),
      file_type_(file_type),
      pattern_(pattern) {
  // clang-format off
  DCHECK(!(recursive && (INCLUDE_DOT_DOT&file_type_)));
  // clang-format on
  pending_paths_.push_back({root_path, true, 0, 0});
}

FileEnumerator::~FileEnumerator() {}

FilePath FileEnumerator::Next() {
  while (has_find_data_ || !pending_paths_.empty()) {
    if (!has_find_data_) {
      const PendingDirectory directory = pending_paths_.back();
      pending_paths_.pop_back();
      root_path_ = directory.path;
      if (!ReadDirectory(directory)) {
        // The pattern applies to the first folder only.
        pattern_.clear();
        continue;
      }
      has_find_data_ = true;
    }
    // An empty or used-up folder leads on to the next pending one; the loop ends only when the
    // stack is empty too.
    if (next_entry_ >= entries_.size()) {
      has_find_data_ = false;
      entries_.clear();
      next_entry_ = 0;
      pattern_.clear();
      continue;
    }

    const Entry& entry = entries_[next_entry_++];
    find_data_ = entry.info;
    const FilePath full = root_path_.Append(entry.info.filename);
    if (entry.info.is_directory) {
      // Pushed whether or not folders are reported, so a FILES-only listing still goes down. The
      // visited_ test here only saves work: one folder may be queued twice before it is read, and
      // the insert in ReadDirectory() settles that.
      if (recursive_ && entry.is_real_directory &&
          !visited_.count(std::make_pair(entry.device, entry.inode))) {
        pending_paths_.push_back({full, false, entry.device, entry.inode});
      }
      if (file_type_ & DIRECTORIES)
        return full;
    } else if (file_type_ & FILES) {
      return full;
    }
  }
  return FilePath();
}

bool FileEnumerator::ReadDirectory(const PendingDirectory& directory) {
  std::string native;
  if (!internal::FilePathToNative(directory.path, &native))
    return false;
  if (native.empty())
    native = ".";

  // The root may be reached through a link; the folders below it may not.
  const int fd = open(native.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC |
                                          (directory.is_root ? 0 : O_NOFOLLOW));
  if (fd < 0)
    return false;
  internal::FileStatus self;
  // The checks run on the open descriptor, so they concern the very folder that will be read:
  // below the root it must still have the device and inode seen when it was found, and the insert
  // fails for a folder already read.
  if (!internal::StatFileAt(fd, "", AT_EMPTY_PATH, &self) ||
      (!directory.is_root &&
       (self.device != directory.device || self.inode != directory.inode)) ||
      !visited_.insert(std::make_pair(self.device, self.inode)).second) {
    close(fd);
    return false;
  }
  // On success |dir| owns |fd| and closedir() closes it; until then |fd| stays usable for the
  // lookups relative to the folder. A failed fdopendir() leaves it to be closed here.
  DIR* dir = fdopendir(fd);
  if (!dir) {
    close(fd);
    return false;
  }

  entries_.clear();
  next_entry_ = 0;
  while (struct dirent* dirent = readdir(dir)) {
    const char* name = dirent->d_name;
    const bool dot_dot = IsDotDot(name);
    if (IsDot(name) || (dot_dot && !(file_type_ & INCLUDE_DOT_DOT)))
      continue;
    Entry entry;
    if (!UTF8ToWide(name, strlen(name), &entry.info.filename))
      continue;
    if (!pattern_.empty() && !MatchesFilePattern(entry.info.filename, pattern_))
      continue;

    internal::FileStatus link;
    if (!internal::StatFileAt(fd, name, AT_SYMLINK_NOFOLLOW, &link))
      continue;  // Removed since it was listed.
    internal::FileStatus target = link;
    entry.info.is_symbolic_link = S_ISLNK(link.mode);
    // A dangling link keeps its own data and so counts as a non-folder.
    if (entry.info.is_symbolic_link && !internal::StatFileAt(fd, name, 0, &target))
      target = link;

    entry.info.is_directory = S_ISDIR(target.mode);
    entry.info.size = entry.info.is_directory ? 0 : target.size;
    entry.info.last_modified = target.last_modified;
    entry.info.last_accessed = target.last_accessed;
    entry.info.creation_time = target.creation_time;
    // Taken from |link|, not |target|, so that a link to a folder is reported as a folder but not
    // descended into; ".." is shut out because it leads upwards.
    entry.is_real_directory = S_ISDIR(link.mode) && !dot_dot;
    entry.device = link.device;
    entry.inode = link.inode;
    entries_.push_back(entry);
  }
  closedir(dir);

  std::sort(entries_.begin(), entries_.end(), [](const Entry& a, const Entry& b) {
    const int order = FilePath::CompareIgnoreCase(a.info.filename, b.info.filename);
    // Names such as "a" and "A" tie without case; the exact comparison fixes their order, whatever
    // order readdir() gave.
    return order != 0 ? order < 0 : a.info.filename < b.info.filename;
  });
  return true;
}

void FileEnumerator::GetFindInfo(FindInfo* info) {
  DCHECK(info);
  if (!info || !has_find_data_)
    return;
  *info = find_data_;
}

// static
FilePath FileEnumerator::GetFilename(const FindInfo& find_info) {
  return FilePath(find_info.filename);
}

// static
int64 FileEnumerator::GetFilesize(const FindInfo& find_info) {
  return find_info.size;
}

// static
bool FileEnumerator::IsDirectory(const FindInfo& find_info) {
  return find_info.is_directory;
}

// static
Time FileEnumerator::GetLastModifiedTime(const FindInfo& find_info) {
  return find_info.last_modified;
}

}  // namespace file_util
}  // namespace base
