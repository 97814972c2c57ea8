#include "engine/block_bitmap_file.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "base/file_util.h"
#include "base/string_number_conversions.h"
#include "base/utf_string_conversions.h"
#include "engine/file_path_utf8.h"
#include "platform/file_lock.h"

const char BlockBitmapFile::kExtension[] = ".bbm";
const uint32 BlockBitmapFile::kPageBlocks;

namespace {

// The temporary name a whole save-folder copy is written under.
const char kTemporarySuffix[] = ".tmp";

bool WriteAllAt(int fd, const unsigned char* data, size_t size, uint64 offset) {
  while (size > 0) {
    const ssize_t written = pwrite(fd, data, size, static_cast<off_t>(offset));
    if (written < 0) {
      if (errno == EINTR)
        continue;
      return false;
    }
    if (written == 0) {
      errno = ENOSPC;
      return false;
    }
    data += written;
    size -= static_cast<size_t>(written);
    offset += static_cast<uint64>(written);
  }
  return true;
}

}  // namespace

// static
base::FilePath BlockBitmapFile::SaveFolderCopyPath(const std::string& save_path_utf8,
                                                   const std::string& key) {
  if (save_path_utf8.empty())
    return base::FilePath();
  return base::FilePath(base::UTF8ToWide(save_path_utf8 + key + kExtension));
}

// static
base::FilePath BlockBitmapFile::EngineCopyPath(const base::FilePath& engine_folder,
                                               uint64 task_id) {
  if (engine_folder.empty())
    return base::FilePath();
  return engine_folder.Append(
      base::UTF8ToWide(base::Uint64ToString(task_id) + kExtension));
}

BlockBitmapFile::BlockBitmapFile()
    : save_copy_synced_(false),
      save_copy_device_(0),
      save_copy_inode_(0),
      save_copy_mtime_sec_(0),
      save_copy_mtime_nsec_(0),
      engine_fd_(-1),
      engine_copy_synced_(false) {}

BlockBitmapFile::~BlockBitmapFile() {
  if (engine_fd_ >= 0)
    close(engine_fd_);
}

void BlockBitmapFile::SetPaths(const base::FilePath& save_folder_copy,
                               const base::FilePath& engine_copy) {
  save_folder_copy_ = save_folder_copy;
  engine_copy_ = engine_copy;
  save_copy_synced_ = false;
}

void BlockBitmapFile::Reset(size_t block_count) {
  save_copy_synced_ = false;
  engine_copy_synced_ = false;
  const size_t pages = (block_count + kPageBlocks - 1) / kPageBlocks;
  page_dirty_.assign(pages, true);
  dirty_pages_.clear();
  for (size_t page = 0; page < pages; ++page)
    dirty_pages_.push_back(static_cast<uint32>(page));
}

bool BlockBitmapFile::Save(const std::vector<unsigned char>& states) {
  // The save-folder copy is the host's to read back: its failure makes the
  // next save write it whole, and is kept for the task to act on.
  if (!save_folder_copy_.empty()) {
    int error = save_folder_check_ ? save_folder_check_() : 0;
    if (error != 0) {
      // Whatever the folder holds now is written whole at a later save.
      save_copy_synced_ = false;
      save_folder_error_ = error;
    } else {
      save_folder_error_ = SaveFolderCopy(states, &error) ? 0 : error;
    }
  }
  const bool written = SaveEngineCopy(states);
  ClearChanged();
  return written;
}

