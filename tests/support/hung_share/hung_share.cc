// quillon_hung_share BACKING MOUNT [fresh-inodes] [keep-mount]: a FUSE file
// system at MOUNT that passes
// every call through to the folder BACKING, and that a test can make stop
// answering, as a network share whose server went away does: while blocked,
// every request it gets is held unanswered (the caller waits in the kernel)
// until it is released. Driven through its standard input, one word a line:
// "block", "block-reads" (only opens and reads of files are held: a share
// that answers attributes but not reads), "block-name NAME" (only requests
// naming a path that ends with NAME are held: one file that does not
// answer), "block-entry NAME" (only the entries into a path ending with
// NAME are held: the access check of such a folder, which the kernel asks
// for a chdir into it, and the open of such a file for its exec: a share that
// answers the looks at a program and its folder, and the reads of it, but
// not the program's start), "fail-name NAME" (opens of a file whose path ends
// with NAME fail with EIO, and so does the first rename of it to another name;
// from then on every request naming such a path is held: a share that lost a
// file under that name, then stopped answering), "refuse-rename NAME" (the
// next rename of a path that ends with NAME fails with ENOENT, the file and
// its folder staying: a share that fails a rename), "slow-writes MS" (each
// write request is answered MS milliseconds late, from then on: a slow share;
// "slow-writes 0" ends that), "release". Says on its standard output
// "mounted" once it serves, "blocked"/"reads blocked"/"name blocked"/"entry
// blocked"/"name failing"/"rename refused"/"writes slow"/"released" for each
// word, and "held <pid>" for each request it holds (<pid>: the thread that
// made it, as the kernel names it). At the end of its standard input (the test
// ended, or died) it releases everything and ends; the mount goes with it
// (auto_unmount). So it does on kParentGoneSignal, which the test has the
// kernel send it as the test's thread that started it ends (PR_SET_PDEATHSIG):
// a test process that ends with a thread of its own still held here keeps its
// descriptors, the writing end of this program's input among them, until that
// thread is let go, which only this program can do. Nothing is cached by the
// kernel, so that every look reaches it. With "fresh-inodes" every attribute
// read answers another inode number for the same file, as file systems that
// make up their inode numbers on the client do each time their cache let a
// file go. With "keep-mount" the mount outlives the program (no
// auto_unmount): once it is killed, every request fails with ENOTCONN, as on
// a share whose server ended, until the test unmounts it.
#define FUSE_USE_VERSION 35

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <fuse.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>

