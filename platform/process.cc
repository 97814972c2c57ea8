#include "platform/process.h"

#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

namespace platform {

uint32_t GetCurrentProcessId() {
  return static_cast<uint32_t>(getpid());
}

uint32_t GetCurrentThreadId() {
  return static_cast<uint32_t>(syscall(SYS_gettid));
}

uint64_t GetTickCount64() {
  struct timespec now;
  clock_gettime(CLOCK_BOOTTIME, &now);
  return static_cast<uint64_t>(now.tv_sec) * 1000u +
         static_cast<uint64_t>(now.tv_nsec) / 1000000u;
}

uint32_t GetTickCount() {
  return static_cast<uint32_t>(GetTickCount64());
}

}  // namespace platform
