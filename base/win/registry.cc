/*
 * Implements registry keys, values and iteration on top of platform::RegistryStore. A key handle
 * is either a fixed root number or a heap object with a root, a path and access rights; Resolve
 * turns both into a KeyRef, by which the store is then addressed. Store objects live for one call
 * only, so an open handle does not keep its key alive, and each call may find it gone. RegistryKey
 * owns one handle and an optional watch, while each iterator owns a handle and walks from the last
 * index down to zero.
 */
#include "base/win/registry.h"

#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <vector>

#include "base/logging.h"
#include "base/utf_string_conversions.h"
#include "platform/error_codes.h"
#include "platform/registry_store.h"

extern char** environ;

// An open key: the store key it names and the rights it was opened with.
struct HKEY__ {
  platform::RegistryRoot root;
  base::string16 path;
  // Kept as requested at opening; ResolveFor tests later calls against it.
  REGSAM access;
};

namespace base {
namespace win {

namespace {

using platform::ErrorCode;
using platform::RegistryRoot;

// Any one of these bits makes the RegistryKey constructor create a missing key: KEY_READ alone
// only opens, KEY_READ | KEY_SET_VALUE creates.
constexpr REGSAM kCreateAccess = KEY_SET_VALUE | KEY_CREATE_SUB_KEY | KEY_CREATE_LINK;

// What a key handle stands for.
struct KeyRef {
  RegistryRoot root;
  string16 path;
  REGSAM access;
  // True for the fixed roots, which are numbers rather than heap objects and must never be
  // deleted.
  bool predefined;
};

LONG Code(ErrorCode code) {
  return static_cast<LONG>(code);
}

// The handle is compared as a number before it is dereferenced, since a root handle is not an
// address. Any other handle must still be open, because its fields are read here.
LONG Resolve(HKEY key, KeyRef* ref) {
  const uintptr_t value = reinterpret_cast<uintptr_t>(key);
  if (!key)
    return Code(platform::kErrorInvalidHandle);
  static const struct {
    uintptr_t handle;
    RegistryRoot root;
  } kRoots[] = {
      {0x80000000u, RegistryRoot::kClassesRoot},
      {0x80000001u, RegistryRoot::kCurrentUser},
      {0x80000002u, RegistryRoot::kLocalMachine},
      {0x80000003u, RegistryRoot::kUsers},
      {0x80000005u, RegistryRoot::kCurrentConfig},
  };
  for (const auto& root : kRoots) {
    if (value == root.handle) {
      *ref = KeyRef{root.root, string16(), KEY_ALL_ACCESS, true};
      return 0;
    }
  }
  // Other numbers in this range, such as 0x80000004, are refused, as following them as pointers
  // would read unrelated memory.
  if (value >= 0x80000000u && value <= 0x800000FFu)
    return Code(platform::kErrorInvalidHandle);
  *ref = KeyRef{key->root, key->path, key->access, false};
  return 0;
}

// Resolves |key| and checks that it was opened with |needed|.
LONG ResolveFor(HKEY key, REGSAM needed, KeyRef* ref) {
  LONG result = Resolve(key, ref);
  // Every bit of |needed| must be present, not just one of them.
  if (result == 0 && (ref->access & needed) != needed)
    return Code(platform::kErrorAccessDenied);
  return result;
}

// Null and empty names become the same name, so both address the same value.
string16 Text(const char16* text) {
  return text ? string16(text) : string16();
}

// A null or empty |subkey| gives the parent's own path. "Software" and "App" join to
// "Software\App"; under a root, whose path is empty, the result is "App" without a leading
// separator.
LONG JoinPath(const KeyRef& parent, const char16* subkey, string16* path) {
  string16 joined = parent.path;
  if (subkey && *subkey) {
    if (!joined.empty())
      joined.push_back(u'\\');
    joined.append(subkey);
  }
  return platform::NormalizeRegistryPath(joined, path)
             ? 0
             : Code(platform::kErrorBadPathName);
}

HKEY NewHandle(RegistryRoot root, const string16& path, REGSAM access) {
  return new HKEY__{root, path, access};
}

// Null and root handles are ignored; anything else is freed and must not be used again.
void CloseHandle(HKEY key) {
  KeyRef ref;
  if (Resolve(key, &ref) == 0 && !ref.predefined)
    delete key;
}

LONG OpenKeyUnder(HKEY parent, const char16* subkey, REGSAM access, HKEY* result) {
  *result = nullptr;
  KeyRef ref;
  string16 path;
  LONG code = Resolve(parent, &ref);
  if (code == 0)
    code = JoinPath(ref, subkey, &path);
  if (code != 0)
    return code;
  platform::RegistryStore store;
  code = Code(store.KeyExists(ref.root, path));
  // A missing key has two causes. If the key behind the parent handle is gone too, the caller
  // learns that its handle is stale; otherwise only the subkey is missing. Roots skip this test.
  if (code == Code(platform::kErrorFileNotFound) && !ref.predefined &&
      store.KeyExists(ref.root, ref.path) == platform::kErrorFileNotFound)
    code = Code(platform::kErrorKeyDeleted);
  if (code == 0)
    *result = NewHandle(ref.root, path, access);
  return code;
}

LONG CreateKeyUnder(HKEY parent,
                    const char16* subkey,
                    REGSAM access,
                    HKEY* result,
                    DWORD* disposition) {
  *result = nullptr;
  KeyRef ref;
  string16 path;
  LONG code = Resolve(parent, &ref);
  if (code == 0)
    code = JoinPath(ref, subkey, &path);
  if (code != 0)
    return code;
  platform::RegistryStore store;
  // Stays false when the key already exists, which then reports REG_OPENED_EXISTING_KEY.
  bool created = false;
  // A key that exists is opened; only making one needs the right to.
  if (store.KeyExists(ref.root, path) != platform::kErrorSuccess) {
    if (!(ref.access & KEY_CREATE_SUB_KEY))
      return Code(platform::kErrorAccessDenied);
    // The store takes the parent path and the part below it separately, so |subkey| is normalized
    // on its own here; the joined |path| serves the existence test and the new handle.
    string16 relative;
    if (!platform::NormalizeRegistryPath(Text(subkey), &relative))
      return Code(platform::kErrorBadPathName);
    code = Code(store.CreateKey(ref.root, ref.path, relative, &created));
    if (code != 0)
      return code;
  }
  // Written on success only; after an error the caller's variable is unchanged.
  if (disposition)
    *disposition = created ? REG_CREATED_NEW_KEY : REG_OPENED_EXISTING_KEY;
  *result = NewHandle(ref.root, path, access);
  return 0;
}

// Serves three kinds of call: with neither |data| nor |size| it tests existence, with |size| alone
// it reports the length in bytes, and with both it copies the value.
LONG QueryValue(HKEY key, const char16* name, void* data, DWORD* size, DWORD* type) {
  KeyRef ref;
  LONG code = ResolveFor(key, KEY_QUERY_VALUE, &ref);
  if (code != 0)
    return code;
  if (data && !size)
    return Code(platform::kErrorInvalidParameter);
  platform::RegistryValue value;
  code = Code(platform::RegistryStore().GetValue(ref.root, ref.path, Text(name), &value));
  if (code != 0)
    return code;
  // Set before the size check, so the type is known even when the buffer turns out too small.
  if (type)
    *type = value.type;
  const DWORD needed = static_cast<DWORD>(value.data.size());
  if (data) {
    // For an 8-byte value and a 4-byte buffer, |*size| becomes 8 and nothing is copied, so the
    // caller can retry with enough room.
    if (*size < needed) {
      *size = needed;
      return Code(platform::kErrorMoreData);
    }
    memcpy(data, value.data.data(), needed);
  }
  if (size)
    *size = needed;
  return 0;
}

LONG SetValue(HKEY key, const char16* name, DWORD type, const void* data, DWORD size) {
  KeyRef ref;
  LONG code = ResolveFor(key, KEY_SET_VALUE, &ref);
  if (code != 0)
    return code;
  // Null data is accepted only with size zero, which stores an empty value.
  if (!data && size)
    return Code(platform::kErrorInvalidParameter);
  platform::RegistryValue value;
  value.name = Text(name);
  value.type = type;
  if (size)
    value.data.assign(static_cast<const char*>(data), size);
  return Code(platform::RegistryStore().SetValue(ref.root, ref.path, value));
}

LONG RemoveValue(HKEY key, const char16* name) {
  KeyRef ref;
  LONG code = ResolveFor(key, KEY_SET_VALUE, &ref);
  if (code != 0)
    return code;
  return Code(platform::RegistryStore().DeleteValue(ref.root, ref.path, Text(name)));
}

// With an empty |subkey| the joined path is that of |key| itself, so the name decides whether a
// child or the key goes.
LONG DeleteTree(HKEY key, const char16* subkey) {
  KeyRef ref;
  string16 path;
  LONG code = Resolve(key, &ref);
  if (code == 0)
    code = JoinPath(ref, subkey, &path);
  if (code != 0)
    return code;
  return Code(platform::RegistryStore().DeleteKey(ref.root, path));
}

// Either output may be null, and its list is then not fetched. Counting subkeys also needs
// KEY_QUERY_VALUE, not the enumeration right.
LONG QueryInfo(HKEY key, DWORD* subkeys, DWORD* values) {
  KeyRef ref;
  LONG code = ResolveFor(key, KEY_QUERY_VALUE, &ref);
  if (code != 0)
    return code;
  platform::RegistryStore store;
  if (subkeys) {
    std::vector<string16> names;
    code = Code(store.GetSubkeys(ref.root, ref.path, &names));
    if (code != 0)
      return code;
    *subkeys = static_cast<DWORD>(names.size());
  }
  if (values) {
    std::vector<platform::RegistryValue> list;
    code = Code(store.GetValues(ref.root, ref.path, &list));
    if (code != 0)
      return code;
    *values = static_cast<DWORD>(list.size());
  }
  return 0;
}

// Copies |text| with its terminator into a buffer of |*chars| characters;
// *chars becomes the length without the terminator.
LONG CopyName(const string16& text, char16* buffer, DWORD* chars) {
  // Equality fails too, because the terminator needs a place: 256 characters hold a name of at
  // most 255.
  if (text.size() >= *chars)
    return Code(platform::kErrorMoreData);
  std::copy(text.begin(), text.end(), buffer);
  buffer[text.size()] = 0;
  *chars = static_cast<DWORD>(text.size());
  return 0;
}

LONG EnumValue(HKEY key,
               int index,
               char16* name,
               DWORD* name_chars,
               DWORD* type,
               void* data,
               DWORD* data_size) {
  KeyRef ref;
  LONG code = ResolveFor(key, KEY_QUERY_VALUE, &ref);
  if (code != 0)
    return code;
  std::vector<platform::RegistryValue> values;
  // The list is fetched anew on each call, so an index has meaning only while the key's values
  // stay unchanged.
  code = Code(platform::RegistryStore().GetValues(ref.root, ref.path, &values));
  if (code != 0)
    return code;
  if (index < 0 || static_cast<size_t>(index) >= values.size())
    return Code(platform::kErrorNoMoreItems);
  const platform::RegistryValue& value = values[index];
  const DWORD needed = static_cast<DWORD>(value.data.size());
  // Checked before the name is copied, so a short data buffer leaves name and type untouched.
  if (data && data_size && *data_size < needed) {
    *data_size = needed;
    return Code(platform::kErrorMoreData);
  }
  code = CopyName(value.name, name, name_chars);
  if (code != 0)
    return code;
  if (type)
    *type = value.type;
  if (data && data_size)
    memcpy(data, value.data.data(), needed);
  if (data_size)
    *data_size = needed;
  return 0;
}

LONG EnumKey(HKEY key, int index, char16* name, DWORD* name_chars) {
  KeyRef ref;
  LONG code = ResolveFor(key, KEY_ENUMERATE_SUB_KEYS, &ref);
  if (code != 0)
    return code;
  std::vector<string16> names;
  code = Code(platform::RegistryStore().GetSubkeys(ref.root, ref.path, &names));
  if (code != 0)
    return code;
  if (index < 0 || static_cast<size_t>(index) >= names.size())
    return Code(platform::kErrorNoMoreItems);
  return CopyName(names[index], name, name_chars);
}

LONG ChangeSerial(HKEY key, uint64* serial) {
  KeyRef ref;
  LONG code = ResolveFor(key, KEY_NOTIFY, &ref);
  if (code != 0)
    return code;
  // A separate uint64_t is passed because uint64 may be a distinct type, whose address would not
  // convert.
  uint64_t value = 0;
  code = Code(platform::RegistryStore().GetChangeSerial(ref.root, ref.path, &value));
  *serial = value;
  return code;
}

// The environment variable |name|; Windows names ignore case, so a variable
// that differs only in ASCII case is found when there is no exact one.
bool GetVariable(const std::string& name, std::string* value) {
  if (const char* exact = getenv(name.c_str())) {
    *value = exact;
    return true;
  }
  for (char** entry = environ; entry && *entry; ++entry) {
    const char* equals = strchr(*entry, '=');
    // The lengths are compared first; otherwise "PATH" would also match an entry that starts with
    // "PATHEXT=".
    if (equals && static_cast<size_t>(equals - *entry) == name.size() &&
        strncasecmp(*entry, name.data(), name.size()) == 0) {
      *value = equals + 1;
      return true;
    }
  }
  return false;
}

// Replaces each %NAME% of |source| by the variable's value; a name that is
// not set stays as written. Returns the length of the result with its
// terminator and writes the result when that fits in |size| characters.
DWORD ExpandEnvironmentStrings(const string16& source, char16* destination, DWORD size) {
  string16 result;
  size_t pos = 0;
  while (pos < source.size()) {
    size_t open = source.find(u'%', pos);
    size_t close = open == string16::npos ? open : source.find(u'%', open + 1);
    // Without a closing '%' the rest is copied as it stands and the scan ends.
    if (close == string16::npos) {
      result.append(source, pos, string16::npos);
      break;
    }
    result.append(source, pos, open - pos);
    std::string value;
    // In "a%X%b" open is 1 and close is 3, so the name is "X". If X is "12" the result is "a12b"
    // and 5 is returned, counting the terminator.
    const string16 name = source.substr(open + 1, close - open - 1);
    if (!name.empty() && GetVariable(UTF16ToUTF8(name), &value))
      result += UTF8ToUTF16(value);
    else
      result.append(source, open, close - open + 1);
    // The scan resumes after the closing '%', so inserted text is not expanded again. With A
    // unset, "%A%B%" stays whole even if B is set.
    pos = close + 1;
  }
  const DWORD needed = static_cast<DWORD>(result.size() + 1);
  if (needed <= size) {
    std::copy(result.begin(), result.end(), destination);
    destination[result.size()] = 0;
  }
  return needed;
}

}  // namespace

// Exists only while a watch is on; |serial| is the key's change number when the watch was last
// started.
struct RegistryKey::WatchEvent {
  uint64 serial = 0;
};

RegistryKey::RegistryKey() : key_(nullptr), watch_event_(nullptr) {}

RegistryKey::RegistryKey(HKEY rootkey, const char16* subkey, REGSAM access)
    : key_(nullptr), watch_event_(nullptr) {
  // A key that cannot be opened stays invalid (Valid()).
  if (rootkey) {
    if (access & kCreateAccess)
      static_cast<void>(Create(rootkey, subkey, access));
    else
      static_cast<void>(Open(rootkey, subkey, access));
  } else {
    // Without a root there is nothing to look a subkey up under.
    DCHECK(!subkey);
  }
}

RegistryKey::~RegistryKey() {
  Close();
}

LONG RegistryKey::Create(HKEY rootkey, const char16* subkey, REGSAM access) {
  DWORD disposition_value;
  return CreateWithDisposition(rootkey, subkey, &disposition_value, access);
}

LONG RegistryKey::CreateWithDisposition(HKEY rootkey,
                                        const char16* subkey,
                                        DWORD* disposition,
                                        REGSAM access) {
  DCHECK(rootkey && subkey && access && disposition);
  // The old handle is freed before |rootkey| is used, so |rootkey| must not be this object's own
  // key; CreateKey serves that case.
  Close();
  return CreateKeyUnder(rootkey, subkey, access, &key_, disposition);
}

LONG RegistryKey::Open(HKEY rootkey, const char16* subkey, REGSAM access) {
  DCHECK(rootkey && subkey && access);
  Close();
  return OpenKeyUnder(rootkey, subkey, access, &key_);
}

LONG RegistryKey::CreateKey(const char16* name, REGSAM access) {
  DCHECK(name && access);
  HKEY subkey = nullptr;
  LONG result = CreateKeyUnder(key_, name, access, &subkey, nullptr);
  // The old handle is closed only now, because the child was resolved through it. On failure
  // |subkey| is null and this object ends up without a key.
  Close();
  key_ = subkey;
  return result;
}

LONG RegistryKey::OpenKey(const char16* name, REGSAM access) {
  DCHECK(name && access);
  HKEY subkey = nullptr;
  LONG result = OpenKeyUnder(key_, name, access, &subkey);
  Close();
  key_ = subkey;
  return result;
}

void RegistryKey::Close() {
  // The recorded serial belongs to the key being closed. Having no watch is normal here, so the
  // result is ignored.
  static_cast<void>(StopWatching());
  if (key_) {
    CloseHandle(key_);
    key_ = nullptr;
  }
}

DWORD RegistryKey::ValueCount() const {
  DWORD count = 0;
  // Any failure counts as zero, including an object that holds no key.
  return QueryInfo(key_, nullptr, &count) == 0 ? count : 0;
}

LONG RegistryKey::ReadName(int index, string16* name) const {
  // Longer names than 255 characters give kErrorMoreData and leave |name| unchanged.
  char16 buffer[256];
  DWORD chars = arraysize(buffer);
  LONG result = EnumValue(key_, index, buffer, &chars, nullptr, nullptr, nullptr);
  if (result == 0)
    *name = string16(buffer, chars);
  return result;
}

bool RegistryKey::ValueExists(const char16* name) const {
  // Also false when the key is invalid or was opened without KEY_QUERY_VALUE.
  return QueryValue(key_, name, nullptr, nullptr, nullptr) == 0;
}

LONG RegistryKey::ReadValue(const char16* name,
                            void* data,
                            DWORD* dsize,
                            DWORD* dtype) const {
  return QueryValue(key_, name, data, dsize, dtype);
}

LONG RegistryKey::ReadValue(const char16* name, string16* value) const {
  DCHECK(value);
  const size_t kMaxStringLength = 1024;  // characters
  char16 raw[kMaxStringLength];
  DWORD type = REG_SZ;
  DWORD size = sizeof(raw);
  LONG result = QueryValue(key_, name, raw, &size, &type);
  if (result != 0)
    return result;
  // Stored text may lack a terminator, so the search is bounded by the bytes read: "ab" has length
  // 2 whether it was stored in 4 bytes or in 6 with its terminator.
  const size_t length = std::find(raw, raw + size / sizeof(char16), 0) - raw;
  if (type == REG_SZ) {
    value->assign(raw, length);
  } else if (type == REG_EXPAND_SZ) {
    char16 expanded[kMaxStringLength];
    DWORD count = ExpandEnvironmentStrings(string16(raw, length), expanded,
                                           static_cast<DWORD>(kMaxStringLength));
    // The count includes the terminator, so at most 1023 expanded characters fit; beyond that
    // |value| is unchanged.
    if (count == 0 || count > kMaxStringLength)
      return Code(platform::kErrorMoreData);
    value->assign(expanded);
  } else {
    return Code(platform::kErrorCantRead);
  }
  return 0;
}

LONG RegistryKey::ReadValueDW(const char16* name, DWORD* value) const {
  DCHECK(value);
  DWORD type = REG_DWORD;
  DWORD size = sizeof(DWORD);
  DWORD local_value = 0;
  LONG result = QueryValue(key_, name, &local_value, &size, &type);
  if (result == 0) {
    // A shorter value copies without error, so the size is checked as well as the type. A longer
    // one has already failed with kErrorMoreData.
    if ((type == REG_DWORD || type == REG_BINARY) && size == sizeof(DWORD))
      *value = local_value;
    else
      result = Code(platform::kErrorCantRead);
  }
  return result;
}

LONG RegistryKey::ReadInt64(const char16* name, int64* value) const {
  DCHECK(value);
  DWORD type = REG_QWORD;
  DWORD size = sizeof(int64);
  int64 local_value = 0;
  LONG result = QueryValue(key_, name, &local_value, &size, &type);
  if (result == 0) {
    // A REG_DWORD is refused rather than widened.
    if ((type == REG_QWORD || type == REG_BINARY) && size == sizeof(int64))
      *value = local_value;
    else
      result = Code(platform::kErrorCantRead);
  }
  return result;
}

LONG RegistryKey::WriteValue(const char16* name,
                             const void* data,
                             DWORD dsize,
                             DWORD dtype) {
  DCHECK(data || !dsize);
  return SetValue(key_, name, dtype, data, dsize);
}

LONG RegistryKey::WriteValue(const char16* name, const char16* value) {
  // The terminator is stored too: "ab" takes 6 bytes. A null |value| is written as empty text, 2
  // bytes.
  const size_t length = value ? std::char_traits<char16>::length(value) : 0;
  const char16 empty[1] = {0};
  return WriteValue(name, value ? value : empty,
                    static_cast<DWORD>(sizeof(char16) * (length + 1)), REG_SZ);
}

LONG RegistryKey::WriteValue(const char16* name, DWORD value) {
  return WriteValue(name, &value, static_cast<DWORD>(sizeof(value)), REG_DWORD);
}

LONG RegistryKey::DeleteValue(const char16* value_name) {
  DCHECK(key_);
  DCHECK(value_name);
  return RemoveValue(key_, value_name);
}

LONG RegistryKey::DeleteKey(const char16* name) {
  DCHECK(key_);
  DCHECK(name);
  return DeleteTree(key_, name);
}

LONG RegistryKey::StartWatching() {
  DCHECK(key_);
  // A running watch is reused, so starting again just moves its baseline to the current serial.
  if (!watch_event_)
    watch_event_ = new WatchEvent;
  uint64 serial = 0;
  LONG result = ChangeSerial(key_, &serial);
  if (result == 0) {
    watch_event_->serial = serial;
  } else {
    delete watch_event_;
    watch_event_ = nullptr;
  }
  return result;
}

// Polls and consumes the change: with 5 recorded and 7 in the store it returns true and records 7,
// so the next call reports only later changes. Read the values after this call, since a change
// made during it may be counted in.
bool RegistryKey::HasChanged() {
  if (!watch_event_)
    return false;
  uint64 serial = 0;
  // A key deleted (or a store replaced) under the watch counts as a change.
  if (ChangeSerial(key_, &serial) == 0 && serial == watch_event_->serial)
    return false;
  // A watch that cannot start again ends (IsWatching()); the change stands.
  static_cast<void>(StartWatching());
  return true;
}

LONG RegistryKey::StopWatching() {
  if (!watch_event_)
    return Code(platform::kErrorInvalidHandle);
  delete watch_event_;
  watch_event_ = nullptr;
  return 0;
}

// RegistryValueIterator ------------------------------------------------------

RegistryValueIterator::RegistryValueIterator(HKEY root_key, const char16* folder_key)
    : key_(nullptr), index_(-1), value_size_(0), type_(REG_NONE) {
  name_[0] = 0;
  memset(value_, 0, sizeof(value_));
  if (OpenKeyUnder(root_key, folder_key, KEY_READ, &key_) != 0) {
    key_ = nullptr;
  } else {
    DWORD count = 0;
    if (QueryInfo(key_, nullptr, &count) != 0) {
      CloseHandle(key_);
      key_ = nullptr;
    } else {
      // Three values start at index 2; an empty key gives -1 and is invalid at once.
      index_ = static_cast<int>(count) - 1;
    }
  }
  // Also needed when opening failed, as it then clears the current entry.
  Read();
}

RegistryValueIterator::~RegistryValueIterator() {
  if (key_)
    CloseHandle(key_);
}

DWORD RegistryValueIterator::ValueCount() const {
  DWORD count = 0;
  return QueryInfo(key_, nullptr, &count) == 0 ? count : 0;
}

// Says nothing about the last read: an entry that could not be read, for instance one too large,
// still counts as a position, with empty name and size zero, so the walk goes on past it.
bool RegistryValueIterator::Valid() const {
  return key_ != nullptr && index_ >= 0;
}

void RegistryValueIterator::operator++() {
  --index_;
  Read();
}

bool RegistryValueIterator::Read() {
  if (Valid()) {
    DWORD name_chars = arraysize(name_);
    // The last character of the data buffer stays zero, so Value() always
    // ends, whatever the data.
    memset(value_, 0, sizeof(value_));
    // This is the capacity on entry; EnumValue replaces it with the actual size in bytes.
    value_size_ = sizeof(value_) - sizeof(char16);
    if (EnumValue(key_, index_, name_, &name_chars, &type_, value_, &value_size_) == 0)
      return true;
  }
  name_[0] = 0;
  value_[0] = 0;
  value_size_ = 0;
  return false;
}

// RegistryKeyIterator --------------------------------------------------------

RegistryKeyIterator::RegistryKeyIterator(HKEY root_key, const char16* folder_key)
    : key_(nullptr), index_(-1) {
  name_[0] = 0;
  if (OpenKeyUnder(root_key, folder_key, KEY_READ, &key_) != 0) {
    key_ = nullptr;
  } else {
    DWORD count = 0;
    // KEY_READ covers both the query right needed for this count and the enumeration right Read()
    // needs.
    if (QueryInfo(key_, &count, nullptr) != 0) {
      CloseHandle(key_);
      key_ = nullptr;
    } else {
      index_ = static_cast<int>(count) - 1;
    }
  }
  Read();
}

RegistryKeyIterator::~RegistryKeyIterator() {
  if (key_)
    CloseHandle(key_);
}

// Asks the store again, so the result may differ from the count the walk started with.
DWORD RegistryKeyIterator::SubkeyCount() const {
  DWORD count = 0;
  return QueryInfo(key_, &count, nullptr) == 0 ? count : 0;
}

bool RegistryKeyIterator::Valid() const {
  return key_ != nullptr && index_ >= 0;
}

void RegistryKeyIterator::operator++() {
  --index_;
  Read();
}

bool RegistryKeyIterator::Read() {
  if (Valid()) {
    DWORD name_chars = arraysize(name_);
    // If subkeys were removed since the count was taken, a high index fails here and yields an
    // empty name while the walk continues downwards.
    if (EnumKey(key_, index_, name_, &name_chars) == 0)
      return true;
  }
  name_[0] = 0;
  return false;
}

}  // namespace win
}  // namespace base
