// The resident updater: runs hidden as a single copy while the desktop program
// runs and ends once the desktop program sets the launch identifier's event.
// Called once, on the main thread, by the program's main.
#ifndef UPDATER_UPDATER_H_
#define UPDATER_UPDATER_H_

#include <chrono>
#include <string>
#include <vector>

namespace updater {

// How often the event is tested; "WM_TIMER ... " is written every tenth time.
constexpr std::chrono::milliseconds kDefaultTick(1000);
constexpr unsigned kTicksPerDebugLine = 10;

struct UpdaterOptions {
  std::chrono::milliseconds tick = kDefaultTick;
  // Where the debug lines go (stderr in the program).
  FILE* debug = stderr;
};

// The tick from QUILLON_UPDATER_TICK_MS (tests), else kDefaultTick.
std::chrono::milliseconds TickFromEnvironment();

// Runs the updater for |argv| (argv[0] the program). Returns the exit code,
// 0 on every path: a second copy, a wrong command line and a failure all end
// at once and silently.
int RunUpdaterProgram(const std::vector<std::string>& argv,
                      const UpdaterOptions& options);

}  // namespace updater

#endif  // UPDATER_UPDATER_H_
