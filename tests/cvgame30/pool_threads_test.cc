#include "cvgame30/pool_threads.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <QImage>
#include <QThreadPool>

#include "gtest/gtest.h"
#include "tests/support/sanitizer.h"

namespace {

// Lowers this process's descriptor limit to its lowest free descriptor
// number: its next open, pipe or eventfd fails with EMFILE, as in a program
// that has used up its own limit.
bool UseUpTheDescriptors() {
  int lowest_free = 0;
  while (fcntl(lowest_free, F_GETFD) != -1)
    ++lowest_free;
  rlimit limit;
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0)
    return false;
  limit.rlim_cur = static_cast<rlim_t>(lowest_free);
  return setrlimit(RLIMIT_NOFILE, &limit) == 0;
}

// Converts an image large enough for Qt to share the work among the global
// pool's threads; exits 0 when the conversion came out whole.
[[noreturn]] void ConvertALargeImage() {
  QImage image(2048, 2048, QImage::Format_ARGB32);
  image.fill(QColor(40, 80, 120, 200));
  const QImage converted = image.convertToFormat(QImage::Format_ARGB32_Premultiplied);
  const bool whole = !converted.isNull() &&
                     converted.pixel(2047, 2047) == converted.pixel(0, 0) &&
                     converted.format() == QImage::Format_ARGB32_Premultiplied;
  std::_Exit(whole ? 0 : 1);
}

TEST(PoolThreadsTest, AProgramAtItsDescriptorLimitStillConvertsALargeImage) {
  SKIP_UNDER_SANITIZER(
      "the sanitizers' own checks need descriptors; without any they report false "
      "errors");
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Without the threads made at the start, the first pool thread started at
  // the limit ends the process (its event loop gets no wakeup).
  EXPECT_EXIT(
      {
        if (!UseUpTheDescriptors())
          std::_Exit(2);
        ConvertALargeImage();
      },
      testing::KilledBySignal(SIGTRAP), "");
  EXPECT_EXIT(
      {
        if (!StartThePoolsThreads() || !UseUpTheDescriptors())
          std::_Exit(2);
        ConvertALargeImage();
      },
      testing::ExitedWithCode(0), "");
}

int PooledThreads() {
  int pooled = 0;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    if (std::getline(comm, name) && name == "Thread (pooled)")
      ++pooled;
  }
  return pooled;
}

// Each of the pool's threads is there once the call returns, and none of
// them ends while the program runs.
TEST(PoolThreadsTest, EveryThreadThePoolMayRunIsThereAndStays) {
  ASSERT_TRUE(StartThePoolsThreads());
  QThreadPool* pool = QThreadPool::globalInstance();
  EXPECT_EQ(-1, pool->expiryTimeout());
  EXPECT_EQ(pool->maxThreadCount(), PooledThreads());
}

// The number of this process's open descriptors.
int OpenDescriptors() {
  int open = 0;
  for (int fd = 0; fd < 4096; ++fd)
    open += fcntl(fd, F_GETFD) != -1;
  return open;
}

// Under a limit that would leave the rest of the start too few descriptors
// for all of the pool's threads, it starts as many as leave the start its
// share, never fewer than kFewestPoolThreads, and the pool runs no more:
// used up to its limit afterwards, the program still converts a large image
// (no thread starts for it). Under a limit that leaves not even those, it
// starts none and leaves the pool as Qt has it.
TEST(PoolThreadsTest, UnderALowLimitThePoolRunsTheThreadsTheLimitSpares) {
  SKIP_UNDER_SANITIZER(
      "the sanitizers' own checks need descriptors; without any they report false "
      "errors");
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const int most = QThreadPool::globalInstance()->maxThreadCount();
  const int fewest = std::min(most, kFewestPoolThreads);
  const struct {
    const char* name;
    int left;     // descriptors below the limit at the call
    int threads;  // the threads it starts (0: none, the call fails)
  } kCases[] = {
      {"one short of all", most + kDescriptorsTheStartNeeds - 1,
       std::max(most - 1, fewest)},
      {"room for the fewest only", fewest, fewest},
      {"room for fewer than the fewest", fewest - 1, 0},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EXIT(
        {
          QThreadPool* pool = QThreadPool::globalInstance();
          const int expiry = pool->expiryTimeout();
          rlimit limit;
          getrlimit(RLIMIT_NOFILE, &limit);
          const rlimit before = limit;
          limit.rlim_cur = static_cast<rlim_t>(OpenDescriptors() + c.left);
          setrlimit(RLIMIT_NOFILE, &limit);
          const bool started = StartThePoolsThreads();
          // The threads are counted with descriptors to spare.
          setrlimit(RLIMIT_NOFILE, &before);
          if (c.threads == 0) {
            std::_Exit(!started && PooledThreads() == 0 &&
                               pool->expiryTimeout() == expiry &&
                               pool->maxThreadCount() == most
                           ? 0
                           : 1);
          }
          if (!started || PooledThreads() != c.threads ||
              pool->maxThreadCount() != c.threads || pool->expiryTimeout() != -1 ||
              !UseUpTheDescriptors()) {
            std::_Exit(2);
          }
          ConvertALargeImage();
        },
        testing::ExitedWithCode(0), "");
  }
}

}  // namespace
