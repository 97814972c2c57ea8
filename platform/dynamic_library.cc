#include "platform/dynamic_library.h"

#include <dlfcn.h>

#include "platform/error_text.h"

namespace platform {

namespace {

void StoreError(std::string* error) {
  const char* text = dlerror();
  if (error)
    *error = text ? text : "";
}

}  // namespace

LibraryHandle LoadDynamicLibrary(const std::string& file, std::string* error) {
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
