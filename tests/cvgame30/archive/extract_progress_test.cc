/*
 * Drives ExtractProgress with made-up times and checks which sizes reach the notifier. The
 * constructor and Update take the time as an argument, so nothing here has to sleep. Start passes
 * the total on, Update passes completed sizes at a limited rate, and Finish reports the total.
 */
#include "cvgame30/archive/extract_progress.h"

#include <vector>

#include "cvgame30/archive/archive_extractor.h"
#include "gtest/gtest.h"

namespace {

class SizeRecorder : public IExtractNotifer {
 public:
  void SetTotalSize(uint64_t total_size) override { totals.push_back(total_size); }
  void SetCompletedSize(uint64_t completed_size) override {
    completed.push_back(completed_size);
  }
  void SetCurrentFile(const base::char16*) override {}

  std::vector<uint64_t> totals;
  std::vector<uint64_t> completed;
};

using Clock = ExtractProgress::Clock;

TEST(ExtractProgressTest, ReportsAtMostTenTimesASecondAndTheTotalLast) {
  const Clock::time_point start;
  SizeRecorder recorder;
  ExtractProgress progress(&recorder, start);
  progress.Start(1000);
  EXPECT_EQ(std::vector<uint64_t>{1000}, recorder.totals);
  struct Step {
    int at_ms;
    uint64_t completed;
    bool reported;
  };
  // The 600 ms step comes 199 ms after the last report and is still held back, because 1000 was
  // already reported.
  const Step steps[] = {
      {0, 10, false},     // no time passed since the start
      {99, 20, false},    // 99 ms
      {100, 30, true},    // 100 ms
      {150, 40, false},   // 50 ms after the last report
      {200, 40, true},    // 100 ms after it: the bytes done so far
      {400, 40, false},   // nothing new
      {401, 2000, true},  // more than the total reads as the total
      {600, 1000, false},
  };
  std::vector<uint64_t> expected;
  for (const Step& step : steps) {
    SCOPED_TRACE(step.at_ms);
    progress.Update(step.completed, start + std::chrono::milliseconds(step.at_ms));
    if (step.reported)
      expected.push_back(std::min<uint64_t>(step.completed, 1000));
    // Comparing the whole list after each step makes a surplus report fail at the step that caused
    // it.
    EXPECT_EQ(expected, recorder.completed);
  }
  progress.Finish();
  // Finish reports even a total that was already reported, so the list ends as 30, 40, 1000, 1000.
  expected.push_back(1000);
  EXPECT_EQ(expected, recorder.completed);
}

TEST(ExtractProgressTest, WorksWithoutANotifier) {
  ExtractProgress progress(nullptr, Clock::time_point());
  progress.Start(5);
  progress.Update(5, Clock::time_point() + std::chrono::seconds(1));
  progress.Finish();
}

}  // namespace
