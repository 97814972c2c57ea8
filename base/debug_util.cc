/*
 * Finds out whether the process is traced by reading the kernel's /proc status text, and builds
 * the wait and break calls on that query. One process-wide atomic flag is tested ahead of the
 * debugger and turns a break into a plain exit.
 */
#include "base/debug_util.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace base {

namespace {

std::atomic<bool> g_debug_ui_suppressed(false);

}  // namespace

bool DebuggerAttached() {
  int saved_errno = errno;
  int fd = open("/proc/self/status", O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    errno = saved_errno;
    return false;
  }
  char buffer[4096];
  size_t used = 0;
  ssize_t n;
  // A read can return less than asked, so it repeats until end of file or a full buffer; one byte
  // stays free for the terminator strstr needs.
  while (used < sizeof(buffer) - 1 &&
         (n = read(fd, buffer + used, sizeof(buffer) - 1 - used)) != 0) {
    if (n < 0) {
      if (errno == EINTR)
        continue;
      break;
    }
    used += static_cast<size_t>(n);
  }
  close(fd);
  errno = saved_errno;
  buffer[used] = '\0';

  static const char kTracer[] = "\nTracerPid:";
  const char* field = strstr(buffer, kTracer);
  if (!field)
    return false;
  field += sizeof(kTracer) - 1;
  while (*field == ' ' || *field == '\t')
    ++field;
  // An untraced process shows 0 here and a pid has no leading zero, so "TracerPid:\t812" gives
  // true.
  return *field >= '1' && *field <= '9';
}

void BreakIntoDebugger() {
  if (IsDebugUiSuppressed())
    _exit(1);
  if (DebuggerAttached()) {
    raise(SIGTRAP);
    _exit(1);
  }
  abort();
}

void SetDebugUiSuppressed(bool suppressed) {
  g_debug_ui_suppressed = suppressed;
}

bool IsDebugUiSuppressed() {
  return g_debug_ui_suppressed;
}

bool WaitForDebuggerAttach(int seconds, bool silent) {
  for (int i = 0; i < seconds * 10; ++i) {
    if (DebuggerAttached()) {
      if (!silent)
        BreakIntoDebugger();
      return true;
    }
    usleep(100 * 1000);
  }
  return false;
}

bool LaunchSystemDebugger(uint32 process_id) {
  return false;
}

}  // namespace base
