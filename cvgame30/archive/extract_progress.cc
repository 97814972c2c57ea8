/*
 * Thins out an extraction's byte counts on their way to its notifier: Start fixes the total that
 * later counts are clamped to, Update applies the interval, and Finish and Flush report whatever
 * the clock says.
 */
#include "cvgame30/archive/extract_progress.h"

#include <algorithm>

#include "cvgame30/archive/archive_extractor.h"

ExtractProgress::ExtractProgress(IExtractNotifer* notifier, Clock::time_point now)
    : notifier_(notifier), last_report_(now) {}

void ExtractProgress::Start(uint64_t total) {
  total_ = total;
  if (notifier_)
    notifier_->SetTotalSize(total);
}

void ExtractProgress::Update(uint64_t completed, Clock::time_point now) {
  completed = std::min(completed, total_);
  // After a report at 0 ms, new counts at 40 and 80 ms are dropped and one at 120 ms goes out.
  if (completed == reported_ || now - last_report_ < kMinReportInterval)
    return;
  reported_ = completed;
  last_report_ = now;
  if (notifier_)
    notifier_->SetCompletedSize(completed);
}

void ExtractProgress::Finish() {
  reported_ = total_;
  if (notifier_)
    notifier_->SetCompletedSize(total_);
}

void ExtractProgress::Flush(uint64_t completed) {
  completed = std::min(completed, total_);
  if (completed == reported_)
    return;
  reported_ = completed;
  if (notifier_)
    notifier_->SetCompletedSize(completed);
}
