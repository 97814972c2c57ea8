/*
 * Reads the text files and links under /proc for a given process and turns them into sets, maps
 * and one printable report. Nothing is cached, so each call shows the process as it is at that
 * moment, and it may change or end between two reads of one call. HasEnded takes the state letter
 * from the stat file, WaitUntilEnded polls HasEnded, and ThreadsReport joins the state, wait place
 * and kernel stack of the threads. MappedLockedFile is the other side: it makes this process hold
 * a descriptor, a lock and a mapping.
 */
#include "tests/support/process_holdings.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <sstream>
#include <utility>

#include "tests/support/test_support.h"

namespace test {

namespace {

constexpr size_t kMappedSize = 4096;

// readlink writes no terminating zero, so the string is built from the count it returns. A link
// that cannot be read gives an empty string.
std::string ReadLink(const std::string& path) {
  char target[PATH_MAX];
  const ssize_t n = readlink(path.c_str(), target, sizeof(target) - 1);
  return n < 0 ? std::string() : std::string(target, static_cast<size_t>(n));
}

}  // namespace

std::set<std::string> MappedFiles(pid_t pid) {
  std::set<std::string> files;
  std::istringstream maps(ReadFile("/proc/" + std::to_string(pid) + "/maps"));
  std::string line;
  while (std::getline(maps, line)) {
    // address perms offset device inode path
    const size_t path = line.find('/');
    // Anonymous mappings have no path and names such as [heap] hold no slash, so they drop out.
    // The set folds the several segments of one library into one entry.
    if (path != std::string::npos)
      files.insert(line.substr(path));
  }
  return files;
}

std::map<int, std::string> OpenDescriptors(pid_t pid) {
  std::map<int, std::string> descriptors;
  const std::string folder = "/proc/" + std::to_string(pid) + "/fd";
  DIR* dir = opendir(folder.c_str());
  if (!dir)
    return descriptors;
  while (const dirent* entry = readdir(dir)) {
    if (entry->d_name[0] == '.')
      continue;
    // A descriptor closed since readdir named it stays in the map with an empty target. When |pid|
    // is the calling process, the descriptor of |dir| itself is listed too.
    descriptors[atoi(entry->d_name)] = ReadLink(folder + "/" + entry->d_name);
  }
  closedir(dir);
  return descriptors;
}

std::string ProgramOf(pid_t pid) {
  return ReadLink("/proc/" + std::to_string(pid) + "/exe");
}

std::vector<pid_t> ChildrenOf(pid_t pid) {
  std::vector<pid_t> children;
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  DIR* dir = opendir(tasks.c_str());
  if (!dir)
    return children;
  while (const dirent* entry = readdir(dir)) {
    if (entry->d_name[0] == '.')
      continue;
    // The kernel lists children under the thread that made them, so every task folder has to be
    // read, not just the main thread's.
    std::istringstream listed(ReadFile(tasks + "/" + entry->d_name + "/children"));
    pid_t child;
    while (listed >> child)
      children.push_back(child);
  }
  closedir(dir);
  return children;
}

bool HasEnded(pid_t pid) {
  const std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
  if (stat.empty())
    return true;
  // pid (name) state ...
  const size_t name_end = stat.rfind(')');
  // The name may itself hold spaces and ')', hence the search from the end: in "42 (a) b) Z 1" the
  // last ')' is at 8 and the state at 10.
  return name_end != std::string::npos && name_end + 2 < stat.size() &&
         stat[name_end + 2] == 'Z';
}

bool WaitUntilEnded(pid_t pid, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!HasEnded(pid)) {
    // The process is checked before the clock, so one that has already ended gives true even with
    // a limit of zero.
    if (std::chrono::steady_clock::now() > deadline)
      return false;
    usleep(2000);
  }
  return true;
}

std::string ThreadsReport(pid_t pid) {
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  std::vector<pid_t> threads;
  if (DIR* dir = opendir(tasks.c_str())) {
    while (const dirent* entry = readdir(dir)) {
      if (entry->d_name[0] != '.')
        threads.push_back(atoi(entry->d_name));
    }
    closedir(dir);
  }
  std::sort(threads.begin(), threads.end());
  std::ostringstream report;
  report << "threads of process " << pid << " (" << ProgramOf(pid) << "):";
  if (threads.empty())
    report << " none (it has ended)";
  for (const pid_t thread : threads) {
    const std::string task = tasks + "/" + std::to_string(thread);
    const std::string stat = ReadFile(task + "/stat");
    // tid (name) state ...
    const size_t name_start = stat.find('(');
    const size_t name_end = stat.rfind(')');
    // A thread that ended after the listing leaves no complete name and state to read, so it gets
    // no line.
    if (name_start == std::string::npos || name_end == std::string::npos ||
        name_end + 2 >= stat.size()) {
      continue;
    }
    report << "\n  " << thread << " "
           << stat.substr(name_start, name_end + 1 - name_start) << " "
           << stat[name_end + 2] << " " << ReadFile(task + "/wchan");
    // "[<0>] request_wait_answer+0x195/0x300": the function's name.
    std::istringstream stack(ReadFile(task + "/stack"));
    std::string line;
    const char* separator = ": ";
    while (std::getline(stack, line)) {
      const size_t name = line.find("] ");
      if (name == std::string::npos)
        continue;
      // In the example above "] " is found at 4, so the name starts at 6 and runs up to the '+'.
      // Without a '+' the whole rest is kept.
      std::string function = line.substr(name + 2);
      function = function.substr(0, function.find('+'));
      // From the system call entry outward the frames no longer tell where the thread waits.
      if (function.find("entry_SYSCALL") == 0 || function.find("do_syscall") == 0)
        break;
      report << separator << function;
      separator = " < ";
    }
  }
  return report.str();
}

MappedLockedFile::MappedLockedFile(std::string path) : path_(std::move(path)) {
  // Close-on-exec matters here: a flock belongs to the open file description, which a forked child
  // shares until it runs another program.
  fd_ = open(path_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  // The file gets its size before it is mapped, since touching a page past its end raises SIGBUS.
  // LOCK_NB fails at once when another holder has the lock. After any failure |block_| stays null,
  // and the destructor still closes |fd_|.
  if (fd_ < 0 || ftruncate(fd_, kMappedSize) != 0 || flock(fd_, LOCK_EX | LOCK_NB) != 0)
    return;
  void* at = mmap(nullptr, kMappedSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd_, 0);
  block_ = at == MAP_FAILED ? nullptr : at;
}

MappedLockedFile::~MappedLockedFile() {
  if (block_)
    munmap(block_, kMappedSize);
  if (fd_ >= 0)
    close(fd_);
}

}  // namespace test
