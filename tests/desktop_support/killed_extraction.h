// An extraction killed while it writes an item, as a crash or a kill -9 of
// the program leaves it: the item's bytes so far under its temporary name.
// Header only, for the archive client's tests and the installer's.
#ifndef TESTS_DESKTOP_SUPPORT_KILLED_EXTRACTION_H_
#define TESTS_DESKTOP_SUPPORT_KILLED_EXTRACTION_H_

#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "base/utf_string_conversions.h"
#include "cvgame30/archive/archive_extractor.h"
#include "cvgame30/archive/extract_progress.h"

namespace test {

// A notifier for a child process that stops itself (SIGSTOP) at the first
// report of a completed size inside the item |at| (a path ending), so that
// its parent can kill it there. The first report comes no sooner than
// ExtractProgress::kMinReportInterval after the previous one: the child
// takes that long before the item's first block.
class PausingNotifier : public IExtractNotifer {
 public:
  PausingNotifier(std::string at, uint64_t before, uint64_t size)
      : at_(std::move(at)), before_(before), size_(size) {}
  void SetTotalSize(uint64_t) override {}
  void SetCompletedSize(uint64_t completed) override {
    if (in_item_ && completed > before_ && completed < before_ + size_)
      raise(SIGSTOP);
  }
  void SetCurrentFile(const base::char16* full_path) override {
    const std::string path = base::UTF16ToUTF8(full_path);
    in_item_ = path.size() >= at_.size() &&
               path.compare(path.size() - at_.size(), at_.size(), at_) == 0;
    if (in_item_)
      std::this_thread::sleep_for(ExtractProgress::kMinReportInterval * 2);
  }

 private:
  const std::string at_;
  const uint64_t before_;
  const uint64_t size_;
  bool in_item_ = false;
};

// Extracts |archive| into |destination| in a child process and kills it
// while it writes the item whose path ends in |at| (|before| bytes of files
// precede it, it holds |size|); false when the child did not get there. The
// child runs the archive client only.
inline bool KillExtractionInsideItem(const std::string& archive,
                                     const std::string& destination,
                                     const std::string& at,
                                     uint64_t before,
                                     uint64_t size) {
  const pid_t pid = fork();
  if (pid < 0)
    return false;
  if (pid == 0) {
    PausingNotifier notifier(at, before, size);
    CArchiveExtractor extractor;
    extractor.Extract(base::UTF8ToUTF16(archive).c_str(),
                      base::UTF8ToUTF16(destination).c_str(), &notifier);
    _exit(3);  // not stopped inside the item
  }
  int status = 0;
  if (waitpid(pid, &status, WUNTRACED) != pid)
    return false;
  const bool stopped = WIFSTOPPED(status);
  kill(pid, SIGKILL);
  waitpid(pid, &status, 0);
  return stopped;
}

}  // namespace test

#endif  // TESTS_DESKTOP_SUPPORT_KILLED_EXTRACTION_H_
