/*
 * Pins down the byte layout that Pickle writes and the way its readers, views, copies and buffer
 * growth behave. A record is a header, whose first four bytes hold the payload size, followed by
 * values that start at multiples of four. Writers append to a pickle that owns its buffer, while a
 * pickle built from a pointer and a length is a read-only view that takes its header size from the
 * length minus the payload size. Readers share a cursor that starts as null and moves forward with
 * each value, so reads must follow the order of the writes. Many cases spell out whole records as
 * bytes, in little-endian order.
 */
#include "base/pickle.h"

#include <string.h>

#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "gtest/gtest.h"

namespace {

typedef std::vector<unsigned char> Bytes;

// Copies the header along with the payload, so a comparison also covers the size word and any
// extra header bytes.
Bytes SerialisedForm(const Pickle& pickle) {
  const unsigned char* data = static_cast<const unsigned char*>(pickle.data());
  return Bytes(data, data + pickle.size());
}

std::string AsString(const Bytes& bytes) {
  return std::string(bytes.begin(), bytes.end());
}

// Exposes the capacity for the growth tests.
class InspectablePickle : public Pickle {
 public:
  InspectablePickle() = default;
  explicit InspectablePickle(int header_size) : Pickle(header_size) {}
  using Pickle::capacity;
};

// The writer gets a fresh pickle with the default header, and the expected bytes are the complete
// record, size word first.
struct LayoutCase {
  const char* name;
  std::function<bool(Pickle*)> write;
  Bytes expected;
};

TEST(PickleTest, WritersProduceTheRecordLayout) {
  // Padding is counted only once another value follows. A lone uint16 gives a payload of 2, but
  // with an int after it the payload is 2 + 2 padding + 4 = 8. Strings and data carry a length
  // word first, which counts 16-bit units for wide strings, while WriteBytes adds none.
  const LayoutCase cases[] = {
      {"empty", [](Pickle*) { return true; }, {0, 0, 0, 0}},
      {"int", [](Pickle* p) { return p->WriteInt(7); }, {4, 0, 0, 0, 7, 0, 0, 0}},
      {"negative int",
       [](Pickle* p) { return p->WriteInt(-2); },
       {4, 0, 0, 0, 0xFE, 0xFF, 0xFF, 0xFF}},
      {"bools",
       [](Pickle* p) { return p->WriteBool(true) && p->WriteBool(false); },
       {8, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0}},
      {"long is 4 bytes",
       [](Pickle* p) { return p->WriteLong(-3L) && p->WriteLong(0x7FFFFFFFL); },
       {8, 0, 0, 0, 0xFD, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F}},
      {"size is 4 bytes",
       [](Pickle* p) { return p->WriteSize(0x01020304u); },
       {4, 0, 0, 0, 4, 3, 2, 1}},
      {"uint16 then int",
       [](Pickle* p) { return p->WriteUInt16(0x1234) && p->WriteInt(5); },
       {8, 0, 0, 0, 0x34, 0x12, 0, 0, 5, 0, 0, 0}},
      {"uint16 last",
       [](Pickle* p) { return p->WriteUInt16(0xBEEF); },
       {2, 0, 0, 0, 0xEF, 0xBE}},
      {"uint32",
       [](Pickle* p) { return p->WriteUInt32(0xDEADBEEFu); },
       {4, 0, 0, 0, 0xEF, 0xBE, 0xAD, 0xDE}},
      {"int64",
       [](Pickle* p) { return p->WriteInt64(-2); },
       {8, 0, 0, 0, 0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
      {"uint64",
       [](Pickle* p) { return p->WriteUInt64(0x0102030405060708ull); },
       {8, 0, 0, 0, 8, 7, 6, 5, 4, 3, 2, 1}},
      {"string",
       [](Pickle* p) { return p->WriteString("abc"); },
       {7, 0, 0, 0, 3, 0, 0, 0, 'a', 'b', 'c'}},
      {"string then int",
       [](Pickle* p) { return p->WriteString("abc") && p->WriteInt(1); },
       {12, 0, 0, 0, 3, 0, 0, 0, 'a', 'b', 'c', 0, 1, 0, 0, 0}},
      {"empty string",
       [](Pickle* p) { return p->WriteString(""); },
       {4, 0, 0, 0, 0, 0, 0, 0}},
      {"wide string",
       [](Pickle* p) { return p->WriteWString(u"h\u00e9"); },
       {8, 0, 0, 0, 2, 0, 0, 0, 'h', 0, 0xE9, 0}},
      {"odd wide string then int",
       [](Pickle* p) { return p->WriteWString(u"\u4e2d") && p->WriteInt(9); },
       {12, 0, 0, 0, 1, 0, 0, 0, 0x2D, 0x4E, 0, 0, 9, 0, 0, 0}},
      {"data",
       [](Pickle* p) { return p->WriteData("xy", 2); },
       {6, 0, 0, 0, 2, 0, 0, 0, 'x', 'y'}},
      {"bytes then int",
       [](Pickle* p) { return p->WriteBytes("pq", 2) && p->WriteInt(3); },
       {8, 0, 0, 0, 'p', 'q', 0, 0, 3, 0, 0, 0}},
      {"five bytes",
       [](Pickle* p) { return p->WriteBytes("12345", 5); },
       {5, 0, 0, 0, '1', '2', '3', '4', '5'}},
  };
  for (const LayoutCase& c : cases) {
    SCOPED_TRACE(c.name);
    Pickle pickle;
    ASSERT_TRUE(c.write(&pickle));
    EXPECT_EQ(c.expected, SerialisedForm(pickle));
    EXPECT_EQ(c.expected.size() - 4, pickle.payload_size());
  }
}

TEST(PickleTest, PaddingAfterAValueIsZero) {
  Pickle pickle;
  ASSERT_TRUE(pickle.WriteString("abc"));
  EXPECT_EQ(7u, pickle.payload_size());
  // The length word and "abc" fill payload bytes 0 to 6. Byte 7 lies past the payload size but
  // inside the buffer, and it must already be zero, or old memory contents would end up in the
  // record once another value follows.
  EXPECT_EQ(0, pickle.payload()[7]);
  ASSERT_TRUE(pickle.WriteBytes("\xff", 1));
  EXPECT_EQ(9u, pickle.payload_size());
  // The new byte sits at offset 8, after the padding. Offsets 9 to 11 are not part of the payload
  // yet and are zero as well.
  EXPECT_EQ(0, memcmp(pickle.payload() + 8, "\xff\0\0\0", 4));
}

TEST(PickleTest, LargerHeaderIsRoundedAndZeroed) {
  // A header of 10 is rounded up to 12, so eight zero bytes stand between the size word and the
  // int.
  Pickle pickle(10);
  ASSERT_TRUE(pickle.WriteInt(0x11223344));
  EXPECT_EQ((Bytes{4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x44, 0x33, 0x22, 0x11}),
            SerialisedForm(pickle));
  EXPECT_EQ(static_cast<const char*>(pickle.data()) + 12, pickle.payload());
  EXPECT_EQ(pickle.payload() + 4, pickle.end_of_payload());

  struct CustomHeader : Pickle::Header {
    int tag;
  };
  Pickle tagged(sizeof(CustomHeader));
  tagged.headerT<CustomHeader>()->tag = 42;
  ASSERT_TRUE(tagged.WriteInt(1));
  // The view is not told the header size. It works it out from the record: 12 bytes in total less
  // a payload of 4 leaves 8, which covers the size word and the tag.
  Pickle view(static_cast<const char*>(tagged.data()), static_cast<int>(tagged.size()));
  EXPECT_EQ(42, view.headerT<CustomHeader>()->tag);
  void* iter = nullptr;
  int value = 0;
  EXPECT_TRUE(view.ReadInt(&iter, &value));
  EXPECT_EQ(1, value);
}

TEST(PickleTest, HeaderBelowTheSizeWordIsWidened) {
  // Each of these sizes must end up as the 4-byte header, since the size word has to fit whatever
  // the caller asks for.
  for (int header_size : {0, 1, 3, -8}) {
    SCOPED_TRACE(header_size);
    Pickle pickle(header_size);
    ASSERT_TRUE(pickle.WriteInt(5));
    EXPECT_EQ((Bytes{4, 0, 0, 0, 5, 0, 0, 0}), SerialisedForm(pickle));
  }
}

TEST(PickleTest, HeaderAboveThePayloadUnitLiesInsideTheBuffer) {
  // The header alone outgrows the usual first 64 bytes, so the buffer starts at the next multiple,
  // 128. The size is 100 before anything is written because it includes the header.
  InspectablePickle pickle(100);
  EXPECT_EQ(128u, pickle.capacity());
  EXPECT_EQ(100u, pickle.size());
  ASSERT_TRUE(pickle.WriteInt(3));
  Pickle view(static_cast<const char*>(pickle.data()), static_cast<int>(pickle.size()));
  void* iter = nullptr;
  int value = 0;
  EXPECT_TRUE(view.ReadInt(&iter, &value));
  EXPECT_EQ(3, value);
}

TEST(PickleTest, ReadsBackEveryType) {
  Pickle pickle;
  ASSERT_TRUE(pickle.WriteBool(true));
  ASSERT_TRUE(pickle.WriteInt(-17));
  ASSERT_TRUE(pickle.WriteLong(-2000000000L));
  // This value is above the int32 maximum but still fits the 4-byte field, so reading it back as
  // signed would give a wrong size.
  ASSERT_TRUE(pickle.WriteSize(4000000000u));
  ASSERT_TRUE(pickle.WriteUInt16(65535));
  ASSERT_TRUE(pickle.WriteUInt32(0xFFFFFFFEu));
  ASSERT_TRUE(pickle.WriteInt64(std::numeric_limits<int64>::min()));
  ASSERT_TRUE(pickle.WriteUInt64(std::numeric_limits<uint64>::max()));
  ASSERT_TRUE(pickle.WriteInt(12));
  // The explicit length of 10 keeps the text after the zero byte, which shows that the length word
  // and not a terminator ends the string.
  ASSERT_TRUE(pickle.WriteString(std::string("nul\0inside", 10)));
  // The last character takes two UTF-16 units, and both must survive.
  ASSERT_TRUE(pickle.WriteWString(u"wide \u00fc\U0001F600"));
  ASSERT_TRUE(pickle.WriteData("block", 5));
  ASSERT_TRUE(pickle.WriteBytes("raw", 3));
  ASSERT_TRUE(pickle.WriteBool(false));

  // Read from the owning pickle and from a view over its serialised form.
  Pickle view(static_cast<const char*>(pickle.data()), static_cast<int>(pickle.size()));
  for (const Pickle* source : {&pickle, &view}) {
    void* iter = nullptr;
    bool b = false;
    int i = 0;
    long l = 0;
    size_t s = 0;
    uint16 u16 = 0;
    uint32 u32 = 0;
    int64 i64 = 0;
    uint64 u64 = 0;
    std::string text;
    base::string16 wide;
    const char* data = nullptr;
    int length = 0;
    EXPECT_TRUE(source->ReadBool(&iter, &b));
    EXPECT_TRUE(b);
    EXPECT_TRUE(source->ReadInt(&iter, &i));
    EXPECT_EQ(-17, i);
    EXPECT_TRUE(source->ReadLong(&iter, &l));
    EXPECT_EQ(-2000000000L, l);
    EXPECT_TRUE(source->ReadSize(&iter, &s));
    EXPECT_EQ(4000000000u, s);
    EXPECT_TRUE(source->ReadUInt16(&iter, &u16));
    EXPECT_EQ(65535, u16);
    EXPECT_TRUE(source->ReadUInt32(&iter, &u32));
    EXPECT_EQ(0xFFFFFFFEu, u32);
    EXPECT_TRUE(source->ReadInt64(&iter, &i64));
    EXPECT_EQ(std::numeric_limits<int64>::min(), i64);
    EXPECT_TRUE(source->ReadUInt64(&iter, &u64));
    EXPECT_EQ(std::numeric_limits<uint64>::max(), u64);
    // There is no matching writer for ReadLength. It reads the plain int 12 written above.
    EXPECT_TRUE(source->ReadLength(&iter, &i));
    EXPECT_EQ(12, i);
    EXPECT_TRUE(source->ReadString(&iter, &text));
    EXPECT_EQ(std::string("nul\0inside", 10), text);
    EXPECT_TRUE(source->ReadWString(&iter, &wide));
    EXPECT_EQ(u"wide \u00fc\U0001F600", wide);
    EXPECT_TRUE(source->ReadData(&iter, &data, &length));
    EXPECT_EQ("block", std::string(data, length));
    // ReadData hands out a pointer into the payload and not a copy, so the pointer is good only as
    // long as the record's buffer stays in place.
    EXPECT_GE(data, source->payload());
    EXPECT_LT(data, source->end_of_payload());
    EXPECT_TRUE(source->ReadBytes(&iter, &data, 3));
    EXPECT_EQ("raw", std::string(data, 3));
    EXPECT_TRUE(source->ReadBool(&iter, &b));
    EXPECT_FALSE(b);
    // The cursor has used up the payload, so one more read must fail.
    EXPECT_FALSE(source->ReadInt(&iter, &i));
  }
}

TEST(PickleTest, ReadsFromAnUnalignedView) {
  Pickle pickle;
  ASSERT_TRUE(pickle.WriteInt64(0x0102030405060708ll));
  ASSERT_TRUE(pickle.WriteWString(u"ok"));
  // The extra byte in front moves the record off its natural alignment, so readers that simply
  // dereferenced a cast pointer could fault on some processors.
  std::string buffer =
      "x" + std::string(static_cast<const char*>(pickle.data()), pickle.size());
  Pickle view(buffer.data() + 1, static_cast<int>(pickle.size()));
  void* iter = nullptr;
  int64 value = 0;
  base::string16 wide;
  EXPECT_TRUE(view.ReadInt64(&iter, &value));
  EXPECT_EQ(0x0102030405060708ll, value);
  EXPECT_TRUE(view.ReadWString(&iter, &wide));
  EXPECT_EQ(u"ok", wide);
}

// One reader per value type; each reads into a local and reports success.
struct ReaderCase {
  const char* name;
  // For the length-prefixed types this is just the length word, because a zero length needs
  // nothing after it. For uint16 it is 2, although the cursor advances by 4 when more data
  // follows.
  int bytes;  // bytes the value needs
  std::function<bool(const Pickle&, void**)> read;
};

std::vector<ReaderCase> Readers() {
  return {
      {"bool", 4,
       [](const Pickle& p, void** it) {
         bool v;
         return p.ReadBool(it, &v);
       }},
      {"int", 4,
       [](const Pickle& p, void** it) {
         int v;
         return p.ReadInt(it, &v);
       }},
      {"long", 4,
       [](const Pickle& p, void** it) {
         long v;
         return p.ReadLong(it, &v);
       }},
      {"length", 4,
       [](const Pickle& p, void** it) {
         int v;
         return p.ReadLength(it, &v);
       }},
      {"size", 4,
       [](const Pickle& p, void** it) {
         size_t v;
         return p.ReadSize(it, &v);
       }},
      {"uint16", 2,
       [](const Pickle& p, void** it) {
         uint16 v;
         return p.ReadUInt16(it, &v);
       }},
      {"uint32", 4,
       [](const Pickle& p, void** it) {
         uint32 v;
         return p.ReadUInt32(it, &v);
       }},
      {"int64", 8,
       [](const Pickle& p, void** it) {
         int64 v;
         return p.ReadInt64(it, &v);
       }},
      {"uint64", 8,
       [](const Pickle& p, void** it) {
         uint64 v;
         return p.ReadUInt64(it, &v);
       }},
      {"string", 4,
       [](const Pickle& p, void** it) {
         std::string v;
         return p.ReadString(it, &v);
       }},
      {"wstring", 4,
       [](const Pickle& p, void** it) {
         base::string16 v;
         return p.ReadWString(it, &v);
       }},
      {"data", 4,
       [](const Pickle& p, void** it) {
         const char* d;
         int n;
         return p.ReadData(it, &d, &n);
       }},
      {"bytes", 3,
       [](const Pickle& p, void** it) {
         const char* d;
         return p.ReadBytes(it, &d, 3);
       }},
  };
}

// A record of |payload| zero bytes, for reads that find too little.
std::string ZeroRecord(size_t payload) {
  std::string record(4 + payload, '\0');
  // Only the lowest byte of the size word is set, so the payload must stay below 256. The largest
  // used here is 8.
  record[0] = static_cast<char>(payload);
  return record;
}

TEST(PickleTest, EveryReadPastTheEndFails) {
  for (const ReaderCase& reader : Readers()) {
    SCOPED_TRACE(reader.name);
    // Tries every shortage, for instance 0 to 7 bytes for an int64, so a bounds check that is off
    // by one shows up.
    for (int available = 0; available < reader.bytes; ++available) {
      SCOPED_TRACE(available);
      std::string record = ZeroRecord(available);
      Pickle view(record.data(), static_cast<int>(record.size()));
      void* iter = nullptr;
      EXPECT_FALSE(reader.read(view, &iter));
      // The cursor was only started at the payload.
      EXPECT_EQ(view.payload(), iter);
    }
    // With exactly enough bytes the read succeeds, and a second one fails.
    std::string record = ZeroRecord(reader.bytes);
    Pickle view(record.data(), static_cast<int>(record.size()));
    void* iter = nullptr;
    // The bytes are zero, so a string, wide string or data block reads as length 0 and succeeds
    // with the length word alone.
    EXPECT_TRUE(reader.read(view, &iter));
    void* after = iter;
    EXPECT_FALSE(reader.read(view, &iter));
    EXPECT_EQ(after, iter);
  }
}

TEST(PickleTest, FailedReadLeavesTheOutputAlone) {
  // Two bytes are too few for an int and also for the length word of a string, so both reads fail
  // before they have a value to store.
  std::string record = ZeroRecord(2);
  Pickle view(record.data(), static_cast<int>(record.size()));
  void* iter = nullptr;
  int value = 99;
  EXPECT_FALSE(view.ReadInt(&iter, &value));
  EXPECT_EQ(99, value);
  std::string text = "kept";
  EXPECT_FALSE(view.ReadString(&iter, &text));
  EXPECT_EQ("kept", text);
}

TEST(PickleTest, LengthPrefixedReadsCheckTheirLength) {
  struct Case {
    const char* name;
    int length_word;
    size_t bytes_after;
  };
  const Case cases[] = {
      {"negative", -1, 8},
      {"longer than the rest", 5, 4},
      {"huge", 0x7FFFFFFF, 8},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Pickle pickle;
    ASSERT_TRUE(pickle.WriteInt(c.length_word));
    // WriteBytes adds no length of its own, so the int written before it is what the readers take
    // as the length. In the second case it promises 5 while 4 bytes follow.
    ASSERT_TRUE(pickle.WriteBytes(std::string(c.bytes_after, 'z').data(),
                                  static_cast<int>(c.bytes_after)));
    std::string text = "kept";
    base::string16 wide = u"kept";
    const char* data = "x";
    int length = 7;
    void* iter = nullptr;
    EXPECT_FALSE(pickle.ReadString(&iter, &text));
    EXPECT_EQ("kept", text);
    // The cursor has moved past the length word.
    EXPECT_EQ(pickle.payload() + 4, iter);
    // The cursor is reset so that each reader meets the same bad length word and not the bytes
    // behind it.
    iter = nullptr;
    EXPECT_FALSE(pickle.ReadWString(&iter, &wide));
    EXPECT_EQ(u"kept", wide);
    iter = nullptr;
    EXPECT_FALSE(pickle.ReadData(&iter, &data, &length));
    // The pointer was set to a string beforehand, so null here means that ReadData cleared it on
    // failure. ReadString and ReadWString leave their output as it was.
    EXPECT_EQ(nullptr, data);
  }
}

TEST(PickleTest, WideStringLengthIsLimited) {
  // The length counts 2-byte units. 0x40000000 units make 0x80000000 bytes, which no longer fits
  // an int, while 0x3FFFFFFF units make 0x7FFFFFFE, which fits but is far more than the 4 bytes
  // that follow.
  for (int length : {0x40000000, 0x3FFFFFFF}) {
    Pickle pickle;
    ASSERT_TRUE(pickle.WriteInt(length));
    ASSERT_TRUE(pickle.WriteInt(0));
    void* iter = nullptr;
    base::string16 wide;
    EXPECT_FALSE(pickle.ReadWString(&iter, &wide));
    EXPECT_EQ(pickle.payload() + 4, iter);
  }
}

TEST(PickleTest, ReadBoolTakesAnyNonZeroValueAsTrue) {
  Pickle pickle;
  ASSERT_TRUE(pickle.WriteInt(2));
  void* iter = nullptr;
  bool value = false;
  EXPECT_TRUE(pickle.ReadBool(&iter, &value));
  EXPECT_TRUE(value);
}

TEST(PickleTest, ReadLengthRefusesANegativeValue) {
  Pickle pickle;
  ASSERT_TRUE(pickle.WriteInt(-4));
  void* iter = nullptr;
  int value = 0;
  EXPECT_FALSE(pickle.ReadLength(&iter, &value));
  // Unlike a read that runs out of data, this one stores the value before it refuses it, so
  // callers must go by the result and not by the output.
  EXPECT_EQ(-4, value);
}

TEST(PickleTest, ReadUInt16AdvancesByFour) {
  Pickle pickle;
  ASSERT_TRUE(pickle.WriteUInt16(7));
  ASSERT_TRUE(pickle.WriteInt(8));
  void* iter = nullptr;
  uint16 small = 0;
  int value = 0;
  EXPECT_TRUE(pickle.ReadUInt16(&iter, &small));
  // The uint16 takes 2 bytes, but the cursor goes on to the next multiple of four, which is where
  // WriteInt put its value.
  EXPECT_EQ(pickle.payload() + 4, iter);
  EXPECT_TRUE(pickle.ReadInt(&iter, &value));
  EXPECT_EQ(7, small);
  EXPECT_EQ(8, value);
}

TEST(PickleTest, ReadLongSignExtends) {
  Pickle pickle;
  // Where long has 8 bytes, the stored 0xFFFFFFFB must be widened with its sign to give -5. The
  // size after it must be widened without one, or 0xFFFFFFFF would turn into the largest size_t.
  ASSERT_TRUE(pickle.WriteInt(-5));
  ASSERT_TRUE(pickle.WriteUInt32(0xFFFFFFFFu));
  void* iter = nullptr;
  long value = 0;
  size_t size = 0;
  EXPECT_TRUE(pickle.ReadLong(&iter, &value));
  EXPECT_EQ(-5L, value);
  EXPECT_TRUE(pickle.ReadSize(&iter, &size));
  EXPECT_EQ(0xFFFFFFFFu, size);
}

TEST(PickleTest, ValuesBeyondTheirRecordFieldAreRefused) {
  Pickle pickle;
  // Where long has only 4 bytes there is no value too large for the field, and the additions below
  // would overflow, so the checks are skipped.
  if (sizeof(long) > 4) {
    EXPECT_FALSE(
        pickle.WriteLong(static_cast<long>(std::numeric_limits<int32>::max()) + 1));
    EXPECT_FALSE(
        pickle.WriteLong(static_cast<long>(std::numeric_limits<int32>::min()) - 1));
  }
  if (sizeof(size_t) > 4) {
    EXPECT_FALSE(pickle.WriteSize(static_cast<size_t>(kuint32max) + 1));
  }
  EXPECT_FALSE(pickle.WriteBytes("x", -1));
  EXPECT_FALSE(pickle.WriteData("x", -1));
  // The refused writes must leave nothing behind, not even the length word that WriteData puts
  // before its bytes.
  EXPECT_EQ(0u, pickle.payload_size());
}

TEST(PickleTest, CursorOutsideThePayloadFails) {
  Pickle pickle;
  ASSERT_TRUE(pickle.WriteInt(1));
  Pickle other;
  ASSERT_TRUE(other.WriteInt(2));
  int value = 0;
  void* iter = const_cast<char*>(other.payload());
  // Where the two buffers lie in memory is up to the allocator, so the foreign cursor is tried
  // only if its address falls outside this record.
  if (other.payload() < pickle.data() || other.payload() > pickle.end_of_payload()) {
    EXPECT_FALSE(pickle.ReadInt(&iter, &value));
  }
  iter = const_cast<char*>(pickle.end_of_payload()) + 4;
  EXPECT_FALSE(pickle.ReadInt(&iter, &value));
  // A missing cursor must count as a failed read and not be dereferenced.
  EXPECT_FALSE(pickle.ReadInt(nullptr, &value));
}

struct RejectedCase {
  const char* name;
  Bytes bytes;
  int length;  // kWholeSize: the size of |bytes|
};

// A marker that no case needs as a real length. Negative and too short lengths are under test
// themselves, so they could not serve.
const int kWholeSize = std::numeric_limits<int>::max();

TEST(PickleTest, RejectedViewsFailEveryReadAndCopyEmpty) {
  // The header size is the length minus the size word, and it must be a positive multiple of 4.
  // For example, 8 - 2 = 6 is not a multiple, 8 - 8 = 0 leaves no room for the size word, and a
  // size word of 9 exceeds all 8 bytes. The "no header left" case passes a length of 4 for 8
  // bytes, which gives 4 - 4 = 0.
  const RejectedCase cases[] = {
      {"three bytes", {0, 0, 0}, kWholeSize},
      {"no bytes", {}, kWholeSize},
      {"negative length", {0, 0, 0, 0}, -5},
      {"size word larger than the data", {9, 0, 0, 0, 1, 2, 3, 4}, kWholeSize},
      {"size word far larger", {0xFF, 0xFF, 0xFF, 0xFF, 1, 2, 3, 4}, kWholeSize},
      {"no header left", {4, 0, 0, 0, 1, 2, 3, 4}, 4},
      {"header not a multiple of 4", {2, 0, 0, 0, 0, 0, 1, 2}, kWholeSize},
      {"header of zero", {8, 0, 0, 0, 1, 2, 3, 4}, kWholeSize},
  };
  for (const RejectedCase& c : cases) {
    SCOPED_TRACE(c.name);
    // The data lies in its own allocation so that reading past it is caught.
    std::vector<char> data(c.bytes.begin(), c.bytes.end());
    int length = c.length == kWholeSize ? static_cast<int>(data.size()) : c.length;
    // An empty vector may return any pointer from data(), so null is passed explicitly.
    Pickle view(data.empty() ? nullptr : data.data(), length);
    EXPECT_EQ(nullptr, view.data());
    EXPECT_EQ(0u, view.size());
    EXPECT_EQ(0u, view.payload_size());
    EXPECT_EQ(nullptr, view.payload());
    for (const ReaderCase& reader : Readers()) {
      SCOPED_TRACE(reader.name);
      void* iter = nullptr;
      EXPECT_FALSE(reader.read(view, &iter));
      // A rejected view has no payload to start the cursor at, so it stays null. In a valid view a
      // failed first read leaves it at the payload.
      EXPECT_EQ(nullptr, iter);
    }
    EXPECT_FALSE(view.WriteInt(1));
    EXPECT_EQ(nullptr, view.ReserveWriteData(4));

    // Copying does not carry the rejected state over. The copy is an ordinary empty pickle with
    // its own buffer and a 4-byte header, and it takes writes.
    Pickle copy(view);
    EXPECT_EQ((Bytes{0, 0, 0, 0}), SerialisedForm(copy));
    EXPECT_TRUE(copy.WriteInt(3));
    EXPECT_EQ((Bytes{4, 0, 0, 0, 3, 0, 0, 0}), SerialisedForm(copy));

    Pickle assigned;
    // Written first so that the check below shows the old contents are dropped and not kept when
    // the source is a rejected view.
    ASSERT_TRUE(assigned.WriteString("old"));
    assigned = view;
    EXPECT_EQ((Bytes{0, 0, 0, 0}), SerialisedForm(assigned));
    EXPECT_TRUE(assigned.WriteInt(4));
  }
}

TEST(PickleTest, ValidViewAcceptsAnyAlignedHeader) {
  // A 68-byte header is more than a writable pickle is built with, yet valid.
  std::string record(68, '\0');
  // The record is 72 bytes long, and 72 less the payload of 4 gives the header of 68.
  record[0] = 4;
  record += std::string("\x2a\0\0\0", 4);
  Pickle view(record.data(), static_cast<int>(record.size()));
  ASSERT_NE(nullptr, view.data());
  EXPECT_EQ(record.size(), view.size());
  EXPECT_EQ(record.data() + 68, view.payload());
  void* iter = nullptr;
  int value = 0;
  EXPECT_TRUE(view.ReadInt(&iter, &value));
  EXPECT_EQ(42, value);
}

TEST(PickleTest, WritesToAReadOnlyViewFailAndLeaveTheBytes) {
  Pickle source;
  ASSERT_TRUE(source.WriteInt(1));
  // One copy stays as the reference while the view lies over the other, so a stray write into the
  // viewed bytes shows up in the comparison.
  const std::string record(static_cast<const char*>(source.data()), source.size());
  std::string bytes = record;
  Pickle view(bytes.data(), static_cast<int>(bytes.size()));
  ASSERT_NE(nullptr, view.data());
  EXPECT_FALSE(view.WriteInt(2));
  EXPECT_FALSE(view.WriteBool(true));
  EXPECT_FALSE(view.WriteString("x"));
  EXPECT_FALSE(view.WriteWString(u"x"));
  EXPECT_FALSE(view.WriteData("x", 1));
  EXPECT_FALSE(view.WriteBytes("x", 1));
  EXPECT_EQ(nullptr, view.ReserveWriteData(1));
  // This call reports nothing, so the byte and size checks after it are what show that it had no
  // effect.
  view.TrimWriteData(0);
  EXPECT_EQ(record, bytes);
  EXPECT_EQ(4u, view.payload_size());

  // A copy of the view is writable.
  Pickle copy(view);
  EXPECT_TRUE(copy.WriteInt(2));
  EXPECT_EQ(8u, copy.payload_size());
  EXPECT_EQ(record, bytes);
}

TEST(PickleTest, CopiesAreDeep) {
  Pickle original(12);
  ASSERT_TRUE(original.WriteString("first"));
  Pickle copy(original);
  EXPECT_EQ(SerialisedForm(original), SerialisedForm(copy));
  EXPECT_NE(original.data(), copy.data());
  ASSERT_TRUE(copy.WriteInt(5));
  EXPECT_EQ(9u, original.payload_size());
  // "first" takes 4 + 5 = 9 bytes. Adding the int pads that to 12 and ends at 16, while the
  // original stays at 9.
  EXPECT_EQ(16u, copy.payload_size());

  // Assignment across header sizes takes the other's header size.
  Pickle assigned;
  ASSERT_TRUE(assigned.WriteInt64(1));
  // The target has a 4-byte header and the source one of 12. Had the target kept its own header
  // size, the payload would start at the wrong offset.
  assigned = copy;
  EXPECT_EQ(SerialisedForm(copy), SerialisedForm(assigned));
  void* iter = nullptr;
  std::string text;
  int value = 0;
  EXPECT_TRUE(assigned.ReadString(&iter, &text));
  EXPECT_TRUE(assigned.ReadInt(&iter, &value));
  EXPECT_EQ("first", text);
  EXPECT_EQ(5, value);

  // Assignment between equal header sizes, from a larger pickle.
  Pickle big;
  // 500 characters are more than the 64 bytes a new pickle starts with, so the assignment has to
  // enlarge the target's buffer.
  ASSERT_TRUE(big.WriteString(std::string(500, 'b')));
  Pickle small;
  small = big;
  EXPECT_EQ(SerialisedForm(big), SerialisedForm(small));
}

TEST(PickleTest, AssigningToAViewLeavesTheViewedBytes) {
  Pickle source;
  ASSERT_TRUE(source.WriteInt(1));
  std::string bytes(static_cast<const char*>(source.data()), source.size());
  const std::string before = bytes;
  Pickle target(bytes.data(), static_cast<int>(bytes.size()));
  Pickle other;
  ASSERT_TRUE(other.WriteString("new"));
  // The target must get a buffer of its own here, since the viewed bytes belong to the caller.
  // That is also why the write at the end succeeds.
  target = other;
  EXPECT_EQ(before, bytes);
  EXPECT_EQ(SerialisedForm(other), SerialisedForm(target));
  EXPECT_TRUE(target.WriteInt(2));
}

TEST(PickleTest, AssigningAViewOfItsOwnBytes) {
  Pickle pickle;
  ASSERT_TRUE(pickle.WriteString(std::string(300, 's')));
  const Bytes before = SerialisedForm(pickle);
  Pickle view(static_cast<const char*>(pickle.data()), static_cast<int>(pickle.size()));
  // The source points into the target's own buffer, so releasing or overwriting that buffer before
  // the bytes are copied would destroy them.
  pickle = view;
  EXPECT_EQ(before, SerialisedForm(pickle));
}

TEST(PickleTest, SelfAssignmentChangesNothing) {
  Pickle pickle;
  ASSERT_TRUE(pickle.WriteInt(3));
  const Bytes before = SerialisedForm(pickle);
  Pickle& alias = pickle;
  // The source and the target are one object, so the contents must not be dropped before they are
  // copied.
  pickle = alias;
  EXPECT_EQ(before, SerialisedForm(pickle));
}

TEST(PickleTest, CapacityDoublesOrJumpsToWhatIsNeeded) {
  InspectablePickle pickle;
  EXPECT_EQ(64u, pickle.capacity());
  ASSERT_TRUE(pickle.WriteBytes(std::string(60, 'a').data(), 60));
  EXPECT_EQ(64u, pickle.capacity());  // 4 + 60 bytes fit exactly

  InspectablePickle grown;
  // 4 + 61 = 65 bytes are one more than the first buffer holds, so the capacity doubles to 128.
  ASSERT_TRUE(grown.WriteBytes(std::string(61, 'a').data(), 61));
  EXPECT_EQ(128u, grown.capacity());
  // 4 + 64 + 61 = 129 bytes: twice 128 is enough.
  ASSERT_TRUE(grown.WriteBytes(std::string(61, 'b').data(), 61));
  EXPECT_EQ(256u, grown.capacity());
  // A write far beyond twice the capacity jumps to what it needs, rounded.
  ASSERT_TRUE(grown.WriteBytes(std::string(1000, 'c').data(), 1000));
  // The two earlier blocks count as 64 bytes each, because the write after each one pads its 61
  // bytes. The total of 1132 is more than twice 256, so the capacity becomes 1132 rounded up to a
  // multiple of 64, which is 1152.
  EXPECT_EQ(4u + 128 + 1000, grown.size());
  EXPECT_EQ(1152u, grown.capacity());

  void* iter = nullptr;
  const char* data = nullptr;
  // Reading the blocks back shows that each growth carried the earlier contents along.
  ASSERT_TRUE(grown.ReadBytes(&iter, &data, 61));
  EXPECT_EQ(std::string(61, 'a'), std::string(data, 61));
  ASSERT_TRUE(grown.ReadBytes(&iter, &data, 61));
  EXPECT_EQ(std::string(61, 'b'), std::string(data, 61));
  ASSERT_TRUE(grown.ReadBytes(&iter, &data, 1000));
  EXPECT_EQ(std::string(1000, 'c'), std::string(data, 1000));
}

TEST(PickleTest, ManySmallWritesReadBack) {
  Pickle pickle;
  for (int i = 0; i < 5000; ++i)
    ASSERT_TRUE(pickle.WriteInt(i));
  EXPECT_EQ(20000u, pickle.payload_size());
  void* iter = nullptr;
  for (int i = 0; i < 5000; ++i) {
    int value = -1;
    ASSERT_TRUE(pickle.ReadInt(&iter, &value));
    ASSERT_EQ(i, value);
  }
}

TEST(PickleTest, ReservedBlockIsFilledAndTrimmed) {
  Pickle pickle;
  ASSERT_TRUE(pickle.WriteInt(1));
  char* block = pickle.ReserveWriteData(10);
  ASSERT_NE(nullptr, block);
  // The int takes 4 payload bytes and the block's length word another 4, so the caller's part
  // starts at offset 8. The payload counts all 10 reserved bytes at once, giving 18.
  EXPECT_EQ(pickle.payload() + 8, block);
  EXPECT_EQ(18u, pickle.payload_size());
  memcpy(block, "0123456789", 10);

  pickle.TrimWriteData(11);  // longer than the block: nothing changes
  EXPECT_EQ(18u, pickle.payload_size());
  pickle.TrimWriteData(-1);
  EXPECT_EQ(18u, pickle.payload_size());

  // Trimming rewrites the length word from 10 to 3 and shrinks the payload to match. Otherwise a
  // reader would take bytes past the end as part of the block.
  pickle.TrimWriteData(3);
  EXPECT_EQ(4u + 4 + 3, pickle.payload_size());
  EXPECT_EQ((Bytes{11, 0, 0, 0, 1, 0, 0, 0, 3, 0, 0, 0, '0', '1', '2'}),
            SerialisedForm(pickle));
  // The next value starts after zero padding.
  ASSERT_TRUE(pickle.WriteInt(9));
  // The padding byte after '2' held '3' from the longer block, so it has to be cleared and not
  // merely skipped.
  EXPECT_EQ((Bytes{16, 0, 0, 0, 1, 0, 0, 0, 3, 0, 0, 0, '0', '1', '2', 0, 9, 0, 0, 0}),
            SerialisedForm(pickle));

  void* iter = nullptr;
  int value = 0;
  const char* data = nullptr;
  int length = 0;
  EXPECT_TRUE(pickle.ReadInt(&iter, &value));
  EXPECT_TRUE(pickle.ReadData(&iter, &data, &length));
  EXPECT_EQ("012", std::string(data, length));
  EXPECT_TRUE(pickle.ReadInt(&iter, &value));
  EXPECT_EQ(9, value);
}

TEST(PickleTest, ReservedBlockSurvivesACopy) {
  Pickle pickle;
  char* block = pickle.ReserveWriteData(8);
  ASSERT_NE(nullptr, block);
  memcpy(block, "abcdefgh", 8);
  Pickle copy(pickle);
  // The copy must remember which block was reserved and find it in its own buffer. Trimming there
  // leaves the original at 4 + 8 = 12 bytes.
  copy.TrimWriteData(2);
  EXPECT_EQ((Bytes{6, 0, 0, 0, 2, 0, 0, 0, 'a', 'b'}), SerialisedForm(copy));
  EXPECT_EQ(12u, pickle.payload_size());
}

TEST(PickleTest, TrimWithoutAReservedBlockChangesNothing) {
  Pickle pickle;
  ASSERT_TRUE(pickle.WriteInt(5));
  // The last value is a plain int, and its bytes must not be mistaken for the length word of a
  // reserved block.
  pickle.TrimWriteData(0);
  EXPECT_EQ((Bytes{4, 0, 0, 0, 5, 0, 0, 0}), SerialisedForm(pickle));
  EXPECT_EQ(nullptr, pickle.ReserveWriteData(-1));
}

TEST(PickleTest, FindEndLocatesTheRecord) {
  Pickle pickle;
  ASSERT_TRUE(pickle.WriteString("abc"));
  std::string bytes(static_cast<const char*>(pickle.data()), pickle.size());
  bytes += "trailing";
  const char* start = bytes.data();
  // The record is 4 + 7 = 11 bytes long, so its end lies right before "trailing". An end pointer
  // exactly there is still enough, but one byte less gives null, as do a range shorter than the
  // header and an end that lies before the start.
  EXPECT_EQ(start + pickle.size(), Pickle::FindEnd(4, start, start + bytes.size()));
  EXPECT_EQ(start + pickle.size(), Pickle::FindEnd(4, start, start + pickle.size()));
  EXPECT_EQ(nullptr, Pickle::FindEnd(4, start, start + pickle.size() - 1));
  EXPECT_EQ(nullptr, Pickle::FindEnd(4, start, start + 3));
  EXPECT_EQ(nullptr, Pickle::FindEnd(4, start + 4, start));
  // A header of 8 moves the end by 4.
  EXPECT_EQ(start + pickle.size() + 4, Pickle::FindEnd(8, start, start + bytes.size()));

  // The claimed size is far more than the 4 bytes after the header. Adding the header in 32 bits
  // would wrap around to 3 and make the record look complete.
  const char huge[] = {'\xff', '\xff', '\xff', '\xff', 0, 0, 0, 0};
  EXPECT_EQ(nullptr, Pickle::FindEnd(4, huge, huge + sizeof(huge)));
}

TEST(PickleTest, AlignInt) {
  EXPECT_EQ(0u, Pickle::AlignInt(0, 4));
  EXPECT_EQ(4u, Pickle::AlignInt(1, 4));
  EXPECT_EQ(4u, Pickle::AlignInt(4, 4));
  EXPECT_EQ(8u, Pickle::AlignInt(5, 4));
  // 65 is one past a multiple of 64, so it goes up to 128, while an exact multiple such as 4 above
  // stays as it is.
  EXPECT_EQ(128u, Pickle::AlignInt(65, 64));
}

TEST(PickleTest, SerialisedFormRoundTripsThroughAString) {
  Pickle pickle;
  // Seven units take 14 bytes, so the int is written after 2 bytes of padding and the reader has
  // to skip the same two.
  ASSERT_TRUE(pickle.WriteWString(u"path/\u6587\u4ef6"));
  ASSERT_TRUE(pickle.WriteInt(-1));
  std::string record = AsString(SerialisedForm(pickle));
  Pickle view(record.data(), static_cast<int>(record.size()));
  void* iter = nullptr;
  base::string16 wide;
  int value = 0;
  EXPECT_TRUE(view.ReadWString(&iter, &wide));
  EXPECT_TRUE(view.ReadInt(&iter, &value));
  EXPECT_EQ(u"path/\u6587\u4ef6", wide);
  EXPECT_EQ(-1, value);
}

}  // namespace
