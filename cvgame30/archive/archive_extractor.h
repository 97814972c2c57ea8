// CArchiveExtractor: unpacks a game package (7z, RAR 4, zip or tar, chosen by
// the archive's extension) into a destination folder and reports progress to
// an IExtractNotifer. One call per extraction, on the caller's thread.
#ifndef CVGAME30_ARCHIVE_ARCHIVE_EXTRACTOR_H_
#define CVGAME30_ARCHIVE_ARCHIVE_EXTRACTOR_H_

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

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

// Why an extraction ended.
enum class ExtractResult {
  kDone,         // every item was extracted
  kStopped,      // the stop flag was raised
  kNoSpace,      // the destination's volume has no room for the items
  kNotWritable,  // the destination or an item in it cannot be written
  kDamaged,      // the archive cannot be read, or an item is damaged or unsafe
};

class CArchiveExtractor {
 public:
  // The bytes the caller may still write on the volume of the open folder
  // |folder_fd|; the volume's free space for unprivileged users by default.
  using FreeSpaceQuery = std::function<uint64_t(int folder_fd)>;

  CArchiveExtractor();
  explicit CArchiveExtractor(FreeSpaceQuery free_space);

  // Extracts every item of |archive| into |destination| (created when its
  // parent exists). True only when every item was extracted; result() then
  // says why not. |notifier| and |stop| may be null.
  //
  // Each file is written under a temporary name in its folder and takes its
  // item's name, replacing what had it, only once it is whole: an extraction
  // cut short, even by the death of its process, leaves no item under its
  // name with part of its bytes (a killed process leaves the temporary file,
  // a hidden ".<name>.<random>.part"). Before an item is written, such files
  // left for it in its folder are removed and count as space given back
  // (those of every item when the extraction is refused for want of space).
  //
  // |stop| is read before every item and after every block written (at most
  // a megabyte): once raised, the partly written item is removed and the
  // extraction ends as kStopped. Where the headers give the items' sizes,
  // the space the extraction needs must fit the free space before anything
  // is written: the items' sizes less what the files they replace give back
  // (a retry into the same folder, a reinstall over a copy), counted in item
  // order, each file given back once its item is whole (an item's stale
  // temporary files before it is written). The bytes written never exceed
  // the free space found at the start plus what was given back: else
  // kNoSpace, the partly written item removed. A destination
  // or item that cannot be written ends the extraction at once
  // (kNotWritable).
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
  bool Extract(const base::char16* archive,
               const base::char16* destination,
               IExtractNotifer* notifier,
               const std::atomic<bool>* stop = nullptr);

  // Why the last Extract ended.
  ExtractResult result() const { return result_; }

 private:
  ExtractResult Run(const base::char16* archive,
                    const base::char16* destination,
                    IExtractNotifer* notifier,
                    const std::atomic<bool>* stop);

  const FreeSpaceQuery free_space_;
  ExtractResult result_ = ExtractResult::kDone;
};

// The bytes that extracting |archive| into |destination| would give back by
// replacing files already there under the items' names (a retry into the
// folder of a stopped extraction, a reinstall over a copy) and by removing
// the temporary files an extraction killed while it wrote an item left for
// it (see Extract): what a check of
// the folder's free space may count beside it. 0 when the headers do not
// give the items (a solid RAR), the archive cannot be read or the
// destination does not exist. Reads the archive's headers; creates, changes
// and follows nothing. Any thread.
uint64_t ArchiveReplaceableBytes(const base::char16* archive,
                                 const base::char16* destination);

// The free space that extracting |archive| into |destination| needs, as
// Extract counts it before it writes anything (|needed|): the most the items
// hold at once less what the files they replace and the temporary files left
// for them give back, each file written beside the one it replaces (a
// reinstall over a whole copy needs room for its largest file). Nothing
// comes back from a destination that does not exist. False when the headers
// do not give the items (a solid RAR) or the archive cannot be read. Reads
// the archive's headers; creates, changes and follows nothing. Any thread.
[[nodiscard]] bool ArchiveExtractionSpace(const base::char16* archive,
                                          const base::char16* destination,
                                          uint64_t* needed);

// The paths ('/' separated, as they are extracted) of the file items of
// |archive|, read from its headers; false when they cannot be read or the
// archive is a solid RAR (whose headers come only with its data). Any
// thread.
bool ListArchiveFiles(const base::char16* archive, std::vector<std::string>* paths);

#endif  // CVGAME30_ARCHIVE_ARCHIVE_EXTRACTOR_H_
