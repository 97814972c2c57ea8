#include "cvgame30/quit_deadline.h"

#include <fcntl.h>
#include <malloc.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <stdint.h>
#include <stdlib.h>

#include <atomic>
#include <string>
#include <thread>
#include <utility>

namespace {

// The longest the end waits for the files it lets go of (see below).
constexpr std::chrono::milliseconds kFilesWait(1000);
constexpr std::chrono::milliseconds kFilesRetest(5);
// The most files it lets go of; the rest stay until the end.
constexpr int kMostFiles = 512;

struct LinuxDirent64 {
  uint64_t d_ino;
  int64_t d_off;
  unsigned short d_reclen;
  unsigned char d_type;
  char d_name[1];
};

int g_null_fd = -1;
std::atomic<int> g_files_left{0};

void PutNullAt(int fd) {
  if (fd > STDERR_FILENO && fd != g_null_fd)
    (void)dup3(g_null_fd, fd, O_CLOEXEC);
}

// A file's last close may wait in its file system (a share's flush), as a
// call on it may: each file is let go of on a thread of its own, so that
// one on a share that does not answer holds no other.
void* PutNullAtFile(void* fd) {
  PutNullAt(static_cast<int>(reinterpret_cast<intptr_t>(fd)));
  g_files_left.fetch_sub(1);
  return nullptr;
}

bool StartFileRelease(int fd) {
  pthread_attr_t attributes;
  if (pthread_attr_init(&attributes) != 0)
    return false;
  pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
  pthread_attr_setstacksize(&attributes, 64 * 1024);
  pthread_t thread;
  g_files_left.fetch_add(1);
  const bool started =
      pthread_create(&thread, &attributes, PutNullAtFile,
                     reinterpret_cast<void*>(static_cast<intptr_t>(fd))) == 0;
  if (!started)
    g_files_left.fetch_sub(1);
  pthread_attr_destroy(&attributes);
  return started;
}

}  // namespace

bool ReplaceDescriptorsWithNull() {
  g_null_fd = open("/dev/null", O_RDWR | O_CLOEXEC);
  if (g_null_fd < 0)
    return false;
  // The list of /proc, read with the bare system call: a replacement
  // neither adds nor takes away an entry while it reads. What an entry
  // names comes from /proc too, never from the file's own file system.
  const int folder = open("/proc/self/fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (folder < 0)
    return false;
  int files[kMostFiles];
  int file_count = 0;
  alignas(LinuxDirent64) char buffer[4096];
  for (;;) {
    const long read = syscall(SYS_getdents64, folder, buffer, sizeof(buffer));
    if (read <= 0)
      break;
    for (long at = 0; at < read;) {
      const auto* entry = reinterpret_cast<const LinuxDirent64*>(buffer + at);
      at += entry->d_reclen;
      if (entry->d_name[0] < '0' || entry->d_name[0] > '9')
        continue;
      const int fd = atoi(entry->d_name);
      if (fd <= STDERR_FILENO || fd == folder || fd == g_null_fd)
        continue;
      char target[8];
      const ssize_t length = readlinkat(folder, entry->d_name, target, sizeof(target));
      if (length > 0 && target[0] == '/') {
        if (file_count < kMostFiles)
          files[file_count++] = fd;
      } else {
        // A socket, a pipe, an event: its close waits on no file system.
        PutNullAt(fd);
      }
    }
  }
  PutNullAt(folder);
  bool started_all = true;
  for (int i = 0; i < file_count; ++i)
    started_all = StartFileRelease(files[i]) && started_all;
  for (auto waited = std::chrono::milliseconds(0);
       g_files_left.load() > 0 && waited < kFilesWait; waited += kFilesRetest)
    std::this_thread::sleep_for(kFilesRetest);
  return started_all && g_files_left.load() == 0;
}

void EndProcessAfter(std::chrono::milliseconds limit,
                     int exit_code,
                     std::function<void()> last_step) {
  // Made here, not by the thread: the thread touches nothing that the
  // process's exit handlers destroy.
  const std::string said = "the quit did not end the program within " +
                           std::to_string(limit.count()) + " ms: it ends now\n";
  std::thread([limit, exit_code, said, last_step = std::move(last_step)] {
    std::this_thread::sleep_for(limit);
    (void)!write(STDERR_FILENO, said.data(), said.size());
    if (last_step)
      last_step();
    // What the threads left waiting in a folder keep until it answers: the
    // process's memory and the files their own calls use (and a file whose
    // close waits there), nothing else.
    (void)ReplaceDescriptorsWithNull();
    malloc_trim(0);
    _exit(exit_code);
  }).detach();
}
