/*
 * Provides scope guards and plain file and process helpers for tests. Each Scoped class changes
 * something in its constructor (a folder, an environment variable, the descriptor limit) and
 * undoes it in its destructor from what it recorded. The environment and the limit belong to the
 * whole process, so those guards affect all its threads. A child started by SpawnWithOutput is
 * collected with WaitForExit, directly or through KillAtScopeEnd with |reap| set.
 */
#include "tests/support/test_support.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "platform/folders.h"

extern char** environ;

namespace test {

ScopedTempFolder::ScopedTempFolder() {
  std::string pattern = platform::TempRoot() + "/quillon-test-XXXXXX";
  // mkdtemp replaces the six X's in place. On failure |path_| stays empty, which tells the
  // destructor to remove nothing.
  if (mkdtemp(&pattern[0]))
    path_ = pattern;
}

ScopedTempFolder::~ScopedTempFolder() {
  if (!path_.empty())
    RemoveTree(path_);
}

std::string ScopedTempFolder::Child(const std::string& name) const {
  return path_ + "/" + name;
}

ScopedDescriptorsUsedUp::ScopedDescriptorsUsedUp() {
  if (getrlimit(RLIMIT_NOFILE, &old_limit_) != 0)
    return;
  int lowest_free = 0;
  // With 0 to 6 and 8 open this stops at 7, and a limit of 7 refuses new descriptors while 8 keeps
  // working. Only the soft limit is lowered, so it can be raised again without privileges.
  while (fcntl(lowest_free, F_GETFD) != -1)
    ++lowest_free;
  rlimit lowered = old_limit_;
  lowered.rlim_cur = static_cast<rlim_t>(lowest_free);
  lowered_ = setrlimit(RLIMIT_NOFILE, &lowered) == 0;
}

ScopedDescriptorsUsedUp::~ScopedDescriptorsUsedUp() {
  if (lowered_)
    setrlimit(RLIMIT_NOFILE, &old_limit_);
}

ScopedEnvironment::ScopedEnvironment(const char* name, const char* value) : name_(name) {
  // The old value is copied before the change, since setenv or unsetenv may invalidate this
  // pointer; |had_value_| tells an unset variable from an empty one.
  const char* old = getenv(name);
  had_value_ = old != nullptr;
  if (old)
    old_value_ = old;
  if (value)
    setenv(name, value, 1);
  else
    unsetenv(name);
}

ScopedEnvironment::~ScopedEnvironment() {
  if (had_value_)
    setenv(name_.c_str(), old_value_.c_str(), 1);
  else
    unsetenv(name_.c_str());
}

std::string PatternBytes(size_t length, uint32_t seed) {
  std::string data(length, '\0');
  uint32_t x = seed;
  for (char& c : data) {
    x = x * 1103515245u + 12345u;
    // The top byte is taken because the low bits of such a generator repeat after short periods.
    c = static_cast<char>(x >> 24);
  }
  return data;
}

size_t CountOf(const std::string& text, const std::string& word) {
  size_t count = 0;
  for (size_t at = text.find(word); at != std::string::npos; at = text.find(word, at + 1))
    ++count;
  return count;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in)
    return std::string();
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

bool WriteFile(const std::string& path, const std::string& contents) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << contents;
  return static_cast<bool>(out);
}

bool WriteFileWhole(const std::string& path, const std::string& contents) {
  const std::string temporary = path + ".tmp";
  return WriteFile(temporary, contents) && rename(temporary.c_str(), path.c_str()) == 0;
}

void RemoveTree(const std::string& path) {
  struct stat st;
  if (lstat(path.c_str(), &st) != 0)
    return;
  if (S_ISDIR(st.st_mode)) {
    // A test may have taken away the owner's rights, without which the folder could not be listed
    // or emptied.
    chmod(path.c_str(), 0700);
    if (DIR* dir = opendir(path.c_str())) {
      while (struct dirent* entry = readdir(dir)) {
        std::string name = entry->d_name;
        if (name != "." && name != "..")
          RemoveTree(path + "/" + name);
      }
      closedir(dir);
    }
    rmdir(path.c_str());
  } else {
    unlink(path.c_str());
  }
}

pid_t SpawnWithOutput(const std::vector<std::string>& argv,
                      const std::string& output,
                      bool own_process_group,
                      const std::string& side_output) {
  std::vector<char*> args;
  for (const std::string& arg : argv)
    args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, output.c_str(),
                                   O_WRONLY | O_CREAT | O_APPEND, 0600);
  posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
  // The actions run in the order added, so this must come before descriptor 3 is opened below, or
  // it would close it again.
  posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
  if (!side_output.empty()) {
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO + 1, side_output.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
  }
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t no_signals, all_signals;
  sigemptyset(&no_signals);
  sigfillset(&all_signals);
  // Blocked and ignored signals pass through exec, so both are reset; the flags set below make
  // these settings take effect.
  posix_spawnattr_setsigmask(&attributes, &no_signals);
  posix_spawnattr_setsigdefault(&attributes, &all_signals);
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (own_process_group) {
    posix_spawnattr_setpgroup(&attributes, 0);
    flags |= POSIX_SPAWN_SETPGROUP;
  }
  posix_spawnattr_setflags(&attributes, flags);
  pid_t pid = 0;
  // Returns an error number rather than setting errno, and takes argv[0] as a path without
  // searching PATH.
  const int result =
      posix_spawn(&pid, argv[0].c_str(), &actions, &attributes, args.data(), environ);
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  return result == 0 ? pid : -1;
}

int WaitForExit(pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

KillAtScopeEnd::~KillAtScopeEnd() {
  // kill with 0 would signal the caller's whole process group, and with -1 every process it may
  // signal.
  if (pid <= 0)
    return;
  kill(pid, SIGKILL);
  if (reap)
    WaitForExit(pid);
}

bool WaitUntilInFutexWait(const std::atomic<pid_t>* tid) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < deadline) {
    if (*tid != 0) {
      const std::string call =
          ReadFile("/proc/self/task/" + std::to_string(*tid) + "/syscall");
      // The file starts with the number of the system call the thread is blocked in. The space is
      // compared too, so that 202 does not match 2021.
      if (call.compare(0, std::to_string(SYS_futex).size() + 1,
                       std::to_string(SYS_futex) + " ") == 0) {
        return true;
      }
    }
    std::this_thread::yield();
  }
  return false;
}

}  // namespace test
