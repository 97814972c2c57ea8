#include "tests/support/write_faults.h"

#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/uio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "base/logging.h"

namespace {

typedef ssize_t (*PwriteFunction)(int, const void*, size_t, off_t);
typedef int (*FallocateFunction)(int, int, off_t, off_t);
typedef ssize_t (*PreadFunction)(int, void*, size_t, off_t);
typedef ssize_t (*PreadvFunction)(int, const struct iovec*, int, off_t);
typedef int (*OpenFunction)(const char*, int, ...);
typedef int (*LstatFunction)(const char*, struct stat*);

std::mutex g_mutex;
// Set while faults are armed: the calls look at the descriptor's path.
std::atomic<bool> g_armed{false};
std::string g_folder;  // with a trailing '/'
uint64_t g_room = 0;
int g_error = 0;
// The only file whose writes take room and fail (its path under the
// folder); empty for every file.
std::string g_room_file;
std::atomic<uint64_t> g_failed_writes{0};
// By the file's path under the folder; guarded by g_mutex.
std::map<std::string, uint64_t> g_failed_writes_by_file;
// Set while reads under the folder fail, with g_read_error.
std::atomic<bool> g_reads_armed{false};
int g_read_error = 0;
std::atomic<uint64_t> g_failed_reads{0};
// Set from HoldReads to Lift: reads under the folder are counted, and wait
// while g_holding.
std::atomic<bool> g_reads_watched{false};
bool g_holding = false;  // guarded by g_mutex
size_t g_held = 0;       // reads waiting now; guarded by g_mutex
std::atomic<uint64_t> g_reads{0};
// The most bytes one pwrite under the folder asked for while armed.
uint64_t g_largest_write = 0;
// Signalled when g_holding ends and when g_held grows.
std::condition_variable g_reads_changed;
// Set from HoldWrites to Lift: writes of g_held_file wait while
// g_holding_writes.
std::atomic<bool> g_writes_watched{false};
std::string g_held_file;         // guarded by g_mutex
std::thread::id g_write_holder;  // not held; guarded by g_mutex
bool g_holding_writes = false;   // guarded by g_mutex
size_t g_held_writes = 0;        // writes waiting now; guarded by g_mutex
std::condition_variable g_writes_changed;
bool g_exists = false;
// Set while opens (and, with g_lookups_fail, lookups) under the folder fail.
std::atomic<bool> g_opens_armed{false};
std::string g_given_folder;  // as the caller named it, with a trailing '/'
int g_open_error = 0;
bool g_lookups_fail = false;

template <typename Function>
Function Next(const char* name) {
  void* function = dlsym(RTLD_NEXT, name);
  CHECK(function) << "no " << name << " after the test program's";
  return reinterpret_cast<Function>(function);
}

// Whether |fd| names a file under the armed folder; the caller holds
// g_mutex.
bool Watched(int fd, std::string* name = nullptr) {
  char link[64];
  snprintf(link, sizeof(link), "/proc/self/fd/%d", fd);
  char path[PATH_MAX];
  const ssize_t length = readlink(link, path, sizeof(path) - 1);
  if (length <= 0)
    return false;
  const std::string file(path, static_cast<size_t>(length));
  if (file.compare(0, g_folder.size(), g_folder) != 0)
    return false;
  if (name)
    *name = file.substr(g_folder.size());
  return true;
}

// Takes |size| bytes of the room left, or gives the error to fail with.
int TakeRoom(int fd, size_t size) {
  if (!g_armed.load(std::memory_order_acquire))
    return 0;
  const int saved_errno = errno;
  std::lock_guard<std::mutex> hold(g_mutex);
  std::string name;
  const bool watched = g_armed.load(std::memory_order_relaxed) && Watched(fd, &name);
  errno = saved_errno;
  if (!watched || (!g_room_file.empty() && name != g_room_file))
    return 0;
  g_largest_write = std::max<uint64_t>(g_largest_write, size);
  if (size <= g_room) {
    g_room -= size;
    return 0;
  }
  ++g_failed_writes;
  ++g_failed_writes_by_file[name];
  return g_error;
}

// Whether a reservation on |fd| is refused as by a file system that cannot.
bool RefuseReservation(int fd) {
  if (!g_armed.load(std::memory_order_acquire))
    return false;
  const int saved_errno = errno;
  std::lock_guard<std::mutex> hold(g_mutex);
  const bool watched = g_armed.load(std::memory_order_relaxed) && Watched(fd);
  errno = saved_errno;
  return watched;
}

// The error a read of |fd| fails with, 0 when it is to go through.
int ReadFault(int fd) {
  if (!g_reads_armed.load(std::memory_order_acquire))
    return 0;
  const int saved_errno = errno;
  std::lock_guard<std::mutex> hold(g_mutex);
  const bool watched = g_reads_armed.load(std::memory_order_relaxed) && Watched(fd);
  errno = saved_errno;
  if (!watched)
    return 0;
  ++g_failed_reads;
  return g_read_error;
}

// Counts a read of |fd| under the watched folder and, while reads are held,
// waits for their release.
void WaitIfHeld(int fd) {
  if (!g_reads_watched.load(std::memory_order_acquire))
    return;
  const int saved_errno = errno;
  std::unique_lock<std::mutex> hold(g_mutex);
  if (g_reads_watched.load(std::memory_order_relaxed) && Watched(fd)) {
    ++g_reads;
    ++g_held;
    g_reads_changed.notify_all();
    g_reads_changed.wait(hold, [] { return !g_holding; });
    --g_held;
  }
  errno = saved_errno;
}

// While writes of the held file wait, waits for their release if |fd| is
// that file's.
void WaitIfWriteHeld(int fd) {
  if (!g_writes_watched.load(std::memory_order_acquire))
    return;
  const int saved_errno = errno;
  std::unique_lock<std::mutex> hold(g_mutex);
  std::string name;
  if (g_writes_watched.load(std::memory_order_relaxed) && g_holding_writes &&
      std::this_thread::get_id() != g_write_holder && Watched(fd, &name) &&
      name == g_held_file) {
    ++g_held_writes;
    g_writes_changed.notify_all();
    g_writes_changed.wait(hold, [] { return !g_holding_writes; });
    --g_held_writes;
  }
  errno = saved_errno;
}

// The error an open (or, with |lookup|, an lstat) of |path| fails with, or
// 0 to pass it on.
int PathError(const char* path, bool lookup) {
  if (!g_opens_armed.load(std::memory_order_acquire) || !path)
    return 0;
  std::lock_guard<std::mutex> hold(g_mutex);
  if (!g_opens_armed.load(std::memory_order_relaxed) || (lookup && !g_lookups_fail))
    return 0;
  const std::string name(path);
  const bool watched = name.compare(0, g_folder.size(), g_folder) == 0 ||
                       name.compare(0, g_given_folder.size(), g_given_folder) == 0;
  return watched ? g_open_error : 0;
}

int FaultyOpen(const char* name, const char* path, int flags, mode_t mode) {
  static const OpenFunction next_open = Next<OpenFunction>("open");
  static const OpenFunction next_open64 = Next<OpenFunction>("open64");
  if (const int error = PathError(path, false)) {
    errno = error;
    return -1;
  }
  return (name[4] == '6' ? next_open64 : next_open)(path, flags, mode);
}

int FaultyLstat(const char* name, const char* path, struct stat* info) {
  static const LstatFunction next_lstat = Next<LstatFunction>("lstat");
  static const LstatFunction next_lstat64 = Next<LstatFunction>("lstat64");
  if (const int error = PathError(path, true)) {
    errno = error;
    return -1;
  }
  return (name[5] == '6' ? next_lstat64 : next_lstat)(path, info);
}

ssize_t FaultyPwrite(const char* name, int fd, const void* data, size_t size, off_t at) {
  static const PwriteFunction next_pwrite = Next<PwriteFunction>("pwrite");
  static const PwriteFunction next_pwrite64 = Next<PwriteFunction>("pwrite64");
  WaitIfWriteHeld(fd);
  if (const int error = TakeRoom(fd, size)) {
    errno = error;
    return -1;
  }
  return (name[6] == '6' ? next_pwrite64 : next_pwrite)(fd, data, size, at);
}

int FaultyFallocate(const char* name, int fd, int mode, off_t at, off_t length) {
  static const FallocateFunction next_fallocate = Next<FallocateFunction>("fallocate");
  static const FallocateFunction next_fallocate64 =
      Next<FallocateFunction>("fallocate64");
  if (RefuseReservation(fd)) {
    errno = EOPNOTSUPP;
    return -1;
  }
  return (name[9] == '6' ? next_fallocate64 : next_fallocate)(fd, mode, at, length);
}

// Fails a read of |fd| with its fault's error, else reads through |next|.
template <typename Function, typename... Args>
ssize_t ReadUnlessFaulty(Function next, int fd, Args... args) {
  if (const int error = ReadFault(fd)) {
    errno = error;
    return -1;
  }
  WaitIfHeld(fd);
  return next(fd, args...);
}

}  // namespace

