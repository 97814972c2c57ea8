// Engine::Dictionary: the engine's typed key/value store, and the pair values
// that a host reads and writes through the engine library's exports.
//
// Every entry is kept as text under a full key ("category/key") together with
// the type of the setter that created it; a getter of another type answers
// false. A later setter of any type on the same key replaces only the text.
// Every operation is atomic under the dictionary's own lock.
#ifndef VUDOZ2IDEROVUV_SRC_ENGINEDICTIONARY_H_
#define VUDOZ2IDEROVUV_SRC_ENGINEDICTIONARY_H_

#include <map>
#include <string>

#include <boost/any.hpp>

#include "base/basictypes.h"
#include "base/synchronization/lock.h"

namespace Engine {

// The category of the host's pair values.
extern const char kPairValueCategory[];

class Dictionary {
 public:
  enum ValueType {
    TYPE_CHAR = 0,         // the bytes as given, zero bytes included
    TYPE_PTR = 1,          // a pointer, as the decimal text of its 64 bits
    TYPE_INT = 2,          // a 32-bit integer in decimal
    TYPE_INT64 = 3,        // a 64-bit integer in decimal
    TYPE_BOOSTANYPTR = 4,  // a heap copy of a boost::any, its pointer as text
  };

  struct Value {
    ValueType type;
    std::string text;
    // The boost::any copy made by setBoostAnyPtr, kept apart from the text so
    // that replacing the text never turns it into a wild pointer.
    boost::any* any;
  };

  // With |own_values| the destructor deletes the boost::any copies it holds.
  explicit Dictionary(bool own_values);
  ~Dictionary();

  // Full-key getters: false when the key is absent, of another type or the
  // output pointer is null; the output is then unchanged.
  //
  // getChar with a null |buffer| stores the value's size in |*length|;
  // otherwise it copies the bytes when |*length| is large enough (leaving
  // |*length| as it was) and answers false when it is too small.
  bool getChar(const std::string& full_key, void* buffer, unsigned* length);
  bool getInt(const std::string& full_key, int* iValue);
  bool getInt64(const std::string& full_key, int64* iValue);
  bool getPtr(const std::string& full_key, void** lpValue);
  // boost::any entries live under |key| alone; |category| is not used.
  // Assigns a copy of the stored value to |*out|.
  bool getBoostAnyPtr(const std::string& category,
                      const std::string& key,
                      boost::any* out);

  // Full-key setters. A negative |length|, or a null |data| with a positive
  // one, stores nothing.
  void setChar(const std::string& full_key, const void* data, int length);
  void setInt(const std::string& full_key, int value);
  void setInt64(const std::string& full_key, int64 value);
  void setPtr(const std::string& full_key, void* value);
  // Stores a copy of |*value| (an empty one when |value| is null); the caller
  // keeps its own object. Storing again replaces the previous copy.
  void setBoostAnyPtr(const std::string& category,
                      const std::string& key,
                      const boost::any* value);

  // Category overloads: the full key is |category| + "/" + |key|. Integers
  // of up to 32 bits are integer entries (a short is read back as its low 16
  // bits, an unsigned value is kept as the signed decimal of its bits);
  // 64-bit integers (long, int64) keep all 64 bits.
  bool getValue(const std::string& category, const std::string& key, int* value);
  bool getValue(const std::string& category, const std::string& key, unsigned int* value);
  bool getValue(const std::string& category, const std::string& key, short* value);
  bool getValue(const std::string& category,
                const std::string& key,
                unsigned short* value);
  bool getValue(const std::string& category, const std::string& key, int64* value);
  bool getValue(const std::string& category, const std::string& key, void** value);
  bool getValue(const std::string& category, const std::string& key, std::string* value);

  void setValue(const std::string& category, const std::string& key, int value);
  void setValue(const std::string& category, const std::string& key, unsigned int value);
  void setValue(const std::string& category, const std::string& key, short value);
  void setValue(const std::string& category,
                const std::string& key,
                unsigned short value);
  void setValue(const std::string& category, const std::string& key, int64 value);
  void setValue(const std::string& category, const std::string& key, void* value);
  void setValue(const std::string& category,
                const std::string& key,
                const std::string& value);

  static std::string fullKey(const std::string& category, const std::string& key);

 private:
  typedef std::map<std::string, Value> Entries;

  // The entry of |full_key| when it has |type|; null otherwise. Lock held.
  const Value* findTyped(const std::string& full_key, ValueType type, const char* label);
  // Creates or updates an entry. Lock held.
  void store(const std::string& full_key, ValueType type, std::string text);
  // The bytes of a TYPE_CHAR entry, in one step under the lock.
  bool getString(const std::string& full_key, std::string* out);

  Entries entries_;
  base::Lock lock_;
  const bool own_values_;

  DISALLOW_COPY_AND_ASSIGN(Dictionary);
};

// The dictionary of the engine's settings object, reachable before the engine
// starts.
//
// The settings object (Engine::Preferences) owns the engine's one dictionary,
// but a host may store pair values before any engine exists. The dictionary is
// therefore made on first need, by a pair-value call or by the settings
// object's constructor, whichever comes first. The settings object takes it
// with acquire() and gives it back with release(), which deletes it once no
// holder is left; the next pair-value call then starts an empty one. One lock
// serialises acquire, release and every pair-value call, so racing first calls
// make a single dictionary and no call works on a deleted one.
class SettingsDictionary {
 public:
  // The current dictionary (made when there is none), which the caller now
  // holds. Every acquire must be matched by one release.
  static Dictionary* acquire();
  // Ends a hold taken with acquire(); the last one deletes the dictionary.
  static void release(Dictionary* dictionary);

 private:
  DISALLOW_IMPLICIT_CONSTRUCTORS(SettingsDictionary);
};

// The pair values: the category kPairValueCategory of the settings
// dictionary, made on demand. The engine library's pair-value exports
// (engineSetPairValuePtr, ...) forward to these; the engine uses them too.
// |key| must not be null (a null key is refused: getters answer false).
void setPairValuePtr(const char* key, void* value);
bool getPairValuePtr(const char* key, void** out);
void setPairValueInt(const char* key, int value);
bool getPairValueInt(const char* key, int* out);
void setPairValueChar(const char* key, const char* data, int length);
// Copies the bytes of a character value into |buffer| (no terminating zero)
// when |*length| is at least their count, leaving |*length| unchanged;
// otherwise stores the count in |*length| and answers false. A null |length|
// answers false. |buffer| may be null only for a size query.
bool getPairValueChar(const char* key, void* buffer, unsigned* length);
// boost::any pair values live under |key| alone, like every boost::any entry.
void setPairValueBoostAnyPtr(const char* key, const boost::any* value);
bool getPairValueBoostAnyPtr(const char* key, boost::any* out);
// A character pair value as a string; false when absent or of another type.
bool getPairValueString(const char* key, std::string* out);

}  // namespace Engine

// The engine's own name for Engine::getPairValueString.
bool _engineGetPairValueString(const char* key, std::string* out);

#endif  // VUDOZ2IDEROVUV_SRC_ENGINEDICTIONARY_H_
