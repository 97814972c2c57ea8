/*
 * Lists the process's threads from /proc/self/task, reads each one's name from its comm file and
 * keeps those that start with "zarnith3 ". The wait repeats that scan every 10 ms until the list
 * is empty or the time is up.
 */
#include "tests/support/engine_threads.h"

#include <dirent.h>
#include <stdlib.h>

#include <algorithm>
#include <thread>

#include "tests/support/test_support.h"

namespace test {

std::string ThreadName(pid_t tid) {
  std::string name = ReadFile("/proc/self/task/" + std::to_string(tid) + "/comm");
  while (!name.empty() && name.back() == '\n')
    name.pop_back();
  return name;
}

std::vector<std::string> EngineThreads() {
  std::vector<std::string> names;
  DIR* tasks = opendir("/proc/self/task");
  if (!tasks)
    return names;
  while (struct dirent* entry = readdir(tasks)) {
    // Skips "." and ".."; the other entries are thread ids.
    if (entry->d_name[0] == '.')
      continue;
    const std::string name = ThreadName(static_cast<pid_t>(atoi(entry->d_name)));
    if (name.rfind("zarnith3 ", 0) == 0)
      names.push_back(name);
  }
  closedir(tasks);
  std::sort(names.begin(), names.end());
  return names;
}

bool EngineThreadsEnd(std::chrono::seconds bound) {
  const auto since = std::chrono::steady_clock::now();
  while (!EngineThreads().empty()) {
    // Checked after a scan, so even a bound of zero looks once.
    if (std::chrono::steady_clock::now() - since >= bound)
      return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

}  // namespace test