extern "C" {

ssize_t pread(int fd, void* buffer, size_t size, off_t at) {
  static const PreadFunction next = Next<PreadFunction>("pread");
  return ReadUnlessFaulty(next, fd, buffer, size, at);
}

ssize_t pread64(int fd, void* buffer, size_t size, off64_t at) {
  static const PreadFunction next = Next<PreadFunction>("pread64");
  return ReadUnlessFaulty(next, fd, buffer, size, at);
}

ssize_t preadv(int fd, const struct iovec* parts, int count, off_t at) {
  static const PreadvFunction next = Next<PreadvFunction>("preadv");
  return ReadUnlessFaulty(next, fd, parts, count, at);
}

ssize_t preadv64(int fd, const struct iovec* parts, int count, off64_t at) {
  static const PreadvFunction next = Next<PreadvFunction>("preadv64");
  return ReadUnlessFaulty(next, fd, parts, count, at);
}

ssize_t pwrite(int fd, const void* data, size_t size, off_t at) {
  return FaultyPwrite("pwrite", fd, data, size, at);
}

ssize_t pwrite64(int fd, const void* data, size_t size, off64_t at) {
  return FaultyPwrite("pwrite64", fd, data, size, at);
}

int fallocate(int fd, int mode, off_t at, off_t length) {
  return FaultyFallocate("fallocate", fd, mode, at, length);
}

int fallocate64(int fd, int mode, off64_t at, off64_t length) {
  return FaultyFallocate("fallocate64", fd, mode, at, length);
}

int open(const char* path, int flags, ...) {
  mode_t mode = 0;
  if (flags & (O_CREAT | O_TMPFILE)) {
    va_list arguments;
    va_start(arguments, flags);
    mode = va_arg(arguments, mode_t);
    va_end(arguments);
  }
  return FaultyOpen("open", path, flags, mode);
}

int open64(const char* path, int flags, ...) {
  mode_t mode = 0;
  if (flags & (O_CREAT | O_TMPFILE)) {
    va_list arguments;
    va_start(arguments, flags);
    mode = va_arg(arguments, mode_t);
    va_end(arguments);
  }
  return FaultyOpen("open64", path, flags, mode);
}

int lstat(const char* path, struct stat* info) {
  return FaultyLstat("lstat", path, info);
}

int lstat64(const char* path, struct stat64* info) {
  return FaultyLstat("lstat64", path, reinterpret_cast<struct stat*>(info));
}

}  // extern "C"

