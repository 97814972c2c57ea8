/*
 * Builds a whole archive in memory as one string: the marker, then blocks made by Block, each
 * item's data directly after its file header. Block works out the size and checksum of a header
 * itself, so its callers pass only the fields that follow the common part. Put16 and Put32 write
 * numbers lowest byte first. Asking for a solid archive changes just the flag in the main header.
 */
#include "tests/support/rar4_writer.h"

#include "platform/code_page.h"

namespace test {

namespace {

const char kMarker[] = "Rar!\x1a\x07\x00";
// The marker ends in a zero byte of its own, so its length is stated here; a search for the
// terminator would lose that byte.
const size_t kMarkerBytes = 7;

const uint8_t kMainHeader = 0x73;
const uint8_t kFileHeader = 0x74;
const uint8_t kEndHeader = 0x7b;

const uint16_t kMainSolid = 0x0008;
const uint16_t kLongBlock = 0x8000;  // the file header's data follows it
const uint16_t kFileUnicodeName = 0x0200;
const uint16_t kFileFolder = 0x00e0;
const uint16_t kEndFlags = 0x4000;

const uint8_t kHostWindows = 2;
const uint8_t kVersionToUnpack = 20;
const uint8_t kMethodStore = 0x30;
const uint32_t kAttributeReadOnly = 0x01;
const uint32_t kAttributeFolder = 0x10;
const uint32_t kAttributeArchive = 0x20;
// 2020-01-01 12:00:00 as an MS-DOS date and time.
const uint32_t kDosTime = (40u << 25) | (1u << 21) | (1u << 16) | (12u << 11);

void Put16(std::string* out, uint16_t value) {
  out->push_back(static_cast<char>(value & 0xff));
  out->push_back(static_cast<char>(value >> 8));
}

void Put32(std::string* out, uint32_t value) {
  Put16(out, static_cast<uint16_t>(value & 0xffff));
  Put16(out, static_cast<uint16_t>(value >> 16));
}

// A block header: its CRC, then |type|, |flags|, the header's size and
// |fields|.
std::string Block(uint8_t type, uint16_t flags, const std::string& fields) {
  std::string header(1, static_cast<char>(type));
  Put16(&header, flags);
  // Counts the CRC (2), the type and flags already in |header| (3), this size field (2) and the
  // fields: the main header with its 6 bytes comes to 13.
  Put16(&header, static_cast<uint16_t>(2 + header.size() + 2 + fields.size()));
  header += fields;
  std::string block;
  // The CRC covers everything after itself, so it is computed once the header is complete and then
  // put in front.
  Put16(&block, static_cast<uint16_t>(Crc32(header) & 0xffff));
  return block + header;
}

bool IsAscii(const std::string& text) {
  for (const char c : text) {
    if (static_cast<unsigned char>(c) >= 0x80)
      return false;
  }
  return true;
}

}  // namespace

uint32_t Crc32(const std::string& data) {
  uint32_t crc = 0xffffffffu;
  for (const char c : data) {
    crc ^= static_cast<uint8_t>(c);
    // The subtraction gives all ones when the lowest bit is set and 0 otherwise, so the polynomial
    // is applied only for a set bit.
    for (int bit = 0; bit < 8; ++bit)
      crc = (crc >> 1) ^ (0xedb88320u & (0u - (crc & 1u)));
  }
  // With this inversion and the start value, empty data gives 0, which is what a folder's header
  // carries.
  return ~crc;
}

std::string Rar4Archive(const std::vector<Rar4Item>& items,
                        Rar4Solid solid,
                        Rar4Names names) {
  std::string archive(kMarker, kMarkerBytes);
  archive +=
      Block(kMainHeader, solid == Rar4Solid::kYes ? kMainSolid : 0, std::string(6, '\0'));
  for (const Rar4Item& item : items) {
    // Data given for a folder is ignored, so its sizes are 0 and nothing follows its header.
    const std::string data = item.folder ? std::string() : item.data;
    std::string name = item.name;
    uint16_t flags = kLongBlock;
    if (names == Rar4Names::kCp936) {
      // Nothing of the item has been appended yet, so skipping it leaves the archive well formed.
      if (!platform::Utf8ToGbk(item.name, &name))
        continue;
    } else if (!IsAscii(item.name)) {
      flags |= kFileUnicodeName;
    }
    if (item.folder)
      flags |= kFileFolder;
    uint32_t attributes = item.folder ? kAttributeFolder : kAttributeArchive;
    if (item.read_only)
      attributes |= kAttributeReadOnly;
    std::string fields;
    Put32(&fields, static_cast<uint32_t>(data.size()));  // packed
    Put32(&fields, static_cast<uint32_t>(data.size()));  // unpacked
    fields.push_back(static_cast<char>(kHostWindows));
    Put32(&fields, Crc32(data));
    // A fixed time makes equal items give equal bytes on every run.
    Put32(&fields, kDosTime);
    fields.push_back(static_cast<char>(kVersionToUnpack));
    fields.push_back(static_cast<char>(kMethodStore));
    Put16(&fields, static_cast<uint16_t>(name.size()));
    Put32(&fields, attributes);
    fields += name;
    archive += Block(kFileHeader, flags, fields);
    archive += data;
  }
  archive += Block(kEndHeader, kEndFlags, std::string());
  return archive;
}

}  // namespace test
