#include "crash_dump/p2sp_crash_dump.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>

#include "base/md5.h"
#include "base/utf_string_conversions.h"
#include "base/win/file_version_info.h"
#include "crash_dump/crash_dump.h"
#include "log_service/machine_identity.h"
#include "platform/folders.h"
#include "platform/inherited_descriptors.h"
#include "platform/process_starter.h"
#include "platform/signal_safe_writer.h"

extern char** environ;

namespace p2sp {

const char kHandoffProgramName[] = "quillon_crash_handoff";
const size_t kCrashDumpTextLimit = 2600;

base::string16 crash_dump_prefix;
base::string16 bugreport_tool_name;
std::string bugreport_upload_url;

namespace {

const char kDumpArgument[] = "--dump=";
const size_t kDumpArgumentCapacity = 4096 + sizeof(kDumpArgument);
// How long the crashing process waits for the helper before it ends.
const int kHandoffWaitMs = 10000;

// The helper's command line, prepared outside the handler. Replaced, never
// freed, when a setting changes, so that a handler never reads one that is
// going away.
struct HandoffCommand {
  std::string program;
  std::vector<std::string> arguments;  // after the dump argument
  std::vector<char*> argv;             // program, dump, arguments, null
};

std::mutex g_setup_mutex;
crash_dump_settings* g_settings = nullptr;  // guarded by g_setup_mutex
std::string* g_prefix = nullptr;            // guarded by g_setup_mutex
std::atomic<HandoffCommand*> g_command(nullptr);
char g_dump_argument[kDumpArgumentCapacity];
// The request to the program's starter, built in the handler.
char g_handoff_request[platform::kStarterRequestLimit];

std::string ProgramVersion() {
  std::unique_ptr<base::win::FileVersionInfo> info(
      base::win::FileVersionInfo::CreateFileVersionInfoForCurrentModule());
  return info ? base::WideToUTF8(info->file_version()) : std::string();
}

// Builds and publishes the command for the current settings; the lock held.
void PublishCommand() {
  const crash_dump_settings& settings = *g_settings;
  const std::string program_folder = settings.program_folder.empty()
                                         ? platform::ProgramFolder()
                                         : settings.program_folder;
  HandoffCommand* command = new HandoffCommand;  // lives as long as the process
  command->program = settings.handoff_program.empty()
                         ? program_folder + "/" + kHandoffProgramName
                         : settings.handoff_program;
  command->arguments = {
      "--folder=" + resolve_dump_folder(program_folder, settings.dump_folder),
      "--prefix=" + *g_prefix,
      "--program-folder=" + program_folder,
      "--tool=" + settings.bugreport_tool_name,
      "--url=" + settings.bugreport_upload_url,
  };
  command->argv.push_back(&command->program[0]);
  command->argv.push_back(g_dump_argument);
  for (std::string& argument : command->arguments)
    command->argv.push_back(&argument[0]);
  command->argv.push_back(nullptr);
  g_command.store(command, std::memory_order_release);
}

bool ReadWholeFile(const std::string& path, std::string* contents) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0)
    return false;
  contents->clear();
  char buffer[65536];
  ssize_t got;
  while ((got = read(fd, buffer, sizeof(buffer))) != 0) {
    if (got < 0 && errno == EINTR)
      continue;
    if (got < 0)
      break;
    contents->append(buffer, static_cast<size_t>(got));
  }
  close(fd);
  return got == 0;
}

// Writes |contents| to a new file |path| (O_EXCL, O_NOFOLLOW, 0600).
bool WriteNewFile(const std::string& path, const std::string& contents) {
  const int fd =
      open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0)
    return false;
  bool written = platform::signalSafeWriteAll(fd, contents.data(), contents.size());
  written = close(fd) == 0 && written;
  if (!written)
    unlink(path.c_str());
  return written;
}

// Copies to |target|, replacing a file of that name (never following a
// link there): written beside it under a new name, then renamed over it.
bool CopyReplacing(const std::string& contents, const std::string& target) {
  const std::string temporary = target + ".new" + std::to_string(getpid());
  unlink(temporary.c_str());
  if (!WriteNewFile(temporary, contents))
    return false;
  if (rename(temporary.c_str(), target.c_str()) != 0) {
    unlink(temporary.c_str());
    return false;
  }
  return true;
}

