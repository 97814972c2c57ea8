// The system-call half of the file utilities. Folder walks work on descriptors
// (openat with O_NOFOLLOW, fstatat without following) so that a link met
// inside a tree is handled as a link and never leads outside it.
#include "base/file_util.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <functional>
#include <random>
#include <string>
#include <vector>

#include "base/logging.h"
#include "base/platform_file.h"
#include "base/scoped_handle.h"
#include "base/utf_string_conversions.h"
#include "platform/error_codes.h"
#include "platform/file_lock.h"
#include "platform/folders.h"

namespace base {
namespace file_util {

namespace {

using platform::ErrorCode;

const int kTempDirAttempts = 50;
const int kTempDirNumberLimit = 32767;
const size_t kCopyBufferSize = 65536;

// The UTF-8 form of |path| for the system calls (paths that would name
// another file are refused with kErrorInvalidName).
bool ToNative(const FilePath& path, std::string* native) {
  return internal::FilePathToNative(path, native);
}

FilePath FromNative(const std::string& native) {
  return FilePath(UTF8ToWide(native));
}

// Sets the last error from |error| (an errno value) and returns false.
bool FailWithErrno(int error) {
  platform::SetLastError(platform::ErrorFromErrno(error));
  return false;
}

// The code a Windows folder creation reports: an existing name is 183.
ErrorCode MakeDirectoryError(int error) {
  return error == EEXIST ? platform::kErrorAlreadyExists
                         : platform::ErrorFromErrno(error);
}

// stat/lstat relative to |dir_fd|, with the birth time where the file system
// records one and the status-change time elsewhere.
bool StatAt(int dir_fd, const char* name, bool follow_links, internal::FileStatus* out) {
  return internal::StatFileAt(dir_fd, name, follow_links ? 0 : AT_SYMLINK_NOFOLLOW, out);
}

// Opens the folder |name| below |dir_fd| for listing without following a
// link in its last component. Null on failure (errno set).
DIR* OpenDirectoryAt(int dir_fd, const char* name) {
  const int fd = openat(dir_fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0)
    return nullptr;
  DIR* dir = fdopendir(fd);
  if (!dir) {
    const int error = errno;
    close(fd);
    errno = error;
  }
  return dir;
}

bool IsDotOrDotDot(const char* name) {
  return name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'));
}

// Calls |visit| with each entry of an open folder except "." and "..".
void ForEachEntry(DIR* dir, const std::function<void(const char*)>& visit) {
  while (struct dirent* entry = readdir(dir)) {
    if (!IsDotOrDotDot(entry->d_name))
      visit(entry->d_name);
  }
}

// Entries whose names are not UTF-8 cannot be held in a FilePath; listings
// that report names skip them.
bool NameToWide(const char* name, string16* wide) {
  return UTF8ToWide(name, strlen(name), wide);
}

// Replaces the folder descriptor |*fd| by one of the folder above it, which
// must be the folder of |device| and |inode|: 0, or the errno of the failure
// (ENOENT when the folder above is another one by now).
int MoveUp(int* fd, dev_t device, ino_t inode) {
  const int up = openat(*fd, "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  const int open_error = errno;
  struct stat st;
  const bool same =
      up >= 0 && fstat(up, &st) == 0 && st.st_dev == device && st.st_ino == inode;
  close(*fd);
  *fd = up;
  return same ? 0 : (up < 0 ? open_error : ENOENT);
}

// Walks the folder |name| below |parent_fd| (not followed when it is a link)
// depth first, visiting every entry without following links. The walk holds
// one folder descriptor whatever the depth: it leaves a folder through its
// ".." entry and checks that this is the folder it came from (same device and
// inode), so a tree nested deeper than the descriptor limit or the stack
// allows is walked like any other. A tree that changes shape under the walk
// ends it with ENOENT.
class TreeWalk {
 public:
  class Visitor {
   public:
    // A non-folder entry |name| of the folder open as |dir_fd|.
    virtual void VisitEntry(int dir_fd, const char* name, const struct stat& st) = 0;
    // The folder |name| of |parent_fd| (the walk's root first) is about to be
    // entered; false skips it.
    virtual bool EnterFolder(int parent_fd, const char* name, const struct stat& st) = 0;
    // Everything below the folder |name| of |parent_fd| has been visited.
    virtual void LeaveFolder(int parent_fd, const char* name) = 0;

   protected:
    ~Visitor() = default;
  };

  // False when an entry could not be examined or the walk was cut short;
  // |error| is then the errno of the first failure.
  static bool Run(int parent_fd, const char* name, Visitor* visitor, int* error);

 private:
  struct Level {
    std::string name;  // in the folder above
    dev_t device;
    ino_t inode;
    std::vector<std::string> subfolders;  // still to be entered
  };

  TreeWalk(Visitor* visitor) : visitor_(visitor) {}

  bool Enter(int parent_fd, const std::string& name);
  // Lists the folder open as fd_: visits its entries and notes its subfolders.
  void ListCurrent();
  // Leaves the innermost folder for the one above it (or ends the walk).
  bool Leave(int root_parent_fd);
  void Fail(int error) {
    if (!first_error_)
      first_error_ = error;
  }

  Visitor* visitor_;
  std::vector<Level> levels_;
  int fd_ = -1;
  int first_error_ = 0;
};

bool TreeWalk::Run(int parent_fd, const char* name, Visitor* visitor, int* error) {
  TreeWalk walk(visitor);
  if (walk.Enter(parent_fd, name)) {
    while (!walk.levels_.empty()) {
      Level& level = walk.levels_.back();
      if (level.subfolders.empty()) {
        if (!walk.Leave(parent_fd))
          break;
        continue;
      }
      const std::string child = std::move(level.subfolders.back());
      level.subfolders.pop_back();
      walk.Enter(walk.fd_, child);
    }
  }
  if (walk.fd_ >= 0)
    close(walk.fd_);
  *error = walk.first_error_;
  return walk.first_error_ == 0;
}

bool TreeWalk::Enter(int parent_fd, const std::string& name) {
  struct stat st;
  if (fstatat(parent_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno != ENOENT)
      Fail(errno);
    return false;
  }
  if (!S_ISDIR(st.st_mode)) {
    // Replaced by a file or a link since it was listed.
    visitor_->VisitEntry(parent_fd, name.c_str(), st);
    return false;
  }
  if (!visitor_->EnterFolder(parent_fd, name.c_str(), st))
    return false;
  const int fd =
      openat(parent_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  struct stat opened;
  if (fd < 0 || fstat(fd, &opened) != 0 || opened.st_dev != st.st_dev ||
      opened.st_ino != st.st_ino) {
    Fail(fd < 0 ? errno : ENOENT);
    if (fd >= 0)
      close(fd);
    visitor_->LeaveFolder(parent_fd, name.c_str());
    return false;
  }
  if (fd_ >= 0)
    close(fd_);
  fd_ = fd;
  levels_.push_back(Level{name, st.st_dev, st.st_ino, {}});
  ListCurrent();
  return true;
}

void TreeWalk::ListCurrent() {
  const int listing_fd = fcntl(fd_, F_DUPFD_CLOEXEC, 0);
  DIR* dir = listing_fd < 0 ? nullptr : fdopendir(listing_fd);
  if (!dir) {
    Fail(errno);
    if (listing_fd >= 0)
      close(listing_fd);
    return;
  }
  std::vector<std::string>& subfolders = levels_.back().subfolders;
  ForEachEntry(dir, [&](const char* child) {
    struct stat st;
    if (fstatat(fd_, child, &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno != ENOENT)
        Fail(errno);
    } else if (S_ISDIR(st.st_mode)) {
      subfolders.push_back(child);
    } else {
      visitor_->VisitEntry(fd_, child, st);
    }
  });
  closedir(dir);
}

bool TreeWalk::Leave(int root_parent_fd) {
  const Level left = std::move(levels_.back());
  levels_.pop_back();
  if (levels_.empty()) {
    close(fd_);
    fd_ = -1;
    visitor_->LeaveFolder(root_parent_fd, left.name.c_str());
    return true;
  }
  if (const int error = MoveUp(&fd_, levels_.back().device, levels_.back().inode)) {
    Fail(error);
    return false;
  }
  visitor_->LeaveFolder(fd_, left.name.c_str());
  return true;
}

// Removes the folder |name| below |parent_fd| with everything inside it.
// Returns false (errno of the first failure kept in |*first_error|) when
// something could not be removed.
bool DeleteTreeAt(int parent_fd, const char* name, int* first_error) {
  class Deleter : public TreeWalk::Visitor {
   public:
    void VisitEntry(int dir_fd, const char* entry, const struct stat&) override {
      if (unlinkat(dir_fd, entry, 0) != 0 && errno != ENOENT)
        Fail(errno);
    }
    bool EnterFolder(int, const char*, const struct stat&) override { return true; }
    void LeaveFolder(int dir_fd, const char* folder) override {
      if (unlinkat(dir_fd, folder, AT_REMOVEDIR) != 0 && errno != ENOENT)
        Fail(errno);
    }
    void Fail(int error) {
      if (!error_)
        error_ = error;
    }
    int error_ = 0;
  };
  Deleter deleter;
  int walk_error = 0;
  TreeWalk::Run(parent_fd, name, &deleter, &walk_error);
  const int error = walk_error ? walk_error : deleter.error_;
  if (error && !*first_error)
    *first_error = error;
  return error == 0;
}

bool CopyDescriptorContents(int from_fd, int to_fd) {
  std::vector<char> buffer(kCopyBufferSize);
  for (;;) {
    const ssize_t read_now = read(from_fd, buffer.data(), buffer.size());
    if (read_now == 0)
      return true;
    if (read_now < 0) {
      if (errno == EINTR)
        continue;
      return false;
    }
    ssize_t written = 0;
    while (written < read_now) {
      const ssize_t n = write(to_fd, buffer.data() + written, read_now - written);
      if (n < 0) {
        if (errno == EINTR)
          continue;
        return false;
      }
      written += n;
    }
  }
}

// Copies the regular file |from_name| to |to_name| (relative to the two
// folder descriptors), replacing a file or link there. New files get
// |mode|. A target that is the source itself (same path, a hard link) is
// refused with kErrorInvalidParameter and left as it is.
bool CopyRegularFileAt(int from_dir,
                       const char* from_name,
                       int to_dir,
                       const char* to_name,
                       mode_t mode) {
  win::ScopedHandle from(openat(from_dir, from_name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  struct stat from_stat;
  if (!from.IsValid() || fstat(from.Get(), &from_stat) != 0)
    return FailWithErrno(errno);
  // Truncated only once it is known not to be the source under another name.
  const int to_flags = O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC;
  win::ScopedHandle to(openat(to_dir, to_name, to_flags, mode & 0777));
  if (!to.IsValid() && errno == ELOOP && unlinkat(to_dir, to_name, 0) == 0)
    to.Set(openat(to_dir, to_name, to_flags, mode & 0777));
  struct stat to_stat;
  if (!to.IsValid() || fstat(to.Get(), &to_stat) != 0)
    return FailWithErrno(errno);
  if (to_stat.st_dev == from_stat.st_dev && to_stat.st_ino == from_stat.st_ino) {
    platform::SetLastError(platform::kErrorInvalidParameter);
    return false;
  }
  if (ftruncate(to.Get(), 0) != 0 || !CopyDescriptorContents(from.Get(), to.Get()))
    return FailWithErrno(errno);
  return true;
}

bool CopySymbolicLinkAt(int from_dir,
                        const char* from_name,
                        int to_dir,
                        const char* to_name) {
  std::vector<char> target(256);
  for (;;) {
    const ssize_t length = readlinkat(from_dir, from_name, target.data(), target.size());
    if (length < 0)
      return FailWithErrno(errno);
    if (static_cast<size_t>(length) < target.size()) {
      target.resize(length);
      break;
    }
    target.resize(target.size() * 2);
  }
  target.push_back('\0');

  struct stat existing;
  if (fstatat(to_dir, to_name, &existing, AT_SYMLINK_NOFOLLOW) == 0) {
    if (S_ISDIR(existing.st_mode))
      return FailWithErrno(EEXIST);
    if (unlinkat(to_dir, to_name, 0) != 0)
      return FailWithErrno(errno);
  }
  if (symlinkat(target.data(), to_dir, to_name) != 0)
    return FailWithErrno(errno);
  return true;
}

// Creates the folder |name| below |dir_fd| (mode 0700 until its contents are
// in) or finds a folder there; 0 or the errno of the failure (EEXIST for
// something else of that name).
int MakeOrReuseFolderAt(int dir_fd, const char* name, bool* created) {
  *created = mkdirat(dir_fd, name, 0700) == 0;
  if (*created)
    return 0;
  if (errno != EEXIST)
    return errno;
  struct stat existing;
  if (fstatat(dir_fd, name, &existing, AT_SYMLINK_NOFOLLOW) != 0 ||
      !S_ISDIR(existing.st_mode)) {
    return EEXIST;
  }
  return 0;
}

// Copies the folder |from_name| below |from_dir| with everything inside it to
// |to_name| below |to_dir|, merging into a folder already there. Like the
// walk over the source, the copy holds one descriptor of the target tree and
// goes up through "..", checked to be the folder it came from.
bool CopyTreeAt(int from_dir, const char* from_name, int to_dir, const char* to_name) {
  class Copier : public TreeWalk::Visitor {
   public:
    Copier(int to_dir, const char* to_name) : to_dir_(to_dir), to_name_(to_name) {}
    ~Copier() {
      if (to_fd_ >= 0)
        close(to_fd_);
    }

    void VisitEntry(int dir_fd, const char* name, const struct stat& st) override {
      if (levels_.empty())
        return;
      if (S_ISLNK(st.st_mode))
        ok_ = CopySymbolicLinkAt(dir_fd, name, to_fd_, name) && ok_;
      else if (S_ISREG(st.st_mode))
        ok_ = CopyRegularFileAt(dir_fd, name, to_fd_, name, st.st_mode) && ok_;
    }

    bool EnterFolder(int, const char* name, const struct stat& st) override {
      const int parent = levels_.empty() ? to_dir_ : to_fd_;
      const char* target = levels_.empty() ? to_name_ : name;
      bool created = false;
      if (const int error = MakeOrReuseFolderAt(parent, target, &created))
        return Fail(error);
      const int fd =
          openat(parent, target, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      struct stat opened;
      if (fd < 0 || fstat(fd, &opened) != 0) {
        const int error = errno;
        if (fd >= 0)
          close(fd);
        return Fail(error);
      }
      if (to_fd_ >= 0)
        close(to_fd_);
      to_fd_ = fd;
      levels_.push_back(Level{opened.st_dev, opened.st_ino, created, st.st_mode});
      return true;
    }

    void LeaveFolder(int, const char*) override {
      const Level left = levels_.back();
      levels_.pop_back();
      if (left.created && fchmod(to_fd_, left.mode & 07777) != 0)
        Fail(errno);
      if (levels_.empty()) {
        close(to_fd_);
        to_fd_ = -1;
        return;
      }
      if (const int error = MoveUp(&to_fd_, levels_.back().device, levels_.back().inode))
        Fail(error);
    }

    bool ok() const { return ok_; }

   private:
    struct Level {
      dev_t device;
      ino_t inode;
      bool created;
      mode_t mode;
    };

    bool Fail(int error) {
      ok_ = FailWithErrno(error);
      return false;
    }

    const int to_dir_;
    const char* const to_name_;
    int to_fd_ = -1;
    std::vector<Level> levels_;
    bool ok_ = true;
  };

  Copier copier(to_dir, to_name);
  int walk_error = 0;
  if (!TreeWalk::Run(from_dir, from_name, &copier, &walk_error))
    return FailWithErrno(walk_error);
  return copier.ok();
}

// Copies the entry |from_name| to |to_name| without following links: a link
// is copied as a link, a folder (with |recursive|, with its contents) as a
// folder, a regular file with its data. Other kinds (devices, pipes,
// sockets) are skipped.
bool CopyEntryAt(int from_dir,
                 const char* from_name,
                 int to_dir,
                 const char* to_name,
                 bool recursive) {
  struct stat st;
  if (fstatat(from_dir, from_name, &st, AT_SYMLINK_NOFOLLOW) != 0)
    return FailWithErrno(errno);

  if (S_ISLNK(st.st_mode))
    return CopySymbolicLinkAt(from_dir, from_name, to_dir, to_name);
  if (S_ISREG(st.st_mode))
    return CopyRegularFileAt(from_dir, from_name, to_dir, to_name, st.st_mode);
  if (!S_ISDIR(st.st_mode))
    return true;

  if (recursive)
    return CopyTreeAt(from_dir, from_name, to_dir, to_name);
  bool created = false;
  if (const int error = MakeOrReuseFolderAt(to_dir, to_name, &created))
    return FailWithErrno(error);
  if (created && fchmodat(to_dir, to_name, st.st_mode & 07777, 0) != 0)
    return FailWithErrno(errno);
  return true;
}

// The real path of |path|, or, when it does not exist, the real path of its
// folder followed by its last component.
bool ResolvePath(const std::string& path, std::string* resolved) {
  char buffer[PATH_MAX];
  if (realpath(path.c_str(), buffer)) {
    *resolved = buffer;
    return true;
  }
  const FilePath wide = FromNative(path);
  std::string parent;
  if (!ToNative(wide.DirName(), &parent) || !realpath(parent.c_str(), buffer))
    return false;
  *resolved = buffer;
  if (resolved->empty() || resolved->back() != '/')
    resolved->push_back('/');
  resolved->append(WideToUTF8(wide.BaseName().value()));
  return true;
}

// Copies |from_path| to |to_path|, or into it when it is an existing folder,
// the way the shell copies: existing files are replaced and folders merged.
bool ShellCopy(const FilePath& from_path, const FilePath& to_path, bool recursive) {
  std::string from;
  std::string to;
  if (!ToNative(from_path, &from) || !ToNative(to_path, &to))
    return false;

  struct stat from_stat;
  if (lstat(from.c_str(), &from_stat) != 0)
    return FailWithErrno(errno);

  struct stat to_stat;
  if (stat(to.c_str(), &to_stat) == 0 && S_ISDIR(to_stat.st_mode)) {
    const FilePath target = to_path.Append(from_path.BaseName());
    if (!ToNative(target, &to))
      return false;
  }

  if (S_ISDIR(from_stat.st_mode) && recursive) {
    // A folder cannot be copied into itself.
    std::string real_from;
    std::string real_to;
    if (!ResolvePath(from, &real_from) || !ResolvePath(to, &real_to))
      return FailWithErrno(errno ? errno : ENOENT);
    if (real_to == real_from ||
        (real_to.size() > real_from.size() &&
         real_to.compare(0, real_from.size(), real_from) == 0 &&
         (real_from == "/" || real_to[real_from.size()] == '/'))) {
      platform::SetLastError(platform::kErrorInvalidParameter);
      return false;
    }
  }
  return CopyEntryAt(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), recursive);
}

// Creates one folder; 0 or the Windows code of the failure (also set as the
// last error).
ErrorCode MakeDirectory(const std::string& path, mode_t mode) {
  if (mkdir(path.c_str(), mode) == 0)
    return platform::kErrorSuccess;
  const ErrorCode error = MakeDirectoryError(errno);
  platform::SetLastError(error);
  return error;
}

string16 ToString16(const char16* text) {
  return text ? string16(text) : string16();
}

}  // namespace

bool PathExists(const FilePath& path) {
  std::string native;
  if (!ToNative(path, &native))
    return false;
  struct stat st;
  if (stat(native.c_str(), &st) != 0)
    return FailWithErrno(errno);
  return true;
}

bool DirectoryExists(const FilePath& path) {
  std::string native;
  if (!ToNative(path, &native))
    return false;
  struct stat st;
  if (stat(native.c_str(), &st) != 0)
    return FailWithErrno(errno);
  return S_ISDIR(st.st_mode);
}

bool GetFileInfo(const FilePath& path, PlatformFileInfo* info) {
  std::string native;
  if (!ToNative(path, &native))
    return false;
  internal::FileStatus st;
  if (!StatAt(AT_FDCWD, native.c_str(), true, &st))
    return FailWithErrno(errno);
  info->size = st.size;
  info->is_directory = S_ISDIR(st.mode);
  info->is_symbolic_link = false;
  info->last_modified = st.last_modified;
  info->last_accessed = st.last_accessed;
  info->creation_time = st.creation_time;
  return true;
}

bool Delete(const FilePath& path, bool recursive) {
  std::string native;
  if (!ToNative(path, &native))
    return false;

  struct stat st;
  if (lstat(native.c_str(), &st) != 0) {
    // Nothing there (or a parent is not a folder): nothing to delete.
    if (errno == ENOENT || errno == ENOTDIR)
      return true;
    return FailWithErrno(errno);
  }

  if (!S_ISDIR(st.st_mode)) {
    if (unlink(native.c_str()) == 0 || errno == ENOENT)
      return true;
    return FailWithErrno(errno);
  }
  if (!recursive) {
    if (rmdir(native.c_str()) == 0)
      return true;
    return FailWithErrno(errno);
  }
  int first_error = 0;
  if (DeleteTreeAt(AT_FDCWD, native.c_str(), &first_error))
    return true;
  return FailWithErrno(first_error ? first_error : EIO);
}

bool DeleteAfterReboot(const FilePath& path) {
  platform::SetLastError(platform::kErrorNotSupported);
  return false;
}

bool Move(const FilePath& from_path, const FilePath& to_path) {
  std::string from;
  std::string to;
  if (!ToNative(from_path, &from) || !ToNative(to_path, &to))
    return false;
  if (rename(from.c_str(), to.c_str()) == 0)
    return true;

  const int rename_error = errno;
  const ErrorCode error = platform::ErrorFromErrno(rename_error);
  struct stat st;
  if (lstat(from.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) {
      if (CopyAndDeleteDirectory(from_path, to_path))
        return true;
    } else if (rename_error == EXDEV) {
      if (CopyEntryAt(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), false) &&
          unlink(from.c_str()) == 0) {
        return true;
      }
    }
  }
  platform::SetLastError(error);
  return false;
}

bool ReplaceFile(const FilePath& from_path, const FilePath& to_path) {
  std::string from;
  std::string to;
  if (!ToNative(from_path, &from) || !ToNative(to_path, &to))
    return false;
  if (rename(from.c_str(), to.c_str()) != 0)
    return FailWithErrno(errno);
  return true;
}

bool CopyDirectory(const FilePath& from_path, const FilePath& to_path, bool recursive) {
  if (recursive)
    return ShellCopy(from_path, to_path, true);

  DCHECK(DirectoryExists(from_path));
  if (!PathExists(to_path) && !CreateDirectory(to_path))
    return false;

  std::string from;
  std::string to;
  if (!ToNative(from_path, &from) || !ToNative(to_path, &to))
    return false;
  DIR* dir = OpenDirectoryAt(AT_FDCWD, from.c_str());
  if (!dir)
    return FailWithErrno(errno);
  const int to_fd = open(to.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (to_fd < 0) {
    const int error = errno;
    closedir(dir);
    return FailWithErrno(error);
  }
  win::ScopedHandle to_dir(to_fd);
  const int from_fd = dirfd(dir);
  bool ok = true;
  ForEachEntry(dir, [&](const char* name) {
    struct stat st;
    if (fstatat(from_fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0 || S_ISDIR(st.st_mode))
      return;
    ok = CopyEntryAt(from_fd, name, to_dir.Get(), name, false) && ok;
  });
  closedir(dir);
  return ok;
}

bool CreateDirectory(const FilePath& full_path) {
  std::string native;
  if (!ToNative(full_path, &native))
    return false;

  struct stat st;
  if (stat(native.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode))
      return true;
    LOG(WARNING) << "CreateDirectory(" << native << "), "
                 << "conflicts with existing file.";
    platform::SetLastError(platform::kErrorAlreadyExists);
    return false;
  }

  const FilePath parent = full_path.DirName();
  if (parent == full_path)
    return FailWithErrno(ENOENT);
  if (!CreateDirectory(parent))
    return false;

  if (mkdir(native.c_str(), 0777) == 0)
    return true;
  const int error = errno;
  if (error == EEXIST && DirectoryExists(full_path))
    return true;
  const ErrorCode code = MakeDirectoryError(error);
  platform::SetLastError(code);
  LOG(WARNING) << "Failed to create directory " << native << ", last error is " << code
               << ".";
  return false;
}

platform::ErrorCode CreateDirectoryRecursive(const char16* path,
                                             const DirectoryAttributes* attributes) {
  std::string native;
  if (!ToNative(FilePath(ToString16(path)), &native))
    return platform::kErrorInvalidName;
  struct stat st;
  if (!native.empty() && stat(native.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
    return platform::kErrorSuccess;
  if (native.empty() || native[0] != '/') {
    platform::SetLastError(platform::kErrorBadPathName);
    return platform::kErrorBadPathName;
  }

  const mode_t last_mode = attributes ? attributes->mode : 0777;
  ErrorCode error = MakeDirectory(native, last_mode);
  if (error == platform::kErrorSuccess || error == platform::kErrorFileExists ||
      error == platform::kErrorAlreadyExists ||
      error == platform::kErrorFilenameExcedRange) {
    return error;
  }

  // Create each folder from the top down; the root "/" is never created and
  // only the last creation's result counts.
  std::string walk = native;
  if (walk.back() != '/')
    walk.push_back('/');
  const size_t last_separator = walk.find_last_not_of('/') + 1;
  for (size_t i = 1; i < walk.size(); ++i) {
    if (walk[i] != '/' || walk[i - 1] == '/')
      continue;
    const bool last = (i == last_separator);
    error = MakeDirectory(walk.substr(0, i), last ? last_mode : 0777);
    if (last)
      break;
  }
  return error;
}

platform::ErrorCode CreateParentDirectory(const char16* file_path,
                                          const DirectoryAttributes* attributes) {
  const string16 text = ToString16(file_path);
  const size_t separator = text.rfind(u'/');
  if (separator == string16::npos || text.size() == 1) {
    platform::SetLastError(platform::kErrorBadPathName);
    return platform::kErrorBadPathName;
  }
  const string16 folder = separator == 0 ? string16(u"/") : text.substr(0, separator);
  return CreateDirectoryRecursive(folder.c_str(), attributes);
}

int ReadFile(const FilePath& path, char* data, int size) {
  std::string native;
  if (!ToNative(path, &native))
    return -1;
  if (size < 0) {
    platform::SetLastError(platform::kErrorInvalidParameter);
    return -1;
  }
  win::ScopedHandle file(open(native.c_str(), O_RDONLY | O_CLOEXEC));
  if (!file.IsValid()) {
    platform::SetLastErrorFromErrno();
    return -1;
  }
  posix_fadvise(file.Get(), 0, 0, POSIX_FADV_SEQUENTIAL);
  int total = 0;
  while (total < size) {
    const ssize_t n = read(file.Get(), data + total, size - total);
    if (n < 0) {
      if (errno == EINTR)
        continue;
      platform::SetLastErrorFromErrno();
      return -1;
    }
    if (n == 0)
      break;
    total += static_cast<int>(n);
  }
  return total == size ? size : -1;
}

int WriteFile(const FilePath& path, const char* data, int size) {
  std::string native;
  if (!ToNative(path, &native))
    return -1;
  if (size < 0) {
    platform::SetLastError(platform::kErrorInvalidParameter);
    return -1;
  }
  win::ScopedHandle file(open(native.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666));
  ErrorCode error = platform::kErrorSuccess;
  if (!file.IsValid()) {
    error = platform::SetLastErrorFromErrno();
  } else if (!platform::TryLockFile(file.Get())) {
    error = platform::GetLastError();
  } else if (ftruncate(file.Get(), 0) != 0) {
    error = platform::SetLastErrorFromErrno();
  }
  if (error != platform::kErrorSuccess) {
    LOG(WARNING) << "CreateFile failed for path " << native << " error code=" << error;
    return -1;
  }

  int written = 0;
  while (written < size) {
    const ssize_t n = write(file.Get(), data + written, size - written);
    if (n < 0) {
      if (errno == EINTR)
        continue;
      error = platform::SetLastErrorFromErrno();
      LOG(WARNING) << "writing file " << native << " failed, error code=" << error;
      return -1;
    }
    if (n == 0)
      break;
    written += static_cast<int>(n);
  }
  if (written != size) {
    LOG(WARNING) << "wrote" << written << " bytes to " << native << " expected " << size;
    return -1;
  }
  return size;
}

FILE* OpenFile(const FilePath& path, const char* mode) {
  std::string native;
  if (!ToNative(path, &native))
    return nullptr;
  // "e": close-on-exec, so that started programs do not inherit the stream.
  const std::string open_mode = std::string(mode ? mode : "") + "e";
  FILE* file = fopen(native.c_str(), open_mode.c_str());
  if (!file)
    platform::SetLastErrorFromErrno();
  return file;
}

bool GetTempDir(FilePath* path) {
  const std::string folder = platform::PrivateTempFolder();
  if (folder.empty()) {
    platform::SetLastError(platform::kErrorPathNotFound);
    return false;
  }
  *path = FromNative(folder).StripTrailingSeparators();
  return true;
}

bool CreateTemporaryFileInDir(const FilePath& dir, FilePath* temp_file) {
  std::string name;
  if (!ToNative(dir.Append(u"XXXXXX.tmp"), &name))
    return false;
  const int fd = mkostemps(&name[0], 4, O_CLOEXEC);
  if (fd < 0) {
    platform::SetLastErrorFromErrno();
    LOG_GETLASTERROR(WARNING) << "Failed to get temporary file name in " << dir;
    return false;
  }
  close(fd);
  *temp_file = FromNative(name);
  return true;
}

bool CreateTemporaryDirInDir(const FilePath& base_dir,
                             const string16& prefix,
                             FilePath* new_dir) {
  // A generator of our own: the process's rand() sequence is left alone.
  std::random_device seed;
  std::minstd_rand generator(seed());
  std::uniform_int_distribution<int> number(0, kTempDirNumberLimit - 1);
  for (int attempt = 0; attempt < kTempDirAttempts; ++attempt) {
    const FilePath path =
        base_dir.Append(prefix + UTF8ToWide(std::to_string(number(generator))));
    std::string native;
    if (!ToNative(path, &native))
      return false;
    if (mkdir(native.c_str(), 0700) == 0) {
      *new_dir = path;
      return true;
    }
    const int error = errno;
    platform::SetLastError(MakeDirectoryError(error));
    if (error != EEXIST)
      return false;
  }
  return false;
}

bool GetCurrentDirectory(FilePath* path) {
  char* current = getcwd(nullptr, 0);
  if (!current)
    return FailWithErrno(errno);
  *path = FromNative(current).StripTrailingSeparators();
  free(current);
  return true;
}

bool SetCurrentDirectory(const FilePath& path) {
  std::string native;
  if (!ToNative(path, &native))
    return false;
  if (chdir(native.c_str()) != 0)
    return FailWithErrno(errno);
  return true;
}

bool AbsolutePath(FilePath* path) {
  if (path->empty()) {
    platform::SetLastError(platform::kErrorInvalidParameter);
    return false;
  }
  string16 text = path->value();
  if (!path->IsAbsolute()) {
    FilePath current;
    if (!GetCurrentDirectory(&current))
      return false;
    text = current.value() + u"/" + text;
  }

  std::vector<string16> parts;
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find(u'/', start);
    if (end == string16::npos)
      end = text.size();
    const string16 part = text.substr(start, end - start);
    if (part == u"..") {
      if (!parts.empty())
        parts.pop_back();
    } else if (!part.empty() && part != u".") {
      parts.push_back(part);
    }
    start = end + 1;
  }

  string16 result;
  for (const string16& part : parts)
    result += u"/" + part;
  *path = FilePath(result.empty() ? string16(u"/") : result);
  return true;
}

namespace {

// Calls |visit| with the folder's descriptor and each name of |folder| (not
// its subfolders) that is valid UTF-8, in its wide form too. False when the
// folder cannot be listed.
bool ForEachListedName(
    const FilePath& folder,
    const std::function<void(int dir_fd, const char* name, const string16& wide)>&
        visit) {
  std::string native;
  if (!ToNative(folder, &native))
    return false;
  DIR* dir = opendir(native.c_str());
  if (!dir)
    return false;
  const int fd = dirfd(dir);
  ForEachEntry(dir, [&](const char* name) {
    string16 wide;
    if (NameToWide(name, &wide))
      visit(fd, name, wide);
  });
  closedir(dir);
  return true;
}

}  // namespace

int CountFilesCreatedAfter(const FilePath& path, const Time& file_time) {
  int count = 0;
  ForEachListedName(path, [&](int fd, const char* name, const string16&) {
    internal::FileStatus st;
    if (StatAt(fd, name, false, &st) && st.creation_time >= file_time)
      ++count;
  });
  return count;
}

namespace {

// The sum of the sizes of the regular files below the folder |name| of
// |parent_fd| whose names (and folders' names) are UTF-8.
int64 DirectorySizeAt(int parent_fd, const char* name) {
  class Summer : public TreeWalk::Visitor {
   public:
    void VisitEntry(int, const char* entry, const struct stat& st) override {
      string16 wide;
      if (S_ISREG(st.st_mode) && NameToWide(entry, &wide))
        total_ += static_cast<int64>(st.st_size);
    }
    bool EnterFolder(int, const char* folder, const struct stat&) override {
      string16 wide;
      return NameToWide(folder, &wide);
    }
    void LeaveFolder(int, const char*) override {}
    int64 total_ = 0;
  };
  Summer summer;
  int error = 0;
  TreeWalk::Run(parent_fd, name, &summer, &error);
  return summer.total_;
}

}  // namespace

int64 ComputeDirectorySize(const FilePath& root_path) {
  std::string native;
  if (!ToNative(root_path, &native))
    return 0;
  // The root itself may be reached through a link; links below it are not.
  const int fd = open(native.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0)
    return 0;
  win::ScopedHandle root(fd);
  const int64 total = DirectorySizeAt(root.Get(), ".");
  return total;
}

int64 ComputeFilesSize(const FilePath& directory, const string16& pattern) {
  int64 total = 0;
  ForEachListedName(directory, [&](int fd, const char* name, const string16& wide) {
    struct stat st;
    if (MatchesFilePattern(wide, pattern) &&
        fstatat(fd, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode)) {
      total += static_cast<int64>(st.st_size);
    }
  });
  return total;
}

}  // namespace file_util
}  // namespace base
