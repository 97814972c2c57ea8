// The engine library's pace against a wall clock that jumps, as when the
// user or a time service sets the machine's clock: this program replaces
// clock_gettime and gettimeofday for the whole process (the engine library
// loaded with dlopen binds to them), adding an offset to the wall clock only.
// A limited download runs through a jump of three hours back and one of six
// hours forward; the engine's one-second tick keeps its period and the
// download finishes.

#include <stdint.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "base/md5.h"
#include "gtest/gtest.h"
#include "tests/support/engine_folders_environment.h"
#include "tests/support/engine_params.h"
#include "tests/support/http_test_server.h"
#include "tests/support/recording_engine_callback.h"
#include "tests/support/seed_writer.h"
#include "tests/support/test_support.h"
#include "tests/support/zarnith3_library.h"

namespace {

// Microseconds added to every reading of the wall clock in this process.
std::atomic<int64_t> g_wall_offset_us{0};

void Shift(struct timespec* ts) {
  const int64_t offset = g_wall_offset_us.load(std::memory_order_relaxed);
  int64_t ns = static_cast<int64_t>(ts->tv_nsec) + (offset % 1000000) * 1000;
  int64_t sec = static_cast<int64_t>(ts->tv_sec) + offset / 1000000;
  if (ns < 0) {
    ns += 1000000000;
    --sec;
  } else if (ns >= 1000000000) {
    ns -= 1000000000;
    ++sec;
  }
  ts->tv_sec = static_cast<time_t>(sec);
  ts->tv_nsec = static_cast<long>(ns);
}

}  // namespace

// The process's wall-clock functions (exported by this program's build, so that
// the libraries it loads call these).
extern "C" int clock_gettime(clockid_t id, struct timespec* ts) {
  const long result = syscall(SYS_clock_gettime, id, ts);
  if (result == 0 && (id == CLOCK_REALTIME || id == CLOCK_REALTIME_COARSE))
    Shift(ts);
  return static_cast<int>(result);
}

extern "C" int gettimeofday(struct timeval* tv, void* tz) {
  struct timespec ts;
  if (clock_gettime(CLOCK_REALTIME, &ts) != 0)
    return -1;
  // Declared never null, yet a library may pass null all the same.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnonnull-compare"
  if (tv) {
#pragma GCC diagnostic pop
    tv->tv_sec = ts.tv_sec;
    tv->tv_usec = ts.tv_nsec / 1000;
  }
  if (tz)
    static_cast<void>(syscall(SYS_gettimeofday, nullptr, tz));
  return 0;
}

extern "C" time_t time(time_t* out) {
  struct timespec ts;
  if (clock_gettime(CLOCK_REALTIME, &ts) != 0)
    return static_cast<time_t>(-1);
  if (out)
    *out = ts.tv_sec;
  return ts.tv_sec;
}

namespace {

const char kLibraryPath[] = ZARNITH3_LIBRARY;
const int64 kSampleSize = 3 << 20;
// About six seconds for the whole file.
const uint32_t kDownloadLimit = 512 << 10;
const int64_t kHourUs = int64_t{3600} * 1000000;

testing::Environment* const g_environment =
    testing::AddGlobalTestEnvironment(new test::EngineFoldersEnvironment("4345"));

// Notes the monotonic time of every tick's speed report.
class TickCallback : public test::RecordingEngineCallback {
 public:
  void OnSpeedReportBegin(IP2SPEngine* engine) override {
    {
      std::lock_guard<std::mutex> hold(mutex_);
      ticks_.push_back(std::chrono::steady_clock::now());
    }
    RecordingEngineCallback::OnSpeedReportBegin(engine);
  }
  size_t tick_count() {
    std::lock_guard<std::mutex> hold(mutex_);
    return ticks_.size();
  }
  // The times between ticks from tick |from| on, in milliseconds.
  std::vector<int64_t> PeriodsFrom(size_t from) {
    std::lock_guard<std::mutex> hold(mutex_);
    std::vector<int64_t> periods;
    for (size_t i = from + 1; i < ticks_.size(); ++i) {
      periods.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(
                            ticks_[i] - ticks_[i - 1])
                            .count());
    }
    return periods;
  }
  // Waits up to |timeout| for |count| ticks in all.
  bool WaitForTicks(size_t count, std::chrono::seconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (tick_count() < count) {
      if (std::chrono::steady_clock::now() >= deadline)
        return false;
      usleep(20000);
    }
    return true;
  }

