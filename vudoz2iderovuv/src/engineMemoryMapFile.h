// Engine::MemoryMapFile reads and writes a file in place, whatever its size,
// with memory use independent of it.
//
// Reads and writes go straight to the system's page cache at their offset
// (positioned reads and writes): on Linux that is what a shared mapping of
// the file would reach too, without the cost of faulting in and dirtying the
// mapping page by page. The file is opened sharing reading and writing: other objects, in
// this process or another, may open it too, while an opener that denies
// sharing (platform::TryLockFile, base::PLATFORM_FILE_EXCLUSIVE_*) is refused,
// and an open or create fails with kErrorSharingViolation (32) while such an
// opener holds the file. Create also fails with that code while another
// object has the file open, since emptying a file under someone else's
// mapping would crash them.
//
// Nothing waits for the disk. Disk space is reserved before it is written (the
// whole file at Create and at an Open for writing; each range a Write covers
// when the Open could not reserve the whole file), so a full disk makes
// Create or the Write fail with kErrorDiskFull (kErrorFileTooLarge for a
// file over the largest its file system, or the process, allows). A file
// shortened behind
// the object's back by someone else reads short, and a Write past its new end
// lengthens it again.
//
// Failures are reported by the result (false or 0 bytes) with the reason in
// platform::GetLastError(). An object has no lock and belongs to one thread at
// a time.
#ifndef VUDOZ2IDEROVUV_SRC_ENGINEMEMORYMAPFILE_H_
#define VUDOZ2IDEROVUV_SRC_ENGINEMEMORYMAPFILE_H_

#include "base/basictypes.h"
#include "base/string16.h"

namespace Engine {

class MemoryMapFile {
 public:
  // The Write offset that appends to the file.
  static constexpr uint64 kAppend = ~static_cast<uint64>(0);

  MemoryMapFile();
  // Closes the file.
  virtual ~MemoryMapFile();

  // Opens the existing file |path| for reading, or for reading and writing.
  // False when the object is already open, or the
  // file cannot be opened; the object is then closed.
  [[nodiscard]] bool Open(const base::char16* path, bool read_only);

  // Creates the missing folders above |path|, creates the file or empties an
  // existing one and gives it |size| zero bytes (reserved on disk). False when the object
  // is already open, or on any failure; the object is then closed and the file may be
  // left at any length.
  [[nodiscard]] bool Create(const base::char16* path, uint64 size);

  // Copies up to |size| bytes at |offset| into |buffer|: the number copied,
  // cut at the end of the file; 0 at or past the end, for a null buffer or
  // size 0, or when the file cannot be read.
  [[nodiscard]] uint32 Read(uint64 offset, void* buffer, uint32 size);
  // Reads the |count| * |size| bytes at |offset| into |count| buffers of
  // |size| bytes each, in order, in as few calls as the system allows.
  // False unless the range lies within the file and was read whole.
  [[nodiscard]] bool ReadInto(uint64 offset,
                              unsigned char* const* buffers,
                              uint32 count,
                              uint32 size);

  // Copies up to |size| bytes from |data| into the file at |offset|: the
  // number written, cut at the end of the file; 0 at or past the end, for a
  // read-only object, a null |data| or size 0, or on failure. An |offset| of
  // kAppend first lengthens the file by |size| and writes at its old end.
  // Large writes go to the file in system calls of at most 64 KiB.
  [[nodiscard]] uint32 Write(uint64 offset, const void* data, uint32 size);

  // What Write(offset, ..., size) would write, for a caller that writes
  // through another descriptor of the file (WriteAt): the number of bytes,
  // cut at the end of the file, and whether the range is to be reserved
  // first. 0 where Write would write nothing (the last error then says why).
  [[nodiscard]] uint32 PrepareWrite(uint64 offset, uint32 size, bool* reserve) const;

  // Writes |size| bytes at |offset| of the file open as |fd|, reserving the
  // range first when |reserve|, in system calls of at most 64 KiB; false on
  // failure, with the reason in platform::GetLastError().
  [[nodiscard]] static bool WriteAt(int fd,
                                    uint64 offset,
                                    const void* data,
                                    uint32 size,
                                    bool reserve);

  // Closes the file: nonzero when an open file was
  // closed, 0 when the object was not open.
  int Close();
  // Hands the open file's descriptor over to the caller, who closes it; the
  // object is closed. -1 when it was not open.
  int TakeHandle();

  bool IsValid() const { return file_ >= 0; }

  // A new descriptor of the open file (close-on-exec) for the caller to read
  // it with and close; -1 when the object is closed or on failure.
  int DuplicateHandle() const;

  // The file's length as this object knows it.
  uint64 GetLength() const;

  // Takes over the file |other| holds open, as |other| opened it; |other| is
  // closed then. This object must be closed.
  void TakeOver(MemoryMapFile* other);

  // The path of the last Open or Create, kept after Close.
  const base::string16& path() const { return path_; }

 private:
  [[nodiscard]] bool OpenFile(const base::char16* path, uint64 size, bool create);

  int file_;
  uint64 length_;
  base::string16 path_;
  bool read_only_;
  // Set for a file opened for writing whose holes could not all be reserved
  // at once: each Write then reserves the range it covers first.
  bool reserve_on_write_;

  DISALLOW_COPY_AND_ASSIGN(MemoryMapFile);
};

}  // namespace Engine

#endif  // VUDOZ2IDEROVUV_SRC_ENGINEMEMORYMAPFILE_H_
