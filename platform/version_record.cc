/*
 * Finds the version record section of a little-endian ELF file and turns its text into a
 * VersionRecord. ReadVersionRecord chains the two stages: ReadVersionRecordSection walks the
 * section headers through the bounds-checked reads of ElfFile and returns the raw bytes, then
 * ParseVersionRecords splits these at NUL bytes and lets ParseRecord interpret each piece line by
 * line. The caller's record is assigned only from a piece that parsed completely. GetString later
 * finds strings under the table key that ParseRecord built.
 */
#include "platform/version_record.h"

#include <elf.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

namespace platform {

const char kVersionRecordSection[] = "quillon_version";

namespace {

constexpr char kRecordHeader[] = "quillon-version-record 1";
// These caps bound the memory that counts and sizes found in the file can make the reader
// allocate.
constexpr uint64_t kMaxSectionHeaders = 1 << 20;
constexpr uint64_t kMaxNameTable = 16 << 20;
constexpr uint64_t kMaxRecordSection = 1 << 20;

// A file read at checked offsets.
class ElfFile {
 public:
  explicit ElfFile(const std::string& path)
      : fd_(open(path.c_str(), O_RDONLY | O_CLOEXEC)) {
    struct stat st;
    // |size_| stays 0 for something that is not a regular file, so reads of one byte or more then
    // fail.
    if (fd_ >= 0 && fstat(fd_, &st) == 0 && S_ISREG(st.st_mode))
      size_ = static_cast<uint64_t>(st.st_size);
  }
  ~ElfFile() {
    if (fd_ >= 0)
      close(fd_);
  }
  ElfFile(const ElfFile&) = delete;
  ElfFile& operator=(const ElfFile&) = delete;

  bool Read(uint64_t offset, uint64_t length, std::string* bytes) const {
    // Testing the offset first keeps the subtraction from wrapping. In a file of 100 bytes, offset
    // 90 allows a length of 10 but not 11.
    if (fd_ < 0 || offset > size_ || length > size_ - offset)
      return false;
    bytes->resize(length);
    size_t done = 0;
    while (done < length) {
      ssize_t n =
          pread(fd_, &(*bytes)[done], length - done, static_cast<off_t>(offset + done));
      // Zero means the file has become shorter than when it was measured; failing here avoids
      // passing off the unfilled tail as content.
      if (n <= 0)
        return false;
      done += static_cast<size_t>(n);
    }
    return true;
  }

 private:
  int fd_;
  uint64_t size_ = 0;
};

// The fields needed from either ELF class, with the 32-bit offsets and sizes widened to 64 bits.
struct SectionHeader {
  uint32_t name;
  uint32_t type;
  uint64_t offset;
  uint64_t size;
  uint32_t link;
};

// Reads the ELF header fields and section headers of a 32- or 64-bit
// little-endian file.
template <typename Ehdr, typename Shdr>
bool ReadSections(const ElfFile& file,
                  std::vector<SectionHeader>* sections,
                  uint32_t* name_index) {
  std::string bytes;
  if (!file.Read(0, sizeof(Ehdr), &bytes))
    return false;
  Ehdr header;
  // Copied out because the string's bytes need not be aligned for the header type.
  memcpy(&header, bytes.data(), sizeof(header));
  // A zero offset means there is no section table. Entries larger than Shdr are accepted:
  // read_header steps by e_shentsize but reads only the part it knows.
  if (header.e_shoff == 0 || header.e_shentsize < sizeof(Shdr))
    return false;
  auto read_header = [&](uint64_t index, SectionHeader* section) {
    std::string raw;
    if (!file.Read(header.e_shoff + index * header.e_shentsize, sizeof(Shdr), &raw))
      return false;
    Shdr shdr;
    memcpy(&shdr, raw.data(), sizeof(shdr));
    *section = SectionHeader{shdr.sh_name, shdr.sh_type, shdr.sh_offset, shdr.sh_size,
                             shdr.sh_link};
    return true;
  };
  uint64_t count = header.e_shnum;
  *name_index = header.e_shstrndx;
  // The 16-bit header fields cannot hold large numbers. Such a file stores a count of 0 or an
  // index of SHN_XINDEX, and the real values are in the size and link fields of section header 0.
  if (count == 0 || *name_index == SHN_XINDEX) {
    SectionHeader first;
    if (!read_header(0, &first))
      return false;
    if (count == 0)
      count = first.size;
    if (*name_index == SHN_XINDEX)
      *name_index = first.link;
  }
  // The index is checked here because the caller uses it on |sections| without a further test.
  if (count == 0 || count > kMaxSectionHeaders || *name_index >= count)
    return false;
  sections->resize(count);
  for (uint64_t i = 0; i < count; ++i) {
    if (!read_header(i, &(*sections)[i]))
      return false;
  }
  return true;
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9')
    return c - '0';
  if (c >= 'a' && c <= 'f')
    return c - 'a' + 10;
  if (c >= 'A' && c <= 'F')
    return c - 'A' + 10;
  return -1;
}

// Decodes %XX sequences, so "a%20b" gives "a b"; this is how a name can contain the space that
// separates fields.
bool Unescape(const std::string& text, std::string* out) {
  out->clear();
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out->push_back(text[i]);
      continue;
    }
    // Both digits must lie inside the text: "%4" fails, while "%41" at the very end is accepted.
    if (i + 2 >= text.size())
      return false;
    int high = HexDigit(text[i + 1]);
    int low = HexDigit(text[i + 2]);
    if (high < 0 || low < 0)
      return false;
    out->push_back(static_cast<char>((high << 4) | low));
    i += 2;
  }
  return true;
}

