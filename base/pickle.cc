/*
 * Writes values into a growable byte record and reads them back through a cursor held by the
 * caller. Writers go through WriteBytes or ReserveWriteData to ClaimWriteSpace, which aligns,
 * grows the buffer and updates the size word; readers go through BeginRead, which checks the room
 * and advances the cursor. Ownership is encoded in capacity_: the read-only value marks borrowed
 * bytes, which are neither written by the writers nor freed. Values must be read in the order and
 * with the types they were written.
 */
#include "base/pickle.h"

#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <limits>
#include <utility>

namespace {

// Cursors and ends are compared as integers, because ordering pointers that may not belong to one
// buffer has no reliable meaning.
uintptr_t Address(const void* pointer) {
  return reinterpret_cast<uintptr_t>(pointer);
}

}  // namespace

// static
const int Pickle::kPayloadUnit;
const size_t Pickle::kCapacityReadOnly;
const int Pickle::kMaxWStringLength;

Pickle::Pickle()
    : header_(nullptr), header_size_(0), capacity_(0), variable_buffer_offset_(0) {
  InitOwning(sizeof(Header));
}

Pickle::Pickle(int header_size)
    : header_(nullptr), header_size_(0), capacity_(0), variable_buffer_offset_(0) {
  DCHECK(static_cast<size_t>(header_size) >= sizeof(Header));
  DCHECK(header_size <= kPayloadUnit);
  // A header without room for the size word would let the payload overwrite it.
  size_t size = header_size < static_cast<int>(sizeof(Header))
                    ? sizeof(Header)
                    : AlignInt(static_cast<size_t>(header_size), sizeof(uint32));
  // A header_size of 10 gives 12 bytes here, and 2 gives 4. ClaimWriteSpace and WriteBytes count
  // on the header being a multiple of 4.
  InitOwning(size);
}

Pickle::Pickle(const char* data, int data_len)
    : header_(reinterpret_cast<Header*>(const_cast<char*>(data))),
      header_size_(0),
      capacity_(kCapacityReadOnly),
      variable_buffer_offset_(0) {
  bool valid = false;
  if (data && data_len >= static_cast<int>(sizeof(Header))) {
    uint32 payload;
    // Copied rather than dereferenced, since the caller's bytes may start at any address.
    memcpy(&payload, data, sizeof(payload));
    // The header is whatever the payload does not fill: 20 bytes with a size word of 12 leave a
    // header of 8. A size word above data_len wraps the subtraction to a value larger than
    // data_len, which the first test below rejects. A non-zero multiple of 4 also guarantees that
    // the payload starts after the size word.
    header_size_ = static_cast<size_t>(data_len) - payload;
    valid = header_size_ <= static_cast<size_t>(data_len) &&
            header_size_ == AlignInt(header_size_, sizeof(uint32)) && header_size_ != 0;
  }
  if (!valid) {
    header_size_ = 0;
    header_ = nullptr;
  }
}

Pickle::Pickle(const Pickle& other)
    : header_(nullptr), header_size_(0), capacity_(0), variable_buffer_offset_(0) {
  CopyFrom(other);
}

Pickle& Pickle::operator=(const Pickle& other) {
  if (this == &other) {
    NOTREACHED();
    return *this;
  }
  // The copy is made before this pickle lets go of its bytes, which |other|
  // may be viewing. A read-only view is forgotten, never freed.
  Pickle copy(other);
  std::swap(header_, copy.header_);
  std::swap(header_size_, copy.header_size_);
  std::swap(capacity_, copy.capacity_);
  // All four fields change hands together, so the destructor of the temporary sees the old
  // capacity and can tell whether the old bytes are to be freed.
  std::swap(variable_buffer_offset_, copy.variable_buffer_offset_);
  return *this;
}

Pickle::~Pickle() {
  if (!read_only())
    free(header_);
}

void Pickle::InitOwning(size_t header_size) {
  header_size_ = header_size;
  variable_buffer_offset_ = 0;
  // header_ is null here, so realloc inside Resize acts as a plain allocation.
  bool resized = Resize(std::max(header_size, static_cast<size_t>(kPayloadUnit)));
  CHECK(resized);
  // The allocation is uninitialised. Zeroing the header also sets the payload size to 0, which the
  // first ClaimWriteSpace reads.
  memset(header_, 0, header_size_);
}

