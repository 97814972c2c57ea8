// The process starter (process_starter.h), the spawns made from this
// process itself: a starter (the first, and one made in place of one that
// is gone with its spare), and, in a process without a starter (a tool, a
// test), the child itself. Every child here starts with no signal blocked
// and every signal's action the default.
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <unistd.h>

#include "platform/look_program.h"
#include "platform/process_starter_internal.h"

extern char** environ;

namespace platform {
namespace starter {

namespace {

// Spawn attributes for a child with no signal blocked and every signal's
// action the default; the caller destroys them.
void InitAttributesWithDefaultSignals(posix_spawnattr_t* attributes) {
  posix_spawnattr_init(attributes);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(attributes, &none);
  sigset_t defaults;
  sigfillset(&defaults);
  posix_spawnattr_setsigdefault(attributes, &defaults);
  posix_spawnattr_setflags(attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
}

}  // namespace

void SizeStarterSocket(const int fds[2]) {
  const int buffer_size = static_cast<int>(2 * kStarterRequestLimit);
  setsockopt(fds[0], SOL_SOCKET, SO_SNDBUF, &buffer_size, sizeof(buffer_size));
  setsockopt(fds[1], SOL_SOCKET, SO_RCVBUF, &buffer_size, sizeof(buffer_size));
}

// Spawns a starter serving on |child_end|; 0 and its pid in *pid, or the
// errno. The first one, made while only standard input, output and error
// and this process's own are open, gets the socket as
// kStarterSocketDescriptor and no other descriptor. One made later in place
// of a starter that is gone comes from a process whose descriptors are all
// close-on-exec: nothing is closed in the child before its exec (a close
// there could wait on a share that does not answer, holding the caller),
// and the socket keeps its number, which its arguments name.
int SpawnStarter(int child_end, bool first, pid_t* pid) {
  std::string program = LookProgramPath();
  std::string mode = kProcessStarterMode;
  char descriptor[24];
  FormatInt(child_end, descriptor);
  char* argv[] = {&program[0], &mode[0], first ? nullptr : descriptor, nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (first) {
    posix_spawn_file_actions_adddup2(&actions, child_end, kStarterSocketDescriptor);
    posix_spawn_file_actions_addclosefrom_np(&actions, kStarterSocketDescriptor + 1);
  } else {
    // Only clears its close-on-exec flag, in the child.
    posix_spawn_file_actions_adddup2(&actions, child_end, child_end);
  }
  posix_spawnattr_t attributes;
  InitAttributesWithDefaultSignals(&attributes);
  const int error =
      posix_spawn(pid, program.c_str(), &actions, &attributes, argv, environ);
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  return error;
}

pid_t SpawnFromThisProcess(const std::string& path,
                           char* const argv[],
                           const std::vector<HandedDescriptor>& handed,
                           ChildStreams streams) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  bool taken[kStarterSocketDescriptor + 1] = {};
  int highest = STDERR_FILENO;
  for (const HandedDescriptor& one : handed) {
    posix_spawn_file_actions_adddup2(&actions, one.fd, one.target);
    if (one.target >= 0 && one.target <= kStarterSocketDescriptor)
      taken[one.target] = true;
    if (one.target > highest)
      highest = one.target;
  }
  if (streams == ChildStreams::kNull) {
    for (int fd = 0; fd <= STDERR_FILENO; ++fd) {
      if (!taken[fd])
        posix_spawn_file_actions_addopen(&actions, fd, "/dev/null",
                                         fd == 0 ? O_RDONLY : O_WRONLY, 0);
    }
  }
  posix_spawn_file_actions_addclosefrom_np(&actions, highest + 1);
  posix_spawnattr_t attributes;
  InitAttributesWithDefaultSignals(&attributes);
  pid_t pid = -1;
  const int error = posix_spawn(&pid, path.c_str(), &actions, &attributes, argv, environ);
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  if (error != 0) {
    errno = error;
    return -1;
  }
  return pid;
}

}  // namespace starter
}  // namespace platform
