// Starting programs as the desktop program's shell functions need it: a
// child that the caller waits for (Start, Wait) or one that runs on its own
// (StartDetached). Children get stdin, stdout and stderr on /dev/null and no
// other descriptor. Children that a caller stops waiting for are reaped later,
// each by its own pid: nothing here calls waitpid(-1), so other children of
// the process are left to their owners. Callable from any thread.
#ifndef PLATFORM_CHILD_PROCESS_H_
#define PLATFORM_CHILD_PROCESS_H_

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace platform {

class ChildProcess;

enum class WaitResult { kExited, kTimedOut, kStopped };

// Waits for |child| to end, until |deadline| (none: no limit) or until
// |stop| (may be empty) returns true. The child keeps running on a time-out
// or a stop.
WaitResult Wait(ChildProcess& child,
                std::optional<std::chrono::steady_clock::time_point> deadline,
                const std::function<bool()>& stop);

// How often Wait asks its stop predicate.
constexpr std::chrono::milliseconds kStopPollPeriod(50);

// A started child. Destroying a handle whose child still runs leaves the
// child running and hands its pid to the reaper of leftover children.
class ChildProcess {
 public:
  explicit ChildProcess(pid_t pid) : pid_(pid) {}
  ~ChildProcess();
  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&&) = delete;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }
  // The waitpid() status once the child was reaped.
  std::optional<int> exit_status() const { return status_; }

 private:
  friend WaitResult Wait(ChildProcess&,
                         std::optional<std::chrono::steady_clock::time_point>,
                         const std::function<bool()>&);
  pid_t pid_;
  std::optional<int> status_;
};

// How long a start waits for the program's exec: until |deadline| (none:
// no limit) and until |stop| (may be empty; asked every kStopPollPeriod)
// returns true.
struct StartLimits {
  std::optional<std::chrono::steady_clock::time_point> deadline;
  std::function<bool()> stop;
};

// Starts |argv| (argv[0] a path; never looked up in PATH) in |folder| (empty:
// the current folder), through the look program (look_program.h), which
// enters the folder and replaces itself with the program. The child has no
// descriptor above 2. Returns once the program's exec happened; nothing on
// failure (errno set; ELIBACC: the look program could not do it). A start
// still waiting for its exec at |limits|' deadline (ETIMEDOUT) or stop
// (ECANCELED), its folder not answering, is given up: its look program is
// killed and reaped later, and the program never runs (a look program held
// in the folder ends once the folder answers).
std::optional<ChildProcess> Start(const std::vector<std::string>& argv,
                                  const std::string& folder,
                                  const StartLimits& limits = StartLimits());

// Starts |argv| in |folder| as a program nobody waits for
// (StartDetachedProcess). False when it could not be started.
[[nodiscard]] bool StartDetached(const std::vector<std::string>& argv,
                                 const std::string& folder);

// Reaps the leftover children that have ended; returns how many still run.
size_t ReapLeftoverChildren();

// What a file is to the starter.
enum class FileKind { kMissing, kWindowsProgram, kExecutable, kOther };
// A file beginning with "MZ" is a Windows program; a regular file this user
// may execute is an executable; anything else is some other file.
FileKind ClassifyFile(const std::string& path);

}  // namespace platform

#endif  // PLATFORM_CHILD_PROCESS_H_
