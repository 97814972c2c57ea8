// A tree of typed values: null, boolean, integer, double, string, binary
// buffer, dictionary and list. It is the in-memory form of a JSON document
// (see base/algorithm/json/).
//
// Every node is a heap object. A container owns its children: storing a node
// (Set..., Append, Insert) hands it to the container, getters return borrowed
// pointers that stay valid while the node is in the tree, and the Remove
// operations with a non-null |out_value| hand ownership back to the caller.
// Deleting a container deletes its whole subtree. A tree is used by one thread
// at a time.
//
// Dictionary paths: in the operations that take a |path|, "." separates the
// keys of nested dictionaries ("a.b.c" is the entry "c" of the dictionary under
// "b" of the dictionary under "a"); the ...WithoutPathExpansion forms take the
// whole text as one key. Empty keys are ordinary keys. Dictionary keys are kept
// in ascending byte order, which is also the order of iteration and of the
// JSON writer's output.
//
// Wide strings are UTF-16 (string16); narrow strings are UTF-8.
#ifndef BASE_VALUES_H_
#define BASE_VALUES_H_

#include <stddef.h>

#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/basictypes.h"
#include "base/string16.h"

namespace base {

class BinaryValue;
class DictionaryValue;
class FundamentalValue;
class ListValue;
class StringValue;

// The base of every node; its own instances are the null value.
class Value {
 public:
  enum ValueType {
    TYPE_NULL = 0,
    TYPE_BOOLEAN = 1,
    TYPE_INTEGER = 2,
    TYPE_DOUBLE = 3,
    TYPE_STRING = 4,
    TYPE_BINARY = 5,
    TYPE_DICTIONARY = 6,
    TYPE_LIST = 7,
  };

  virtual ~Value();

  // New nodes, owned by the caller. A non-finite double (NaN or an infinity)
  // cannot be represented in JSON and is stored as 0.0. The narrow string must
  // be UTF-8; the wide one is stored in its UTF-8 form.
  static Value* CreateNullValue();
  static FundamentalValue* CreateBooleanValue(bool in_value);
  static FundamentalValue* CreateIntegerValue(int in_value);
  static FundamentalValue* CreateDoubleValue(double in_value);
  static StringValue* CreateStringValue(const std::string& in_value);
  static StringValue* CreateStringValue(const string16& in_value);

  ValueType GetType() const { return type_; }
  bool IsType(ValueType type) const { return type == type_; }

  // Each getter returns true and stores the node's content in |out_value|
  // (when it is not null) if the node holds that kind of content. GetAsDouble
  // also accepts an integer. GetAsList stores the node itself.
  virtual bool GetAsBoolean(bool* out_value) const;
  virtual bool GetAsInteger(int* out_value) const;
  virtual bool GetAsDouble(double* out_value) const;
  virtual bool GetAsString(string16* out_value) const;
  virtual bool GetAsString(std::string* out_value) const;
  virtual bool GetAsList(ListValue** out_value);
  virtual bool GetAsList(const ListValue** out_value) const;

  // A copy of the whole subtree, owned by the caller.
  virtual Value* DeepCopy() const;

  // True when |other| (never null) has the same type and content; containers
  // compare their children in order. An integer never equals a double.
  virtual bool Equals(const Value* other) const;

  // As above, and true when both are null, false when only one is.
  static bool Equals(const Value* a, const Value* b);

 protected:
  // Used by the subclasses; a bare Value is made by CreateNullValue.
  explicit Value(ValueType type);

 private:
  // When set, deleting the node ends the process. Nothing sets it.
  bool check_on_delete_;
  ValueType type_;

  DISALLOW_COPY_AND_ASSIGN(Value);
};

// A boolean, an integer or a double; the type tag says which.
class FundamentalValue : public Value {
 public:
  explicit FundamentalValue(bool in_value);
  explicit FundamentalValue(int in_value);
  // A non-finite |in_value| is stored as 0.0.
  explicit FundamentalValue(double in_value);
  ~FundamentalValue() override;

  bool GetAsBoolean(bool* out_value) const override;
  bool GetAsInteger(int* out_value) const override;
  bool GetAsDouble(double* out_value) const override;
  Value* DeepCopy() const override;
  bool Equals(const Value* other) const override;

 private:
  union {
    bool boolean_value_;
    int integer_value_;
    double double_value_;
  };

  DISALLOW_COPY_AND_ASSIGN(FundamentalValue);
};

// A text, kept in UTF-8.
class StringValue : public Value {
 public:
  // |in_value| must be UTF-8 (checked only by a debug check).
  explicit StringValue(const std::string& in_value);
  explicit StringValue(const string16& in_value);
  ~StringValue() override;

  bool GetAsString(std::string* out_value) const override;
  bool GetAsString(string16* out_value) const override;
  Value* DeepCopy() const override;
  bool Equals(const Value* other) const override;

 private:
  std::string value_;

