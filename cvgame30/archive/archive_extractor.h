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
  //
  // False before the notifier hears anything: an unknown extension, a
  // missing archive, bytes that are not of the extension's format, an
  // encrypted item (nothing is extracted then). False after the rest was
  // extracted: an item that would leave the destination (an absolute name,
  // a drive prefix, a ".." component), an item whose name cannot be read, a
  // damaged item (checksum or data error), an item that cannot be written.
  // Links and devices are skipped; nothing is written, deleted or followed
  // outside the destination. Files get the item's modification time and
  // permission bits (never set-id or sticky, less the umask). Progress: the
  // total of the file sizes (for a solid RAR, of the archive's bytes), the
  // completed size at most ten times a second, the total last.
  bool Extract(const base::char16* archive, const base::char16* destination,
               IExtractNotifer* notifier);
};

#endif  // CVGAME30_ARCHIVE_ARCHIVE_EXTRACTOR_H_
