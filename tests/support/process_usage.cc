/*
 * Reads counts from /proc/self afresh on each call, so that a test can compare values taken before
 * and after some work.
 */
#include "tests/support/process_usage.h"

#include <dirent.h>
#include <stdio.h>
#include <unistd.h>

#include <memory>

namespace test {

size_t ThreadsOfThisProcess() {
  size_t count = 0;
  std::unique_ptr<DIR, int (*)(DIR*)> tasks(opendir("/proc/self/task"), closedir);
  if (!tasks)
    return 0;
  while (dirent* entry = readdir(tasks.get())) {
    if (entry->d_name[0] != '.')
      ++count;
  }
  return count;
}

int64_t ResidentBytes() {
  std::unique_ptr<FILE, int (*)(FILE*)> statm(fopen("/proc/self/statm", "re"), fclose);
  long long size = 0, resident = 0;
  // A null |statm| is never passed to fclose, because unique_ptr skips its deleter then.
  if (!statm || fscanf(statm.get(), "%lld %lld", &size, &resident) != 2)
    return 0;
  // statm counts pages: 300 pages of 4096 bytes give 1228800.
  return static_cast<int64_t>(resident) * sysconf(_SC_PAGESIZE);
}

int64_t AnonymousResidentBytes() {
  std::unique_ptr<FILE, int (*)(FILE*)> statm(fopen("/proc/self/statm", "re"), fclose);
  long long size = 0, resident = 0, file_backed = 0;
  if (!statm ||
      fscanf(statm.get(), "%lld %lld %lld", &size, &resident, &file_backed) != 3)
    return 0;
  // The third figure counts resident file and shared memory pages, so 500 resident with 200 of
  // those leaves 300.
  return static_cast<int64_t>(resident - file_backed) * sysconf(_SC_PAGESIZE);
}

}  // namespace test
