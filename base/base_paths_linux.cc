#include "base/base_paths_linux.h"

#include <stdlib.h>

#include <string>

#include "base/base_paths.h"
#include "base/file_path.h"
#include "base/file_util.h"
#include "base/path_service.h"
#include "base/utf_string_conversions.h"
#include "platform/folders.h"

namespace base {

namespace {

bool SetFromNative(const std::string& native, FilePath* result) {
  if (native.empty())
    return false;
  *result = FilePath(UTF8ToWide(native));
  return true;
}

std::string CacheHome() {
  const char* value = getenv("XDG_CACHE_HOME");
  // A relative value is invalid and ignored, as for the other XDG folders.
  std::string folder = (value && value[0] == '/') ? std::string(value)
                                                  : platform::HomeFolder() + "/.cache";
  while (folder.size() > 1 && folder.back() == '/')
    folder.pop_back();
  return folder;
}

// The source tree lies two levels above the folder of the program when the
// program runs from a build folder inside it.
bool SourceRoot(FilePath* result) {
  FilePath exe_dir;
  if (!PathService::Get(DIR_EXE, &exe_dir))
    return false;
  const FilePath candidate = exe_dir.DirName().DirName();
  if (file_util::PathExists(candidate.AppendASCII("base").AppendASCII("base_paths.cc")))
    *result = candidate;
  else
    *result = exe_dir.DirName();
  return true;
}

}  // namespace

bool PathProviderLinux(int key, FilePath* result) {
  switch (key) {
    case FILE_EXE:
      return SetFromNative(platform::ProgramPath(), result);
    case FILE_MODULE:
      return SetFromNative(
          platform::ModulePathOf(reinterpret_cast<const void*>(&PathProviderLinux)),
          result);
    case DIR_SOURCE_ROOT:
      return SourceRoot(result);
    case DIR_PROGRAM_FILES:
    case DIR_PROGRAM_FILESX86:
      return SetFromNative("/opt", result);
    case DIR_INTERNET_CACHE:
      return SetFromNative(CacheHome(), result);
    case DIR_COMMON_PROGRAMS:
      return SetFromNative("/usr/share/applications", result);
    case DIR_PROGRAMS:
      return SetFromNative(platform::DataHome() + "/applications", result);
    case DIR_COMMON_APPDATA:
    case DIR_LOCAL_APPDATA:
    case DIR_LOCAL_APPDATA_LOW:
      return SetFromNative(platform::DataHome(), result);
    case DIR_APPDATA:
      return SetFromNative(platform::ConfigHome(), result);
    case DIR_PROFILE:
      return SetFromNative(platform::HomeFolder(), result);
    default:
      // DIR_WINDOWS and DIR_SYSTEM have no Linux counterpart.
      return false;
  }
}

}  // namespace base