  DISALLOW_COPY_AND_ASSIGN(StringValue);
};

// A buffer of bytes. The JSON writer cannot write it.
class BinaryValue : public Value {
 public:
  // Takes ownership of |buffer|, which must come from new[]. Null when
  // |buffer| is null.
  static BinaryValue* Create(char* buffer, size_t size);
  // A binary value over a fresh copy of |size| bytes of |buffer|; null when
  // |buffer| is null.
  static BinaryValue* CreateWithCopiedBuffer(const char* buffer, size_t size);

  ~BinaryValue() override;

  size_t GetSize() const { return size_; }
  char* GetBuffer() { return buffer_.get(); }
  const char* GetBuffer() const { return buffer_.get(); }

  Value* DeepCopy() const override;
  bool Equals(const Value* other) const override;

 private:
  // Takes ownership of |buffer| (from new[], expected non-null).
  BinaryValue(char* buffer, size_t size);

  std::unique_ptr<char[]> buffer_;
  size_t size_;

  DISALLOW_COPY_AND_ASSIGN(BinaryValue);
};

// A map from UTF-8 keys to owned values, in ascending byte order of the keys.
class DictionaryValue : public Value {
 private:
  typedef std::map<std::string, std::unique_ptr<Value>> ValueMap;

 public:
  // Forward iterator over the keys in map order.
  class key_iterator {
   public:
    typedef std::forward_iterator_tag iterator_category;
    typedef std::string value_type;
    typedef ptrdiff_t difference_type;
    typedef const std::string* pointer;
    typedef const std::string& reference;

    explicit key_iterator(ValueMap::const_iterator it) : it_(it) {}
    reference operator*() const { return it_->first; }
    pointer operator->() const { return &it_->first; }
    key_iterator& operator++() {
      ++it_;
      return *this;
    }
    key_iterator operator++(int) {
      key_iterator old = *this;
      ++it_;
      return old;
    }
    bool operator==(const key_iterator& other) const { return it_ == other.it_; }
    bool operator!=(const key_iterator& other) const { return it_ != other.it_; }

   private:
    ValueMap::const_iterator it_;
  };

  DictionaryValue();
  ~DictionaryValue() override;

  // Whether |key| is present; no path expansion.
  bool HasKey(const std::string& key) const;

  size_t size() const { return dictionary_.size(); }
  bool empty() const { return dictionary_.empty(); }

  // Deletes every value.
  void Clear();

  // Stores |in_value| (owned from now on, never null) at |path|, making or
  // replacing with empty dictionaries every component before the last that
  // does not already hold a dictionary. A value already stored at the place is
  // deleted, unless it is |in_value| itself.
  void Set(const std::string& path, Value* in_value);
  void SetBoolean(const std::string& path, bool in_value);
  void SetInteger(const std::string& path, int in_value);
  void SetDouble(const std::string& path, double in_value);
  void SetString(const std::string& path, const std::string& in_value);
  void SetString(const std::string& path, const string16& in_value);
  void SetWithoutPathExpansion(const std::string& key, Value* in_value);

  // Each getter returns true when |path| names a value of that kind and then
  // stores it in |out_value| (when not null); otherwise |out_value| is left
  // untouched. GetDouble accepts an integer. Stored nodes are borrowed.
  bool Get(const std::string& path, Value** out_value) const;
  bool GetBoolean(const std::string& path, bool* out_value) const;
  bool GetInteger(const std::string& path, int* out_value) const;
  bool GetDouble(const std::string& path, double* out_value) const;
  bool GetString(const std::string& path, std::string* out_value) const;
  bool GetString(const std::string& path, string16* out_value) const;
  // As GetString, but only for text that is all ASCII; |out_value| must not be
  // null.
  bool GetStringASCII(const std::string& path, std::string* out_value) const;
  bool GetBinary(const std::string& path, BinaryValue** out_value) const;
  bool GetDictionary(const std::string& path, DictionaryValue** out_value) const;
  bool GetList(const std::string& path, ListValue** out_value) const;

  bool GetWithoutPathExpansion(const std::string& key, Value** out_value) const;
  bool GetIntegerWithoutPathExpansion(const std::string& key, int* out_value) const;
  bool GetDoubleWithoutPathExpansion(const std::string& key, double* out_value) const;
  bool GetStringWithoutPathExpansion(const std::string& key,
                                     std::string* out_value) const;
  bool GetStringWithoutPathExpansion(const std::string& key, string16* out_value) const;
  bool GetDictionaryWithoutPathExpansion(const std::string& key,
                                         DictionaryValue** out_value) const;
  bool GetListWithoutPathExpansion(const std::string& key, ListValue** out_value) const;

  // Removes the entry at |path|. With a non-null |out_value| the caller gets
  // the node and owns it; otherwise it is deleted. False when there is none.
  bool Remove(const std::string& path, Value** out_value);
  bool RemoveWithoutPathExpansion(const std::string& key, Value** out_value);

  // Stores deep copies of the entries of |dictionary|, merging nested
  // dictionaries into the dictionaries held under the same keys.
  // |dictionary| may be this one or lie anywhere inside it.
  void MergeDictionary(const DictionaryValue* dictionary);

  // A deep copy that leaves out every empty dictionary and list, and every
  // container that becomes empty that way. Never null.
  DictionaryValue* DeepCopyWithoutEmptyChildren() const;

