#include "platform/look_program.h"

#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <link.h>
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>

#include "platform/folders.h"
#include "platform/process_starter.h"

extern char** environ;

namespace platform {

const char kLookProgramName[] = "quillon_look";
const char kLookStartMode[] = "start";
const char kLookDetachMode[] = "detach";

namespace {

std::mutex& PathMutex() {
  static std::mutex mutex;
  return mutex;
}

// The path set; lives as long as the process.
std::string& SetPath() {
  static std::string* path = new std::string();
  return *path;
}

// The folder of the module that holds this code: the main program's from
// /proc/self/exe (dladdr names it by the name it was started with), a
// library's from where it was loaded.
std::string FolderOfThisModule() {
  const void* here = reinterpret_cast<const void*>(&FolderOfThisModule);
  Dl_info info;
  struct link_map* module = nullptr;
  if (dladdr1(here, &info, reinterpret_cast<void**>(&module), RTLD_DL_LINKMAP) &&
      module && module->l_name && module->l_name[0]) {
    return DirName(ModulePathOf(here));
  }
  return ProgramFolder();
}

std::string DefaultPath() {
  static const std::string* path =
      new std::string(FolderOfThisModule() + "/" + kLookProgramName);
  return *path;
}

// An errno of posix_spawn that says the look program is not there or no
// program: the caller hears ELIBACC, not the errno its own program would
// have caused.
bool IsUnusableProgram(int error) {
  switch (error) {
    case ENOENT:
    case ENOTDIR:
    case EACCES:
    case EPERM:
    case ENOEXEC:
    case ELOOP:
    case ELIBBAD:
    case ENAMETOOLONG:
    case EISDIR:
      return true;
    default:
      return false;
  }
}

void WriteAnswer(const void* bytes, size_t size) {
  ssize_t ignored;
  do {
    ignored = write(kLookAnswerDescriptor, bytes, size);
  } while (ignored < 0 && errno == EINTR);
}

void WriteErrno(int error) {
  WriteAnswer(&error, sizeof(error));
}

// Enters |folder| (unless empty) and replaces this process with |argv|;
// writes the errno of what failed. Returns only on failure.
void ExecInFolder(const std::string& folder, char* const argv[]) {
  fcntl(kLookAnswerDescriptor, F_SETFD, FD_CLOEXEC);
  if (folder.empty() || chdir(folder.c_str()) == 0)
    execve(argv[0], argv, environ);
  WriteErrno(errno);
}

}  // namespace

std::string LookProgramPath() {
  {
    std::lock_guard<std::mutex> hold(PathMutex());
    if (!SetPath().empty())
      return SetPath();
  }
  return DefaultPath();
}

void SetLookProgramPath(const std::string& path) {
  std::lock_guard<std::mutex> hold(PathMutex());
  SetPath() = path;
}

pid_t SpawnLookProgram(const std::vector<std::string>& arguments,
                       LookProgramStreams streams,
                       int* answer_fd) {
  int pipe_fds[2];
  if (pipe2(pipe_fds, O_CLOEXEC) != 0)
    return -1;
  const std::string program = LookProgramPath();
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const std::string& argument : arguments)
    argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);
  // Through the process's starter (process_starter.h): the child never
  // holds a copy of this process's descriptors.
  const pid_t pid =
      SpawnChild(program, argv.data(), {{pipe_fds[1], kLookAnswerDescriptor}},
                 streams == LookProgramStreams::kNull ? ChildStreams::kNull
                                                      : ChildStreams::kInherited);
  const int error = errno;
  close(pipe_fds[1]);
  if (pid < 0) {
    close(pipe_fds[0]);
    errno = IsUnusableProgram(error) ? ELIBACC : error;
    return -1;
  }
  *answer_fd = pipe_fds[0];
  return pid;
}

