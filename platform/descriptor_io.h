// Whole reads and writes on a descriptor (a pipe, a socket, a file): the
// calls are repeated over short transfers and interrupted calls. Any thread.
#ifndef PLATFORM_DESCRIPTOR_IO_H_
#define PLATFORM_DESCRIPTOR_IO_H_

#include <stddef.h>

namespace platform {

// Writes the |size| bytes at |data| to |fd|; false on an error (part may
// have been written).
bool WriteAll(int fd, const void* data, size_t size);

// Reads |size| bytes from |fd| into |data|; false at the end or on an error
// before they all came.
bool ReadAll(int fd, void* data, size_t size);

}  // namespace platform

#endif  // PLATFORM_DESCRIPTOR_IO_H_
