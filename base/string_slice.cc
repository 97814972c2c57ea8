/*
 * Implements comparison, copying and searching over a borrowed pointer and length, byte by byte
 * and without regard to encoding or NULs. Searches answer with a position counted from the start
 * of the slice, not from the starting position they were given, or with npos. The set searches
 * hand a one-byte set to the matching character search and turn a larger set into a table, so that
 * each byte costs one lookup. An empty slice may hold a null pointer, so empty cases are settled
 * before the pointer reaches a library call.
 */
#include "base/string_slice.h"

#include <string.h>

#include <algorithm>
#include <ostream>

namespace base {

namespace {

// A 256-entry membership table for the bytes of |set|.
void BuildLookupTable(StringSlice set, bool* table) {
  memset(table, 0, 256 * sizeof(bool));
  // The cast keeps the index within 0 to 255: where char is signed, the byte 0xE9 would be -23 and
  // land in front of the table.
  for (StringSlice::size_type i = 0; i < set.size(); ++i)
    table[static_cast<unsigned char>(set[i])] = true;
}

}  // namespace

// The class only declares the constant; this definition gives it storage, which is needed where it
// is bound to a reference.
const StringSlice::size_type StringSlice::npos;

StringSlice::StringSlice(const char* str)
    : ptr_(str), length_(str ? static_cast<size_type>(strlen(str)) : 0) {}

// static
int StringSlice::compare(const char* p, const char* q, size_type n) {
  // A default-constructed slice has a null pointer, which must not reach memcmp even with a count
  // of zero.
  if (n == 0)
    return 0;
  int r = memcmp(p, q, n);
  // memcmp promises only the sign of its result, so it is reduced to -1, 0 or 1.
  return r < 0 ? -1 : (r > 0 ? 1 : 0);
}

int StringSlice::compare(StringSlice other) const {
  // The shared length decides first: "ab" and "abc" tie over two bytes, and only then do the
  // lengths count.
  int r = compare(ptr_, other.ptr_, std::min(length_, other.length_));
  if (r == 0 && length_ != other.length_)
    r = length_ < other.length_ ? -1 : 1;
  return r;
}

void StringSlice::AssignTo(std::string* target) const {
  if (empty())
    target->clear();
  else
    target->assign(ptr_, length_);
}

void StringSlice::AppendTo(std::string* target) const {
  if (!empty())
    target->append(ptr_, length_);
}

StringSlice StringSlice::substr(size_type pos, size_type n) const {
  if (pos > length_)
    pos = length_;
  // Written as a subtraction because pos + n would wrap for the default n. With length 5, pos 3
  // and n npos, n becomes 2.
  if (n > length_ - pos)
    n = length_ - pos;
  return StringSlice(ptr_ + pos, n);
}

StringSlice::size_type StringSlice::copy(char* buf, size_type n, size_type pos) const {
  if (pos > length_)
    pos = length_;
  // A position at or past the end copies nothing and returns 0. No terminating NUL is written.
  size_type count = std::min(n, length_ - pos);
  if (count)
    memcpy(buf, ptr_ + pos, count);
  return count;
}

StringSlice::size_type StringSlice::find(char c, size_type pos) const {
  if (pos >= length_)
    return npos;
  const void* hit = memchr(ptr_ + pos, c, length_ - pos);
  return hit ? static_cast<size_type>(static_cast<const char*>(hit) - ptr_) : npos;
}

StringSlice::size_type StringSlice::find(StringSlice s, size_type pos) const {
  // The first test keeps the unsigned subtraction in the second from wrapping.
  if (pos > length_ || s.length_ > length_ - pos)
    return npos;
  // An empty needle is found where the search starts, even at the very end of the slice.
  if (s.empty())
    return pos;
  const char* result =
      std::search(ptr_ + pos, ptr_ + length_, s.ptr_, s.ptr_ + s.length_);
  return result == ptr_ + length_ ? npos : static_cast<size_type>(result - ptr_);
}

StringSlice::size_type StringSlice::rfind(char c, size_type pos) const {
  if (length_ == 0)
    return npos;
  // The index is unsigned, so "i >= 0" would always hold; the loop instead leaves after testing
  // position 0, before the decrement can wrap.
  for (size_type i = std::min(pos, length_ - 1);; --i) {
    if (ptr_[i] == c)
      return i;
    if (i == 0)
      break;
  }
  return npos;
}

StringSlice::size_type StringSlice::rfind(StringSlice s, size_type pos) const {
  if (length_ < s.length_)
    return npos;
  // The last position at which s still fits: length 5 and a two-byte s give at most 3, so memcmp
  // stays inside the slice.
  size_type start = std::min(pos, length_ - s.length_);
  if (s.empty())
    return start;
  for (size_type i = start;; --i) {
    if (memcmp(ptr_ + i, s.ptr_, s.length_) == 0)
      return i;
    if (i == 0)
      break;
  }
  return npos;
}

StringSlice::size_type StringSlice::find_first_of(StringSlice set, size_type pos) const {
  if (length_ == 0 || set.length_ == 0)
    return npos;
  if (set.length_ == 1)
    return find(set.ptr_[0], pos);
  bool table[256];
  BuildLookupTable(set, table);
  for (size_type i = pos; i < length_; ++i) {
    if (table[static_cast<unsigned char>(ptr_[i])])
      return i;
  }
  return npos;
}

StringSlice::size_type StringSlice::find_first_not_of(char c, size_type pos) const {
  for (size_type i = pos; i < length_; ++i) {
    if (ptr_[i] != c)
      return i;
  }
  return npos;
}

StringSlice::size_type StringSlice::find_first_not_of(StringSlice set,
                                                      size_type pos) const {
  if (length_ == 0)
    return npos;
  if (set.length_ == 0)
    return 0;
  if (set.length_ == 1)
    return find_first_not_of(set.ptr_[0], pos);
  bool table[256];
  BuildLookupTable(set, table);
  for (size_type i = pos; i < length_; ++i) {
    if (!table[static_cast<unsigned char>(ptr_[i])])
      return i;
  }
  return npos;
}

StringSlice::size_type StringSlice::find_last_of(StringSlice set, size_type pos) const {
  if (length_ == 0 || set.length_ == 0)
    return npos;
  if (set.length_ == 1)
    return rfind(set.ptr_[0], pos);
  bool table[256];
  BuildLookupTable(set, table);
  for (size_type i = std::min(pos, length_ - 1);; --i) {
    if (table[static_cast<unsigned char>(ptr_[i])])
      return i;
    if (i == 0)
      break;
  }
  return npos;
}

StringSlice::size_type StringSlice::find_last_not_of(char c, size_type pos) const {
  if (length_ == 0)
    return npos;
  for (size_type i = std::min(pos, length_ - 1);; --i) {
    if (ptr_[i] != c)
      return i;
    if (i == 0)
      break;
  }
  return npos;
}

StringSlice::size_type StringSlice::find_last_not_of(StringSlice set,
                                                     size_type pos) const {
  if (length_ == 0)
    return npos;
  // Clamped before the empty-set case, which returns this position as it is.
  size_type i = std::min(pos, length_ - 1);
  if (set.length_ == 0)
    return i;
  if (set.length_ == 1)
    return find_last_not_of(set.ptr_[0], pos);
  bool table[256];
  BuildLookupTable(set, table);
  for (;; --i) {
    if (!table[static_cast<unsigned char>(ptr_[i])])
      return i;
    if (i == 0)
      break;
  }
  return npos;
}

bool operator==(StringSlice x, StringSlice y) {
  // Sizes are compared first, so the byte comparison sees equal lengths only.
  return x.size() == y.size() && StringSlice::compare(x.data(), y.data(), x.size()) == 0;
}

std::ostream& operator<<(std::ostream& o, StringSlice slice) {
  // An unformatted write, so the stream's field width and fill do not apply.
  if (!slice.empty())
    o.write(slice.data(), slice.size());
  return o;
}

}  // namespace base