// Moves |source| to |target| unless |target| exists.
bool MoveNoReplace(const std::string& source,
                   const std::string& contents,
                   const std::string& target) {
  if (renameat2(AT_FDCWD, source.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) ==
      0)
    return true;
  if (errno != EXDEV)
    return false;
  return WriteNewFile(target, contents) && unlink(source.c_str()) == 0;
}

bool HasDump(const std::string& folder) {
  DIR* dir = opendir(folder.c_str());
  if (dir == nullptr)
    return false;
  bool found = false;
  while (dirent* entry = readdir(dir)) {
    const std::string name = entry->d_name;
    if (name.size() > 4 && name.compare(name.size() - 4, 4, ".dmp") == 0) {
      found = true;
      break;
    }
  }
  closedir(dir);
  return found;
}

bool IsBareName(const std::string& name) {
  return !name.empty() && name != "." && name != ".." &&
         name.find('/') == std::string::npos && name.find('\0') == std::string::npos;
}

int64_t MonotonicMs() {
  struct timespec now = {};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

}  // namespace

void setup_crash_dump(const crash_dump_settings& settings) {
  std::string version = ProgramVersion();
  std::string mac;
  if (log_service::get_mac_address(&mac) != log_service::kAdapterOk)
    mac = "0";
  const std::string prefix = crash_dump_prefix_of(version, mac);
  std::lock_guard<std::mutex> lock(g_setup_mutex);
  crash_dump_prefix = base::UTF8ToWide(prefix);
  bugreport_tool_name = base::UTF8ToWide(settings.bugreport_tool_name);
  bugreport_upload_url = settings.bugreport_upload_url;
  if (g_settings == nullptr) {
    g_settings = new crash_dump_settings;  // lives as long as the process
    g_prefix = new std::string;
  }
  *g_settings = settings;
  *g_prefix = prefix;
  PublishCommand();
  set_crash_dump_callback(on_crash_dump);
}

void set_crash_dump_folder(const std::string& dump_folder) {
  std::lock_guard<std::mutex> lock(g_setup_mutex);
  if (g_settings == nullptr || g_settings->dump_folder == dump_folder)
    return;
  g_settings->dump_folder = dump_folder;
  PublishCommand();
}

void on_crash_dump(const char* dump_path) {
  HandoffCommand* command = g_command.load(std::memory_order_acquire);
  if (command == nullptr || dump_path == nullptr || dump_path[0] == '\0')
    return;
  platform::signalSafeCopy(g_dump_argument, sizeof(g_dump_argument), kDumpArgument);
  platform::signalSafeAppend(g_dump_argument, sizeof(g_dump_argument), dump_path);
  long pid = -1;
  const int starter = platform::LiveProcessStarterSocket();
  if (starter >= 0) {
    // The program's starter (or, that one killed and not replaced yet, its
    // spare) makes the helper: it holds nothing of the program's but
    // standard input, output and error.
    pid = platform::SpawnThroughStarter(
        starter, command->program.c_str(), command->argv.data(), environ, nullptr, 0,
        platform::ChildStreams::kInherited, g_handoff_request, sizeof(g_handoff_request));
  }
  if (pid < 0) {
    // Without a starter, a raw fork: the child only resets its signal mask,
    // marks what it would inherit beyond the standard descriptors
    // close-on-exec and replaces itself. It closes nothing itself: a close
    // of a copy of a file on a share that does not answer would wait there.
    pid = syscall(SYS_fork);
    if (pid < 0)
      return;
    if (pid == 0) {
      sigset_t none;
      sigemptyset(&none);
      sigprocmask(SIG_SETMASK, &none, nullptr);
      platform::MarkInheritedDescriptorsCloseOnExec();
      execve(command->program.c_str(), command->argv.data(), environ);
      _exit(127);
    }
  }
  const int64_t deadline = MonotonicMs() + kHandoffWaitMs;
  while (waitpid(static_cast<pid_t>(pid), nullptr, WNOHANG) == 0 &&
         MonotonicMs() < deadline) {
    struct timespec pause = {0, 10 * 1000 * 1000};
    nanosleep(&pause, nullptr);
  }
}

