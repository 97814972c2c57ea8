#include "tests/support/hung_stats.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <utility>

namespace {

// What the HungStats holds; stat() below reads it.
std::mutex g_hung_mutex;
std::condition_variable g_hung_changed;
std::string g_hung_path;
int g_hung_calls = 0;

}  // namespace

// The program's stat(): the kernel's answer, but a path that a HungStats
// holds waits until it lets go.
extern "C" int stat(const char* path, struct stat* st) {
  {
    std::unique_lock<std::mutex> hold(g_hung_mutex);
    if (!g_hung_path.empty() && g_hung_path == path) {
      ++g_hung_calls;
      g_hung_changed.wait(hold, [&] { return g_hung_path != path; });
    }
  }
  return static_cast<int>(syscall(SYS_newfstatat, AT_FDCWD, path, st, 0));
}

namespace test {

HungStats::HungStats(std::string path) {
  std::lock_guard<std::mutex> hold(g_hung_mutex);
  g_hung_path = std::move(path);
  g_hung_calls = 0;
}

HungStats::~HungStats() {
  Release();
}

int HungStats::calls() const {
  std::lock_guard<std::mutex> hold(g_hung_mutex);
  return g_hung_calls;
}

void HungStats::Release() {
  std::lock_guard<std::mutex> hold(g_hung_mutex);
  g_hung_path.clear();
  g_hung_changed.notify_all();
}

}  // namespace test
