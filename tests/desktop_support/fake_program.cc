// quillon_fake_program: a program for the starters' tests. It appends one
// line to $FAKE_PROGRAM_LOG:
//   pid=<pid> cwd=<folder> fds=<open descriptors> argv=<arg0>|<arg1>|...
// having first appended, when $FAKE_PROGRAM_ARGV_LOG names a file, a record
// exact whatever bytes the arguments hold: the argument count, the working
// folder and every argument, each ended by a NUL byte. Then it sleeps for
// $FAKE_PROGRAM_SLEEP_MS milliseconds ("forever": until killed) or exits at
// once, with exit code $FAKE_PROGRAM_EXIT (default 0).
#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <string>

namespace {

std::string OpenDescriptors() {
  std::string list;
  DIR* folder = opendir("/proc/self/fd");
  if (!folder)
    return "?";
  const int own = dirfd(folder);
  while (dirent* entry = readdir(folder)) {
    if (entry->d_name[0] == '.' || atoi(entry->d_name) == own)
      continue;
    list += (list.empty() ? "" : ",") + std::string(entry->d_name);
  }
  closedir(folder);
  return list;
}

void Append(const char* file, const std::string& bytes) {
  const int fd = open(file, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0)
    return;
  ssize_t ignored = write(fd, bytes.data(), bytes.size());
  (void)ignored;
  close(fd);
}

}  // namespace

int main(int argc, char** argv) {
  char cwd[4096] = "?";
  if (!getcwd(cwd, sizeof(cwd)))
    strcpy(cwd, "?");
  std::string line = "pid=" + std::to_string(getpid()) + " cwd=" + cwd +
                     " fds=" + OpenDescriptors() + " argv=";
  for (int i = 0; i < argc; ++i)
    line += (i ? "|" : "") + std::string(argv[i]);
  line += "\n";
  if (const char* log = getenv("FAKE_PROGRAM_ARGV_LOG")) {
    std::string record = std::to_string(argc) + '\0' + cwd + '\0';
    for (int i = 0; i < argc; ++i)
      record += std::string(argv[i]) + '\0';
    Append(log, record);
  }
  if (const char* log = getenv("FAKE_PROGRAM_LOG"))
    Append(log, line);
  const char* sleep_ms = getenv("FAKE_PROGRAM_SLEEP_MS");
  if (sleep_ms && strcmp(sleep_ms, "forever") == 0) {
    for (;;)
      pause();
  }
  if (sleep_ms) {
    const long ms = atol(sleep_ms);
    struct timespec pause_for = {ms / 1000, (ms % 1000) * 1000000L};
    while (nanosleep(&pause_for, &pause_for) != 0) {
    }
  }
  const char* code = getenv("FAKE_PROGRAM_EXIT");
  return code ? atoi(code) : 0;
}
