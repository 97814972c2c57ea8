// Reading a whole file into memory through a close-on-exec descriptor, so
// that a program started meanwhile on another thread inherits nothing. For
// small files, also those that report no size (procfs, sysfs). Any thread.
#ifndef PLATFORM_READ_WHOLE_FILE_H_
#define PLATFORM_READ_WHOLE_FILE_H_

#include <string>

namespace platform {

// Appends the content of the file |path| to |*contents|; false when it
// cannot be opened or read (what was read before the failure stays).
bool ReadWholeFile(const std::string& path, std::string* contents);

}  // namespace platform

#endif  // PLATFORM_READ_WHOLE_FILE_H_
