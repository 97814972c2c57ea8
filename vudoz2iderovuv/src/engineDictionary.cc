/*
 * Keeps typed values as text under string keys in a locked map, and shares one such map between
 * settings users and the pair-value functions. Setters turn a value into text for store(); getters
 * fetch it through findTyped(), which refuses an entry recorded with another type, and convert it
 * back. Pair-value calls run inside WithSettingsDictionary(), which makes the shared dictionary on
 * demand and holds the slot lock throughout, so the slot lock comes first and the dictionary's own
 * lock second. acquire() and release() count holders, and the last release deletes the dictionary
 * with its contents.
 */
#include "engineDictionary.h"

#include <stdint.h>
#include <string.h>

#include <limits>

#include "base/logging.h"
#include "base/string_number_conversions.h"

// A failed check of the dictionary's getters: written only with debug checks
// on, never stops the caller.
#define DICTIONARY_CHECK_FAILED(label)                  \
  LAZY_STREAM(LOG_STREAM(ERROR_REPORT), DCHECK_IS_ON()) \
      << "Check failed: FALSE && \"" << (label) << "\". "

namespace Engine {

// Handed to the dictionary as the category of pair values, so the integer "volume" is stored under
// "__EXPORT_EXPANSION_VALUE_CATEGORY/volume".
const char kPairValueCategory[] = "__EXPORT_EXPANSION_VALUE_CATEGORY";

namespace {

const char kCharTypeLabel[] = "类型[char]错误";
const char kIntTypeLabel[] = "类型[Int]错误";
const char kInt64TypeLabel[] = "类型[Int64]错误";
// Logged for a type mismatch by both getPtr and getBoostAnyPtr.
const char kPtrTypeLabel[] = "类型[Ptr]错误";

// The range '\t' to '\r' covers tab, line feed, vertical tab, form feed and carriage return.
// Comparing directly avoids isspace(), which depends on the locale and is undefined for negative
// char values.
bool IsSpace(char c) {
  return c == ' ' || (c >= '\t' && c <= '\r');
}

// Reads an integer the way stream input does, whatever the locale: white
// space, an optional sign and the longest run of digits; the text after them
// is ignored. No digits give 0; a value out of range gives the nearest limit.
template <typename T>
T ParseLeadingInteger(const std::string& text) {
  const T kMin = std::numeric_limits<T>::min();
  const T kMax = std::numeric_limits<T>::max();
  size_t i = 0;
  while (i < text.size() && IsSpace(text[i]))
    ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
    negative = text[i] == '-';
    ++i;
  }
  // Accumulated as a negative number, so that the minimum fits.
  T value = 0;
  bool digits = false;
  bool overflow = false;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    digits = true;
    const T digit = static_cast<T>(text[i] - '0');
    // Once the limit is exceeded the result is settled, and the remaining digits are only passed
    // over.
    if (overflow)
      continue;
    // Tests before multiplying, because signed overflow is undefined. For a 32-bit int at
    // -214748364, the digit 8 gives the bound -2147483640 / 10 = -214748364 and is accepted,
    // reaching exactly the minimum; the digit 9 gives -214748363, so it overflows.
    if (value < (kMin + digit) / 10)
      overflow = true;
    else
      value = value * 10 - digit;
  }
  if (!digits)
    return 0;
  if (overflow)
    return negative ? kMin : kMax;
  if (negative)
    return value;
  // The minimum has no positive counterpart: "2147483648" read as an int accumulates to the
  // minimum, and negating that would overflow, so the maximum is returned.
  return value == kMin ? kMax : -value;
}

// Writes the address as a signed decimal number, the form that getPtr parses back. An address with
// its top bit set becomes negative text and still returns to the same bits.
std::string PointerToText(const void* pointer) {
  return base::Int64ToString(static_cast<int64>(reinterpret_cast<intptr_t>(pointer)));
}

}  // namespace

// Dictionary -----------------------------------------------------------------

