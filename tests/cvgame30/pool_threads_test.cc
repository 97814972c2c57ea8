#include "cvgame30/pool_threads.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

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

// Under a limit that would leave the rest of the start too few descriptors,
// it starts none and leaves the pool as Qt has it.
TEST(PoolThreadsTest, UnderALowLimitItStartsNone) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        int open = 0;
        for (int fd = 0; fd < 4096; ++fd)
          open += fcntl(fd, F_GETFD) != -1;
        QThreadPool* pool = QThreadPool::globalInstance();
        const int expiry = pool->expiryTimeout();
        rlimit limit;
        getrlimit(RLIMIT_NOFILE, &limit);
        limit.rlim_cur = static_cast<rlim_t>(open + pool->maxThreadCount() +
                                             kDescriptorsTheStartNeeds - 1);
        setrlimit(RLIMIT_NOFILE, &limit);
        const bool started = StartThePoolsThreads();
        std::_Exit(
            !started && PooledThreads() == 0 && pool->expiryTimeout() == expiry ? 0 : 1);
      },
      testing::ExitedWithCode(0), "");
}

}  // namespace