std::string crash_dump_prefix_of(const std::string& version, const std::string& mac) {
  std::string text;
  for (char c : version) {
    if (c != ' ')
      text += c == ',' ? '.' : c;
  }
  return text + "_0_" + mac;
}

std::string resolve_dump_folder(const std::string& program_folder,
                                const std::string& setting) {
  std::string relative = setting;
  std::replace(relative.begin(), relative.end(), '\\', '/');
  std::string folder;
  if (!relative.empty() && relative[0] == '/') {
    folder = relative;
  } else {
    while (relative.compare(0, 2, "./") == 0)
      relative.erase(0, 2);
    if (relative == ".")
      relative.clear();
    folder = program_folder;
    if (folder.empty() || folder.back() != '/')
      folder += '/';
    folder += relative;
  }
  if (folder.empty() || folder.back() != '/')
    folder += '/';
  return folder;
}

std::string crash_dump_kept_name(const std::string& folder,
                                 const std::string& prefix,
                                 const std::string& md5) {
  return folder + prefix + "_" + md5 + ".dmp";
}

std::vector<std::string> bugreport_tool_arguments(const std::string& folder,
                                                  const std::string& url) {
  std::string path = folder;
  std::replace(path.begin(), path.end(), ' ', '|');
  return {"-a", "-url=" + url, "-path=" + path};
}

bool start_bugreport_tool(const std::string& dump_folder,
                          const std::string& program_folder,
                          const std::string& tool,
                          const std::string& upload_url) {
  if (!HasDump(dump_folder) || !IsBareName(tool))
    return false;
  std::string program = program_folder + "/" + tool;
  struct stat status;
  if (stat(program.c_str(), &status) != 0 || !S_ISREG(status.st_mode) ||
      access(program.c_str(), X_OK) != 0)
    return false;
  std::vector<std::string> arguments = bugreport_tool_arguments(dump_folder, upload_url);
  size_t text_length = 0;
  for (const std::string& argument : arguments)
    text_length += argument.size() + 1;
  if (text_length > kCrashDumpTextLimit)
    return false;
  std::vector<char*> argv = {&program[0]};
  for (std::string& argument : arguments)
    argv.push_back(&argument[0]);
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
  pid_t pid = 0;
  const int result =
      posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  return result == 0;
}

bool hand_off_crash_dump(const std::string& dump_path,
                         const std::string& dump_folder,
                         const std::string& prefix,
                         const std::string& program_folder,
                         const std::string& tool,
                         const std::string& upload_url) {
  std::string folder = dump_folder;
  while (folder.size() > 1 && folder.back() == '/')
    folder.pop_back();
  // A folder that cannot be made fails the copy below.
  (void)platform::EnsureFolder(folder, 0700);
  // A dump that cannot be read cannot be copied either: nothing is kept and
  // the tool is not started.
  std::string contents;
  if (!ReadWholeFile(dump_path, &contents))
    return false;
  const std::string kept =
      crash_dump_kept_name(dump_folder, prefix, base::MD5HexDigest(contents));
  if (prefix.find('/') != std::string::npos || kept.size() + 5 > kCrashDumpTextLimit)
    return false;
  if (!CopyReplacing(contents, kept))
    return false;
  MoveNoReplace(dump_path, contents, kept + ".bak");
  start_bugreport_tool(dump_folder, program_folder, tool, upload_url);
  return true;
}

int run_crash_dump_handoff(int argc, char** argv) {
  std::string dump, folder, prefix, program_folder, tool, url;
  const struct {
    const char* name;
    std::string* value;
  } kOptions[] = {{"--dump=", &dump},     {"--folder=", &folder},
                  {"--prefix=", &prefix}, {"--program-folder=", &program_folder},
                  {"--tool=", &tool},     {"--url=", &url}};
  for (int i = 1; i < argc; ++i) {
    const std::string argument = argv[i];
    for (const auto& option : kOptions) {
      const size_t length = strlen(option.name);
      if (argument.compare(0, length, option.name) == 0)
        *option.value = argument.substr(length);
    }
  }
  if (dump.empty() || folder.empty())
    return 2;
  return hand_off_crash_dump(dump, folder, prefix, program_folder, tool, url) ? 0 : 1;
}

}  // namespace p2sp