Dictionary::Dictionary(bool own_values) : own_values_(own_values) {}

// Only the boost::any copies are deleted. Pointers stored with setPtr are kept as text and remain
// the caller's to free.
Dictionary::~Dictionary() {
  if (!own_values_)
    return;
  base::AutoLock locked(lock_);
  for (Entries::iterator it = entries_.begin(); it != entries_.end(); ++it) {
    delete it->second.any;
    it->second.any = nullptr;
  }
}

// static
std::string Dictionary::fullKey(const std::string& category, const std::string& key) {
  std::string full_key;
  full_key.reserve(category.size() + 1 + key.size());
  full_key.append(category).append(1, '/').append(key);
  return full_key;
}

// The result points into the map, so it may be used only while the caller still holds lock_. A
// missing key returns null silently; a key of another type is also logged with |label|.
const Dictionary::Value* Dictionary::findTyped(const std::string& full_key,
                                               ValueType type,
                                               const char* label) {
  lock_.AssertAcquired();
  Entries::const_iterator it = entries_.find(full_key);
  if (it == entries_.end())
    return nullptr;
  if (it->second.type != type) {
    DICTIONARY_CHECK_FAILED(label);
    return nullptr;
  }
  return &it->second;
}

// Requires lock_ to be held. A new key records |type|, but an existing one keeps its first type
// and gets only the new text: after setInt(k, 5), setChar(k, "7", 1) leaves an integer entry that
// getInt reads as 7.
void Dictionary::store(const std::string& full_key, ValueType type, std::string text) {
  lock_.AssertAcquired();
  Entries::iterator it = entries_.find(full_key);
  if (it == entries_.end()) {
    Value value;
    value.type = type;
    value.text = std::move(text);
    value.any = nullptr;
    entries_.insert(std::make_pair(full_key, std::move(value)));
  } else {
    it->second.text = std::move(text);
  }
}

// With a null |buffer| this only reports the size, so a caller can ask first and then allocate.
// Otherwise |length| is the capacity on entry and is left unchanged, and no terminating zero is
// added.
bool Dictionary::getChar(const std::string& full_key, void* buffer, unsigned* length) {
  base::AutoLock locked(lock_);
  const Value* value = findTyped(full_key, TYPE_CHAR, kCharTypeLabel);
  if (!value)
    return false;
  if (!length) {
    DICTIONARY_CHECK_FAILED("参数[len]错误");
    return false;
  }
  const size_t size = value->text.size();
  if (!buffer) {
    *length = static_cast<unsigned>(size);
    return true;
  }
  if (*length < size) {
    DICTIONARY_CHECK_FAILED("参数[len]过小");
    return false;
  }
  // An empty value copies nothing and still succeeds.
  if (size)
    memcpy(buffer, value->text.data(), size);
  return true;
}

bool Dictionary::getString(const std::string& full_key, std::string* out) {
  base::AutoLock locked(lock_);
  const Value* value = findTyped(full_key, TYPE_CHAR, kCharTypeLabel);
  if (!value)
    return false;
  if (!out) {
    DICTIONARY_CHECK_FAILED("参数[len]错误");
    return false;
  }
  *out = value->text;
  return true;
}

// Parses the stored text on each call. Text from setInt returns unchanged, while "12abc", placed
// in the same entry by setChar, reads as 12. On failure |iValue| is not written.
bool Dictionary::getInt(const std::string& full_key, int* iValue) {
  base::AutoLock locked(lock_);
  const Value* value = findTyped(full_key, TYPE_INT, kIntTypeLabel);
  if (!value)
    return false;
  if (!iValue) {
    DICTIONARY_CHECK_FAILED("参数[iValue]为空");
    return false;
  }
  *iValue = ParseLeadingInteger<int>(value->text);
  return true;
}

