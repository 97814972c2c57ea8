#include "cvgame30/quit_deadline.h"

#include <fcntl.h>
#include <malloc.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <utility>

namespace {

// The longest the end waits for the files it lets go of (see below).
constexpr std::chrono::milliseconds kFilesWait(1000);
constexpr std::chrono::milliseconds kFilesRetest(5);
// The most descriptors it lets go of; the rest stay until the end.
constexpr int kMostDescriptors = 4096;

struct LinuxDirent64 {
  uint64_t d_ino;
  int64_t d_off;
  unsigned short d_reclen;
  unsigned char d_type;
  char d_name[1];
};

// Calls |visit| with the name of each entry of the /proc folder |folder|
// whose name is a number (a descriptor, a thread), read with the bare
// system call and nothing allocated, until |visit| answers false.
template <typename Visit>
void ForEachNumberedEntry(int folder, Visit visit) {
  alignas(LinuxDirent64) char buffer[4096];
  for (;;) {
    const long read = syscall(SYS_getdents64, folder, buffer, sizeof(buffer));
    if (read <= 0)
      return;
    for (long at = 0; at < read;) {
      const auto* entry = reinterpret_cast<const LinuxDirent64*>(buffer + at);
      at += entry->d_reclen;
      if (entry->d_name[0] >= '0' && entry->d_name[0] <= '9' && !visit(entry->d_name))
        return;
    }
  }
}

// A file to let go of, and the mount it is on.
struct OpenFile {
  int fd;
  long mount;
};

// Filled before the threads below start, read-only while they run.
int g_null_fd = -1;
OpenFile g_files[kMostDescriptors];
int g_descriptors[kMostDescriptors];
// The mounts whose files are not let go of yet.
std::atomic<int> g_mounts_left{0};

void PutNullAt(int fd) {
  if (fd > STDERR_FILENO && fd != g_null_fd)
    (void)dup3(g_null_fd, fd, O_CLOEXEC);
}

// Reads the start of the /proc file |path| into |text| (ended with a
// zero); false when nothing was read.
bool ReadProcFile(const char* path, char* text, size_t size) {
  const int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0)
    return false;
  const ssize_t length = read(fd, text, size - 1);
  close(fd);
  if (length <= 0)
    return false;
  text[length] = '\0';
  return true;
}

// The mount id /proc gives for |fd| (-1 when unread).
long MountOf(int fd) {
  char path[64];
  snprintf(path, sizeof(path), "/proc/self/fdinfo/%d", fd);
  char text[512];
  if (!ReadProcFile(path, text, sizeof(text)))
    return -1;
  const char* at = strstr(text, "mnt_id:");
  return at ? strtol(at + 7, nullptr, 10) : -1;
}

