// The file-backed key/value store that stands for the Windows registry.
//
// One store per user, the file $XDG_CONFIG_HOME/quillon/registry (mode 0600,
// in a 0700 folder). Every operation reads the file afresh, so what one
// process, or one module with its own copy of this code, writes is what the
// next reader sees. A change is a read-modify-write under an flock on
// "registry.lock" beside the file, and the new contents replace the file
// atomically (temporary file, fsync, rename): a reader sees the old or the new
// store, never a part of one.
//
// Keys are named by a root and a path whose components are separated by '\\';
// the empty path is the root itself. Key and value names compare ignoring the
// case of ASCII letters (other characters compare exactly) and keep the case
// they were created with. Values keep the order they were first written in;
// subkeys are listed sorted by their upper-cased names, as the registry lists
// them. The five roots are separate trees of the same per-user file:
// HKEY_LOCAL_MACHINE is the user's own copy, not a machine-wide one.
//
// Results are Windows error codes (platform/error_codes.h): kErrorSuccess;
// kErrorFileNotFound for a key looked up by path, or a value, that does not
// exist; kErrorKeyDeleted for an operation on a key that does not exist (an
// open handle whose key has been deleted); kErrorBadPathName for a path with
// an empty component; kErrorBadDb when the file is corrupt (it then reads as
// empty; the next change moves it aside to "registry.corrupt" and starts a new
// store); other codes from the file system. Thread-safe.
#ifndef PLATFORM_REGISTRY_STORE_H_
#define PLATFORM_REGISTRY_STORE_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/error_codes.h"

namespace platform {

// Value types, numbered as the registry numbers them. The store keeps any type
// number with its bytes; these are the ones it knows by name.
enum RegistryValueType : uint32_t {
  kRegNone = 0,
  kRegSz = 1,
  kRegExpandSz = 2,
  kRegBinary = 3,
  kRegDword = 4,
  kRegMultiSz = 7,
  kRegQword = 11,
};

enum class RegistryRoot {
  kClassesRoot,
  kCurrentUser,
  kLocalMachine,
  kUsers,
  kCurrentConfig,
};
constexpr int kRegistryRootCount = 5;

// The deepest key below a root: paths of more components are refused with
// kErrorBadPathName, and a store file with a deeper key is corrupt.
constexpr size_t kMaxRegistryKeyDepth = 512;

// "HKEY_CURRENT_USER" and the like: the root's name in the store file.
const char* RegistryRootName(RegistryRoot root);

// Writes |path| with its components joined by one '\\' and no trailing
// separator; false for a path with an empty component (one trailing separator
// is allowed) or deeper than kMaxRegistryKeyDepth.
[[nodiscard]] bool NormalizeRegistryPath(const std::u16string& path,
                                         std::u16string* normalized);

struct RegistryValue {
  std::u16string name;  // empty for the key's default value
  uint32_t type = kRegNone;
  std::string data;  // the bytes as written (strings are UTF-16LE)
};

class RegistryStore {
 public:
  // The store of the current user: ConfigHome() + "/quillon/registry", taken
  // when the store object is made.
  RegistryStore();
  // A store in the file |path| (tests); its lock file is |path| + ".lock".
  explicit RegistryStore(const std::string& path);
  RegistryStore(const RegistryStore&) = delete;
  RegistryStore& operator=(const RegistryStore&) = delete;

  static std::string DefaultPath();
  const std::string& path() const { return path_; }

  // Succeeds when the key exists.
  [[nodiscard]] ErrorCode KeyExists(RegistryRoot root, const std::u16string& path) const;

  // Creates the key |path| + "\\" + |subpath| and its missing parents;
  // |created| (may be null) tells whether it was missing. The key |path| must
  // exist (kErrorKeyDeleted otherwise). An empty |subpath| names |path|.
  [[nodiscard]] ErrorCode CreateKey(RegistryRoot root,
                                    const std::u16string& path,
                                    const std::u16string& subpath,
                                    bool* created);

  // Deletes the key and everything below it. A root cannot be deleted
  // (kErrorAccessDenied).
  [[nodiscard]] ErrorCode DeleteKey(RegistryRoot root, const std::u16string& path);

  // Stores |value| under its name, replacing a value of that name.
  [[nodiscard]] ErrorCode SetValue(RegistryRoot root,
                                   const std::u16string& path,
                                   const RegistryValue& value);
  [[nodiscard]] ErrorCode GetValue(RegistryRoot root,
                                   const std::u16string& path,
                                   const std::u16string& name,
                                   RegistryValue* value) const;
  [[nodiscard]] ErrorCode DeleteValue(RegistryRoot root,
                                      const std::u16string& path,
                                      const std::u16string& name);

  // The key's values, in the order they were first written, and the names of
  // its subkeys, sorted.
  [[nodiscard]] ErrorCode GetValues(RegistryRoot root,
                                    const std::u16string& path,
                                    std::vector<RegistryValue>* values) const;
  [[nodiscard]] ErrorCode GetSubkeys(RegistryRoot root,
                                     const std::u16string& path,
                                     std::vector<std::u16string>* names) const;

  // The largest change serial of the key and every key below it. Each change
  // of the store takes the next serial and stamps the keys it changes (the key
  // whose values change, a created key and its parent, the parent of a deleted
  // key), so a larger number means the subtree has changed since.
  [[nodiscard]] ErrorCode GetChangeSerial(RegistryRoot root,
                                          const std::u16string& path,
                                          uint64_t* serial) const;

 private:
  std::string path_;
};

}  // namespace platform

#endif  // PLATFORM_REGISTRY_STORE_H_