bool BlockBitmapFile::SaveFolderCopy(const std::vector<unsigned char>& states,
                                     int* error) {
  const std::string path = PathToUTF8(save_folder_copy_);

  if (save_copy_synced_) {
    save_copy_synced_ = false;
    const int fd = open(path.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0) {
      struct stat info;
      bool written = false;
      if (fstat(fd, &info) == 0 && S_ISREG(info.st_mode) &&
          static_cast<uint64>(info.st_dev) == save_copy_device_ &&
          static_cast<uint64>(info.st_ino) == save_copy_inode_ &&
          info.st_mtim.tv_sec == save_copy_mtime_sec_ &&
          info.st_mtim.tv_nsec == save_copy_mtime_nsec_ &&
          static_cast<uint64>(info.st_size) == states.size() &&
          WriteChangedPages(fd, states) && fstat(fd, &info) == 0) {
        save_copy_mtime_sec_ = info.st_mtim.tv_sec;
        save_copy_mtime_nsec_ = info.st_mtim.tv_nsec;
        written = true;
      }
      close(fd);
      if (written) {
        save_copy_synced_ = true;
        return true;
      }
    }
  }

  // The whole bitmap under a temporary name, then renamed over the copy. The
  // folder is not made again: one that went away took the task's file with
  // it, and a copy there would describe data that no longer exists.
  const std::string temporary = path + kTemporarySuffix;
  unlink(temporary.c_str());
  const int fd =
      open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) {
    *error = errno;
    return false;
  }
  struct stat info;
  bool written = WriteAllAt(fd, states.data(), states.size(), 0) && fstat(fd, &info) == 0;
  if (!written)
    *error = errno;
  if (close(fd) != 0 && written) {
    *error = errno;
    written = false;
  }
  if (written && rename(temporary.c_str(), path.c_str()) != 0) {
    *error = errno;
    written = false;
  }
  if (!written) {
    if (*error == 0)
      *error = EIO;
    unlink(temporary.c_str());
    return false;
  }
  save_copy_device_ = static_cast<uint64>(info.st_dev);
  save_copy_inode_ = static_cast<uint64>(info.st_ino);
  save_copy_mtime_sec_ = info.st_mtim.tv_sec;
  save_copy_mtime_nsec_ = info.st_mtim.tv_nsec;
  save_copy_synced_ = true;
  return true;
}

bool BlockBitmapFile::SaveEngineCopy(const std::vector<unsigned char>& states) {
  if (engine_fd_ < 0) {
    if (engine_copy_.empty())
      return false;
    base::file_util::CreateParentDirectory(engine_copy_.value().c_str());
    const int fd =
        open(PathToUTF8(engine_copy_).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0)
      return false;
    // Opened without sharing: a second opener sees the file in use.
    if (!platform::TryLockFile(fd)) {
      close(fd);
      return false;
    }
    engine_fd_ = fd;
    engine_copy_synced_ = false;
  }
  if (engine_copy_synced_) {
    engine_copy_synced_ = WriteChangedPages(engine_fd_, states);
  } else {
    engine_copy_synced_ = WriteAllAt(engine_fd_, states.data(), states.size(), 0) &&
                          ftruncate(engine_fd_, static_cast<off_t>(states.size())) == 0;
  }
  return engine_copy_synced_;
}

void BlockBitmapFile::DeleteEngineCopy() {
  if (engine_fd_ >= 0) {
    close(engine_fd_);
    engine_fd_ = -1;
  }
  engine_copy_synced_ = false;
  if (!engine_copy_.empty())
    unlink(PathToUTF8(engine_copy_).c_str());
}

bool BlockBitmapFile::WriteChangedPages(int fd,
                                        const std::vector<unsigned char>& states) const {
  std::vector<uint32> pages(dirty_pages_);
  std::sort(pages.begin(), pages.end());
  for (size_t i = 0; i < pages.size();) {
    size_t j = i + 1;
    while (j < pages.size() && pages[j] == pages[j - 1] + 1)
      ++j;
    const size_t begin = static_cast<size_t>(pages[i]) * kPageBlocks;
    const size_t end = std::min<size_t>(
        static_cast<size_t>(pages[j - 1] + 1) * kPageBlocks, states.size());
    if (!WriteAllAt(fd, states.data() + begin, end - begin, begin))
      return false;
    i = j;
  }
  return true;
}

void BlockBitmapFile::ClearChanged() {
  for (uint32 page : dirty_pages_)
    page_dirty_[page] = false;
  dirty_pages_.clear();
}
