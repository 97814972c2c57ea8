// The path-service keys of the operating system's folders, and the provider
// that serves them with their Linux counterparts (XDG folders).
//
// DIR_WINDOWS and DIR_SYSTEM have no counterpart and are never available.
// DIR_PROGRAM_FILES and DIR_PROGRAM_FILESX86 are "/opt"; DIR_INTERNET_CACHE
// is $XDG_CACHE_HOME; DIR_COMMON_PROGRAMS is "/usr/share/applications",
// DIR_PROGRAMS the "applications" folder of $XDG_DATA_HOME; DIR_COMMON_APPDATA,
// DIR_LOCAL_APPDATA and DIR_LOCAL_APPDATA_LOW are $XDG_DATA_HOME; DIR_APPDATA
// is $XDG_CONFIG_HOME; DIR_PROFILE is the home folder. The folders are not
// created.
#ifndef BASE_BASE_PATHS_LINUX_H_
#define BASE_BASE_PATHS_LINUX_H_

namespace base {

class FilePath;

enum {
  PATH_LINUX_START = 100,

  DIR_WINDOWS = 101,
  DIR_SYSTEM = 102,
  DIR_PROGRAM_FILES = 103,
  DIR_PROGRAM_FILESX86 = 104,
  DIR_INTERNET_CACHE = 105,
  DIR_COMMON_PROGRAMS = 106,
  DIR_PROGRAMS = 107,
  DIR_COMMON_APPDATA = 108,
  DIR_APPDATA = 109,
  DIR_PROFILE = 110,
  DIR_LOCAL_APPDATA_LOW = 111,
  DIR_LOCAL_APPDATA = 112,

  PATH_LINUX_END
};

// Serves FILE_EXE, FILE_MODULE, DIR_SOURCE_ROOT and the keys above; false for
// any other key. First in the provider chain.
bool PathProviderLinux(int key, FilePath* result);

}  // namespace base

#endif  // BASE_BASE_PATHS_LINUX_H_
