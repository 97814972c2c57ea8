/*
 * Takes write access to a path away and gives it back, by the immutable attribute for root, whom
 * permissions do not stop, and by chmod for others. Apply and Restore each ask for the effective
 * user, so it must not change between them.
 */
#include "tests/support/read_only_path.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <utility>

namespace test {

namespace {

// Sets or clears the immutable attribute of |path|; whether that worked.
bool SetImmutable(const std::string& path, bool immutable) {
  const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0)
    return false;
  int flags = 0;
  bool done = ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
  if (done) {
    // Only this one bit changes; the other attributes are written back as read.
    flags = immutable ? flags | FS_IMMUTABLE_FL : flags & ~FS_IMMUTABLE_FL;
    done = ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
  }
  close(fd);
  return done;
}

}  // namespace

ReadOnlyPath::ReadOnlyPath(std::string path) : path_(std::move(path)) {}

ReadOnlyPath::~ReadOnlyPath() {
  Restore();
}

bool ReadOnlyPath::Apply(std::string* reason) {
  if (geteuid() == 0) {
    applied_ = SetImmutable(path_, true);
    *reason = "this file system keeps no immutable attribute for root";
    return applied_;
  }
  struct stat info;
  applied_ = stat(path_.c_str(), &info) == 0 &&
             chmod(path_.c_str(), S_ISDIR(info.st_mode) ? 0555 : 0444) == 0;
  // stat ran before chmod, so this is the old mode without the file type: 0100644 is kept as 0644.
  mode_ = applied_ ? info.st_mode & 07777 : 0;
  *reason = "chmod failed";
  return applied_;
}

void ReadOnlyPath::Restore() {
  if (!applied_)
    return;
  // Cleared first, so the destructor does nothing after an explicit Restore.
  applied_ = false;
  if (geteuid() == 0)
    SetImmutable(path_, false);
  else
    chmod(path_.c_str(), mode_);
}

}  // namespace test
