#include "platform/descriptor_io.h"

#include <errno.h>
#include <unistd.h>

namespace platform {

namespace {

// Calls |transfer| (read or write) until |size| bytes at |at| went through;
// false at an end or on an error first.
template <typename Byte, typename Transfer>
bool TransferAll(int fd, Byte* at, size_t size, Transfer transfer) {
  while (size) {
    const ssize_t n = transfer(fd, at, size);
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
      return false;
    at += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

bool WriteAll(int fd, const void* data, size_t size) {
  return TransferAll(fd, static_cast<const char*>(data), size, ::write);
}

bool ReadAll(int fd, void* data, size_t size) {
  return TransferAll(fd, static_cast<char*>(data), size, ::read);
}

}  // namespace platform
