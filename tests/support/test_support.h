// Small helpers shared by the test programs.
#ifndef TESTS_SUPPORT_TEST_SUPPORT_H_
#define TESTS_SUPPORT_TEST_SUPPORT_H_

#include <stdint.h>
#include <sys/resource.h>
#include <sys/types.h>

#include <atomic>
#include <string>
#include <vector>

namespace test {

// A fresh private folder below the temporary root, removed with everything in
// it (links are removed, never followed) when the object goes away.
class ScopedTempFolder {
 public:
  ScopedTempFolder();
  ~ScopedTempFolder();
  ScopedTempFolder(const ScopedTempFolder&) = delete;
  ScopedTempFolder& operator=(const ScopedTempFolder&) = delete;

  const std::string& path() const { return path_; }
  // path() + "/" + name.
  std::string Child(const std::string& name) const;

 private:
  std::string path_;
};

// Sets (or, with a null value, removes) an environment variable for its
// lifetime and puts back what was there.
class ScopedEnvironment {
 public:
  ScopedEnvironment(const char* name, const char* value);
  ScopedEnvironment(const char* name, const std::string& value)
      : ScopedEnvironment(name, value.c_str()) {}
  ~ScopedEnvironment();
  ScopedEnvironment(const ScopedEnvironment&) = delete;
  ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;

 private:
  std::string name_;
  std::string old_value_;
  bool had_value_ = false;
};

// Lowers this process's descriptor limit to its lowest free descriptor
// number for the object's lifetime, as in a program that has used up its own
// limit: its next open, socket or pipe fails with EMFILE while nothing of it
// closes one. The limit is put back at the end.
class ScopedDescriptorsUsedUp {
 public:
  ScopedDescriptorsUsedUp();
  ~ScopedDescriptorsUsedUp();
  ScopedDescriptorsUsedUp(const ScopedDescriptorsUsedUp&) = delete;
  ScopedDescriptorsUsedUp& operator=(const ScopedDescriptorsUsedUp&) = delete;

  // Whether the limit was lowered.
  bool ok() const { return lowered_; }

 private:
  rlimit old_limit_ = {};
  bool lowered_ = false;
};

// |length| bytes that differ from place to place, the same for the same
// |seed|: test data no digest or comparison passes by chance.
std::string PatternBytes(size_t length, uint32_t seed);

// How often |text| holds |word| (a program's output, a log), overlaps
// counted.
size_t CountOf(const std::string& text, const std::string& word);

// Whole-file helpers for assertions; ReadFile returns "" when it cannot read.
std::string ReadFile(const std::string& path);
bool WriteFile(const std::string& path, const std::string& contents);
// Writes |contents| to |path| through a temporary file beside it and a
// rename, so that a reader polling for |path| never sees it half-written.
bool WriteFileWhole(const std::string& path, const std::string& contents);

// Removes |path| and, for a folder, everything below it, never following links.
void RemoveTree(const std::string& path);

// Starts the program |argv| (argv[0] its path) with stdin from /dev/null,
// stdout and stderr appended to the file |output|, no other descriptor
// inherited, default signal handling and, with |own_process_group|, a
// process group of its own; when |side_output| is not empty, descriptor 3
// writes to that file (a program's answer apart from its words). -1 on
// failure.
pid_t SpawnWithOutput(const std::vector<std::string>& argv,
                      const std::string& output,
                      bool own_process_group = false,
                      const std::string& side_output = std::string());

// Waits for the child |pid| to end and returns its waitpid() status.
int WaitForExit(pid_t pid);

// Kills the process |pid| (SIGKILL) at the end of its scope unless let go
// (|pid| set to -1 after it was ended otherwise): declared after what must
// outlive the process (a share it may wait in). With |reap|, waits for its
// end too (a child spawned with SpawnWithOutput; a HostProcess reaps its
// own).
struct KillAtScopeEnd {
  pid_t pid = -1;
  bool reap = false;
  ~KillAtScopeEnd();
};

// Whether the thread of this process that |*tid| names (once it is set)
// comes to wait in a futex (a condition variable) within 20 s.
bool WaitUntilInFutexWait(const std::atomic<pid_t>* tid);

}  // namespace test

#endif  // TESTS_SUPPORT_TEST_SUPPORT_H_