// Takes exactly four digits of either case, so "04b0" gives 0x04B0 and "4b0" is refused.
bool ParseHex16(const std::string& text, uint16_t* value) {
  if (text.size() != 4)
    return false;
  unsigned result = 0;
  for (char c : text) {
    int digit = HexDigit(c);
    if (digit < 0)
      return false;
    result = (result << 4) | static_cast<unsigned>(digit);
  }
  *value = static_cast<uint16_t>(result);
  return true;
}

// "a.b.c.d", each part 0 to 65535.
bool ParseVersion(const std::string& text, uint16_t version[4]) {
  size_t pos = 0;
  for (int i = 0; i < 4; ++i) {
    // The last part takes the whole remaining text, so in "1.2.3.4.5" it is "4.5", and the digit
    // check refuses the dot.
    size_t end = i < 3 ? text.find('.', pos) : text.size();
    // At most five digits keeps |value| at or below 99999, far from overflow, before the range
    // check.
    if (end == std::string::npos || end == pos || end - pos > 5)
      return false;
    unsigned value = 0;
    for (size_t j = pos; j < end; ++j) {
      if (text[j] < '0' || text[j] > '9')
        return false;
      value = value * 10 + static_cast<unsigned>(text[j] - '0');
    }
    if (value > 0xFFFF)
      return false;
    version[i] = static_cast<uint16_t>(value);
    pos = end + 1;
  }
  return true;
}

// Splits at single spaces until |max_fields| is reached; the last field keeps the rest of the line
// with its spaces. With a limit of 4, "string 040904b0 Name two words" ends in the field "two
// words". Two spaces in a row produce an empty field.
std::vector<std::string> SplitFields(const std::string& line, size_t max_fields) {
  std::vector<std::string> fields;
  size_t pos = 0;
  while (fields.size() + 1 < max_fields) {
    size_t space = line.find(' ', pos);
    if (space == std::string::npos)
      break;
    fields.push_back(line.substr(pos, space - pos));
    pos = space + 1;
  }
  fields.push_back(line.substr(pos));
  return fields;
}

// Succeeds only on reaching an "end" line, and ignores what follows it. A failure can leave
// |record| partly filled, so ParseVersionRecords passes a scratch object.
bool ParseRecord(const std::string& text, VersionRecord* record) {
  *record = VersionRecord();
  size_t pos = 0;
  bool first = true;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string::npos)
      end = text.size();
    const std::string line = text.substr(pos, end - pos);
    pos = end + 1;
    if (first) {
      // The number is part of the comparison, so a record whose first line carries another one is
      // refused outright.
      if (line != kRecordHeader)
        return false;
      first = false;
      continue;
    }
    if (line == "end")
      return true;
    if (line.empty())
      continue;
    const std::string keyword = line.substr(0, line.find(' '));
    if (keyword == "kind") {
      std::vector<std::string> fields = SplitFields(line, 2);
      if (fields.size() != 2 || (fields[1] != "module" && fields[1] != "library"))
        return false;
      record->own = fields[1] == "module";
    } else if (keyword == "fixed") {
      std::vector<std::string> fields = SplitFields(line, 3);
      if (fields.size() != 3 ||
          !ParseVersion(fields[1], record->fixed_info.file_version) ||
          !ParseVersion(fields[2], record->fixed_info.product_version))
        return false;
      record->has_fixed_info = true;
    } else if (keyword == "translation") {
      std::vector<std::string> fields = SplitFields(line, 3);
      uint16_t language = 0;
      uint16_t code_page = 0;
      if (fields.size() != 3 || !ParseHex16(fields[1], &language) ||
          !ParseHex16(fields[2], &code_page))
        return false;
      record->translations.emplace_back(language, code_page);
    } else if (keyword == "string") {
      std::vector<std::string> fields = SplitFields(line, 4);
      uint16_t language = 0;
      uint16_t code_page = 0;
      std::string name;
      std::string value;
      // Three fields are enough: a string without a fourth one is stored with an empty value. The
      // name, by contrast, must not be empty.
      if (fields.size() < 3 || fields[1].size() != 8 ||
          !ParseHex16(fields[1].substr(0, 4), &language) ||
          !ParseHex16(fields[1].substr(4), &code_page) || !Unescape(fields[2], &name) ||
          name.empty() ||
          !Unescape(fields.size() == 4 ? fields[3] : std::string(), &value))
        return false;
      char table[9];
      // Formatting the parsed numbers again gives one lower-case key, so "040904B0" and "040904b0"
      // share a table. A repeated name in a table replaces the earlier value.
      snprintf(table, sizeof(table), "%04x%04x", language, code_page);
      record->tables[table][name] = value;
    }
    // Other keywords belong to later versions of the record and are skipped.
  }
  return false;  // no "end": a cut record
}

}  // namespace

