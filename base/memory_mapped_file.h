// file_util::MemoryMappedFile maps a whole file read-only into memory.
//
// The object is either empty or valid (file open and mapped); Initialize
// succeeds only on an empty object. A file of any size the address space
// holds can be mapped, 4 GiB and more included; an empty file cannot (the
// system cannot map zero bytes) and gives false. Failures to map are counted
// in the histograms "MemoryMappedFile.CreateFileMapping" and
// "MemoryMappedFile.MapViewOfFile" by Windows error code. Not thread-safe;
// the mapped bytes may be read from any thread while the object lives. Other
// processes can still shorten the file on Linux: reading a mapped page that
// lies wholly past the new end then raises SIGBUS.
#ifndef BASE_MEMORY_MAPPED_FILE_H_
#define BASE_MEMORY_MAPPED_FILE_H_

#include <stddef.h>

#include "base/basictypes.h"
#include "base/file_path.h"
#include "base/platform_file.h"

namespace base {
namespace file_util {

class MemoryMappedFile {
 public:
  // The length of an object that holds no mapping.
  static constexpr size_t kUnknownLength = static_cast<size_t>(-1);

  MemoryMappedFile();
  // Unmaps the file and closes it.
  ~MemoryMappedFile();

  // Opens |file_name| for reading (shared) and maps it. False when the object
  // is already valid, or the file cannot be opened ("Couldn't open " and the
  // path go to the log) or mapped; the object is then empty.
  [[nodiscard]] bool Initialize(const FilePath& file_name);
  // Takes ownership of |file|, which must be open for reading, and maps it.
  // When the mapping fails the descriptor is closed. False without taking
  // |file| when the object is already valid.
  [[nodiscard]] bool Initialize(PlatformFile file);

  // The mapped bytes, or null.
  const uint8* data() const { return data_; }
  // The file's size in bytes, or kUnknownLength when nothing is mapped.
  size_t length() const { return length_; }

  bool IsValid() const { return data_ != nullptr; }

 private:
  bool MapFileToMemory();
  // Unmaps and closes whatever is held and empties the object.
  void CloseHandles();

  PlatformFile file_;
  uint8* data_;
  size_t length_;

  DISALLOW_COPY_AND_ASSIGN(MemoryMappedFile);
};

}  // namespace file_util
}  // namespace base

#endif  // BASE_MEMORY_MAPPED_FILE_H_