void Pickle::CopyFrom(const Pickle& other) {
  if (!other.header_) {
    // A rejected view has nothing to copy; its copy is an empty pickle.
    InitOwning(sizeof(Header));
    return;
  }
  header_size_ = other.header_size_;
  size_t size = other.size();
  // capacity_ is still 0 at this point, so the copy owns its buffer even when the source is a
  // read-only view.
  bool resized = Resize(size);
  CHECK(resized);
  memcpy(header_, other.header_, size);
  // Stored as an offset, so it stays right in the new buffer and TrimWriteData works on the copy.
  variable_buffer_offset_ = other.variable_buffer_offset_;
}

size_t Pickle::payload_size() const {
  if (!header_)
    return 0;
  uint32 size;
  memcpy(&size, header_, sizeof(size));
  return size;
}

void Pickle::set_payload_size(size_t size) {
  // The value must fit 32 bits; ClaimWriteSpace checks that before calling.
  uint32 value = static_cast<uint32>(size);
  memcpy(header_, &value, sizeof(value));
}

const char* Pickle::payload() const {
  if (!header_)
    return nullptr;
  return reinterpret_cast<const char*>(header_) + header_size_;
}

const char* Pickle::end_of_payload() const {
  if (!header_)
    return nullptr;
  return payload() + payload_size();
}

bool Pickle::CursorHasRoom(const void* cursor, int length) const {
  if (length < 0 || !header_)
    return false;
  uintptr_t at = Address(cursor);
  uintptr_t end = Address(end_of_payload());
  if (at < Address(header_) || at > end)
    return false;
  // Comparing with the bytes left avoids adding length to the cursor, which could overflow. The
  // test above has already ensured that the subtraction does not go below zero.
  return end - at >= static_cast<size_t>(length);
}

// Common first step of the readers: checks the room for the value alone, then advances by its
// padded size. Take the string "abcde" as the only value: the payload is 4 + 5 = 9 bytes, and
// reading it moves the cursor from 4 to 12, three past the end, where CursorHasRoom refuses
// further reads. On failure a non-null cursor stays where it was.
const char* Pickle::BeginRead(void** iter, int length) const {
  DCHECK(iter);
  if (!iter || !header_)
    return nullptr;
  if (!*iter)
    *iter = const_cast<char*>(payload());
  if (!CursorHasRoom(*iter, length))
    return nullptr;
  const char* cursor = static_cast<const char*>(*iter);
  // The cursor may end up to 3 bytes past the payload; later reads then fail.
  *iter = reinterpret_cast<void*>(Address(cursor) + AlignInt(length, sizeof(uint32)));
  return cursor;
}

bool Pickle::ReadBool(void** iter, bool* result) const {
  int tmp;
  if (!ReadInt(iter, &tmp))
    return false;
  // clang-format off
  DCHECK(0==tmp || 1==tmp);
  // clang-format on
  *result = tmp != 0;
  return true;
}

bool Pickle::ReadInt(void** iter, int* result) const {
  const char* cursor = BeginRead(iter, sizeof(*result));
  if (!cursor)
    return false;
  memcpy(result, cursor, sizeof(*result));
  return true;
}

bool Pickle::ReadLong(void** iter, long* result) const {
  // Signed, so a negative value keeps its sign when widened to long.
  int32 value;
  const char* cursor = BeginRead(iter, sizeof(value));
  if (!cursor)
    return false;
  memcpy(&value, cursor, sizeof(value));
  *result = value;
  return true;
}

bool Pickle::ReadSize(void** iter, size_t* result) const {
  // Unsigned, so values from 2147483648 up are not sign-extended into huge sizes.
  uint32 value;
  const char* cursor = BeginRead(iter, sizeof(value));
  if (!cursor)
    return false;
  memcpy(&value, cursor, sizeof(value));
  *result = value;
  return true;
}

bool Pickle::ReadUInt16(void** iter, uint16* result) const {
  // Needs only 2 bytes of room but advances the cursor by 4, matching the padding that WriteBytes
  // adds.
  const char* cursor = BeginRead(iter, sizeof(*result));
  if (!cursor)
    return false;
  memcpy(result, cursor, sizeof(*result));
  return true;
}

bool Pickle::ReadUInt32(void** iter, uint32* result) const {
  const char* cursor = BeginRead(iter, sizeof(*result));
  if (!cursor)
    return false;
  memcpy(result, cursor, sizeof(*result));
  return true;
}

bool Pickle::ReadInt64(void** iter, int64* result) const {
  const char* cursor = BeginRead(iter, sizeof(*result));
  if (!cursor)
    return false;
  memcpy(result, cursor, sizeof(*result));
  return true;
}

