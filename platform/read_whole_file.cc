/*
 * Reads the file in pieces of up to 4096 bytes until read gives 0, repeating calls that a signal
 * interrupted.
 */
#include "platform/read_whole_file.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

namespace platform {

bool ReadWholeFile(const std::string& path, std::string* contents) {
  int fd;
  do {
    fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0)
    return false;
  char buffer[4096];
  bool ok = true;
  for (;;) {
    const ssize_t n = read(fd, buffer, sizeof(buffer));
    if (n < 0 && errno == EINTR)
      continue;
    if (n < 0)
      ok = false;
    // End of file and failure both leave here, so the descriptor gets closed.
    if (n <= 0)
      break;
    contents->append(buffer, static_cast<size_t>(n));
  }
  close(fd);
  return ok;
}

}  // namespace platform
