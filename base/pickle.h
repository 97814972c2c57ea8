// Pickle serialises values into one flat byte record and reads them back in
// the same order.
//
// The record is a header, whose first 32-bit word holds the payload size,
// followed by the payload, in which every value starts on a 4-byte boundary
// and the padding after a value is zero. Everything is in the machine's byte
// order. Sizes and longs take 4 bytes in the record, and wide strings 2 bytes
// per UTF-16 unit, so records keep one layout on every target.
//
// A pickle either owns its buffer, which grows as values are written, or is a
// read-only view over bytes that the caller owns and keeps alive (a received
// record). A view whose bytes do not form a record is rejected: every read from
// it fails and a copy of it is an empty pickle. Writes to any read-only view
// fail and leave the viewed bytes alone.
//
// Readers take a cursor that the caller keeps, starting as null:
//
//   void* iter = nullptr;
//   int value;
//   std::string text;
//   if (!pickle.ReadInt(&iter, &value) || !pickle.ReadString(&iter, &text))
//     return false;
//
// A pickle is used by one thread at a time; several readers may share a pickle
// that nobody writes, each with its own cursor.
#ifndef BASE_PICKLE_H_
#define BASE_PICKLE_H_

#include <stddef.h>

#include <string>

#include "base/basictypes.h"
#include "base/logging.h"
#include "base/string16.h"

class Pickle {
 public:
  // The start of every record. A larger header (a multiple of 4 bytes) begins
  // with this one; its further bytes belong to whoever asked for it.
  struct Header {
    uint32 payload_size;
  };

  // Allocation granularity in bytes, and the largest header size a writable
  // pickle is meant to be built with.
  static const int kPayloadUnit = 64;

  // The capacity of a read-only view.
  static const size_t kCapacityReadOnly = static_cast<size_t>(-1);

  // The longest wide string, in UTF-16 units, that a record can carry.
  static const int kMaxWStringLength = 0x3FFFFFFF;

  // An empty owning pickle with a 4-byte header.
  Pickle();

  // An empty owning pickle whose header is |header_size| rounded up to a
  // multiple of 4 (at least 4). The header bytes after the size word are zero
  // until the owner fills them in through headerT().
  explicit Pickle(int header_size);

  // A read-only view over |data_len| bytes that stay owned by the caller and
  // must outlive the pickle. The view is rejected (see above) when the bytes
  // are fewer than 4, or the size word leaves a header that is empty, longer
  // than the data or not a multiple of 4.
  Pickle(const char* data, int data_len);

  // Owning deep copies of the serialised form.
  Pickle(const Pickle& other);
  Pickle& operator=(const Pickle& other);

  virtual ~Pickle();

  // The serialised form: the header and the payload, without the padding after
  // the last value. Null and 0 for a rejected view.
  const void* data() const { return header_; }
  size_t size() const { return header_ ? header_size_ + payload_size() : 0; }

  size_t payload_size() const;
  const char* payload() const;
  const char* end_of_payload() const;

  // The header of a pickle built with a larger header; |T| must start with
  // Header and have the header's size.
  template <class T>
  T* headerT() {
    DCHECK_EQ(header_size_, sizeof(T));
    return reinterpret_cast<T*>(header_);
  }
  template <class T>
  const T* headerT() const {
    DCHECK_EQ(header_size_, sizeof(T));
    return reinterpret_cast<const T*>(header_);
  }