// The mounts where a thread of this process waits in a call on one of its
// files (the call's first argument is one of the |count| descriptors of
// |descriptors|), as the engine's writer waits in a share that does not
// answer: a close of a file there would wait as well. Into |mounts| (at
// most |most|); how many.
int WaitingMounts(const int* descriptors, int count, long* mounts, int most) {
  const int tasks = open("/proc/self/task", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (tasks < 0)
    return 0;
  int found = 0;
  ForEachNumberedEntry(tasks, [&](const char* name) {
    char path[64];
    char text[512];
    // "number first-argument ...", the arguments in hexadecimal, for a
    // thread blocked in a call ("running" for one that runs).
    snprintf(path, sizeof(path), "/proc/self/task/%s/syscall", name);
    if (!ReadProcFile(path, text, sizeof(text)) || text[0] < '0' || text[0] > '9')
      return true;
    const char* argument = strchr(text, ' ');
    if (!argument)
      return true;
    const unsigned long fd = strtoul(argument + 1, nullptr, 16);
    for (int i = 0; i < count; ++i) {
      if (static_cast<unsigned long>(descriptors[i]) == fd) {
        const long mount = MountOf(descriptors[i]);
        if (mount >= 0)
          mounts[found++] = mount;
        break;
      }
    }
    return found < most;
  });
  close(tasks);
  return found;
}

// A file's last close may wait in its file system (a share's flush), as a
// call on it may: the files of each mount are let go of on a thread of
// their own, so that a share that does not answer holds one thread and no
// other mount's files. |first| is the index of the mount's first file in
// g_files, which lists each mount's files together.
void* PutNullAtFilesOfMount(void* first) {
  const int begin = static_cast<int>(reinterpret_cast<intptr_t>(first));
  for (int i = begin; i < kMostDescriptors && g_files[i].fd >= 0 &&
                      g_files[i].mount == g_files[begin].mount;
       ++i) {
    PutNullAt(g_files[i].fd);
  }
  g_mounts_left.fetch_sub(1);
  return nullptr;
}

bool StartRelease(int first) {
  pthread_attr_t attributes;
  if (pthread_attr_init(&attributes) != 0)
    return false;
  pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
  pthread_attr_setstacksize(&attributes, 64 * 1024);
  pthread_t thread;
  g_mounts_left.fetch_add(1);
  const bool started =
      pthread_create(&thread, &attributes, PutNullAtFilesOfMount,
                     reinterpret_cast<void*>(static_cast<intptr_t>(first))) == 0;
  if (!started)
    g_mounts_left.fetch_sub(1);
  pthread_attr_destroy(&attributes);
  return started;
}

}  // namespace

bool ReplaceDescriptorsWithNull() {
  g_null_fd = open("/dev/null", O_RDWR | O_CLOEXEC);
  if (g_null_fd < 0)
    return false;
  // The list of /proc, read with the bare system call, taken whole before
  // anything is replaced. What an entry names and where it is mounted
  // come from /proc too, never from the file's own file system.
  const int folder = open("/proc/self/fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (folder < 0)
    return false;
  int count = 0;
  ForEachNumberedEntry(folder, [&](const char* name) {
    const int fd = atoi(name);
    if (fd > STDERR_FILENO && fd != folder && fd != g_null_fd)
      g_descriptors[count++] = fd;
    return count < kMostDescriptors;
  });
  int files = 0;
  for (int i = 0; i < count; ++i) {
    const int fd = g_descriptors[i];
    char path[32];
    snprintf(path, sizeof(path), "%d", fd);
    char target[8];
    const ssize_t length = readlinkat(folder, path, target, sizeof(target));
    if (length > 0 && target[0] == '/') {
      // Each mount's files together, in the order found.
      const OpenFile file{fd, MountOf(fd)};
      int place = files;
      while (place > 0 && g_files[place - 1].mount > file.mount) {
        g_files[place] = g_files[place - 1];
        --place;
      }
      g_files[place] = file;
      ++files;
    } else {
      // A socket, a pipe, an event: its close waits on no file system.
      PutNullAt(fd);
    }
  }
  PutNullAt(folder);
  if (files < kMostDescriptors)
    g_files[files].fd = -1;
  // A mount where a thread already waits keeps its files: their closes
  // would wait there too, on a thread of their own.
  long waiting[16];
  const int waiting_count = WaitingMounts(g_descriptors, count, waiting, 16);
  bool started_all = true;
  for (int i = 0; i < files; ++i) {
    if (i > 0 && g_files[i].mount == g_files[i - 1].mount)
      continue;
    if (std::find(waiting, waiting + waiting_count, g_files[i].mount) !=
        waiting + waiting_count) {
      started_all = false;
      continue;
    }
    started_all = StartRelease(i) && started_all;
  }
  for (auto waited = std::chrono::milliseconds(0);
       g_mounts_left.load() > 0 && waited < kFilesWait; waited += kFilesRetest)
    std::this_thread::sleep_for(kFilesRetest);
  return started_all && g_mounts_left.load() == 0;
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
