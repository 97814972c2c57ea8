// Registry access: an owned open key with value reads and writes, change
// watching, and iterators over a key's values and subkeys.
//
// The registry is the per-user store of platform/registry_store.h; every call
// reads it afresh, so what another process or module writes is seen by the
// next call. A key handle names its key by path: when the key is deleted
// behind it, operations on the handle fail with 1018 (ERROR_KEY_DELETED).
// Handles enforce their access rights as the registry does (reading needs
// KEY_QUERY_VALUE, writing KEY_SET_VALUE, ...: 5, access denied, otherwise).
// Every operation returns a Windows error code, 0 on success, or a plain bool
// or count; none throws. A RegistryKey is used by one thread at a time.
#ifndef BASE_WIN_REGISTRY_H_
#define BASE_WIN_REGISTRY_H_

#include <stdint.h>

#include "base/basictypes.h"
#include "base/string16.h"

// The registry's own names, as the callers of this module write them.
typedef uint32_t DWORD;
typedef int32_t LONG;
typedef uint32_t REGSAM;
struct HKEY__;
typedef HKEY__* HKEY;

// The predefined root keys. HKEY_LOCAL_MACHINE and the others are separate
// trees of the same per-user store: there is no machine-wide registry.
#define HKEY_CLASSES_ROOT (reinterpret_cast<HKEY>(static_cast<uintptr_t>(0x80000000u)))
#define HKEY_CURRENT_USER (reinterpret_cast<HKEY>(static_cast<uintptr_t>(0x80000001u)))
#define HKEY_LOCAL_MACHINE (reinterpret_cast<HKEY>(static_cast<uintptr_t>(0x80000002u)))
#define HKEY_USERS (reinterpret_cast<HKEY>(static_cast<uintptr_t>(0x80000003u)))
#define HKEY_CURRENT_CONFIG (reinterpret_cast<HKEY>(static_cast<uintptr_t>(0x80000005u)))

constexpr REGSAM KEY_QUERY_VALUE = 0x0001;
constexpr REGSAM KEY_SET_VALUE = 0x0002;
constexpr REGSAM KEY_CREATE_SUB_KEY = 0x0004;
constexpr REGSAM KEY_ENUMERATE_SUB_KEYS = 0x0008;
constexpr REGSAM KEY_NOTIFY = 0x0010;
constexpr REGSAM KEY_CREATE_LINK = 0x0020;
constexpr REGSAM KEY_WOW64_64KEY = 0x0100;
constexpr REGSAM KEY_WOW64_32KEY = 0x0200;
constexpr REGSAM KEY_READ = 0x20019;
constexpr REGSAM KEY_WRITE = 0x20006;
constexpr REGSAM KEY_EXECUTE = KEY_READ;
constexpr REGSAM KEY_ALL_ACCESS = 0xF003F;

constexpr DWORD REG_NONE = 0;
constexpr DWORD REG_SZ = 1;
constexpr DWORD REG_EXPAND_SZ = 2;
constexpr DWORD REG_BINARY = 3;
constexpr DWORD REG_DWORD = 4;
constexpr DWORD REG_MULTI_SZ = 7;
constexpr DWORD REG_QWORD = 11;

// Dispositions of RegistryKey::CreateWithDisposition.
constexpr DWORD REG_CREATED_NEW_KEY = 1;
constexpr DWORD REG_OPENED_EXISTING_KEY = 2;

namespace base {
namespace win {

// One open registry key, closed by the destructor.
class RegistryKey {
 public:
  RegistryKey();
  // Creates the key when |access| asks for any of KEY_SET_VALUE,
  // KEY_CREATE_SUB_KEY and KEY_CREATE_LINK, else only opens it; test the
  // result with Valid(). A null |rootkey| opens nothing.
  RegistryKey(HKEY rootkey, const char16* subkey, REGSAM access);
  ~RegistryKey();

  // Each of these first closes what the object holds.
  [[nodiscard]] LONG Create(HKEY rootkey, const char16* subkey, REGSAM access);
  [[nodiscard]] LONG CreateWithDisposition(HKEY rootkey,
                                           const char16* subkey,
                                           DWORD* disposition,
                                           REGSAM access);
  [[nodiscard]] LONG Open(HKEY rootkey, const char16* subkey, REGSAM access);