  key_iterator begin_keys() const { return key_iterator(dictionary_.begin()); }
  key_iterator end_keys() const { return key_iterator(dictionary_.end()); }

  Value* DeepCopy() const override;
  bool Equals(const Value* other) const override;

 private:
  // MergeDictionary from a dictionary of its own, whose entries it takes.
  void MergeOwnedDictionary(DictionaryValue* source);

  ValueMap dictionary_;

  DISALLOW_COPY_AND_ASSIGN(DictionaryValue);
};

// An array of owned values in insertion order.
class ListValue : public Value {
 private:
  typedef std::vector<std::unique_ptr<Value>> ValueVector;

 public:
  // Random-access iterator over the elements; dereferencing gives the
  // (borrowed) element pointer.
  class const_iterator {
   public:
    typedef std::random_access_iterator_tag iterator_category;
    typedef Value* value_type;
    typedef ptrdiff_t difference_type;
    typedef Value* const* pointer;
    typedef Value* reference;

    explicit const_iterator(ValueVector::const_iterator it) : it_(it) {}
    Value* operator*() const { return it_->get(); }
    Value* operator[](difference_type n) const { return it_[n].get(); }
    const_iterator& operator++() {
      ++it_;
      return *this;
    }
    const_iterator operator++(int) { return const_iterator(it_++); }
    const_iterator& operator--() {
      --it_;
      return *this;
    }
    const_iterator operator--(int) { return const_iterator(it_--); }
    const_iterator& operator+=(difference_type n) {
      it_ += n;
      return *this;
    }
    const_iterator& operator-=(difference_type n) {
      it_ -= n;
      return *this;
    }
    const_iterator operator+(difference_type n) const { return const_iterator(it_ + n); }
    const_iterator operator-(difference_type n) const { return const_iterator(it_ - n); }
    difference_type operator-(const const_iterator& other) const {
      return it_ - other.it_;
    }
    bool operator==(const const_iterator& other) const { return it_ == other.it_; }
    bool operator!=(const const_iterator& other) const { return it_ != other.it_; }
    bool operator<(const const_iterator& other) const { return it_ < other.it_; }

   private:
    ValueVector::const_iterator it_;
  };
  typedef const_iterator iterator;

  ListValue();
  ~ListValue() override;

  // Deletes every element.
  void Clear();

  size_t GetSize() const { return list_.size(); }
  bool empty() const { return list_.empty(); }

  // Stores |in_value| (owned from now on) at |index|, deleting the element
  // that was there unless it is |in_value| itself. Past the end the list is
  // first padded with null values. False, and nothing changes, for a null
  // |in_value|.
  bool Set(size_t index, Value* in_value);

  // Each getter returns true when |index| holds a value of that kind and then
  // stores it in |out_value| (when not null). Stored nodes are borrowed.
  bool Get(size_t index, Value** out_value) const;
  bool GetBoolean(size_t index, bool* out_value) const;
  bool GetInteger(size_t index, int* out_value) const;
  bool GetDouble(size_t index, double* out_value) const;
  bool GetString(size_t index, std::string* out_value) const;
  bool GetString(size_t index, string16* out_value) const;
  bool GetBinary(size_t index, BinaryValue** out_value) const;
  bool GetDictionary(size_t index, DictionaryValue** out_value) const;
  bool GetList(size_t index, ListValue** out_value) const;

  // Removes the element at |index|. With a non-null |out_value| the caller
  // gets the node and owns it; otherwise it is deleted. False when |index| is
  // out of range.
  bool Remove(size_t index, Value** out_value);
  // Deletes the first element that equals |value| (which stays the caller's)
  // and stores its former position in |index| when not null. False when none
  // matches.
  bool Remove(const Value& value, size_t* index);

  // Adds |in_value| (never null) at the end and owns it.
  void Append(Value* in_value);
  // Appends |in_value| unless an element equals it. On false the caller keeps
  // ownership of |in_value|.
  bool AppendIfNotPresent(Value* in_value);
  // Inserts |in_value| before the element at |index| (at the end when |index|
  // equals the size). False, and the caller keeps |in_value|, when |index| is
  // past the end.
  bool Insert(size_t index, Value* in_value);

  const_iterator begin() const { return const_iterator(list_.begin()); }
  const_iterator end() const { return const_iterator(list_.end()); }

  bool GetAsList(ListValue** out_value) override;
  bool GetAsList(const ListValue** out_value) const override;
  Value* DeepCopy() const override;
  bool Equals(const Value* other) const override;

 private:
  ValueVector list_;

  DISALLOW_COPY_AND_ASSIGN(ListValue);
};

// Turns value trees into some external form and back. Nothing in the system
// implements it yet.
class ValueSerializer {
 public:
  virtual ~ValueSerializer();

  // Writes the tree under |root|; false on failure.
  virtual bool Serialize(const Value& root) = 0;

  // Reads a tree, owned by the caller, or returns null and, when the pointers
  // are not null, an error code and message.
  virtual Value* Deserialize(int* error_code, std::string* error_message) = 0;
};

}  // namespace base

#endif  // BASE_VALUES_H_
