/*
 * Reads identity and uptime straight from the system, and starts detached programs through a
 * short-lived child. That child is reaped first; its pipe then tells how the program's exec went.
 */
#include "platform/process.h"

#include <errno.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <vector>

#include "platform/look_program.h"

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
  // Seconds are widened before multiplying; 12 s and 345678901 ns give 12345.
  return static_cast<uint64_t>(now.tv_sec) * 1000u +
         static_cast<uint64_t>(now.tv_nsec) / 1000000u;
}

uint32_t GetTickCount() {
  // The cast keeps the low 32 bits, which makes the wrap.
  return static_cast<uint32_t>(GetTickCount64());
}

bool StartDetachedProcess(char* const argv[], const std::string& folder) {
  if (folder.empty()) {
    errno = ENOENT;
    return false;
  }
  std::vector<std::string> program;
  for (char* const* at = argv; *at; ++at)
    program.push_back(*at);
  if (program.empty()) {
    errno = EINVAL;
    return false;
  }
  int answer = -1;
  const pid_t middle =
      SpawnLookProgram(LookStartArguments(kLookDetachMode, folder, program),
                       LookProgramStreams::kInherited, &answer);
  if (middle < 0)
    return false;
  int status = 0;
  while (waitpid(middle, &status, 0) < 0 && errno == EINTR) {
  }
  // The pipe ends once the program's exec closed its last writer; an errno
  // value comes when it failed.
  int error = ReadStartAnswer(answer);
  close(answer);
  // The exit status counts only when the pipe brought no errno, so the more exact cause wins.
  if (error == 0 && (!WIFEXITED(status) || WEXITSTATUS(status) != 0))
    error = ELIBACC;  // the look program did not do its part
  if (error != 0) {
    // Set after close, which may itself change errno.
    errno = error;
    return false;
  }
  return true;
}

}  // namespace platform
