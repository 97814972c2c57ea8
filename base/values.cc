/*
 * Builds, searches, copies, compares and merges trees of typed nodes. Each node carries a type tag
 * set at construction, and that tag, not RTTI, decides whether a downcast is made. Containers hold
 * their children in unique_ptr, while the interface passes raw pointers, so ownership changes
 * hands where a pointer enters a unique_ptr or leaves it through release(). The dictionary's path
 * operations walk down to the last key and then call the single-key forms, which do the map
 * access. Typed getters fetch the node first and then ask it for its content. DeepCopy and Equals
 * recurse through virtual calls.
 */
#include "base/values.h"

#include <string.h>

#include <cmath>
#include <utility>

#include "base/logging.h"
#include "base/string_util.h"
#include "base/utf_string_conversions.h"

namespace base {

namespace {

// A copy of |node| without empty dictionaries and lists; null when |node| is a
// container that ends up empty.
Value* CopyWithoutEmptyChildren(const Value* node) {
  DCHECK(node);
  // Children are pruned before their parent is judged, so emptiness travels upward: in
  // {"a":{"b":[]},"c":1} the list under "b" gives null, which leaves "a" empty and null too, and
  // the result is {"c":1}.
  switch (node->GetType()) {
    case Value::TYPE_LIST: {
      const ListValue* list = static_cast<const ListValue*>(node);
      // The unique_ptr deletes the unused copy on the null return below; on success release()
      // hands it to the caller.
      std::unique_ptr<ListValue> copy(new ListValue);
      for (Value* element : *list) {
        Value* child_copy = CopyWithoutEmptyChildren(element);
        // A dropped element leaves no gap, so later ones move down: [[],7] becomes [7].
        if (child_copy)
          copy->Append(child_copy);
      }
      if (copy->empty())
        return nullptr;
      return copy.release();
    }

    case Value::TYPE_DICTIONARY: {
      const DictionaryValue* dict = static_cast<const DictionaryValue*>(node);
      std::unique_ptr<DictionaryValue> copy(new DictionaryValue);
      for (DictionaryValue::key_iterator it = dict->begin_keys(); it != dict->end_keys();
           ++it) {
        Value* child = nullptr;
        // The key is looked up whole, since Get would split a key that contains a dot into a path.
        bool rv = dict->GetWithoutPathExpansion(*it, &child);
        DCHECK(rv);
        if (!rv)
          continue;
        Value* child_copy = CopyWithoutEmptyChildren(child);
        if (child_copy)
          copy->SetWithoutPathExpansion(*it, child_copy);
      }
      if (copy->empty())
        return nullptr;
      return copy.release();
    }

    // Only containers count as empty: an empty string or a binary value of size 0 is copied like
    // any other leaf.
    default:
      return node->DeepCopy();
  }
}

}  // namespace

// Value ---------------------------------------------------------------------------------

Value::Value(ValueType type) : check_on_delete_(false), type_(type) {}

Value::~Value() {
  CHECK(!check_on_delete_);
}

// static
Value* Value::CreateNullValue() {
  return new Value(TYPE_NULL);
}

// static
FundamentalValue* Value::CreateBooleanValue(bool in_value) {
  return new FundamentalValue(in_value);
}

// static
FundamentalValue* Value::CreateIntegerValue(int in_value) {
  return new FundamentalValue(in_value);
}

// static
FundamentalValue* Value::CreateDoubleValue(double in_value) {
  return new FundamentalValue(in_value);
}

// static
StringValue* Value::CreateStringValue(const std::string& in_value) {
  return new StringValue(in_value);
}

// static
StringValue* Value::CreateStringValue(const string16& in_value) {
  return new StringValue(in_value);
}

// The base getters refuse and leave |out_value| alone. A subclass overrides only those for content
// it can hold, so a caller may ask a node for any kind without looking at its type first.
bool Value::GetAsBoolean(bool* out_value) const {
  return false;
}

bool Value::GetAsInteger(int* out_value) const {
  return false;
}

bool Value::GetAsDouble(double* out_value) const {
  return false;
}

bool Value::GetAsString(string16* out_value) const {
  return false;
}

bool Value::GetAsString(std::string* out_value) const {
  return false;
}

bool Value::GetAsList(ListValue** out_value) {
  return false;
}

bool Value::GetAsList(const ListValue** out_value) const {
  return false;
}

Value* Value::DeepCopy() const {
  // Every other type has its own copy.
  DCHECK(IsType(TYPE_NULL));
  return CreateNullValue();
}

bool Value::Equals(const Value* other) const {
  DCHECK(IsType(TYPE_NULL));
  return other->IsType(TYPE_NULL);
}

// static
bool Value::Equals(const Value* a, const Value* b) {
  if (!a && !b)
    return true;
  // Past this test both pointers are set, which the virtual Equals relies on because it reads
  // |other| without a null test.
  if (!a || !b)
    return false;
  return a->Equals(b);
}

// FundamentalValue ----------------------------------------------------------------------

FundamentalValue::FundamentalValue(bool in_value)
    : Value(TYPE_BOOLEAN), boolean_value_(in_value) {}

FundamentalValue::FundamentalValue(int in_value)
    : Value(TYPE_INTEGER), integer_value_(in_value) {}

FundamentalValue::FundamentalValue(double in_value)
    : Value(TYPE_DOUBLE), double_value_(in_value) {
  // Replacing NaN also keeps Equals consistent: NaN compares unequal to itself, so a node holding
  // it would differ from its own copy.
  if (!std::isfinite(double_value_)) {
    NOTREACHED() << "Non-finite (i.e. NaN or positive/negative infinity) "
                 << "values cannot be represented in JSON";
    double_value_ = 0.0;
  }
}

FundamentalValue::~FundamentalValue() {}

bool FundamentalValue::GetAsBoolean(bool* out_value) const {
  if (!IsType(TYPE_BOOLEAN))
    return false;
  if (out_value)
    *out_value = boolean_value_;
  return true;
}

bool FundamentalValue::GetAsInteger(int* out_value) const {
  if (!IsType(TYPE_INTEGER))
    return false;
  if (out_value)
    *out_value = integer_value_;
  return true;
}

bool FundamentalValue::GetAsDouble(double* out_value) const {
  if (IsType(TYPE_DOUBLE)) {
    if (out_value)
      *out_value = double_value_;
    return true;
  }
  // The conversion goes one way only: an integer node 3 can be read as 3.0, but GetAsInteger
  // refuses a double node even when it holds 3.0.
  if (IsType(TYPE_INTEGER)) {
    if (out_value)
      *out_value = static_cast<double>(integer_value_);
    return true;
  }
  return false;
}

Value* FundamentalValue::DeepCopy() const {
  switch (GetType()) {
    case TYPE_BOOLEAN:
      return CreateBooleanValue(boolean_value_);
    case TYPE_INTEGER:
      return CreateIntegerValue(integer_value_);
    case TYPE_DOUBLE:
      return CreateDoubleValue(double_value_);
    default:
      NOTREACHED();
      return nullptr;
  }
}

bool FundamentalValue::Equals(const Value* other) const {
  // Equal tags make the downcast below valid and ensure that both nodes use the same union member.
  if (other->GetType() != GetType())
    return false;
  const FundamentalValue* fundamental = static_cast<const FundamentalValue*>(other);
  switch (GetType()) {
    case TYPE_BOOLEAN:
      return boolean_value_ == fundamental->boolean_value_;
    case TYPE_INTEGER:
      return integer_value_ == fundamental->integer_value_;
    case TYPE_DOUBLE:
      return double_value_ == fundamental->double_value_;
    default:
      NOTREACHED();
      return false;
  }
}

// StringValue ---------------------------------------------------------------------------

StringValue::StringValue(const std::string& in_value)
    : Value(TYPE_STRING), value_(in_value) {
  DCHECK(IsStringUTF8(in_value));
}

// An unpaired surrogate in |in_value| becomes U+FFFD on the way to UTF-8, so reading the text back
// as UTF-16 may not give the original units.
StringValue::StringValue(const string16& in_value)
    : Value(TYPE_STRING), value_(UTF16ToUTF8(in_value)) {}

StringValue::~StringValue() {}

bool StringValue::GetAsString(std::string* out_value) const {
  if (out_value)
    *out_value = value_;
  return true;
}

bool StringValue::GetAsString(string16* out_value) const {
  // The UTF-16 form is rebuilt from |value_| on each call that asks for it; nothing is cached.
  if (out_value)
    *out_value = UTF8ToUTF16(value_);
  return true;
}

Value* StringValue::DeepCopy() const {
  return CreateStringValue(value_);
}

bool StringValue::Equals(const Value* other) const {
  if (!other->IsType(TYPE_STRING))
    return false;
  return value_ == static_cast<const StringValue*>(other)->value_;
}

// BinaryValue ---------------------------------------------------------------------------

// static
BinaryValue* BinaryValue::Create(char* buffer, size_t size) {
  if (!buffer)
    return nullptr;
  return new BinaryValue(buffer, size);
}

// static
BinaryValue* BinaryValue::CreateWithCopiedBuffer(const char* buffer, size_t size) {
  if (!buffer)
    return nullptr;
  // A size of 0 still yields a non-null array, so the constructor's check holds and an empty
  // buffer stays distinct from the null result.
  char* buffer_copy = new char[size];
  if (size)
    memcpy(buffer_copy, buffer, size);
  return new BinaryValue(buffer_copy, size);
}

BinaryValue::BinaryValue(char* buffer, size_t size)
    : Value(TYPE_BINARY), buffer_(buffer), size_(size) {
  DCHECK(buffer_);
}

BinaryValue::~BinaryValue() {
  DCHECK(buffer_);
}

Value* BinaryValue::DeepCopy() const {
  // Both factories turn a null buffer away before constructing, so a copy does not take the null
  // return of CreateWithCopiedBuffer.
  return CreateWithCopiedBuffer(buffer_.get(), size_);
}

bool BinaryValue::Equals(const Value* other) const {
  if (!other->IsType(TYPE_BINARY))
    return false;
  const BinaryValue* binary = static_cast<const BinaryValue*>(other);
  if (binary->size_ != size_)
    return false;
  // The sizes match by now, so |size_| bounds the read of both buffers.
  return size_ == 0 || memcmp(buffer_.get(), binary->buffer_.get(), size_) == 0;
}

// DictionaryValue -----------------------------------------------------------------------

DictionaryValue::DictionaryValue() : Value(TYPE_DICTIONARY) {}

DictionaryValue::~DictionaryValue() {
  Clear();
}

bool DictionaryValue::HasKey(const std::string& key) const {
  DCHECK(IsStringUTF8(key));
  ValueMap::const_iterator current_entry = dictionary_.find(key);
  // Entries are expected to be non-null: SetWithoutPathExpansion refuses null, and the typed
  // getters, DeepCopy and Equals use the stored pointers without a test.
  DCHECK((current_entry == dictionary_.end()) || current_entry->second);
  return current_entry != dictionary_.end();
}

void DictionaryValue::Clear() {
  // Deleting a child container runs its own destructor, so the call depth grows with the nesting
  // of the tree. Pointers borrowed from the subtree dangle afterwards.
  dictionary_.clear();
}

void DictionaryValue::Set(const std::string& path, Value* in_value) {
  DCHECK(IsStringUTF8(path));
  DCHECK(in_value);
  if (!in_value)
    return;

  std::string current_path(path);
  DictionaryValue* current_dictionary = this;
  // Each pass cuts off the key before the first dot and steps into its dictionary. For "a.b.c" the
  // passes handle "a" and "b", and the remaining "c" is the key stored after the loop. A trailing
  // dot leaves an empty last key: "a." stores under "" inside "a".
  for (size_t delimiter_position = current_path.find('.');
       delimiter_position != std::string::npos;
       delimiter_position = current_path.find('.')) {
    std::string key(current_path, 0, delimiter_position);
    DictionaryValue* child_dictionary = nullptr;
    // This fails both for a missing key and for one that holds another type. In the second case
    // the store below deletes the old value with its whole subtree.
    if (!current_dictionary->GetDictionaryWithoutPathExpansion(key, &child_dictionary)) {
      child_dictionary = new DictionaryValue;
      // The parent owns the new dictionary from here on; the raw pointer remains usable for the
      // next step because the map entry keeps the node alive.
      current_dictionary->SetWithoutPathExpansion(key, child_dictionary);
    }
    current_dictionary = child_dictionary;
    current_path.erase(0, delimiter_position + 1);
  }

  current_dictionary->SetWithoutPathExpansion(current_path, in_value);
}

// The typed setters allocate the node and pass it straight to Set, so the caller has nothing to
// free.
void DictionaryValue::SetBoolean(const std::string& path, bool in_value) {
  Set(path, CreateBooleanValue(in_value));
}

void DictionaryValue::SetInteger(const std::string& path, int in_value) {
  Set(path, CreateIntegerValue(in_value));
}

void DictionaryValue::SetDouble(const std::string& path, double in_value) {
  Set(path, CreateDoubleValue(in_value));
}

void DictionaryValue::SetString(const std::string& path, const std::string& in_value) {
  Set(path, CreateStringValue(in_value));
}

void DictionaryValue::SetString(const std::string& path, const string16& in_value) {
  Set(path, CreateStringValue(in_value));
}

void DictionaryValue::SetWithoutPathExpansion(const std::string& key, Value* in_value) {
  DCHECK(in_value);
  if (!in_value)
    return;
  // The lookup comes first because emplace does not overwrite an existing key, and the unique_ptr
  // made for the call could then delete |in_value| instead of storing it.
  ValueMap::iterator current_entry = dictionary_.find(key);
  if (current_entry == dictionary_.end()) {
    dictionary_.emplace(key, std::unique_ptr<Value>(in_value));
    return;
  }
  // Storing a node again in its own place keeps it.
  Value* stored = current_entry->second.get();
  DCHECK(stored != in_value);
  // Resetting a unique_ptr to the pointer it already holds would delete the node and leave the
  // entry dangling.
  if (stored != in_value)
    current_entry->second.reset(in_value);
}

// Constness does not reach through the unique_ptr: a const dictionary still hands out a mutable
// node, and changes made through it alter this tree.
bool DictionaryValue::Get(const std::string& path, Value** out_value) const {
  DCHECK(IsStringUTF8(path));
  std::string current_path(path);
  const DictionaryValue* current_dictionary = this;
  // The walk mirrors Set but creates nothing, so a missing or non-dictionary component ends it
  // with false. As the path is split at every dot, a key stored whole as "a.b" is not found here;
  // the search is for "b" inside "a".
  for (size_t delimiter_position = current_path.find('.');
       delimiter_position != std::string::npos;
       delimiter_position = current_path.find('.')) {
    DictionaryValue* child_dictionary = nullptr;
    if (!current_dictionary->GetDictionaryWithoutPathExpansion(
            current_path.substr(0, delimiter_position), &child_dictionary)) {
      return false;
    }
    current_dictionary = child_dictionary;
    current_path.erase(0, delimiter_position + 1);
  }

  // Only this last step writes |out_value|, so a path that breaks off earlier leaves it untouched.
  return current_dictionary->GetWithoutPathExpansion(current_path, out_value);
}

// Get decides whether the node exists and the node decides whether it holds the wanted kind; the
// caller sees false in both cases. The getters for the other scalar kinds work the same way.
bool DictionaryValue::GetBoolean(const std::string& path, bool* out_value) const {
  Value* value = nullptr;
  if (!Get(path, &value))
    return false;
  return value->GetAsBoolean(out_value);
}

bool DictionaryValue::GetInteger(const std::string& path, int* out_value) const {
  Value* value = nullptr;
  if (!Get(path, &value))
    return false;
  return value->GetAsInteger(out_value);
}

bool DictionaryValue::GetDouble(const std::string& path, double* out_value) const {
  Value* value = nullptr;
  if (!Get(path, &value))
    return false;
  return value->GetAsDouble(out_value);
}

bool DictionaryValue::GetString(const std::string& path, std::string* out_value) const {
  Value* value = nullptr;
  if (!Get(path, &value))
    return false;
  return value->GetAsString(out_value);
}

bool DictionaryValue::GetString(const std::string& path, string16* out_value) const {
  Value* value = nullptr;
  if (!Get(path, &value))
    return false;
  return value->GetAsString(out_value);
}

bool DictionaryValue::GetStringASCII(const std::string& path,
                                     std::string* out_value) const {
  // Reading into a local keeps |out_value| unchanged when the text is found but is not ASCII.
  std::string out;
  if (!GetString(path, &out))
    return false;

  if (!IsStringASCII(out)) {
    NOTREACHED();
    return false;
  }

  DCHECK(out_value);
  if (out_value)
    out_value->swap(out);
  return true;
}

bool DictionaryValue::GetBinary(const std::string& path, BinaryValue** out_value) const {
  Value* value = nullptr;
  // static_cast checks nothing at run time, so the tag must be tested before it. The order of the
  // two tests matters as well: |value| is still null when Get fails.
  if (!Get(path, &value) || !value->IsType(TYPE_BINARY))
    return false;
  if (out_value)
    *out_value = static_cast<BinaryValue*>(value);
  return true;
}

bool DictionaryValue::GetDictionary(const std::string& path,
                                    DictionaryValue** out_value) const {
  Value* value = nullptr;
  if (!Get(path, &value) || !value->IsType(TYPE_DICTIONARY))
    return false;
  if (out_value)
    *out_value = static_cast<DictionaryValue*>(value);
  return true;
}

bool DictionaryValue::GetList(const std::string& path, ListValue** out_value) const {
  Value* value = nullptr;
  if (!Get(path, &value) || !value->IsType(TYPE_LIST))
    return false;
  if (out_value)
    *out_value = static_cast<ListValue*>(value);
  return true;
}

// The other lookups end here, with or without a path. The key is compared byte for byte, so dots
// in it have no meaning.
bool DictionaryValue::GetWithoutPathExpansion(const std::string& key,
                                              Value** out_value) const {
  DCHECK(IsStringUTF8(key));
  ValueMap::const_iterator entry = dictionary_.find(key);
  if (entry == dictionary_.end())
    return false;
  if (out_value)
    *out_value = entry->second.get();
  return true;
}

bool DictionaryValue::GetIntegerWithoutPathExpansion(const std::string& key,
                                                     int* out_value) const {
  Value* value = nullptr;
  if (!GetWithoutPathExpansion(key, &value))
    return false;
  return value->GetAsInteger(out_value);
}

bool DictionaryValue::GetDoubleWithoutPathExpansion(const std::string& key,
                                                    double* out_value) const {
  Value* value = nullptr;
  if (!GetWithoutPathExpansion(key, &value))
    return false;
  return value->GetAsDouble(out_value);
}

bool DictionaryValue::GetStringWithoutPathExpansion(const std::string& key,
                                                    std::string* out_value) const {
  Value* value = nullptr;
  if (!GetWithoutPathExpansion(key, &value))
    return false;
  return value->GetAsString(out_value);
}

bool DictionaryValue::GetStringWithoutPathExpansion(const std::string& key,
                                                    string16* out_value) const {
  Value* value = nullptr;
  if (!GetWithoutPathExpansion(key, &value))
    return false;
  return value->GetAsString(out_value);
}

// Set, Get and the merge use this to go down one level. A missing key and a value of another type
// give the same false, which those callers treat alike.
bool DictionaryValue::GetDictionaryWithoutPathExpansion(
    const std::string& key,
    DictionaryValue** out_value) const {
  Value* value = nullptr;
  if (!GetWithoutPathExpansion(key, &value) || !value->IsType(TYPE_DICTIONARY))
    return false;
  if (out_value)
    *out_value = static_cast<DictionaryValue*>(value);
  return true;
}

bool DictionaryValue::GetListWithoutPathExpansion(const std::string& key,
                                                  ListValue** out_value) const {
  Value* value = nullptr;
  if (!GetWithoutPathExpansion(key, &value) || !value->IsType(TYPE_LIST))
    return false;
  if (out_value)
    *out_value = static_cast<ListValue*>(value);
  return true;
}

bool DictionaryValue::Remove(const std::string& path, Value** out_value) {
  DCHECK(IsStringUTF8(path));
  std::string current_path(path);
  DictionaryValue* current_dictionary = this;
  // The last dot separates the parent's path from the key to remove: "a.b.c" gives the parent
  // "a.b" and the key "c". Without a dot the entry is removed from this dictionary.
  size_t delimiter_position = current_path.rfind('.');
  if (delimiter_position != std::string::npos) {
    if (!GetDictionary(current_path.substr(0, delimiter_position), &current_dictionary))
      return false;
    current_path.erase(0, delimiter_position + 1);
  }

  // Only the named entry goes; a parent that becomes empty through the removal stays in the tree.
  return current_dictionary->RemoveWithoutPathExpansion(current_path, out_value);
}

bool DictionaryValue::RemoveWithoutPathExpansion(const std::string& key,
                                                 Value** out_value) {
  DCHECK(IsStringUTF8(key));
  ValueMap::iterator entry = dictionary_.find(key);
  if (entry == dictionary_.end())
    return false;
  // Moving the node out first lets the map entry be erased without deleting the node. If the
  // caller does not take it, |value| deletes it on return.
  std::unique_ptr<Value> value = std::move(entry->second);
  dictionary_.erase(entry);
  if (out_value)
    *out_value = value.release();
  return true;
}

void DictionaryValue::MergeDictionary(const DictionaryValue* dictionary) {
  // The merge replaces entries of this dictionary, which may hold
  // |dictionary|: it works from a copy taken first.
  std::unique_ptr<Value> copy(dictionary->DeepCopy());
  // The cast holds because DeepCopy of a dictionary makes a dictionary. |copy| still owns whatever
  // the merge leaves behind and deletes it on return.
  MergeOwnedDictionary(static_cast<DictionaryValue*>(copy.get()));
}

// Merging {"a":{"y":3},"b":{"z":4}} into {"a":{"x":1},"b":2} gives
// {"a":{"x":1,"y":3},"b":{"z":4}}: "a" is a dictionary on both sides and is merged, while "b" is
// replaced. Lists are replaced too, not joined.
void DictionaryValue::MergeOwnedDictionary(DictionaryValue* source) {
  for (ValueMap::iterator it = source->dictionary_.begin();
       it != source->dictionary_.end(); ++it) {
    if (it->second->IsType(TYPE_DICTIONARY)) {
      DictionaryValue* sub_dictionary = nullptr;
      if (GetDictionaryWithoutPathExpansion(it->first, &sub_dictionary)) {
        // The nested source dictionary stays in |source|; only its entries are taken, so it must
        // not be released here.
        sub_dictionary->MergeOwnedDictionary(
            static_cast<DictionaryValue*>(it->second.get()));
        continue;
      }
    }
    // release() leaves a null pointer under this key in |source|, which is why |source| must not
    // be read or copied after the merge, only destroyed. The map itself is not altered, so the
    // iterator stays valid.
    SetWithoutPathExpansion(it->first, it->second.release());
  }
}

DictionaryValue* DictionaryValue::DeepCopyWithoutEmptyChildren() const {
  Value* copy = CopyWithoutEmptyChildren(this);
  // Null means that nothing survived the pruning, and a new empty dictionary takes its place.
  // Otherwise the copy has the type of this node, which makes the cast valid.
  return copy ? static_cast<DictionaryValue*>(copy) : new DictionaryValue;
}

Value* DictionaryValue::DeepCopy() const {
  DictionaryValue* result = new DictionaryValue;
  // Keys are stored whole; Set would turn a key such as "a.b" into nested dictionaries and the
  // copy would no longer equal its source.
  for (ValueMap::const_iterator it = dictionary_.begin(); it != dictionary_.end(); ++it)
    result->SetWithoutPathExpansion(it->first, it->second->DeepCopy());
  return result;
}

bool DictionaryValue::Equals(const Value* other) const {
  if (!other->IsType(TYPE_DICTIONARY))
    return false;
  const DictionaryValue* other_dictionary = static_cast<const DictionaryValue*>(other);
  ValueMap::const_iterator lhs = dictionary_.begin();
  ValueMap::const_iterator rhs = other_dictionary->dictionary_.begin();
  // Both maps are sorted by key, so equal dictionaries line up entry by entry whatever order they
  // were filled in. The first differing key or value settles the result.
  while (lhs != dictionary_.end() && rhs != other_dictionary->dictionary_.end()) {
    if (lhs->first != rhs->first || !lhs->second->Equals(rhs->second.get()))
      return false;
    ++lhs;
    ++rhs;
  }
  // One map may run out first: {"a":1} against {"a":1,"b":2} leaves the loop with |rhs| still on
  // "b", and the result is false.
  return lhs == dictionary_.end() && rhs == other_dictionary->dictionary_.end();
}

// ListValue -----------------------------------------------------------------------------

ListValue::ListValue() : Value(TYPE_LIST) {}

ListValue::~ListValue() {
  Clear();
}

void ListValue::Clear() {
  list_.clear();
}

bool ListValue::Set(size_t index, Value* in_value) {
  if (!in_value)
    return false;

  // With 2 elements and index 5, nulls fill positions 2 to 4 and the value lands at 5, for a size
  // of 6. With an index equal to the size no padding is added.
  if (index >= list_.size()) {
    // Pad out with null values so that the indices stay dense.
    while (list_.size() < index)
      list_.emplace_back(CreateNullValue());
    list_.emplace_back(in_value);
    return true;
  }

  // Storing a node again in its own place keeps it.
  Value* stored = list_[index].get();
  DCHECK(stored != in_value);
  // As in the dictionary, a reset to the pointer already held would delete the very node being
  // stored.
  if (stored != in_value)
    list_[index].reset(in_value);
  return true;
}

// The position is checked here for all the getters below. The pointer handed out belongs to the
// element, not to its slot, so it survives shifts and reallocation of the vector but not removal
// of the element.
bool ListValue::Get(size_t index, Value** out_value) const {
  if (index >= list_.size())
    return false;
  if (out_value)
    *out_value = list_[index].get();
  return true;
}

// An index out of range and an element of another kind both give false, and |out_value| is then
// left as it was.
bool ListValue::GetBoolean(size_t index, bool* out_value) const {
  Value* value = nullptr;
  if (!Get(index, &value))
    return false;
  return value->GetAsBoolean(out_value);
}

bool ListValue::GetInteger(size_t index, int* out_value) const {
  Value* value = nullptr;
  if (!Get(index, &value))
    return false;
  return value->GetAsInteger(out_value);
}

bool ListValue::GetDouble(size_t index, double* out_value) const {
  Value* value = nullptr;
  if (!Get(index, &value))
    return false;
  return value->GetAsDouble(out_value);
}

bool ListValue::GetString(size_t index, std::string* out_value) const {
  Value* value = nullptr;
  if (!Get(index, &value))
    return false;
  return value->GetAsString(out_value);
}

bool ListValue::GetString(size_t index, string16* out_value) const {
  Value* value = nullptr;
  if (!Get(index, &value))
    return false;
  return value->GetAsString(out_value);
}

bool ListValue::GetBinary(size_t index, BinaryValue** out_value) const {
  Value* value = nullptr;
  // The tag test guards the static_cast, and it runs only when Get has filled in |value|.
  if (!Get(index, &value) || !value->IsType(TYPE_BINARY))
    return false;
  if (out_value)
    *out_value = static_cast<BinaryValue*>(value);
  return true;
}

bool ListValue::GetDictionary(size_t index, DictionaryValue** out_value) const {
  Value* value = nullptr;
  if (!Get(index, &value) || !value->IsType(TYPE_DICTIONARY))
    return false;
  if (out_value)
    *out_value = static_cast<DictionaryValue*>(value);
  return true;
}

bool ListValue::GetList(size_t index, ListValue** out_value) const {
  Value* value = nullptr;
  if (!Get(index, &value) || !value->IsType(TYPE_LIST))
    return false;
  if (out_value)
    *out_value = static_cast<ListValue*>(value);
  return true;
}

bool ListValue::Remove(size_t index, Value** out_value) {
  if (index >= list_.size())
    return false;
  std::unique_ptr<Value> value = std::move(list_[index]);
  // The slot is already null when it is erased, so the node survives in |value|. Later elements
  // move down by one, which a caller removing inside an index loop has to allow for.
  list_.erase(list_.begin() + index);
  if (out_value)
    *out_value = value.release();
  return true;
}

bool ListValue::Remove(const Value& value, size_t* index) {
  for (ValueVector::iterator it = list_.begin(); it != list_.end(); ++it) {
    // Elements are matched by content, not by address, so |value| need not be in the list. If it
    // is itself the matching element, it is deleted here and must not be used afterwards.
    if ((*it)->Equals(&value)) {
      // The position is computed before the erase, which invalidates |it|; for the same reason the
      // function returns without continuing the loop.
      const size_t previous_index = it - list_.begin();
      list_.erase(it);
      if (index)
        *index = previous_index;
      return true;
    }
  }
  return false;
}

void ListValue::Append(Value* in_value) {
  DCHECK(in_value);
  if (!in_value)
    return;
  // The node is stored without a search for duplicates; AppendIfNotPresent makes that check.
  list_.emplace_back(in_value);
}

bool ListValue::AppendIfNotPresent(Value* in_value) {
  DCHECK(in_value);
  if (!in_value)
    return false;
  // Each call compares against the elements one by one, and containers are compared in depth, so
  // filling a long list this way takes quadratic time. Integer 1 and double 1.0 count as different
  // and can both be present.
  for (const std::unique_ptr<Value>& element : list_) {
    if (element->Equals(in_value))
      return false;
  }
  list_.emplace_back(in_value);
  return true;
}

bool ListValue::Insert(size_t index, Value* in_value) {
  DCHECK(in_value);
  // An index equal to the size is allowed and appends. Unlike Set, this does not pad: with 2
  // elements, index 3 is refused.
  if (!in_value || index > list_.size())
    return false;
  // Elements from |index| on move up by one, and iterators obtained earlier may no longer be
  // valid.
  list_.emplace(list_.begin() + index, in_value);
  return true;
}

// Lets code that holds a plain Value reach the list without testing the tag or casting, as the
// base version returns false for the other types.
bool ListValue::GetAsList(ListValue** out_value) {
  if (out_value)
    *out_value = this;
  return true;
}

bool ListValue::GetAsList(const ListValue** out_value) const {
  if (out_value)
    *out_value = this;
  return true;
}

Value* ListValue::DeepCopy() const {
  ListValue* result = new ListValue;
  // Appending in iteration order keeps each copy at the index of its source, and |result| owns
  // every copy as soon as it is made.
  for (const std::unique_ptr<Value>& element : list_)
    result->Append(element->DeepCopy());
  return result;
}

bool ListValue::Equals(const Value* other) const {
  if (!other->IsType(TYPE_LIST))
    return false;
  const ListValue* other_list = static_cast<const ListValue*>(other);
  // With the sizes equal, one index can run over both vectors below without a second bound check.
  if (other_list->list_.size() != list_.size())
    return false;
  for (size_t i = 0; i < list_.size(); ++i) {
    if (!list_[i]->Equals(other_list->list_[i].get()))
      return false;
  }
  return true;
}

// ValueSerializer -----------------------------------------------------------------------

ValueSerializer::~ValueSerializer() {}

}  // namespace base
