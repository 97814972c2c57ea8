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

// Whether |file| is a whole ELF file: every segment its program headers
// declare and its section header table end within the file (a library cut
// short by an update that ran out of disk is not). Only 64-bit ELF files
// are looked into; other files that begin as ELF files pass. False with
// errno set (ENOEXEC for a file cut short, damaged or no ELF file; the
// open's errno when it could not be opened) and the reason in |error| (when
// given).
[[nodiscard]] bool IsWholeElfFile(const std::string& file, std::string* error);

// The library |file|, or null with the system's text of the failure in
// |error| (when given). A |file| named by its path that is no whole ELF file
// (IsWholeElfFile) is refused before the loader maps it (errno ENOEXEC).
[[nodiscard]] LibraryHandle LoadDynamicLibrary(const std::string& file,
                                               std::string* error);

// The address of |symbol| in |library|, or null (also for a null library).
void* GetDynamicLibrarySymbol(LibraryHandle library, const std::string& symbol);

// Releases one load of |library|. False, with the system's text in |error|,
// when that fails or |library| is null.
[[nodiscard]] bool FreeDynamicLibrary(LibraryHandle library, std::string* error);

}  // namespace platform

#endif  // PLATFORM_DYNAMIC_LIBRARY_H_
