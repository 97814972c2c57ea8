#include "engineMemoryMapFile.h"

#include <fcntl.h>

#include <algorithm>

#include "base/file_path.h"
#include "base/file_util.h"
#include "base/logging.h"
#include "base/platform_file.h"
#include "platform/error_codes.h"
#include "platform/file_lock.h"
#include "platform/shared_file.h"

namespace Engine {

namespace {

// The most bytes one write system call hands the page cache. The kernel takes
// a write's pages in folios as large as the write: a piece written at once
// gets folios of 256 KiB, which on some virtual machines cost several times
// their copy when they are new (memory the host has not given the guest
// yet), while folios of 64 KiB stay at the copy's speed.
const uint32 kMostBytesPerWrite = 64 * 1024;

// Keeps the thread's last error across clean-up that may change it.
class ScopedLastErrorKeeper {
 public:
  ScopedLastErrorKeeper() : error_(platform::GetLastError()) {}
  ~ScopedLastErrorKeeper() { platform::SetLastError(error_); }
  ScopedLastErrorKeeper(const ScopedLastErrorKeeper&) = delete;
  ScopedLastErrorKeeper& operator=(const ScopedLastErrorKeeper&) = delete;

 private:
  platform::ErrorCode error_;
};

// Takes the sharing lock of a file opened for Create and empties the file.
// Emptying needs nobody else to hold the file: first an exclusive lock, which
// is then turned into the shared one every open object holds.
bool ClaimAndEmpty(int fd) {
  return platform::TryLockFile(fd) && platform::SetFileLength(fd, 0) &&
         platform::ShareFile(fd);
}

}  // namespace

MemoryMapFile::MemoryMapFile()
    : file_(base::kInvalidPlatformFileValue),
      length_(0),
      read_only_(false),
      reserve_on_write_(false) {}

MemoryMapFile::~MemoryMapFile() {
  Close();
}

bool MemoryMapFile::Open(const base::char16* path, bool read_only) {
  DCHECK(!IsValid());
  if (IsValid() || !path) {
    platform::SetLastError(platform::kErrorInvalidParameter);
    return false;
  }
  read_only_ = read_only;
  return OpenFile(path, 0, false);
}

bool MemoryMapFile::Create(const base::char16* path, uint64 size) {
  DCHECK(!IsValid());
  if (IsValid() || !path) {
    platform::SetLastError(platform::kErrorInvalidParameter);
    return false;
  }
  const platform::ErrorCode folder_error = base::file_util::CreateParentDirectory(path);
  if (folder_error != platform::kErrorSuccess) {
    platform::SetLastError(folder_error);
    return false;
  }
  read_only_ = false;
  return OpenFile(path, size, true);
}

bool MemoryMapFile::OpenFile(const base::char16* path, uint64 size, bool create) {
  DCHECK(!IsValid());
  int flags = base::PLATFORM_FILE_READ;
  flags |= create ? base::PLATFORM_FILE_OPEN_ALWAYS : base::PLATFORM_FILE_OPEN;
  if (!read_only_)
    flags |= base::PLATFORM_FILE_WRITE;
  const int fd = base::CreatePlatformFile(base::FilePath(base::string16(path)), flags,
                                          nullptr, nullptr);
  if (fd == base::kInvalidPlatformFileValue)
    return false;
  file_ = fd;
  path_ = path;
  reserve_on_write_ = !create;

  const bool held = create ? ClaimAndEmpty(fd) : platform::ShareFile(fd);
  if (!held || !platform::GetFileLength(fd, &length_)) {
    ScopedLastErrorKeeper keep_error;
    Close();
    return false;
  }
  if (create && size != length_) {
    if (!platform::ReserveFileSpace(fd, 0, size)) {
      ScopedLastErrorKeeper keep_error;
      Close();
      return false;
    }
    length_ = size;
  }
  // An existing file may hold holes: reserving them all now spares each
  // Write its own reservation. When that fails (a disk too small for the
  // whole file), each Write reserves its range and reports a full disk then.
  if (!create && !read_only_) {
    ScopedLastErrorKeeper keep_error;
    reserve_on_write_ = !platform::ReserveFileSpace(fd, 0, length_);
  }
  return true;
}

uint32 MemoryMapFile::Read(uint64 offset, void* buffer, uint32 size) {
  DCHECK(IsValid());
  DCHECK(buffer && size);
  if (!IsValid()) {
    platform::SetLastError(platform::kErrorInvalidHandle);
    return 0;
  }
  if (!buffer || size == 0 || offset >= length_)
    return 0;
  size = static_cast<uint32>(std::min<uint64>(size, length_ - offset));
  const int64 read = platform::ReadFileAt(file_, offset, buffer, size);
  return read > 0 ? static_cast<uint32>(read) : 0;
}

bool MemoryMapFile::ReadInto(uint64 offset,
                             unsigned char* const* buffers,
                             uint32 count,
                             uint32 size) {
  if (!IsValid()) {
    platform::SetLastError(platform::kErrorInvalidHandle);
    return false;
  }
  const uint64 total = static_cast<uint64>(count) * size;
  if (!buffers || total == 0 || offset > length_ || total > length_ - offset)
    return false;
  return platform::ReadFileAtInto(file_, offset, buffers, count, size) ==
         static_cast<int64>(total);
}

uint32 MemoryMapFile::Write(uint64 offset, const void* data, uint32 size) {
  DCHECK(IsValid());
  DCHECK(data && size);
  if (!IsValid()) {
    platform::SetLastError(platform::kErrorInvalidHandle);
    return 0;
  }
  if (!data || size == 0)
    return 0;
  if (read_only_) {
    platform::SetLastError(platform::kErrorAccessDenied);
    return 0;
  }

  if (offset == kAppend) {
    const uint64 old_length = length_;
    if (!platform::ReserveFileSpace(file_, old_length, size))
      return 0;
    offset = old_length;
    length_ = old_length + size;
    return WriteAt(file_, offset, data, size, false) ? size : 0;
  }
  bool reserve = false;
  size = PrepareWrite(offset, size, &reserve);
  if (size == 0)
    return 0;
  return WriteAt(file_, offset, data, size, reserve) ? size : 0;
}

uint32 MemoryMapFile::PrepareWrite(uint64 offset, uint32 size, bool* reserve) const {
  *reserve = false;
  if (!IsValid()) {
    platform::SetLastError(platform::kErrorInvalidHandle);
    return 0;
  }
  if (read_only_) {
    platform::SetLastError(platform::kErrorAccessDenied);
    return 0;
  }
  if (size == 0 || offset >= length_)
    return 0;
  *reserve = reserve_on_write_;
  return static_cast<uint32>(std::min<uint64>(size, length_ - offset));
}

bool MemoryMapFile::WriteAt(int fd,
                            uint64 offset,
                            const void* data,
                            uint32 size,
                            bool reserve) {
  if (reserve && !platform::ReserveFileSpace(fd, offset, size))
    return false;
  const unsigned char* bytes = static_cast<const unsigned char*>(data);
  for (uint32 done = 0; done < size;) {
    const uint32 chunk = std::min(size - done, kMostBytesPerWrite);
    if (!platform::WriteFileAt(fd, offset + done, bytes + done, chunk))
      return false;
    done += chunk;
  }
  return true;
}

int MemoryMapFile::Close() {
  if (!IsValid())
    return 0;
  const bool closed = base::ClosePlatformFile(file_);
  file_ = base::kInvalidPlatformFileValue;
  length_ = 0;
  return closed ? 1 : 0;
}

int MemoryMapFile::TakeHandle() {
  const int fd = file_;
  file_ = base::kInvalidPlatformFileValue;
  length_ = 0;
  return fd;
}

void MemoryMapFile::TakeOver(MemoryMapFile* other) {
  DCHECK(!IsValid());
  file_ = other->file_;
  length_ = other->length_;
  path_ = other->path_;
  read_only_ = other->read_only_;
  reserve_on_write_ = other->reserve_on_write_;
  other->file_ = base::kInvalidPlatformFileValue;
  other->length_ = 0;
}

int MemoryMapFile::DuplicateHandle() const {
  if (!IsValid()) {
    platform::SetLastError(platform::kErrorInvalidHandle);
    return -1;
  }
  const int fd = fcntl(file_, F_DUPFD_CLOEXEC, 0);
  if (fd < 0)
    platform::SetLastErrorFromErrno();
  return fd;
}

uint64 MemoryMapFile::GetLength() const {
  DCHECK(IsValid());
  return length_;
}

}  // namespace Engine