 private:
  std::mutex mutex_;
  std::vector<std::chrono::steady_clock::time_point> ticks_;
};

class WallClockTest : public testing::Test {
 protected:
  void TearDown() override {
    if (library_.loaded())
      library_.StopEngine();
    g_wall_offset_us = 0;
  }

  test::ScopedTempFolder folder_;
  test::Zarnith3Library library_;
  TickCallback callback_;
};

TEST_F(WallClockTest, TheTickKeepsItsPeriodAndALimitedDownloadEndsWhenTheClockJumps) {
  // This program's clock functions are the ones the process uses.
  struct timeval before;
  ASSERT_EQ(0, gettimeofday(&before, nullptr));
  g_wall_offset_us = -3 * kHourUs;
  ASSERT_LT(time(nullptr), before.tv_sec - 3 * 3600 + 60);
  g_wall_offset_us = 0;

  const std::string served = folder_.Child("www");
  const std::string save_path = folder_.Child("games") + "/";
  ASSERT_EQ(0, mkdir(served.c_str(), 0700));
  test::SeedFileInfo file;
  ASSERT_TRUE(test::WriteSampleFile(served + "/sample.bin", kSampleSize, 5, &file));
  const std::string sample = test::ReadFile(served + "/sample.bin");
  test::HttpTestServer server;
  server.SetRoute("/sample.bin", test::HttpResponse::Ok(sample));

  std::string error;
  ASSERT_TRUE(library_.Load(kLibraryPath, &error)) << error;
  EngineParams params = test::EngineParamsFor(save_path.c_str());
  params.max_download_speed = kDownloadLimit;
  ASSERT_TRUE(library_.StartEngine(&params, &callback_));
  test::SeedOptions options;
  options.task_id = 9101;
  options.urls = {server.Url("/sample.bin")};
  const std::string seed = test::SeedDocument(file, options);
  ASSERT_TRUE(library_.AddTaskEx(file.md5.c_str(), save_path.c_str(), nullptr, 0,
                                 seed.data(), static_cast<int>(seed.size())));
  ASSERT_TRUE(callback_.WaitFor("add " + file.md5 + " 0"));
  ASSERT_TRUE(library_.StartTask(file.md5.c_str()));
  ASSERT_TRUE(callback_.WaitForTicks(2, std::chrono::seconds(10)));

  // Set back by three hours a tick into the download.
  const size_t first = callback_.tick_count() - 1;
  g_wall_offset_us = -3 * kHourUs;
  ASSERT_TRUE(callback_.WaitFor("complete " + file.md5 + " 5", std::chrono::seconds(60)))
      << testing::PrintToString(callback_.Lines());
  const std::string downloaded = test::ReadFile(save_path + "sample.bin");
  EXPECT_EQ(file.md5, base::MD5HexDigest(downloaded));

  // Then forward by six: no tick comes early either.
  const size_t ticks = callback_.tick_count();
  g_wall_offset_us = 3 * kHourUs;
  ASSERT_TRUE(callback_.WaitForTicks(ticks + 3, std::chrono::seconds(10)));

  const std::vector<int64_t> periods = callback_.PeriodsFrom(first);
  ASSERT_GE(periods.size(), 4u);
  for (size_t i = 0; i < periods.size(); ++i) {
    SCOPED_TRACE(i);
    // One second plus the tick's own run; generous for a busy machine.
    EXPECT_GE(periods[i], 900);
    EXPECT_LE(periods[i], 5000);
  }
}

}  // namespace
