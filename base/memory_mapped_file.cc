#include "base/memory_mapped_file.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>

#include "base/logging.h"
#include "base/metric/histogram.h"
#include "platform/error_codes.h"

namespace base {
namespace file_util {

namespace {

const char kCreateFileMappingHistogram[] = "MemoryMappedFile.CreateFileMapping";
const char kMapViewOfFileHistogram[] = "MemoryMappedFile.MapViewOfFile";

// One bucket per Windows error code from 1 to 16000.
Histogram* MakeErrorHistogram(const char* name) {
  return LinearHistogram::FactoryGet(name, 1, 16000, 16001, 1);
}

// The file cannot be mapped at all, as the mapping-object step reports it.
void RecordCreateFileMappingError(platform::ErrorCode code) {
  static Histogram* const histogram_pointer =
      MakeErrorHistogram(kCreateFileMappingHistogram);
  DCHECK(histogram_pointer->histogram_name() == "MemoryMappedFile.CreateFileMapping");
  histogram_pointer->Add(static_cast<int>(code));
}

// The view does not fit, as the view step reports it.
void RecordMapViewOfFileError(platform::ErrorCode code) {
  static Histogram* const histogram_pointer = MakeErrorHistogram(kMapViewOfFileHistogram);
  DCHECK(histogram_pointer->histogram_name() == "MemoryMappedFile.MapViewOfFile");
  histogram_pointer->Add(static_cast<int>(code));
}

// Whether a failed mmap() means the address space had no room, rather than
// that the file cannot be mapped.
bool IsViewError(int error) {
  return error == ENOMEM || error == EAGAIN || error == EOVERFLOW;
}

}  // namespace

MemoryMappedFile::MemoryMappedFile()
    : file_(kInvalidPlatformFileValue), data_(nullptr), length_(kUnknownLength) {}

MemoryMappedFile::~MemoryMappedFile() {
  CloseHandles();
}

bool MemoryMappedFile::Initialize(const FilePath& file_name) {
  if (IsValid())
    return false;
  file_ = CreatePlatformFile(file_name, PLATFORM_FILE_OPEN | PLATFORM_FILE_READ, nullptr,
                             nullptr);
  if (file_ == kInvalidPlatformFileValue) {
    LOG(ERROR) << "Couldn't open " << file_name;
    CloseHandles();
    return false;
  }
  if (!MapFileToMemory()) {
    CloseHandles();
    return false;
  }
  return true;
}

bool MemoryMappedFile::Initialize(PlatformFile file) {
  if (IsValid())
    return false;
  file_ = file;
  if (!MapFileToMemory()) {
    CloseHandles();
    return false;
  }
  return true;
}

bool MemoryMappedFile::MapFileToMemory() {
  if (file_ == kInvalidPlatformFileValue) {
    platform::SetLastError(platform::kErrorInvalidHandle);
    return false;
  }
  internal::FileStatus status;
  if (!internal::StatFileAt(file_, "", AT_EMPTY_PATH, &status)) {
    platform::SetLastErrorFromErrno();
    return false;
  }
  length_ = static_cast<size_t>(status.size);
  if (status.size == 0) {
    // Zero bytes cannot be mapped.
    platform::SetLastError(platform::kErrorFileInvalid);
    RecordCreateFileMappingError(platform::kErrorFileInvalid);
    return false;
  }

  void* view = mmap(nullptr, length_, PROT_READ, MAP_SHARED, file_, 0);
  if (view == MAP_FAILED) {
    const int error = errno;
    const platform::ErrorCode code = platform::ErrorFromErrno(error);
    platform::SetLastError(code);
    if (IsViewError(error))
      RecordMapViewOfFileError(code);
    else
      RecordCreateFileMappingError(code);
    return false;
  }
  data_ = static_cast<uint8*>(view);
  return true;
}

void MemoryMappedFile::CloseHandles() {
  if (data_)
    munmap(data_, length_);
  // Nothing was written through the descriptor: a failed close loses nothing.
  if (file_ != kInvalidPlatformFileValue)
    static_cast<void>(ClosePlatformFile(file_));
  data_ = nullptr;
  file_ = kInvalidPlatformFileValue;
  length_ = kUnknownLength;
}

}  // namespace file_util
}  // namespace base
