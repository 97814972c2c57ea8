// p2sp::memorymapfile: random access to one file of any size, used by the
// package pipeline to create a package's partial file at its full size and by
// the file digest to read a file block by block.
//
// Reads and writes go through the page cache at their offset (positioned
// reads and writes), so memory use does not grow with the file. The file is
// opened sharing reading and writing with other openers (the engine's among
// them). Failures are reported by the result only, with the reason in
// platform::GetLastError(). An object belongs to one thread at a time.
#ifndef VUDOZ2IDEROVUVDELEGATE_P2SP_MEMORYMAPFILE_H_
#define VUDOZ2IDEROVUVDELEGATE_P2SP_MEMORYMAPFILE_H_

#include <stdint.h>

#include <string>

#include "base/string16.h"

namespace p2sp {

class memorymapfile {
 public:
  // The write offset that appends to the file.
  static constexpr uint64_t k_append = ~static_cast<uint64_t>(0);

  memorymapfile();
  memorymapfile(const memorymapfile&) = delete;
  memorymapfile& operator=(const memorymapfile&) = delete;
  // Closes the file.
  virtual ~memorymapfile();

  bool valid() const { return fd_ >= 0; }

  // Creates the missing folders above |path|, creates the file or empties an
  // existing one, and gives it |size| zero bytes reserved on disk;
  // read-write. False on any failure, the object then closed.
  bool create(const base::char16* path, uint64_t size);

  // Opens the existing file |path| at its current size. False when it cannot
  // be opened (or the object is open already).
  bool open(const base::char16* path, bool read_only);

  // The file's length as this object knows it.
  uint64_t size() const;
  // The path of the last successful create or open, kept after close.
  const base::string16& path() const { return path_; }

  // Copies up to |dwSizeOfBuffer| bytes at |offset| into |lpBuffer|: the
  // number copied, cut at the end of the file; 0 at or past the end, for a
  // null buffer or size 0, or on failure.
  uint32_t read(uint64_t offset, void* lpBuffer, uint32_t dwSizeOfBuffer);

  // Copies up to |dwSizeOfBuffer| bytes from |lpBuffer| into the file at
  // |offset| (k_append first lengthens the file and writes at its old end):
  // the number written, cut at the end of the file; 0 at or past the end,
  // for a read-only object, or on failure.
  uint32_t write(uint64_t offset, const void* lpBuffer, uint32_t dwSizeOfBuffer);

  // Closes the file: nonzero when an open file was closed, 0 when none was.
  int close();

  // Closes the file when open, then deletes it at its stored path.
  bool delete_file();

 private:
  bool open_file(const base::char16* path, bool create, uint64_t size);

  int fd_;
  uint64_t length_;
  base::string16 path_;
  bool read_only_;
};

// Reads the whole file at |path| into |out| (cleared first). False when it
// cannot be opened, is empty, or cannot be read to its end.
bool read_whole_file(const base::string16& path, std::string* out);

}  // namespace p2sp

#endif  // VUDOZ2IDEROVUVDELEGATE_P2SP_MEMORYMAPFILE_H_