int EndLookProgram(pid_t child, int answer_fd, bool answered) {
  close(answer_fd);
  if (!answered)
    kill(child, SIGKILL);  // no look program's answer
  int status = 0;
  while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

bool ReadLookAnswer(int fd, size_t limit, std::string* answer) {
  answer->clear();
  char buffer[512];
  for (;;) {
    const ssize_t n = read(fd, buffer, sizeof(buffer));
    if (n < 0 && errno == EINTR)
      continue;
    if (n < 0)
      return false;
    if (n == 0)
      return true;
    if (answer->size() + static_cast<size_t>(n) > limit)
      return false;
    answer->append(buffer, static_cast<size_t>(n));
  }
}

namespace {

// What a start's whole answer |answer| says (ReadStartAnswer).
int StartAnswerError(const std::string& answer) {
  if (answer.empty() || answer[0] != kLookStartHeard)
    return ELIBACC;
  if (answer.size() == 1)
    return 0;
  int error = ELIBACC;
  if (answer.size() == 1 + sizeof(int))
    memcpy(&error, answer.data() + 1, sizeof(error));
  return error != 0 ? error : ELIBACC;
}

}  // namespace

int ReadStartAnswer(int fd) {
  int error = ELIBACC;
  ReadStartAnswerUntil(fd, std::nullopt, nullptr, std::chrono::milliseconds(0), &error);
  return error;
}

StartAnswerWait ReadStartAnswerUntil(
    int fd,
    std::optional<std::chrono::steady_clock::time_point> deadline,
    const std::function<bool()>& stop,
    std::chrono::milliseconds stop_period,
    int* error) {
  // Its longest answer, and a byte more to tell one too long.
  constexpr size_t kLongest = 1 + sizeof(int);
  std::string answer;
  char buffer[kLongest + 1];
  for (;;) {
    if (stop && stop())
      return StartAnswerWait::kStopped;
    int slice = stop ? static_cast<int>(stop_period.count()) : -1;
    if (deadline) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          *deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0)
        return StartAnswerWait::kTimedOut;
      if (slice < 0 || left.count() < slice)
        slice = static_cast<int>(std::min<int64_t>(left.count() + 1, 60000));
    }
    struct pollfd readable = {fd, POLLIN, 0};
    const int ready = poll(&readable, 1, slice);
    if (ready == 0 || (ready < 0 && errno == EINTR))
      continue;
    const ssize_t n = ready < 0 ? -1 : read(fd, buffer, sizeof(buffer));
    if (n < 0 && errno == EINTR)
      continue;
    if (n > 0 && answer.size() + static_cast<size_t>(n) <= kLongest) {
      answer.append(buffer, static_cast<size_t>(n));
      continue;
    }
    // Its end, a read error or an answer too long.
    *error = n == 0 ? StartAnswerError(answer) : ELIBACC;
    return StartAnswerWait::kAnswered;
  }
}

std::vector<std::string> LookStartArguments(const char* mode,
                                            const std::string& folder,
                                            const std::vector<std::string>& argv) {
  std::vector<std::string> arguments = {mode, folder};
  arguments.insert(arguments.end(), argv.begin(), argv.end());
  return arguments;
}

int RunLookProgramStart(const std::vector<std::string>& arguments) {
  if (arguments.size() < 3)
    return 2;
  const std::string& mode = arguments[0];
  const bool detach = mode == kLookDetachMode;
  if (!detach && mode != kLookStartMode)
    return 2;
  WriteAnswer(&kLookStartHeard, 1);
  const std::string& folder = arguments[1];
  std::vector<char*> argv;
  for (size_t i = 2; i < arguments.size(); ++i)
    argv.push_back(const_cast<char*>(arguments[i].c_str()));
  argv.push_back(nullptr);
  if (detach) {
    const pid_t program = fork();
    if (program < 0) {
      WriteErrno(errno);
      return 127;
    }
    if (program > 0)
      return 0;
    ExecInFolder(folder, argv.data());
    _exit(127);
  }
  ExecInFolder(folder, argv.data());
  return 127;
}

}  // namespace platform
