// ExtractProgress: the completed size of one extraction as its notifier sees
// it: reports at most once per kMinReportInterval while bytes are written,
// and the total at the end, so the last report always equals the total. The
// caller passes the time (a seam for tests). Used on the extracting thread
// only.
#ifndef CVGAME30_ARCHIVE_EXTRACT_PROGRESS_H_
#define CVGAME30_ARCHIVE_EXTRACT_PROGRESS_H_

#include <chrono>
#include <cstdint>

class IExtractNotifer;

class ExtractProgress {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr Clock::duration kMinReportInterval = std::chrono::milliseconds(100);

  // |notifier| may be null. Reports nothing until Start.
  ExtractProgress(IExtractNotifer* notifier, Clock::time_point now);

  // Reports |total| as the total size.
  void Start(uint64_t total);

  // |completed| bytes are done (never more than the total is reported);
  // reported when it changed and kMinReportInterval passed since the last
  // report.
  void Update(uint64_t completed, Clock::time_point now);

  // Reports the total as the completed size.
  void Finish();

  // Reports |completed| (at most the total) when it was not the last
  // report: where an extraction that ends early stopped.
  void Flush(uint64_t completed);

 private:
  IExtractNotifer* const notifier_;
  uint64_t total_ = 0;
  uint64_t reported_ = 0;
  Clock::time_point last_report_;
};

#endif  // CVGAME30_ARCHIVE_EXTRACT_PROGRESS_H_
