#include "platform/folders.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <vector>

namespace platform {

namespace {

std::string EnvOr(const char* name, const std::string& fallback) {
  const char* value = getenv(name);
  // XDG: a relative value is invalid and is ignored.
  if (value && value[0] == '/')
    return value;
  return fallback;
}

std::string StripTrailingSlashes(std::string path) {
  while (path.size() > 1 && path.back() == '/')
    path.pop_back();
  return path;
}

// $XDG_CACHE_HOME, default ~/.cache: the user's own place for the private
// folders whose fixed names under the shared temporary folder another user
// could take first.
std::string CacheHome() {
  return StripTrailingSlashes(EnvOr("XDG_CACHE_HOME", HomeFolder() + "/.cache"));
}

// |path| as a folder of this user that nobody else can enter: created 0700,
// the group and other bits of an existing one of this user's cleared. Empty
// for a link, a file or a folder of another owner.
std::string PrivateFolder(const std::string& path) {
  if (!EnsureFolder(path, 0700))
    return std::string();
  const int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0)
    return std::string();
  struct stat st;
  const bool owner_only = fstat(fd, &st) == 0 && st.st_uid == geteuid() &&
                          ((st.st_mode & 077) == 0 || fchmod(fd, st.st_mode & 0700) == 0);
  close(fd);
  return owner_only ? path : std::string();
}

}  // namespace

std::string ProgramPath() {
  std::vector<char> buffer(PATH_MAX + 1);
  ssize_t n = readlink("/proc/self/exe", buffer.data(), buffer.size() - 1);
  if (n <= 0)
    return std::string();
  return std::string(buffer.data(), static_cast<size_t>(n));
}

std::string ProgramFolder() {
  std::string path = ProgramPath();
  return path.empty() ? path : DirName(path);
}

std::string ModulePathOf(const void* address) {
  Dl_info info;
  if (!dladdr(address, &info) || !info.dli_fname || !info.dli_fname[0])
    return std::string();
  std::string name = info.dli_fname;
  // The main executable may be reported by the name it was started with.
  char resolved[PATH_MAX];
  if (realpath(name.c_str(), resolved))
    return resolved;
  return name;
}

std::string CurrentModulePath() {
  return ModulePathOf(reinterpret_cast<const void*>(&CurrentModulePath));
}

std::string HomeFolder() {
  const char* home = getenv("HOME");
  if (home && home[0] == '/')
    return StripTrailingSlashes(home);
  struct passwd pwd;
  struct passwd* result = nullptr;
  char buffer[4096];
  if (getpwuid_r(getuid(), &pwd, buffer, sizeof(buffer), &result) == 0 &&
      result && result->pw_dir)
    return StripTrailingSlashes(result->pw_dir);
  return "/";
}

std::string DataHome() {
  return StripTrailingSlashes(EnvOr("XDG_DATA_HOME", HomeFolder() + "/.local/share"));
}

std::string ConfigHome() {
  return StripTrailingSlashes(EnvOr("XDG_CONFIG_HOME", HomeFolder() + "/.config"));
}

std::string TempRoot() {
  return StripTrailingSlashes(EnvOr("TMPDIR", "/tmp"));
}

std::string PrivateTempFolder() {
  std::string path = PrivateFolder(TempRoot() + "/quillon-" + std::to_string(getuid()));
  // Another user may have taken the fixed name first.
  return path.empty() ? PrivateFolder(CacheHome() + "/quillon/tmp") : path;
}

std::string RuntimeFolder() {
  const std::string base = EnvOr("XDG_RUNTIME_DIR", std::string());
  return PrivateFolder(base.empty() ? CacheHome() + "/quillon/runtime"
                                    : StripTrailingSlashes(base) + "/quillon");
}

std::string DirName(const std::string& path) {
  size_t slash = path.find_last_of('/');
  if (slash == std::string::npos)
    return ".";
  if (slash == 0)
    return "/";
  return path.substr(0, slash);
}

bool EnsureFolder(const std::string& path, unsigned mode) {
  if (path.empty())
    return false;
  struct stat st;
  if (lstat(path.c_str(), &st) == 0)
    return S_ISDIR(st.st_mode) && st.st_uid == geteuid();
  std::string parent = DirName(path);
  if (parent != path && parent != "/" && parent != ".") {
    struct stat pst;
    if (stat(parent.c_str(), &pst) != 0 && !EnsureFolder(parent, 0700))
      return false;
  }
  if (mkdir(path.c_str(), mode) != 0 && errno != EEXIST)
    return false;
  return lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) &&
         st.st_uid == geteuid();
}

}  // namespace platform