bool Pickle::ReadUInt64(void** iter, uint64* result) const {
  const char* cursor = BeginRead(iter, sizeof(*result));
  if (!cursor)
    return false;
  memcpy(result, cursor, sizeof(*result));
  return true;
}

bool Pickle::ReadLength(void** iter, int* result) const {
  if (!ReadInt(iter, result))
    return false;
  return *result >= 0;
}

bool Pickle::ReadString(void** iter, std::string* result) const {
  int length;
  if (!ReadInt(iter, &length) || length < 0)
    return false;
  // The length is checked against the payload before anything is allocated, so a corrupt length
  // word cannot cause a huge allocation.
  const char* cursor = BeginRead(iter, length);
  if (!cursor)
    return false;
  result->assign(cursor, length);
  return true;
}

bool Pickle::ReadWString(void** iter, base::string16* result) const {
  int length;
  if (!ReadInt(iter, &length) || length < 0 || length > kMaxWStringLength)
    return false;
  // With the limit checked above, the product is at most 0x7FFFFFFE and fits an int.
  const char* cursor = BeginRead(iter, length * static_cast<int>(sizeof(base::char16)));
  if (!cursor)
    return false;
  // Filled by memcpy because the cursor may not be aligned for char16, and swapped in at the end
  // so that the output changes only on success.
  base::string16 text(static_cast<size_t>(length), 0);
  if (length > 0)
    memcpy(&text[0], cursor, length * sizeof(base::char16));
  result->swap(text);
  return true;
}

bool Pickle::ReadBytes(void** iter, const char** data, int length) const {
  DCHECK(iter);
  DCHECK(data);
  if (!data)
    return false;
  *data = nullptr;
  if (length < 0)
    return false;
  // The pointer handed out refers to the pickle's own buffer or the viewed bytes; a later write
  // may move an owned buffer and leave it dangling.
  const char* cursor = BeginRead(iter, length);
  if (!cursor)
    return false;
  *data = cursor;
  return true;
}

bool Pickle::ReadData(void** iter, const char** data, int* length) const {
  DCHECK(iter);
  DCHECK(data);
  DCHECK(length);
  if (!data || !length)
    return false;
  *length = 0;
  *data = nullptr;
  if (!ReadInt(iter, length) || *length < 0)
    return false;
  // When the block itself does not fit, |*length| keeps the value read and |*data| is null, so
  // callers must go by the return value.
  return ReadBytes(iter, data, *length);
}

bool Pickle::WriteLong(long value) {
  // Where long is 64 bits wide, a value such as 2147483648 is refused here instead of being cut to
  // 32 bits.
  if (value < std::numeric_limits<int32>::min() ||
      value > std::numeric_limits<int32>::max())
    return false;
  int32 narrow = static_cast<int32>(value);
  return WriteBytes(&narrow, sizeof(narrow));
}

bool Pickle::WriteSize(size_t value) {
  if (value > kuint32max)
    return false;
  uint32 narrow = static_cast<uint32>(value);
  return WriteBytes(&narrow, sizeof(narrow));
}

bool Pickle::WriteString(const std::string& value) {
  if (value.size() > static_cast<size_t>(std::numeric_limits<int>::max()))
    return false;
  int length = static_cast<int>(value.size());
  if (!WriteInt(length))
    return false;
  return WriteBytes(value.data(), length);
}

bool Pickle::WriteWString(const base::string16& value) {
  if (value.size() > static_cast<size_t>(kMaxWStringLength))
    return false;
  int length = static_cast<int>(value.size());
  if (!WriteInt(length))
    return false;
  return WriteBytes(value.data(), length * static_cast<int>(sizeof(base::char16)));
}

bool Pickle::WriteData(const char* data, int length) {
  return length >= 0 && WriteInt(length) && WriteBytes(data, length);
}

bool Pickle::WriteBytes(const void* data, int data_len) {
  DCHECK(capacity_ != kCapacityReadOnly) << "oops: pickle is readonly";
  // This test keeps writers off viewed bytes; ClaimWriteSpace has no such check of its own.
  if (read_only() || data_len < 0)
    return false;
  char* dest = ClaimWriteSpace(data_len);
  if (!dest)
    return false;
  // An empty write may come with a null pointer, which memcpy must not be given.
  if (data_len > 0)
    memcpy(dest, data, data_len);
  // The padding is not counted in the payload size: 5 bytes raise it by 5 and 3 zero bytes follow.
  // They fit without a further check, because header size and offset are multiples of 4 and the
  // capacity is a multiple of 64.
  memset(dest + data_len, 0, AlignInt(data_len, sizeof(uint32)) - data_len);
  return true;
}

