#include "platform/dynamic_library.h"

#include <dlfcn.h>
#include <elf.h>
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

#include "platform/error_text.h"

namespace platform {

namespace {

void StoreError(std::string* error) {
  const char* text = dlerror();
  if (error)
    *error = text ? text : "";
}

// Reads |size| bytes at |offset| of |fd| whole.
bool ReadAt(int fd, uint64_t offset, void* bytes, size_t size) {
  char* into = static_cast<char*>(bytes);
  while (size > 0) {
    const ssize_t n = pread(fd, into, size, static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
      return false;
    into += n;
    offset += static_cast<uint64_t>(n);
    size -= static_cast<size_t>(n);
  }
  return true;
}

// Whether |count| items of |each| bytes from |offset| end within |size|.
bool Within(uint64_t offset, uint64_t count, uint64_t each, uint64_t size) {
  if (offset > size || (each != 0 && count > (size - offset) / each))
    return false;
  return true;
}

// What of the ELF file on |fd| (|size| bytes) lies past its end, or is no
// ELF file; empty when every part its header declares is there. Only 64-bit
// files are looked into: the loader refuses others before it maps them.
std::string MissingPartOfElf(int fd, uint64_t size) {
  Elf64_Ehdr header;
  if (size < sizeof(header) || !ReadAt(fd, 0, &header, sizeof(header)))
    return "shorter than an ELF header";
  if (memcmp(header.e_ident, ELFMAG, SELFMAG) != 0)
    return "no ELF file";
  if (header.e_ident[EI_CLASS] != ELFCLASS64)
    return std::string();
  if (header.e_phnum > 0) {
    if (header.e_phentsize != sizeof(Elf64_Phdr))
      return "program headers of an unknown size";
    if (!Within(header.e_phoff, header.e_phnum, sizeof(Elf64_Phdr), size))
      return "its program headers end past its end";
    std::vector<Elf64_Phdr> segments(header.e_phnum);
    if (!ReadAt(fd, header.e_phoff, segments.data(),
                segments.size() * sizeof(Elf64_Phdr))) {
      return "its program headers cannot be read";
    }
    for (const Elf64_Phdr& segment : segments) {
      if (!Within(segment.p_offset, 1, segment.p_filesz, size))
        return "a segment ends past its end";
    }
  }
  // With more sections than the header counts, the first section header
  // holds the count: that one must be there at least.
  const uint64_t sections =
      header.e_shnum == 0 && header.e_shoff != 0 ? 1 : header.e_shnum;
  if (sections > 0 && !Within(header.e_shoff, sections, header.e_shentsize, size))
    return "its section header table ends past its end";
  return std::string();
}

}  // namespace

bool IsWholeElfFile(const std::string& file, std::string* error) {
  const int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    const int open_error = errno;
    if (error)
      *error = file + ": " + strerror(open_error);
    errno = open_error;
    return false;
  }
  struct stat info;
  std::string missing;
  if (fstat(fd, &info) != 0)
    missing = strerror(errno);
  else if (!S_ISREG(info.st_mode))
    missing = "no regular file";
  else
    missing = MissingPartOfElf(fd, static_cast<uint64_t>(info.st_size));
  close(fd);
  if (missing.empty())
    return true;
  if (error)
    *error = file + ": cut short or damaged (" + missing + ")";
  errno = ENOEXEC;
  return false;
}

LibraryHandle LoadDynamicLibrary(const std::string& file, std::string* error) {
  // A file named by its path is looked at first: the loader maps a library
  // cut short past its end, and its first touch there ends the process.
  if (file.find('/') != std::string::npos && !IsWholeElfFile(file, error))
    return nullptr;
  dlerror();
  LibraryHandle library = dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!library)
    StoreError(error);
  return library;
}

void* GetDynamicLibrarySymbol(LibraryHandle library, const std::string& symbol) {
  if (!library)
    return nullptr;
  return dlsym(library, symbol.c_str());
}

bool FreeDynamicLibrary(LibraryHandle library, std::string* error) {
  if (!library) {
    if (error) {
      const char* text = ErrorDescription(kErrorInvalidHandle);
      *error = text ? text : "";
    }
    return false;
  }
  dlerror();
  if (dlclose(library) == 0)
    return true;
  StoreError(error);
  return false;
}

}  // namespace platform