bool Dictionary::getInt64(const std::string& full_key, int64* iValue) {
  base::AutoLock locked(lock_);
  const Value* value = findTyped(full_key, TYPE_INT64, kInt64TypeLabel);
  if (!value)
    return false;
  if (!iValue) {
    DICTIONARY_CHECK_FAILED("参数[iValue]为空");
    return false;
  }
  *iValue = ParseLeadingInteger<int64>(value->text);
  return true;
}

// Goes through int64, which matches the signed decimal text written by setPtr, and then narrows to
// the platform's pointer width.
bool Dictionary::getPtr(const std::string& full_key, void** lpValue) {
  base::AutoLock locked(lock_);
  const Value* value = findTyped(full_key, TYPE_PTR, kPtrTypeLabel);
  if (!value)
    return false;
  if (!lpValue) {
    DICTIONARY_CHECK_FAILED("参数[lpValue]为空");
    return false;
  }
  *lpValue = reinterpret_cast<void*>(
      static_cast<intptr_t>(ParseLeadingInteger<int64>(value->text)));
  return true;
}

// Gives the caller its own copy of the held value, made under the lock so that a concurrent
// replacement cannot delete the source midway. The held type's copy code must therefore not call
// back into this dictionary.
bool Dictionary::getBoostAnyPtr(const std::string& category,
                                const std::string& key,
                                boost::any* out) {
  base::AutoLock locked(lock_);
  const Value* value = findTyped(key, TYPE_BOOSTANYPTR, kPtrTypeLabel);
  if (!value || !value->any || !out)
    return false;
  *out = *value->any;
  return true;
}

// Bytes are taken by length, so embedded zeros are kept. A length of 0 stores an empty value, even
// with null |data|.
void Dictionary::setChar(const std::string& full_key, const void* data, int length) {
  if (length < 0 || (!data && length > 0)) {
    // Repeats the accepted condition, so it fails whenever this branch is reached with debug
    // checks on; without them the call is ignored.
    DCHECK(length >= 0 && (data || length == 0));
    return;
  }
  std::string text;
  // The copy is made before locking, which keeps the allocation out of the locked section.
  if (length > 0)
    text.assign(static_cast<const char*>(data), static_cast<size_t>(length));
  base::AutoLock locked(lock_);
  store(full_key, TYPE_CHAR, std::move(text));
}

void Dictionary::setInt(const std::string& full_key, int value) {
  std::string text = base::IntToString(value);
  base::AutoLock locked(lock_);
  store(full_key, TYPE_INT, std::move(text));
}

void Dictionary::setInt64(const std::string& full_key, int64 value) {
  std::string text = base::Int64ToString(value);
  base::AutoLock locked(lock_);
  store(full_key, TYPE_INT64, std::move(text));
}

void Dictionary::setPtr(const std::string& full_key, void* value) {
  std::string text = PointerToText(value);
  base::AutoLock locked(lock_);
  store(full_key, TYPE_PTR, std::move(text));
}

// Stores a private copy, so the caller keeps ownership of |value|; null stores an empty
// boost::any.
void Dictionary::setBoostAnyPtr(const std::string& category,
                                const std::string& key,
                                const boost::any* value) {
  boost::any* copy = value ? new boost::any(*value) : new boost::any;
  std::string text = PointerToText(copy);
  base::AutoLock locked(lock_);
  Entries::iterator it = entries_.find(key);
  if (it == entries_.end()) {
    store(key, TYPE_BOOSTANYPTR, std::move(text));
    // store() returns nothing and leaves |any| null in a new entry, so the entry is looked up
    // again to attach the copy.
    it = entries_.find(key);
  } else {
    // The previous copy is destroyed with lock_ held, so the destructor of the held type must not
    // use this dictionary.
    if (own_values_)
      delete it->second.any;
    it->second.text = std::move(text);
  }
  it->second.any = copy;
}

bool Dictionary::getValue(const std::string& category,
                          const std::string& key,
                          int* value) {
  return getInt(fullKey(category, key), value);
}

