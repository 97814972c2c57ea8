// Where things live on Linux: the program's and a module's own paths, and the
// XDG folders that stand for the Windows data, settings and temporary folders.
// Paths are UTF-8, absolute, without a trailing '/'. An empty result means the
// folder cannot be determined.
#ifndef PLATFORM_FOLDERS_H_
#define PLATFORM_FOLDERS_H_

#include <string>

namespace platform {

// Full path of the process's main executable (/proc/self/exe).
std::string ProgramPath();
// Folder of the main executable.
std::string ProgramFolder();

// Full path of the loaded module (executable or shared library) that holds
// |address|, found with dladdr.
std::string ModulePathOf(const void* address);
// Full path of the module that holds this function's caller's code: the
// platform library is linked statically, so this is the module it was linked
// into.
std::string CurrentModulePath();

// $XDG_DATA_HOME, default ~/.local/share: the (all users') application data.
std::string DataHome();
// $XDG_CONFIG_HOME, default ~/.config: settings.
std::string ConfigHome();
// $TMPDIR, default /tmp: the shared temporary folder.
std::string TempRoot();
// A private (0700) folder of this user below TempRoot(), created on demand:
// the temporary folder for anything the system creates. When another user
// holds its fixed name, $XDG_CACHE_HOME/quillon/tmp (default
// ~/.cache/quillon/tmp) instead.
std::string PrivateTempFolder();
// The place for per-user named objects (events, mutexes, single-instance
// blocks): $XDG_RUNTIME_DIR/quillon, or, when that variable is unset,
// $XDG_CACHE_HOME/quillon/runtime (default ~/.cache/quillon/runtime), which no
// other user can take first. Created 0700; a folder of this user that others
// could enter is tightened to 0700, a link or another owner's folder refused.
std::string RuntimeFolder();

// The user's home folder ($HOME, else the password database).
std::string HomeFolder();

// Returns the part of |path| before its last '/' ("/" for a file in the root).
std::string DirName(const std::string& path);

// Creates |path| (and missing parents) with |mode|; true when it exists as a
// folder owned by this user afterwards. For private folders pass 0700.
[[nodiscard]] bool EnsureFolder(const std::string& path, unsigned mode);

}  // namespace platform

#endif  // PLATFORM_FOLDERS_H_
