#include "platform/process.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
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
  return static_cast<uint64_t>(now.tv_sec) * 1000u +
         static_cast<uint64_t>(now.tv_nsec) / 1000000u;
}

uint32_t GetTickCount() {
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
  int report[2];
  if (pipe2(report, O_CLOEXEC) != 0)
    return false;
  const pid_t middle =
      SpawnLookProgram(LookStartArguments(kLookDetachMode, folder, program), report[1],
                       LookProgramStreams::kInherited);
  const int spawn_error = errno;
  close(report[1]);
  if (middle < 0) {
    close(report[0]);
    errno = spawn_error;
    return false;
  }
  int status = 0;
  while (waitpid(middle, &status, 0) < 0 && errno == EINTR) {
  }
  // Nothing to read once the program's exec has closed the pipe's last
  // writer; an errno value when it failed.
  std::string answer;
  const bool read = ReadLookAnswer(report[0], sizeof(int), &answer);
  close(report[0]);
  if (read && answer.size() == sizeof(int)) {
    int error = 0;
    memcpy(&error, answer.data(), sizeof(error));
    errno = error;
    return false;
  }
  if (!read || !answer.empty() || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    // The look program did not do its part.
    errno = ELIBACC;
    return false;
  }
  return true;
}

}  // namespace platform
