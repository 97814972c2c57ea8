/*
 * Gives positioned access to one file through a descriptor and a length kept beside it. Creating
 * and opening both end in open_file(), which sets the descriptor, length and path that the other
 * methods use. Reads and writes are cut against the kept length, not the file's current one, so
 * growth by another opener goes unseen. Closing drops the descriptor but keeps the path, which
 * deletion needs afterwards.
 */
#include "vudoz2iderovuvdelegate/p2sp_memorymapfile.h"

#include <unistd.h>

#include <algorithm>

#include "base/file_path.h"
#include "base/file_util.h"
#include "base/logging.h"
#include "base/platform_file.h"
#include "base/utf_string_conversions.h"
#include "platform/error_codes.h"
#include "platform/shared_file.h"

namespace p2sp {

namespace {

const uint32_t kWholeFileReadSize = 65536;

}  // namespace

memorymapfile::memorymapfile()
    : fd_(base::kInvalidPlatformFileValue), length_(0), read_only_(false) {}

memorymapfile::~memorymapfile() {
  close();
}

bool memorymapfile::create(const base::char16* path, uint64_t size) {
  DCHECK(!valid());
  if (valid() || !path) {
    platform::SetLastError(platform::kErrorInvalidParameter);
    return false;
  }
  const platform::ErrorCode folder = base::file_util::CreateParentDirectory(path);
  // A parent folder that is already there is no failure.
  if (folder != platform::kErrorSuccess && folder != platform::kErrorAlreadyExists &&
      folder != platform::kErrorFileExists) {
    platform::SetLastError(folder);
    return false;
  }
  // Set before open_file(), which picks the access flags from it.
  read_only_ = false;
  return open_file(path, true, size);
}

bool memorymapfile::open(const base::char16* path, bool read_only) {
  DCHECK(!valid());
  if (valid() || !path) {
    platform::SetLastError(platform::kErrorInvalidParameter);
    return false;
  }
  read_only_ = read_only;
  return open_file(path, false, 0);
}

bool memorymapfile::open_file(const base::char16* path, bool create, uint64_t size) {
  int flags = base::PLATFORM_FILE_READ;
  // A created file is emptied only once the sharing lock is held, so that an
  // opener that denies sharing keeps its content.
  flags |= create ? base::PLATFORM_FILE_OPEN_ALWAYS : base::PLATFORM_FILE_OPEN;
  if (!read_only_)
    flags |= base::PLATFORM_FILE_WRITE;
  const int fd = base::CreatePlatformFile(base::FilePath(base::string16(path)), flags,
                                          nullptr, nullptr);
  if (fd == base::kInvalidPlatformFileValue)
    return false;
  // Stored before the steps below so that close() can release the descriptor when one of them
  // fails.
  fd_ = fd;
  // The steps run in order and stop at the first failure: the lock is taken before the file is
  // emptied, and the length is read after it. For a created file that length is therefore 0, and
  // space is reserved only when the wanted size is not 0.
  if (!platform::ShareFile(fd) || (create && !platform::SetFileLength(fd, 0)) ||
      !platform::GetFileLength(fd, &length_) ||
      (create && size != length_ && !platform::ReserveFileSpace(fd, 0, size))) {
    // close() may replace the last error, so the one that explains the failure is kept across it.
    const platform::ErrorCode error = platform::GetLastError();
    close();
    platform::SetLastError(error);
    return false;
  }
  if (create)
    length_ = size;
  path_ = path;
  return true;
}

uint64_t memorymapfile::size() const {
  DCHECK(valid());
  return length_;
}

uint32_t memorymapfile::read(uint64_t offset, void* lpBuffer, uint32_t dwSizeOfBuffer) {
  DCHECK(valid());
  DCHECK(lpBuffer && dwSizeOfBuffer);
  if (!valid() || !lpBuffer || dwSizeOfBuffer == 0 || offset >= length_)
    return 0;
  // With a length of 100, a read of 64 at offset 90 is cut to 10. The check above keeps the
  // subtraction from wrapping, and taking the minimum in 64 bits keeps large remainders whole
  // before the cast.
  const uint32_t count =
      static_cast<uint32_t>(std::min<uint64_t>(dwSizeOfBuffer, length_ - offset));
  const int64_t read = platform::ReadFileAt(fd_, offset, lpBuffer, count);
  return read > 0 ? static_cast<uint32_t>(read) : 0;
}

uint32_t memorymapfile::write(uint64_t offset,
                              const void* lpBuffer,
                              uint32_t dwSizeOfBuffer) {
  DCHECK(valid());
  DCHECK(lpBuffer && dwSizeOfBuffer);
  if (!valid() || !lpBuffer || dwSizeOfBuffer == 0)
    return 0;
  if (read_only_) {
    platform::SetLastError(platform::kErrorAccessDenied);
    return 0;
  }
  uint32_t count = dwSizeOfBuffer;
  // Tested before the range check, since k_append is the largest offset and would be refused as
  // past the end. Appending 20 bytes to a file of 100 reserves from 100, writes there and makes
  // the length 120.
  if (offset == k_append) {
    if (!platform::ReserveFileSpace(fd_, length_, count))
      return 0;
    offset = length_;
    length_ += count;
  } else {
    if (offset >= length_)
      return 0;
    // Other writes never lengthen the file: 20 bytes at offset 90 of 100 are cut to 10.
    count = static_cast<uint32_t>(std::min<uint64_t>(count, length_ - offset));
  }
  return platform::WriteFileAt(fd_, offset, lpBuffer, count) ? count : 0;
}

int memorymapfile::close() {
  if (!valid())
    return 0;
  const bool closed = base::ClosePlatformFile(fd_);
  // Forgotten even when closing fails, so a second close() or the destructor cannot close a
  // descriptor number since given to another file.
  fd_ = base::kInvalidPlatformFileValue;
  return closed ? 1 : 0;
}

bool memorymapfile::delete_file() {
  close();
  if (path_.empty())
    return false;
  if (unlink(base::UTF16ToUTF8(path_).c_str()) != 0) {
    platform::SetLastErrorFromErrno();
    return false;
  }
  return true;
}

bool read_whole_file(const base::string16& path, std::string* out) {
  out->clear();
  memorymapfile file;
  if (!file.open(path.c_str(), true) || file.size() == 0)
    return false;
  std::string piece(kWholeFileReadSize, '\0');
  uint64_t offset = 0;
  // A file of 150000 bytes is read as 65536, 65536 and 18928. A read that returns nothing before
  // the end fails the call, and the output then keeps the pieces read so far.
  while (offset < file.size()) {
    const uint32_t count = file.read(offset, &piece[0], kWholeFileReadSize);
    if (count == 0)
      return false;
    out->append(piece, 0, count);
    offset += count;
  }
  return true;
}

}  // namespace p2sp