  // Creates or opens |name| below the current key and makes it the current
  // key; on failure the object is left closed.
  [[nodiscard]] LONG CreateKey(const char16* name, REGSAM access);
  [[nodiscard]] LONG OpenKey(const char16* name, REGSAM access);

  void Close();

  bool Valid() const { return key_ != nullptr; }

  // The number of values, 0 when it cannot be read.
  DWORD ValueCount() const;

  // The name of the value at |index| (names of up to 255 characters).
  [[nodiscard]] LONG ReadName(int index, string16* name) const;

  // A null or empty |name| means the key's default value.
  bool ValueExists(const char16* name) const;

  // The plain registry read: with |data| null only the size (and type) is
  // reported; a buffer too small gives 234 (ERROR_MORE_DATA) and the size
  // needed.
  [[nodiscard]] LONG ReadValue(const char16* name,
                               void* data,
                               DWORD* dsize,
                               DWORD* dtype) const;
  // A REG_SZ value, or a REG_EXPAND_SZ value with its %VARIABLES% expanded
  // from the environment, of at most 1024 characters (234 for a longer one);
  // 1012 (ERROR_CANTREAD) for another type. |value| is unchanged on failure.
  [[nodiscard]] LONG ReadValue(const char16* name, string16* value) const;
  // A 4-byte REG_DWORD or REG_BINARY value; 1012 for another type or size.
  [[nodiscard]] LONG ReadValueDW(const char16* name, DWORD* value) const;
  // An 8-byte REG_QWORD or REG_BINARY value; 1012 for another type or size.
  [[nodiscard]] LONG ReadInt64(const char16* name, int64* value) const;

  [[nodiscard]] LONG WriteValue(const char16* name,
                                const void* data,
                                DWORD dsize,
                                DWORD dtype);
  // REG_SZ with the terminating zero.
  [[nodiscard]] LONG WriteValue(const char16* name, const char16* value);
  [[nodiscard]] LONG WriteValue(const char16* name, DWORD value);

  [[nodiscard]] LONG DeleteValue(const char16* value_name);
  // Deletes the subkey |name| with everything below it.
  [[nodiscard]] LONG DeleteKey(const char16* name);

  // Watches the key and everything below it for changes. HasChanged() tells,
  // once, that something changed since the watch was (re)started, and starts
  // it again. StopWatching() gives 6 (ERROR_INVALID_HANDLE) when not watching.
  [[nodiscard]] LONG StartWatching();
  bool HasChanged();
  [[nodiscard]] LONG StopWatching();
  bool IsWatching() const { return watch_event_ != nullptr; }

  HKEY Handle() const { return key_; }

 private:
  struct WatchEvent;

  HKEY key_;
  WatchEvent* watch_event_;

  DISALLOW_COPY_AND_ASSIGN(RegistryKey);
};

// Lists the values of a key, from the last one to the first.
class RegistryValueIterator {
 public:
  RegistryValueIterator(HKEY root_key, const char16* folder_key);
  ~RegistryValueIterator();

  DWORD ValueCount() const;
  bool Valid() const;
  void operator++();

  const char16* Name() const { return name_; }
  // The data as text; always zero-terminated.
  const char16* Value() const { return value_; }
  DWORD ValueSize() const { return value_size_; }
  DWORD Type() const { return type_; }
  int Index() const { return index_; }

 private:
  bool Read();

  HKEY key_;
  int index_;
  char16 name_[260];
  // 520 bytes of data and a zero that is never overwritten.
  char16 value_[261];
  DWORD value_size_;
  DWORD type_;

  DISALLOW_COPY_AND_ASSIGN(RegistryValueIterator);
};

// Lists the subkeys of a key, from the last one to the first.
class RegistryKeyIterator {
 public:
  RegistryKeyIterator(HKEY root_key, const char16* folder_key);
  ~RegistryKeyIterator();

  DWORD SubkeyCount() const;
  bool Valid() const;
  void operator++();

  const char16* Name() const { return name_; }
  int Index() const { return index_; }

 private:
  bool Read();

  HKEY key_;
  int index_;
  char16 name_[260];

  DISALLOW_COPY_AND_ASSIGN(RegistryKeyIterator);
};

}  // namespace win
}  // namespace base

#endif  // BASE_WIN_REGISTRY_H_
