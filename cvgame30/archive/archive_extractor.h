// CArchiveExtractor: unpacks a game package (7z, RAR 4, zip or tar, chosen by
// the archive's extension) into a destination folder and reports progress to
// an IExtractNotifer. One call per extraction, on the caller's thread.
#ifndef CVGAME30_ARCHIVE_ARCHIVE_EXTRACTOR_H_
#define CVGAME30_ARCHIVE_ARCHIVE_EXTRACTOR_H_

#include <cstdint>

#include "base/string16.h"

// Progress of one extraction, called on the extracting thread. The path given
// to SetCurrentFile is valid only during the call.
class IExtractNotifer {
 public:
  virtual void SetTotalSize(uint64_t total_size) = 0;
  virtual void SetCompletedSize(uint64_t completed_size) = 0;
  virtual void SetCurrentFile(const base::char16* full_path) = 0;

 protected:
  ~IExtractNotifer() = default;
};

class CArchiveExtractor {
 public:
  // Extracts every item of |archive| into |destination| (created when its
  // parent exists). True only when every item was extracted. |notifier| may
  // be null.
  bool Extract(const base::char16* archive, const base::char16* destination,
               IExtractNotifer* notifier);
};

#endif  // CVGAME30_ARCHIVE_ARCHIVE_EXTRACTOR_H_
