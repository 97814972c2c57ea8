/*
 * Claims the named event before checking the argument, then waits on it in tick-long slices; the
 * one event serves as both single-copy marker and stop signal.
 */
#include "updater/updater.h"

#include <stdio.h>
#include <stdlib.h>

#include "platform/folders.h"
#include "platform/named_event.h"
#include "updater/launch_identifier.h"

namespace updater {

std::chrono::milliseconds TickFromEnvironment() {
  const char* text = getenv("QUILLON_UPDATER_TICK_MS");
  if (!text || !*text)
    return kDefaultTick;
  char* end = nullptr;
  const long ms = strtol(text, &end, 10);
  // Trailing text, as in "250ms", gives the default; so does overflow, because strtol then returns
  // LONG_MAX or LONG_MIN, both out of range.
  if (*end != '\0' || ms <= 0 || ms > 60000)
    return kDefaultTick;
  return std::chrono::milliseconds(ms);
}

int RunUpdaterProgram(const std::vector<std::string>& argv,
                      const UpdaterOptions& options) {
  fprintf(options.debug, "%s start ... \n", platform::ProgramPath().c_str());
  fflush(options.debug);
  platform::NamedEvent event;
  const auto opened = event.CreateOrOpen(kLaunchIdentifier);
  if (!opened || *opened == platform::NamedEvent::Opened::kAlreadyExisted)
    return 0;
  if (argv.size() != 2 || argv[1] != kLaunchIdentifier)
    return 0;
  unsigned ticks = 0;
  while (!event.Wait(options.tick)) {
    ++ticks;
    // Counts timed-out waits, not elapsed time: a 250 ms tick gives a line about every 2.5
    // seconds.
    if (ticks % kTicksPerDebugLine == 0) {
      fprintf(options.debug, "WM_TIMER ... \n");
      fflush(options.debug);
    }
  }
  return 0;
}

}  // namespace updater
