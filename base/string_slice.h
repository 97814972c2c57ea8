// A non-owning view of narrow characters: a pointer and a byte count.
//
// StringSlice is cheap to copy and is passed by value. It does not own the
// bytes it views: they must outlive the slice. Positions and lengths are
// unsigned 32-bit; "not found" is StringSlice::npos (0xFFFFFFFF), which is not
// the same value as std::string::npos, so compare search results with
// StringSlice::npos.
#ifndef BASE_STRING_SLICE_H_
#define BASE_STRING_SLICE_H_

#include <stddef.h>

#include <iosfwd>
#include <string>

#include "base/basictypes.h"

namespace base {

class StringSlice {
 public:
  typedef uint32 size_type;
  static const size_type npos = 0xFFFFFFFFu;

  StringSlice() : ptr_(nullptr), length_(0) {}
  // A NUL-terminated text; a null pointer gives an empty slice.
  StringSlice(const char* str);  // NOLINT(runtime/explicit)
  // Views the string's bytes, embedded NULs included; no copy is made.
  StringSlice(const std::string& str)  // NOLINT(runtime/explicit)
      : ptr_(str.data()), length_(static_cast<size_type>(str.size())) {}
  StringSlice(const char* data, size_t length)
      : ptr_(data), length_(static_cast<size_type>(length)) {}

  const char* data() const { return ptr_; }
  size_type size() const { return length_; }
  size_type length() const { return length_; }
  bool empty() const { return length_ == 0; }

  const char* begin() const { return ptr_; }
  const char* end() const { return ptr_ + length_; }
  char operator[](size_type i) const { return ptr_[i]; }

  void clear() {
    ptr_ = nullptr;
    length_ = 0;
  }
  void set(const char* data, size_t length) {
    ptr_ = data;
    length_ = static_cast<size_type>(length);
  }

  // Compares |n| bytes of |p| and |q| as unsigned values: -1, 0 or 1.
  static int compare(const char* p, const char* q, size_type n);
  // Byte-wise comparison; a proper prefix orders first.
  int compare(StringSlice other) const;

  std::string as_string() const { return std::string(ptr_ ? ptr_ : "", length_); }
  // Replaces |target|'s content with the viewed bytes.
  void AssignTo(std::string* target) const;
  // Appends the viewed bytes to |target|.
  void AppendTo(std::string* target) const;

  // At most |n| bytes from |pos|; |pos| is clamped to the length.
  StringSlice substr(size_type pos, size_type n = npos) const;
  // Copies min(n, size() - pos) bytes from |pos| to |buf|; returns the count.
  size_type copy(char* buf, size_type n, size_type pos = 0) const;

  bool starts_with(StringSlice x) const {
    return length_ >= x.length_ && compare(ptr_, x.ptr_, x.length_) == 0;
  }
  bool ends_with(StringSlice x) const {
    return length_ >= x.length_ &&
           compare(ptr_ + (length_ - x.length_), x.ptr_, x.length_) == 0;
  }

  // Searches in the manner of std::string; every one returns npos when
  // nothing is found.
  size_type find(char c, size_type pos = 0) const;
  size_type find(StringSlice s, size_type pos = 0) const;
  size_type rfind(char c, size_type pos = npos) const;
  size_type rfind(StringSlice s, size_type pos = npos) const;

  // An empty |set| gives npos for find_first_of and find_last_of, 0 for
  // find_first_not_of and the last position (at or before |pos|) for
  // find_last_not_of. A |pos| beyond the end means the last byte for the
  // find_last forms.
  size_type find_first_of(char c, size_type pos = 0) const { return find(c, pos); }
  size_type find_first_of(StringSlice set, size_type pos = 0) const;
  size_type find_first_not_of(char c, size_type pos = 0) const;
  size_type find_first_not_of(StringSlice set, size_type pos = 0) const;
  size_type find_last_of(char c, size_type pos = npos) const { return rfind(c, pos); }
  size_type find_last_of(StringSlice set, size_type pos = npos) const;
  size_type find_last_not_of(char c, size_type pos = npos) const;
  size_type find_last_not_of(StringSlice set, size_type pos = npos) const;

 private:
  const char* ptr_;
  size_type length_;
};

bool operator==(StringSlice x, StringSlice y);
inline bool operator!=(StringSlice x, StringSlice y) {
  return !(x == y);
}
inline bool operator<(StringSlice x, StringSlice y) {
  return x.compare(y) < 0;
}

// Writes the viewed bytes as they are.
std::ostream& operator<<(std::ostream& o, StringSlice slice);

}  // namespace base

#endif  // BASE_STRING_SLICE_H_