bool VersionRecord::GetString(uint16_t language,
                              uint16_t code_page,
                              const std::string& name,
                              std::string* value) const {
  char table[9];
  // Must produce the same key format as ParseRecord, or the lookup misses; 9 bytes hold eight
  // digits and the terminator.
  snprintf(table, sizeof(table), "%04x%04x", language, code_page);
  auto found_table = tables.find(table);
  if (found_table == tables.end())
    return false;
  auto found = found_table->second.find(name);
  if (found == found_table->second.end())
    return false;
  *value = found->second;
  return true;
}

bool ReadVersionRecordSection(const std::string& path, std::string* section) {
  ElfFile file(path);
  std::string ident;
  // Header fields are used as read, without byte swapping, so files that are not little-endian are
  // turned away here.
  if (!file.Read(0, EI_NIDENT, &ident) || memcmp(ident.data(), ELFMAG, SELFMAG) != 0 ||
      ident[EI_DATA] != ELFDATA2LSB)
    return false;
  std::vector<SectionHeader> sections;
  uint32_t name_index = 0;
  bool ok = false;
  if (ident[EI_CLASS] == ELFCLASS64)
    ok = ReadSections<Elf64_Ehdr, Elf64_Shdr>(file, &sections, &name_index);
  else if (ident[EI_CLASS] == ELFCLASS32)
    ok = ReadSections<Elf32_Ehdr, Elf32_Shdr>(file, &sections, &name_index);
  if (!ok)
    return false;
  const SectionHeader& names_header = sections[name_index];
  std::string names;
  // A SHT_NOBITS section occupies no bytes in the file, so its offset and size lead to no content.
  if (names_header.type == SHT_NOBITS || names_header.size > kMaxNameTable ||
      !file.Read(names_header.offset, names_header.size, &names))
    return false;
  for (const SectionHeader& header : sections) {
    // A name offset outside the table rules out only this section; the search goes on.
    if (header.name >= names.size())
      continue;
    const char* name = names.data() + header.name;
    // The name table may lack a final NUL, so the scan is limited to the bytes that remain in it.
    const size_t length = strnlen(name, names.size() - header.name);
    if (std::string(name, length) != kVersionRecordSection || header.type == SHT_NOBITS)
      continue;
    // The first section of this name decides the result: if it is too large or unreadable, the
    // function fails without trying later ones.
    return header.size <= kMaxRecordSection &&
           file.Read(header.offset, header.size, section);
  }
  return false;
}

// Chooses among several records: the first that parses is taken, and the first one marked as own
// replaces it if it was not own. For library, module A, module B the result is module A. Pieces
// that do not parse are passed over.
bool ParseVersionRecords(const std::string& section, VersionRecord* record) {
  bool found = false;
  size_t pos = 0;
  while (pos < section.size()) {
    size_t end = section.find('\0', pos);
    if (end == std::string::npos)
      end = section.size();
    VersionRecord candidate;
    // Consecutive NULs give empty pieces, which are skipped as padding.
    if (end > pos && ParseRecord(section.substr(pos, end - pos), &candidate) &&
        (!found || (candidate.own && !record->own))) {
      *record = candidate;
      found = true;
    }
    pos = end + 1;
  }
  return found;
}

bool ReadVersionRecord(const std::string& path, VersionRecord* record) {
  std::string section;
  return ReadVersionRecordSection(path, &section) && ParseVersionRecords(section, record);
}

}  // namespace platform