  // Readers. Each returns false, leaving the output and the cursor as they
  // were, when the value does not lie whole inside the payload. A read of a
  // length-prefixed value that fails after its length word has moved the
  // cursor past that word.
  [[nodiscard]] bool ReadBool(void** iter, bool* result) const;
  [[nodiscard]] bool ReadInt(void** iter, int* result) const;
  [[nodiscard]] bool ReadLong(void** iter, long* result) const;
  [[nodiscard]] bool ReadSize(void** iter, size_t* result) const;
  [[nodiscard]] bool ReadUInt16(void** iter, uint16* result) const;
  [[nodiscard]] bool ReadUInt32(void** iter, uint32* result) const;
  [[nodiscard]] bool ReadInt64(void** iter, int64* result) const;
  [[nodiscard]] bool ReadUInt64(void** iter, uint64* result) const;
  // An int that must not be negative (a negative value is stored and false
  // returned).
  [[nodiscard]] bool ReadLength(void** iter, int* result) const;
  [[nodiscard]] bool ReadString(void** iter, std::string* result) const;
  [[nodiscard]] bool ReadWString(void** iter, base::string16* result) const;
  // Points |*data| at |length| bytes inside the payload (no copy).
  [[nodiscard]] bool ReadBytes(void** iter, const char** data, int length) const;
  // A block written by WriteData: its length and a pointer into the payload.
  [[nodiscard]] bool ReadData(void** iter, const char** data, int* length) const;

  // Writers. Each returns false when the buffer cannot grow, the value does
  // not fit its field in the record, or the pickle is read-only.
  bool WriteBool(bool value) { return WriteInt(value ? 1 : 0); }
  bool WriteInt(int value) { return WriteBytes(&value, sizeof(value)); }
  // Fails for a value outside the 32-bit range.
  bool WriteLong(long value);
  // Fails for a value above 4294967295.
  bool WriteSize(size_t value);
  bool WriteUInt16(uint16 value) { return WriteBytes(&value, sizeof(value)); }
  bool WriteUInt32(uint32 value) { return WriteBytes(&value, sizeof(value)); }
  bool WriteInt64(int64 value) { return WriteBytes(&value, sizeof(value)); }
  bool WriteUInt64(uint64 value) { return WriteBytes(&value, sizeof(value)); }
  // The length as an int, then the bytes. When the bytes cannot be written
  // the length word stays written.
  bool WriteString(const std::string& value);
  // The length in UTF-16 units as an int, then 2 bytes per unit; at most
  // kMaxWStringLength units.
  bool WriteWString(const base::string16& value);
  // The length as an int, then the bytes; false for a negative length.
  bool WriteData(const char* data, int length);
  // |data_len| bytes, then zero padding to the next multiple of 4.
  bool WriteBytes(const void* data, int data_len);

  // Writes a length word and reserves room for |length| bytes after it, which
  // the caller fills in through the returned pointer (valid until the next
  // write). Only one block may be reserved per pickle. Null on failure.
  char* ReserveWriteData(int length);

  // Shortens the reserved block to |new_length| bytes (0 to its current
  // length; anything else changes nothing). The block must be the last thing
  // written.
  void TrimWriteData(int new_length);

  // Where the record of |header_size| header bytes that starts at |start|
  // ends, or null when it does not lie whole before |end|.
  static const char* FindEnd(size_t header_size, const char* start, const char* end);

  // The smallest multiple of |alignment| not below |i|.
  static size_t AlignInt(size_t i, int alignment) {
    return i + (alignment - (i % alignment)) % alignment;
  }

 protected:
  // Sets the capacity to |new_capacity| rounded up to a multiple of
  // kPayloadUnit. False, with nothing changed, when memory runs out. Ends the
  // process for a read-only pickle.
  bool Resize(size_t new_capacity);

  // Claims |length| bytes at the next 4-byte boundary of the payload, growing
  // the buffer as needed, and returns where they start; null on failure.
  char* ClaimWriteSpace(size_t length);

  // Whether |length| bytes starting at |cursor| lie inside the payload.
  bool CursorHasRoom(const void* cursor, int length) const;

  // Bytes allocated for the buffer; kCapacityReadOnly for a read-only view.
  size_t capacity() const { return capacity_; }

 private:
  // The cursor of a read of |length| bytes, or null when there is no room.
  // Starts a null cursor at the payload.
  const char* BeginRead(void** iter, int length) const;
  void set_payload_size(size_t size);
  void InitOwning(size_t header_size);
  void CopyFrom(const Pickle& other);
  bool read_only() const { return capacity_ == kCapacityReadOnly; }

  Header* header_;
  size_t header_size_;
  size_t capacity_;
  size_t variable_buffer_offset_;
};

#endif  // BASE_PICKLE_H_