namespace test {

WriteFaults::WriteFaults(const std::string& folder) {
  std::lock_guard<std::mutex> hold(g_mutex);
  CHECK(!g_exists) << "one WriteFaults at a time";
  g_exists = true;
  // Descriptors name their files by the real path.
  char real[PATH_MAX];
  g_folder = realpath(folder.c_str(), real) ? std::string(real) : folder;
  if (g_folder.empty() || g_folder.back() != '/')
    g_folder += '/';
  g_given_folder = folder;
  if (g_given_folder.empty() || g_given_folder.back() != '/')
    g_given_folder += '/';
  g_failed_writes = 0;
  g_failed_writes_by_file.clear();
  g_failed_reads = 0;
  g_reads = 0;
  g_largest_write = 0;
}

WriteFaults::~WriteFaults() {
  Lift();
  std::lock_guard<std::mutex> hold(g_mutex);
  g_exists = false;
}

// static
bool WriteFaults::Installed() {
  return dlsym(RTLD_DEFAULT, "pwrite") == reinterpret_cast<void*>(&pwrite) &&
         dlsym(RTLD_DEFAULT, "pwrite64") == reinterpret_cast<void*>(&pwrite64) &&
         dlsym(RTLD_DEFAULT, "fallocate") == reinterpret_cast<void*>(&fallocate) &&
         dlsym(RTLD_DEFAULT, "fallocate64") == reinterpret_cast<void*>(&fallocate64) &&
         dlsym(RTLD_DEFAULT, "pread") == reinterpret_cast<void*>(&pread) &&
         dlsym(RTLD_DEFAULT, "pread64") == reinterpret_cast<void*>(&pread64) &&
         dlsym(RTLD_DEFAULT, "preadv") == reinterpret_cast<void*>(&preadv) &&
         dlsym(RTLD_DEFAULT, "preadv64") == reinterpret_cast<void*>(&preadv64);
}

// static
bool WriteFaults::OpensInstalled() {
  return Installed() && dlsym(RTLD_DEFAULT, "open") == reinterpret_cast<void*>(&open) &&
         dlsym(RTLD_DEFAULT, "open64") == reinterpret_cast<void*>(&open64) &&
         dlsym(RTLD_DEFAULT, "lstat") == reinterpret_cast<void*>(&lstat) &&
         dlsym(RTLD_DEFAULT, "lstat64") == reinterpret_cast<void*>(&lstat64);
}

void WriteFaults::FailAfter(uint64_t room, int error, const std::string& file) {
  std::lock_guard<std::mutex> hold(g_mutex);
  g_room = room;
  g_error = error;
  g_room_file = file;
  g_armed.store(true, std::memory_order_release);
}

void WriteFaults::FailReads(int error) {
  std::lock_guard<std::mutex> hold(g_mutex);
  g_read_error = error;
  g_reads_armed.store(true, std::memory_order_release);
}

void WriteFaults::FailOpens(int error, bool lookups) {
  std::lock_guard<std::mutex> hold(g_mutex);
  g_open_error = error;
  g_lookups_fail = lookups;
  g_opens_armed.store(true, std::memory_order_release);
}

void WriteFaults::HoldReads() {
  std::lock_guard<std::mutex> hold(g_mutex);
  g_holding = true;
  g_reads_watched.store(true, std::memory_order_release);
}

void WriteFaults::ReleaseReads() {
  {
    std::lock_guard<std::mutex> hold(g_mutex);
    g_holding = false;
  }
  g_reads_changed.notify_all();
}

void WriteFaults::HoldWrites(const std::string& file) {
  std::lock_guard<std::mutex> hold(g_mutex);
  g_held_file = file;
  g_write_holder = std::this_thread::get_id();
  g_holding_writes = true;
  g_writes_watched.store(true, std::memory_order_release);
}

void WriteFaults::ReleaseWrites() {
  {
    std::lock_guard<std::mutex> hold(g_mutex);
    g_holding_writes = false;
  }
  g_writes_changed.notify_all();
}

bool WriteFaults::WaitForHeldWrites(size_t count,
                                    std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> hold(g_mutex);
  return g_writes_changed.wait_for(hold, timeout,
                                   [count] { return g_held_writes >= count; });
}

bool WriteFaults::WaitForHeldReads(size_t count,
                                   std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> hold(g_mutex);
  return g_reads_changed.wait_for(hold, timeout, [count] { return g_held >= count; });
}

uint64_t WriteFaults::largest_write() const {
  std::lock_guard<std::mutex> hold(g_mutex);
  return g_largest_write;
}

uint64_t WriteFaults::reads() const {
  return g_reads.load();
}

void WriteFaults::Lift() {
  {
    std::lock_guard<std::mutex> hold(g_mutex);
    g_armed.store(false, std::memory_order_release);
    g_reads_armed.store(false, std::memory_order_release);
    g_opens_armed.store(false, std::memory_order_release);
    g_reads_watched.store(false, std::memory_order_release);
    g_holding = false;
    g_writes_watched.store(false, std::memory_order_release);
    g_holding_writes = false;
  }
  g_reads_changed.notify_all();
  g_writes_changed.notify_all();
}

uint64_t WriteFaults::failed_writes() const {
  return g_failed_writes.load();
}

uint64_t WriteFaults::failed_writes(const std::string& name) const {
  std::lock_guard<std::mutex> hold(g_mutex);
  const auto it = g_failed_writes_by_file.find(name);
  return it == g_failed_writes_by_file.end() ? 0 : it->second;
}

uint64_t WriteFaults::failed_reads() const {
  return g_failed_reads.load();
}

}  // namespace test