char* Pickle::ReserveWriteData(int length) {
  DCHECK_EQ(variable_buffer_offset_, 0U)
      << "There can only be one variable buffer in a Pickle";
  // WriteInt goes first and also turns away read-only views, so ClaimWriteSpace is reached only
  // for an owned buffer.
  if (length < 0 || !WriteInt(length))
    return nullptr;
  char* data = ClaimWriteSpace(length);
  if (!data)
    return nullptr;
  // The position of the length word, kept as an offset because growth can move the buffer. With a
  // 4-byte header and nothing written before, the word is at 4 and the data at 8, so 4 is stored.
  // It can't be 0, which therefore means that no block is reserved.
  variable_buffer_offset_ = data - reinterpret_cast<char*>(header_) - sizeof(int);
  memset(data + length, 0, AlignInt(length, sizeof(uint32)) - length);
  return data;
}

void Pickle::TrimWriteData(int new_length) {
  DCHECK_NE(variable_buffer_offset_, 0U);
  if (variable_buffer_offset_ == 0 || read_only())
    return;
  char* length_word = reinterpret_cast<char*>(header_) + variable_buffer_offset_;
  int current;
  memcpy(&current, length_word, sizeof(current));
  if (new_length < 0 || new_length > current) {
    NOTREACHED() << "Invalid length in TrimWriteData.";
    return;
  }
  // Cutting a block from 10 to 6 bytes lowers the payload size by 4. The cut is taken from the end
  // of the payload, hence the rule that the block comes last.
  set_payload_size(payload_size() - (current - new_length));
  memcpy(length_word, &new_length, sizeof(new_length));
  char* block_end = length_word + sizeof(int) + new_length;
  // Bytes of the old content that now fall into the padding are cleared: 2 of them for a new
  // length of 6.
  memset(block_end, 0, AlignInt(new_length, sizeof(uint32)) - new_length);
}

// static
const char* Pickle::FindEnd(size_t header_size, const char* start, const char* end) {
  DCHECK(header_size == AlignInt(header_size, sizeof(uint32)));
  DCHECK(header_size <= static_cast<size_t>(kPayloadUnit));
  uintptr_t first = Address(start);
  uintptr_t last = Address(end);
  if (last < first || last - first < sizeof(Header))
    return nullptr;
  uint32 payload;
  memcpy(&payload, start, sizeof(payload));
  // Integer arithmetic lets the test below notice a wrap-around. With a 4-byte header and a size
  // word of 12, the record ends 16 bytes after |start|, and it is accepted when |end| is at or
  // beyond that point.
  uintptr_t payload_start = first + header_size;
  uintptr_t payload_end = payload_start + payload;
  if (payload_start < first || payload_end < payload_start || payload_end > last)
    return nullptr;
  return end - (last - payload_end);
}

bool Pickle::Resize(size_t new_capacity) {
  CHECK_NE(capacity_, kCapacityReadOnly);
  new_capacity = AlignInt(new_capacity, kPayloadUnit);
  // When realloc fails, the old block stays valid and header_ still points to it. When it succeeds
  // the block may have moved, so pointers into the old one are dead.
  void* buffer = realloc(header_, new_capacity);
  if (!buffer)
    return false;
  header_ = static_cast<Header*>(buffer);
  capacity_ = new_capacity;
  return true;
}

char* Pickle::ClaimWriteSpace(size_t length) {
  // The previous value may have ended off a boundary: with a payload of 5, claiming 4 bytes starts
  // at offset 8 and makes the payload 12.
  size_t offset = AlignInt(payload_size(), sizeof(uint32));
  size_t new_payload_size = offset + length;
  // The size word of the record is 32 bits wide.
  if (new_payload_size > kuint32max)
    return nullptr;
  size_t needed = header_size_ + new_payload_size;
  // At least doubling keeps the number of reallocations low over many small writes: capacity 64
  // with 70 needed becomes 128.
  if (needed > capacity_ && !Resize(std::max(capacity_ * 2, needed)))
    return nullptr;
  // Updated only after growth has succeeded, so a failed claim leaves the record as it was.
  set_payload_size(new_payload_size);
  return reinterpret_cast<char*>(header_) + header_size_ + offset;
}