// Unsigned values share the integer entries: 4294967295 is stored as "-1", read as -1 and
// converted back to 4294967295.
bool Dictionary::getValue(const std::string& category,
                          const std::string& key,
                          unsigned int* value) {
  int read = 0;
  // Passing null on lets getInt report the missing output and return false, so |value| is never
  // written through when null.
  if (!getInt(fullKey(category, key), value ? &read : nullptr))
    return false;
  *value = static_cast<unsigned int>(read);
  return true;
}

bool Dictionary::getValue(const std::string& category,
                          const std::string& key,
                          short* value) {
  int read = 0;
  // The stored integer is not range-checked before narrowing: 70000 reads as 4464.
  if (!getInt(fullKey(category, key), value ? &read : nullptr))
    return false;
  *value = static_cast<short>(read);
  return true;
}

bool Dictionary::getValue(const std::string& category,
                          const std::string& key,
                          unsigned short* value) {
  int read = 0;
  if (!getInt(fullKey(category, key), value ? &read : nullptr))
    return false;
  *value = static_cast<unsigned short>(read);
  return true;
}

bool Dictionary::getValue(const std::string& category,
                          const std::string& key,
                          int64* value) {
  return getInt64(fullKey(category, key), value);
}

bool Dictionary::getValue(const std::string& category,
                          const std::string& key,
                          void** value) {
  return getPtr(fullKey(category, key), value);
}

bool Dictionary::getValue(const std::string& category,
                          const std::string& key,
                          std::string* value) {
  return getString(fullKey(category, key), value);
}

void Dictionary::setValue(const std::string& category,
                          const std::string& key,
                          int value) {
  setInt(fullKey(category, key), value);
}

void Dictionary::setValue(const std::string& category,
                          const std::string& key,
                          unsigned int value) {
  setInt(fullKey(category, key), static_cast<int>(value));
}

void Dictionary::setValue(const std::string& category,
                          const std::string& key,
                          short value) {
  setInt(fullKey(category, key), value);
}

void Dictionary::setValue(const std::string& category,
                          const std::string& key,
                          unsigned short value) {
  setInt(fullKey(category, key), value);
}

void Dictionary::setValue(const std::string& category,
                          const std::string& key,
                          int64 value) {
  setInt64(fullKey(category, key), value);
}

void Dictionary::setValue(const std::string& category,
                          const std::string& key,
                          void* value) {
  setPtr(fullKey(category, key), value);
}

// Uses the same type as setChar, so both getChar and getString can read the entry.
void Dictionary::setValue(const std::string& category,
                          const std::string& key,
                          const std::string& value) {
  const std::string full_key = fullKey(category, key);
  base::AutoLock locked(lock_);
  store(full_key, TYPE_CHAR, value);
}

// SettingsDictionary -----------------------------------------------------------

namespace {

struct SettingsSlot {
  // Not recursive: code running under WithSettingsDictionary() must not call a pair-value
  // function, acquire() or release(), or it would deadlock.
  base::Lock lock;
  Dictionary* dictionary = nullptr;  // Owned; deleted by the last release.
  // Counts acquire() calls only. Pair-value calls do not add to it, so a dictionary they create
  // stays at 0 holders until someone acquires and releases it.
  int holders = 0;
};

// Never destroyed: a pair-value call may come from any thread at any time.
SettingsSlot& GetSettingsSlot() {
  // Initialization of a local static is thread-safe, so simultaneous first calls still share one
  // slot.
  static SettingsSlot* slot = new SettingsSlot;
  return *slot;
}

// Runs |operation| on the settings dictionary, made when there is none, with
// the slot locked so that no release can delete it meanwhile.
template <typename Operation>
auto WithSettingsDictionary(Operation operation) {
  SettingsSlot& slot = GetSettingsSlot();
  base::AutoLock locked(slot.lock);
  if (!slot.dictionary)
    slot.dictionary = new Dictionary(true);
  return operation(slot.dictionary);
}

}  // namespace

