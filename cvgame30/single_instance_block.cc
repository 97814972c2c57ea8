/*
 * Shares one message slot between processes through a mapped file and two locks. Open takes the
 * lock of the second file, then tries the block's own lock, and the outcome of that try is the
 * role. Write and Take take the second lock again around each access, so a reader meets no
 * half-written message. A successful Take clears the slot, which delivers each message once.
 */
#include "cvgame30/single_instance_block.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include <QDataStream>
#include <QtEndian>

#include "base/plain_file_name.h"
#include "base/scoped_handle.h"
#include "platform/error_codes.h"
#include "platform/file_lock.h"

namespace {

// The stream version of the block's format.
const QDataStream::Version kStreamVersion = QDataStream::Qt_4_8;
// The byte count's size, and its value for a null string.
const size_t kCountBytes = 4;
const quint32 kNullStringCount = 0xFFFFFFFFu;

const char kLockFileSuffix[] = ".lock";

// There is no O_TRUNC: a later start must not empty the block of the instance that runs.
// O_NOFOLLOW makes the open fail when the last part of the path is a symbolic link.
int OpenPrivateFile(const std::string& path) {
  int fd;
  do {
    fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

bool IsRegularFile(int fd, off_t* size) {
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))
    return false;
  *size = st.st_size;
  return true;
}

char* MapBlock(int fd) {
  void* block =
      mmap(nullptr, kSingleInstanceBlockSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  return block == MAP_FAILED ? nullptr : static_cast<char*>(block);
}

}  // namespace

QByteArray SerializeSingleInstanceMessage(const QString& message) {
  QByteArray bytes;
  QDataStream out(&bytes, QIODevice::WriteOnly);
  out.setVersion(kStreamVersion);
  out << message;
  return bytes;
}

bool ReadSingleInstanceMessage(const char* block, size_t size, QString* message) {
  if (size < kCountBytes)
    return false;
  // "ab" is stored as count 4 and four bytes of text. In a block of 1024 bytes the largest count
  // accepted is 1020, which is 510 UTF-16 units. The INT_MAX test keeps the cast to int below from
  // overflowing.
  const quint32 count = qFromBigEndian<quint32>(block);
  // Zero is the empty string; an odd count is not whole UTF-16 units.
  if (count == kNullStringCount || count == 0 || count % 2 != 0 ||
      count > size - kCountBytes || count > static_cast<quint32>(INT_MAX) - kCountBytes) {
    return false;
  }
  // The string fits: QDataStream decodes it from exactly its own bytes.
  const QByteArray bytes =
      QByteArray::fromRawData(block, static_cast<int>(kCountBytes + count));
  // fromRawData copies nothing, so this stream reads the block itself: its bytes must stay
  // unchanged until |text| is decoded.
  QDataStream in(bytes);
  in.setVersion(kStreamVersion);
  QString text;
  in >> text;
  if (in.status() != QDataStream::Ok || text.isEmpty())
    return false;
  *message = text;
  return true;
}

bool TakeSingleInstanceMessage(char* block, size_t size, QString* message) {
  if (!ReadSingleInstanceMessage(block, size, message))
    return false;
  // The count is now zero, which ReadSingleInstanceMessage refuses, so the next poll finds
  // nothing.
  memset(block, 0, size);
  return true;
}

std::unique_ptr<SingleInstanceBlock> SingleInstanceBlock::Open(
    const QString& key,
    const std::string& folder) {
  const std::string name = key.toStdString();
  const std::string lock_name = name + kLockFileSuffix;
  if (folder.empty() || !base::IsPlainFileName(name) || !base::IsPlainFileName(lock_name))
    return nullptr;

  // Declared before the lock that uses it: on an early return the lock is given up first, while
  // the descriptor is still open.
  base::win::ScopedHandle lock_fd(OpenPrivateFile(folder + "/" + lock_name));
  off_t size = 0;
  if (!lock_fd.IsValid() || !IsRegularFile(lock_fd, &size))
    return nullptr;
  // The first holder sizes and zeroes the block under the lock, so a later
  // start that finds the block held also finds it whole.
  platform::ScopedFileLock lock(lock_fd);
  if (!lock.locked())
    return nullptr;

  base::win::ScopedHandle block_fd(OpenPrivateFile(folder + "/" + name));
  if (!block_fd.IsValid() || !IsRegularFile(block_fd, &size))
    return nullptr;
  Role role;
  if (platform::TryLockFile(block_fd)) {
    role = Role::kFirst;
    if (ftruncate(block_fd, kSingleInstanceBlockSize) != 0)
      return nullptr;
  } else if (platform::GetLastError() == platform::kErrorSharingViolation) {
    role = Role::kRunning;
    // Touching a mapped page that lies wholly past the end of the file raises SIGBUS, so a short
    // file is refused before it is mapped.
    if (size < static_cast<off_t>(kSingleInstanceBlockSize))
      return nullptr;
  } else {
    return nullptr;
  }
  char* block = MapBlock(block_fd);
  if (block == nullptr)
    return nullptr;
  // ftruncate keeps the bytes a file already had, so a message left over from an earlier run is
  // cleared here.
  if (role == Role::kFirst)
    memset(block, 0, kSingleInstanceBlockSize);
  return std::unique_ptr<SingleInstanceBlock>(
      new SingleInstanceBlock(role, block_fd.Take(), lock_fd.Take(), block));
}

SingleInstanceBlock::SingleInstanceBlock(Role role,
                                         int block_fd,
                                         int lock_fd,
                                         char* block)
    : role_(role), block_fd_(block_fd), lock_fd_(lock_fd), block_(block) {}

SingleInstanceBlock::~SingleInstanceBlock() {
  munmap(block_, kSingleInstanceBlockSize);
  close(block_fd_);
  close(lock_fd_);
}

bool SingleInstanceBlock::Write(const QString& message) {
  const QByteArray bytes = SerializeSingleInstanceMessage(message);
  platform::ScopedFileLock lock(lock_fd_);
  if (!lock.locked())
    return false;
  // A message not yet taken is overwritten. Writing "a" (6 bytes) over "abc" (10 bytes) leaves 4
  // old bytes behind, which the new count of 2 keeps out of the reading.
  memcpy(block_, bytes.constData(),
         std::min(kSingleInstanceBlockSize, static_cast<size_t>(bytes.size())));
  return true;
}

bool SingleInstanceBlock::Take(QString* message) {
  platform::ScopedFileLock lock(lock_fd_);
  if (!lock.locked())
    return false;
  return TakeSingleInstanceMessage(block_, kSingleInstanceBlockSize, message);
}
