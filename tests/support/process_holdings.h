// What another process holds, read from /proc while it runs (also while it
// waits in the kernel on a share that does not answer): the files it maps
// and its open descriptors. For tests that a child holds nothing of the
// program that started it.
#ifndef TESTS_SUPPORT_PROCESS_HOLDINGS_H_
#define TESTS_SUPPORT_PROCESS_HOLDINGS_H_

#include <sys/types.h>

#include <chrono>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace test {

// The paths of the files |pid| (a process or thread id) maps.
std::set<std::string> MappedFiles(pid_t pid);
// Its open descriptors and what each names ("/dev/null", "pipe:[...]", a
// path), as readlink of /proc/<pid>/fd/<n> says.
std::map<int, std::string> OpenDescriptors(pid_t pid);
// The path of its program (/proc/<pid>/exe).
std::string ProgramOf(pid_t pid);
// The children of process |pid| (of all its threads).
std::vector<pid_t> ChildrenOf(pid_t pid);
// Whether process |pid| has ended: gone, or a zombie not reaped yet.
bool HasEnded(pid_t pid);
// Waits until it has ended, at most |limit|; whether it did.
bool WaitUntilEnded(pid_t pid, std::chrono::milliseconds limit);

// What each thread of process |pid| is doing, as the kernel shows it, for a
// failure to explain itself: a line per thread (its id, name, state and
// where it waits) with its kernel stack (where /proc shows it: to root),
// innermost first. Read from /proc only: no debugger attaches, which would
// stop the process, and wait for ever on a thread that waits in a share
// that does not answer.
std::string ThreadsReport(pid_t pid);

// A file of the test's, made at |path|, locked (flock) and mapped shared
// while the object lives, as the program holds its single-instance block.
class MappedLockedFile {
 public:
  explicit MappedLockedFile(std::string path);
  ~MappedLockedFile();
  MappedLockedFile(const MappedLockedFile&) = delete;
  MappedLockedFile& operator=(const MappedLockedFile&) = delete;

  bool ok() const { return block_ != nullptr; }
  const std::string& path() const { return path_; }

 private:
  const std::string path_;
  int fd_ = -1;
  void* block_ = nullptr;
};

}  // namespace test

#endif  // TESTS_SUPPORT_PROCESS_HOLDINGS_H_