// static
Dictionary* SettingsDictionary::acquire() {
  // Returns the existing dictionary if a pair-value call has already made one, with its values
  // intact. Each call needs a matching release().
  return WithSettingsDictionary([](Dictionary* dictionary) {
    ++GetSettingsSlot().holders;
    return dictionary;
  });
}

// static
void SettingsDictionary::release(Dictionary* dictionary) {
  SettingsSlot& slot = GetSettingsSlot();
  base::AutoLock locked(slot.lock);
  // A null or outdated pointer, or a release beyond the count, leaves the slot unchanged.
  if (!dictionary || dictionary != slot.dictionary || slot.holders <= 0) {
    DCHECK(dictionary && dictionary == slot.dictionary && slot.holders > 0);
    return;
  }
  // With two holders, the first release lowers the count to 1 and keeps everything; the second
  // deletes the dictionary. A later call then starts with an empty one.
  if (--slot.holders > 0)
    return;
  delete slot.dictionary;
  slot.dictionary = nullptr;
}

// Pair values ------------------------------------------------------------------

void setPairValuePtr(const char* key, void* value) {
  // Must come first, because building a std::string from a null pointer is undefined.
  if (!key)
    return;
  WithSettingsDictionary([&](Dictionary* dictionary) {
    dictionary->setValue(kPairValueCategory, key, value);
  });
}

bool getPairValuePtr(const char* key, void** out) {
  if (!key)
    return false;
  return WithSettingsDictionary([&](Dictionary* dictionary) {
    return dictionary->getValue(kPairValueCategory, key, out);
  });
}

void setPairValueInt(const char* key, int value) {
  if (!key)
    return;
  WithSettingsDictionary([&](Dictionary* dictionary) {
    dictionary->setValue(kPairValueCategory, key, value);
  });
}

// False means the key is null or absent, the entry has another type, or |out| is null.
bool getPairValueInt(const char* key, int* out) {
  if (!key)
    return false;
  return WithSettingsDictionary([&](Dictionary* dictionary) {
    return dictionary->getValue(kPairValueCategory, key, out);
  });
}

void setPairValueChar(const char* key, const char* data, int length) {
  if (!key)
    return;
  WithSettingsDictionary([&](Dictionary* dictionary) {
    dictionary->setChar(Dictionary::fullKey(kPairValueCategory, key), data, length);
  });
}

// Unlike getChar, a buffer that is null or too small returns false but still reports the needed
// size in |length|. For a 5-byte value, a capacity of 3 yields false and 5. On success |length|
// keeps the capacity passed in.
bool getPairValueChar(const char* key, void* buffer, unsigned* length) {
  if (!key || !length)
    return false;
  // Working from a copy means the size check and the bytes come from the same value, even if
  // another thread replaces the entry meanwhile.
  std::string value;
  if (!getPairValueString(key, &value))
    return false;
  if (*length < value.size() || (!buffer && !value.empty())) {
    *length = static_cast<unsigned>(value.size());
    return false;
  }
  if (!value.empty())
    memcpy(buffer, value.data(), value.size());
  return true;
}

void setPairValueBoostAnyPtr(const char* key, const boost::any* value) {
  if (!key)
    return;
  WithSettingsDictionary([&](Dictionary* dictionary) {
    dictionary->setBoostAnyPtr(kPairValueCategory, key, value);
  });
}

bool getPairValueBoostAnyPtr(const char* key, boost::any* out) {
  if (!key)
    return false;
  return WithSettingsDictionary([&](Dictionary* dictionary) {
    return dictionary->getBoostAnyPtr(kPairValueCategory, key, out);
  });
}

bool getPairValueString(const char* key, std::string* out) {
  if (!key)
    return false;
  return WithSettingsDictionary([&](Dictionary* dictionary) {
    return dictionary->getValue(kPairValueCategory, key, out);
  });
}

}  // namespace Engine

// Makes the string getter reachable from the global namespace, with the same results.
bool _engineGetPairValueString(const char* key, std::string* out) {
  return Engine::getPairValueString(key, out);
}