namespace {

int g_backing = -1;
std::mutex g_mutex;
std::condition_variable g_released;
bool g_blocked = false;        // guarded by g_mutex
bool g_blocked_reads = false;  // guarded by g_mutex
// Requests naming a path that ends with it are held; "" for none.
std::string g_blocked_name;  // guarded by g_mutex
// Entries into paths that end with it (a folder's access check, a file's
// open for its exec) are held; "" for none.
std::string g_blocked_entry;  // guarded by g_mutex
// The flag of an open for an exec, as the kernel passes it on.
constexpr int kExecOpenFlag = 0x20;
// Opens of paths that end with it fail, and so does the first rename of one;
// "" for none. Once that rename failed, requests naming such a path are held.
std::string g_failing_name;    // guarded by g_mutex
bool g_failed_rename = false;  // guarded by g_mutex
// The next rename of a path that ends with it fails with ENOENT, the file
// and its folder staying; "" for none.
std::string g_refused_rename;  // guarded by g_mutex
bool g_fresh_inodes = false;
// How late each write request is answered, in milliseconds.
std::atomic<int> g_write_delay_ms{0};
std::atomic<uint64_t> g_next_inode{uint64_t{1} << 40};

// The signal that says the test is gone (sent by the kernel; see the top).
constexpr int kParentGoneSignal = SIGUSR1;

void Say(const char* word) {
  std::lock_guard<std::mutex> hold(g_mutex);
  printf("%s\n", word);
  fflush(stdout);
}

bool EndsWith(const char* path, const std::string& name) {
  const size_t size = path ? strlen(path) : 0;
  return !name.empty() && size >= name.size() &&
         name.compare(0, name.size(), path + size - name.size()) == 0;
}

// With g_mutex held.
bool HoldsName(const char* path) {
  return EndsWith(path, g_blocked_name) ||
         (g_failed_rename && EndsWith(path, g_failing_name));
}

// Whether a request of |kind| ("open", "rename") on |path| fails, as a
// file the share lost does (fail-name).
bool Fails(const char* kind, const char* path) {
  std::lock_guard<std::mutex> hold(g_mutex);
  if (g_failed_rename || !EndsWith(path, g_failing_name))
    return false;
  if (strcmp(kind, "rename") == 0)
    g_failed_rename = true;
  return true;
}

// Every request passes here first: held while blocked (|read|: an open or
// a read of a file, also held while reads are blocked; |path| and |other|:
// the paths it names, also held while a name they end with is blocked;
// |entry|: an entry into |path|, also held while entries into it are).
void Gate(bool read = false,
          const char* path = nullptr,
          const char* other = nullptr,
          bool entry = false) {
  std::unique_lock<std::mutex> hold(g_mutex);
  if (!g_blocked && !(read && g_blocked_reads) && !HoldsName(path) && !HoldsName(other) &&
      !(entry && EndsWith(path, g_blocked_entry)))
    return;
  printf("held %d\n", static_cast<int>(fuse_get_context()->pid));
  fflush(stdout);
  g_released.wait(hold, [] {
    return !g_blocked && !g_blocked_reads && g_blocked_name.empty() &&
           g_blocked_entry.empty() && g_failing_name.empty();
  });
}

// The path relative to the backing folder ("." for the root).
std::string Rel(const char* path) {
  while (*path == '/')
    ++path;
  return *path ? std::string(path) : std::string(".");
}

int Errno(int result) {
  return result < 0 ? -errno : result;
}

// The test is gone: nobody is held any longer, and the file system ends (its
// mount with it).
[[noreturn]] void EndForTheTest() {
  {
    std::lock_guard<std::mutex> hold(g_mutex);
    g_blocked = false;
    g_blocked_reads = false;
    g_blocked_name.clear();
    g_blocked_entry.clear();
    g_failing_name.clear();
    g_failed_rename = false;
    g_released.notify_all();
  }
  _exit(0);
}

void* Init(struct fuse_conn_info*, struct fuse_config* config) {
  config->use_ino = 1;
  config->entry_timeout = 0;
  config->attr_timeout = 0;
  config->negative_timeout = 0;
  config->direct_io = 1;
  config->kernel_cache = 0;
  std::thread([] {
    std::string line;
    while (std::getline(std::cin, line)) {
      std::lock_guard<std::mutex> hold(g_mutex);
      if (line == "block") {
        g_blocked = true;
        printf("blocked\n");
      } else if (line == "block-reads") {
        g_blocked_reads = true;
        printf("reads blocked\n");
      } else if (line.rfind("block-name ", 0) == 0) {
        g_blocked_name = line.substr(11);
        printf("name blocked\n");
      } else if (line.rfind("block-entry ", 0) == 0) {
        g_blocked_entry = line.substr(12);
        printf("entry blocked\n");
      } else if (line.rfind("fail-name ", 0) == 0) {
        g_failing_name = line.substr(10);
        g_failed_rename = false;
        printf("name failing\n");
      } else if (line.rfind("refuse-rename ", 0) == 0) {
        g_refused_rename = line.substr(14);
        printf("rename refused\n");
      } else if (line.rfind("slow-writes ", 0) == 0) {
        g_write_delay_ms = std::max(0, atoi(line.substr(12).c_str()));
        printf("writes slow\n");
      } else if (line == "release") {
        g_blocked = false;
        g_blocked_reads = false;
        g_blocked_name.clear();
        g_blocked_entry.clear();
        g_failing_name.clear();
        g_failed_rename = false;
        g_released.notify_all();
        printf("released\n");
      }
      fflush(stdout);
    }
    EndForTheTest();
  }).detach();
  Say("mounted");
  return nullptr;
}

int GetAttr(const char* path, struct stat* st, struct fuse_file_info*) {
  Gate(false, path);
  const int result =
      Errno(fstatat(g_backing, Rel(path).c_str(), st, AT_SYMLINK_NOFOLLOW));
  if (result == 0 && g_fresh_inodes && strcmp(path, "/") != 0)
    st->st_ino = static_cast<ino_t>(g_next_inode++);
  return result;
}

int Access(const char* path, int mask) {
  struct stat st;
  const bool folder =
      fstatat(g_backing, Rel(path).c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
      S_ISDIR(st.st_mode);
  Gate(false, path, nullptr, /*entry=*/folder);
  return Errno(faccessat(g_backing, Rel(path).c_str(), mask, 0));
}

int ReadDir(const char* path,
            void* buffer,
            fuse_fill_dir_t fill,
            off_t,
            struct fuse_file_info*,
            enum fuse_readdir_flags) {
  Gate();
  const int fd = openat(g_backing, Rel(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0)
    return -errno;
  DIR* dir = fdopendir(fd);
  if (!dir) {
    close(fd);
    return -errno;
  }
  while (struct dirent* entry = readdir(dir))
    fill(buffer, entry->d_name, nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
  closedir(dir);
  return 0;
}

int MkDir(const char* path, mode_t mode) {
  Gate();
  return Errno(mkdirat(g_backing, Rel(path).c_str(), mode));
}

int Unlink(const char* path) {
  Gate(false, path);
  return Errno(unlinkat(g_backing, Rel(path).c_str(), 0));
}

int RmDir(const char* path) {
  Gate();
  return Errno(unlinkat(g_backing, Rel(path).c_str(), AT_REMOVEDIR));
}

int Rename(const char* from, const char* to, unsigned int flags) {
  Gate(false, from, to);
  if (Fails("rename", from))
    return -EIO;
  {
    std::lock_guard<std::mutex> hold(g_mutex);
    if (EndsWith(from, g_refused_rename)) {
      g_refused_rename.clear();
      return -ENOENT;
    }
  }
  return Errno(
      renameat2(g_backing, Rel(from).c_str(), g_backing, Rel(to).c_str(), flags));
}

int ChMod(const char* path, mode_t mode, struct fuse_file_info*) {
  Gate(false, path);
  return Errno(fchmodat(g_backing, Rel(path).c_str(), mode, 0));
}

int Truncate(const char* path, off_t size, struct fuse_file_info* info) {
  Gate(false, path);
  if (info)
    return Errno(ftruncate(static_cast<int>(info->fh), size));
  const int fd = openat(g_backing, Rel(path).c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0)
    return -errno;
  const int result = Errno(ftruncate(fd, size));
  close(fd);
  return result;
}

int UTimeNs(const char* path, const struct timespec times[2], struct fuse_file_info*) {
  Gate(false, path);
  return Errno(utimensat(g_backing, Rel(path).c_str(), times, AT_SYMLINK_NOFOLLOW));
}

int Create(const char* path, mode_t mode, struct fuse_file_info* info) {
  Gate(false, path);
  const int fd = openat(g_backing, Rel(path).c_str(), info->flags | O_CLOEXEC, mode);
  if (fd < 0)
    return -errno;
  info->fh = static_cast<uint64_t>(fd);
  return 0;
}

int Open(const char* path, struct fuse_file_info* info) {
  Gate(/*read=*/true, path, nullptr, /*entry=*/(info->flags & kExecOpenFlag) != 0);
  if (Fails("open", path))
    return -EIO;
  const int fd = openat(g_backing, Rel(path).c_str(), info->flags | O_CLOEXEC);
  if (fd < 0)
    return -errno;
  info->fh = static_cast<uint64_t>(fd);
  return 0;
}

int Read(const char*,
         char* buffer,
         size_t size,
         off_t offset,
         struct fuse_file_info* info) {
  Gate(/*read=*/true);
  return Errno(static_cast<int>(pread(static_cast<int>(info->fh), buffer, size, offset)));
}

int Write(const char*,
          const char* buffer,
          size_t size,
          off_t offset,
          struct fuse_file_info* info) {
  Gate();
  if (const int delay = g_write_delay_ms.load())
    std::this_thread::sleep_for(std::chrono::milliseconds(delay));
  return Errno(
      static_cast<int>(pwrite(static_cast<int>(info->fh), buffer, size, offset)));
}

int StatFs(const char* path, struct statvfs* st) {
  Gate();
  const int fd = openat(g_backing, Rel(path).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0)
    return -errno;
  const int result = Errno(fstatvfs(fd, st));
  close(fd);
  return result;
}

int Flush(const char*, struct fuse_file_info*) {
  Gate();
  return 0;
}

int Release(const char*, struct fuse_file_info* info) {
  // Not held: the kernel does not wait for it.
  close(static_cast<int>(info->fh));
  return 0;
}

int FSync(const char*, int data_only, struct fuse_file_info* info) {
  Gate();
  const int fd = static_cast<int>(info->fh);
  return Errno(data_only ? fdatasync(fd) : fsync(fd));
}

}  // namespace

int main(int argc, char** argv) {
  bool keep_mount = false;
  for (int i = 3; i < argc; ++i) {
    if (strcmp(argv[i], "fresh-inodes") == 0) {
      g_fresh_inodes = true;
    } else if (strcmp(argv[i], "keep-mount") == 0) {
      keep_mount = true;
    } else {
      argc = 0;
    }
  }
  if (argc < 3) {
    fprintf(stderr, "usage: %s BACKING MOUNT [fresh-inodes] [keep-mount]\n", argv[0]);
    return 2;
  }
  g_backing = open(argv[1], O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (g_backing < 0) {
    perror(argv[1]);
    return 1;
  }
  umask(0);
  // Every thread, libfuse's included, leaves kParentGoneSignal to the one
  // that waits for it. A signal that came before this (the test ended at
  // once) ended the program by its default action.
  sigset_t gone;
  sigemptyset(&gone);
  sigaddset(&gone, kParentGoneSignal);
  pthread_sigmask(SIG_BLOCK, &gone, nullptr);
  std::thread([gone] {
    int signal = 0;
    while (sigwait(&gone, &signal) != 0) {
    }
    EndForTheTest();
  }).detach();
  struct fuse_operations operations = {};
  operations.init = Init;
  operations.getattr = GetAttr;
  operations.access = Access;
  operations.readdir = ReadDir;
  operations.mkdir = MkDir;
  operations.unlink = Unlink;
  operations.rmdir = RmDir;
  operations.rename = Rename;
  operations.chmod = ChMod;
  operations.truncate = Truncate;
  operations.utimens = UTimeNs;
  operations.create = Create;
  operations.open = Open;
  operations.read = Read;
  operations.write = Write;
  operations.statfs = StatFs;
  operations.flush = Flush;
  operations.release = Release;
  operations.fsync = FSync;
  char foreground[] = "-f";
  char option[] = "-o";
  char options[] = "auto_unmount,fsname=quillon-hung-share,subtype=hungshare";
  char kept_options[] = "fsname=quillon-hung-share,subtype=hungshare";
  char* fuse_argv[] = {argv[0], foreground, option, keep_mount ? kept_options : options,
                       argv[2], nullptr};
  const int result = fuse_main(5, fuse_argv, &operations, nullptr);
  // The file system ended (unmounted) while the thread reading the standard
  // input may still be at work on the globals: end without destroying them.
  fflush(stdout);
  _exit(result);
}
