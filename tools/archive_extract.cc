// archive_extract: unpacks one archive the way the desktop program does
// (CArchiveExtractor), for benchmarks and manual runs.
//
//   archive_extract ARCHIVE DESTINATION
//
// Prints the total size, the number of progress reports and items, and the
// last completed size. Exit status 0 when every item was extracted, 1 when
// the extraction failed, 2 on bad arguments.
#include <stdio.h>

#include <cinttypes>

#include "base/utf_string_conversions.h"
#include "cvgame30/archive/archive_extractor.h"

namespace {

class CountingNotifier : public IExtractNotifer {
 public:
  void SetTotalSize(uint64_t total_size) override { total = total_size; }
  void SetCompletedSize(uint64_t completed_size) override {
    completed = completed_size;
    ++reports;
  }
  void SetCurrentFile(const base::char16*) override { ++items; }

  uint64_t total = 0;
  uint64_t completed = 0;
  uint64_t reports = 0;
  uint64_t items = 0;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: archive_extract ARCHIVE DESTINATION\n");
    return 2;
  }
  CountingNotifier notifier;
  CArchiveExtractor extractor;
  const bool extracted = extractor.Extract(base::UTF8ToUTF16(argv[1]).c_str(),
                                           base::UTF8ToUTF16(argv[2]).c_str(), &notifier);
  printf("total %" PRIu64 " completed %" PRIu64 " reports %" PRIu64 " items %" PRIu64 "\n",
         notifier.total, notifier.completed, notifier.reports, notifier.items);
  return extracted ? 0 : 1;
}
