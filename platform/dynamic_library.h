// Loading shared libraries by name at run time: what stands for LoadLibrary,
// GetProcAddress and FreeLibrary.
//
// Libraries are opened with every symbol bound at once and kept out of the
// global symbol scope (dlopen RTLD_NOW | RTLD_LOCAL). A name without '/' is
// searched for in the usual library folders. Thread-safe.
#ifndef PLATFORM_DYNAMIC_LIBRARY_H_
#define PLATFORM_DYNAMIC_LIBRARY_H_

#include <string>

namespace platform {

typedef void* LibraryHandle;

// The library |file|, or null with the system's text of the failure in
// |error| (when given).
[[nodiscard]] LibraryHandle LoadDynamicLibrary(const std::string& file,
                                               std::string* error);

// The address of |symbol| in |library|, or null (also for a null library).
void* GetDynamicLibrarySymbol(LibraryHandle library, const std::string& symbol);

// Releases one load of |library|. False, with the system's text in |error|,
// when that fails or |library| is null.
[[nodiscard]] bool FreeDynamicLibrary(LibraryHandle library, std::string* error);

}  // namespace platform

#endif  // PLATFORM_DYNAMIC_LIBRARY_H_
