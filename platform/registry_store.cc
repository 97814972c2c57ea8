/*
 * Keeps a registry-like tree of keys and values in one text file. A read parses the whole file
 * into a Tree of its own, looks in it and drops it; nothing parsed is kept between calls. A change
 * goes through Mutate, which loads the tree under a lock file, runs the caller's lambda on it and
 * writes the whole file anew if something changed. Each change takes the next serial of the store
 * and stamps it on the keys it touched, which is how GetChangeSerial can tell that a subtree
 * changed. The writing half (Serialize) and the reading half (Parse) must agree on the format
 * below.
 */
#include "platform/registry_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <set>

#include "platform/code_page.h"
#include "platform/file_lock.h"
#include "platform/folders.h"
#include "platform/replace_file_contents.h"

// The store file is UTF-8 text, one record a line:
//
//   quillon-registry 1
//   serial <last change serial>
//   key <serial> "<root name>\<path>"
//   value "<name>" <data>
//
// A value belongs to the key line above it; parents come before their
// subkeys. <data> is one of: sz "<text>", expand_sz "<text>" (a string that
// ends with its one terminating zero), multi_sz "<text>" ... (non-empty
// strings each ended by a zero, then a final zero), dword <decimal>,
// qword <decimal>, or, for any other type or shape, hex(<type>):<bytes>.
// Inside quotes, '%', '"', ASCII control characters and unpaired surrogates
// are escaped (%XX, %uXXXX); everything else is UTF-8. Anything else in the
// file makes the whole file corrupt.

namespace platform {

namespace {

// Parse wants this as the exact first line. With another text here, stores already written would
// load as kErrorBadDb, and the next successful change would set them aside.
constexpr char kHeader[] = "quillon-registry 1";
// 64 MiB. Load reports a larger file as kErrorBadDb instead of reading it all into memory.
constexpr off_t kMaxStoreSize = 64 << 20;

// Indexed by the RegistryRoot value, so the order must follow that enumeration. The names also
// stand in the store file, where ParseKeyLine matches them exactly, case included.
const char* const kRootNames[kRegistryRootCount] = {
    "HKEY_CLASSES_ROOT", "HKEY_CURRENT_USER", "HKEY_LOCAL_MACHINE", "HKEY_USERS",
    "HKEY_CURRENT_CONFIG"};

// Widens character by character, which is right only because the root names are plain ASCII.
std::u16string RootWideName(int root) {
  std::u16string name;
  for (const char* p = kRootNames[root]; *p; ++p)
    name.push_back(static_cast<char16_t>(*p));
  return name;
}

// Names compare as the registry compares them: upper-cased.
std::u16string Fold(const std::u16string& name) {
  std::u16string folded(name);
  for (char16_t& c : folded) {
    // Only a to z change: "Software" and "SOFTWARE" are one name, while two names that differ in
    // the case of an accented letter stay two. Folding more letters would make names in existing
    // files collide, and Parse refuses a file that lists a key or a value twice.
    if (c >= u'a' && c <= u'z')
      c = static_cast<char16_t>(c - (u'a' - u'A'));
  }
  return folded;
}

// One key with its values and the subkeys it owns. The name keeps the spelling it was created
// with, while lookups go by the folded name. The serial is that of the last change to the key
// itself, to its values or to its list of direct subkeys; changes deeper down do not touch it.
// Subkeys sit behind pointers, so a Key's address holds while others are added, which FindKey's
// callers and Parse's set of listed keys rely on.
struct Key {
  std::u16string name;
  uint64_t serial = 0;
  std::vector<RegistryValue> values;
  std::map<std::u16string, std::unique_ptr<Key>> subkeys;  // by folded name

  // Returns values.end() when there is no such value. The values are a plain list in the order
  // they were added, so each lookup folds and compares them one by one.
  std::vector<RegistryValue>::iterator FindValue(const std::u16string& value_name) {
    const std::u16string folded = Fold(value_name);
    return std::find_if(values.begin(), values.end(),
                        [&](const RegistryValue& v) { return Fold(v.name) == folded; });
  }
};

// The whole store in memory. The roots are members, so they exist even in an empty store; the
// serial is the number of the last change made anywhere in it.
struct Tree {
  uint64_t serial = 0;
  Key roots[kRegistryRootCount];
};

// Splits a key path at '\\'. One trailing separator is allowed; any other
// empty component makes the path invalid, and so does a path of more than
// |max_parts| components.
bool SplitPath(const std::u16string& path,
               std::vector<std::u16string>* parts,
               size_t max_parts = kMaxRegistryKeyDepth) {
  parts->clear();
  // An empty path is valid and has no components: it means the root itself.
  if (path.empty())
    return true;
  size_t end = path.size();
  // Leaves a single trailing separator out of the range. For "A\B\" the end becomes 3, and the
  // parts are "A" and "B". With "A\\" the second component starts at its own end and is refused as
  // empty, and so is a lone "\".
  if (path.back() == u'\\')
    --end;
  size_t start = 0;
  while (true) {
    size_t sep = path.find(u'\\', start);
    if (sep == std::u16string::npos || sep > end)
      sep = end;
    if (sep == start)
      return false;
    if (parts->size() == max_parts)
      return false;
    parts->push_back(path.substr(start, sep - start));
    if (sep == end)
      return true;
    start = sep + 1;
  }
}

// Walks down by folded name and returns null at the first missing part; no parts gives the root.
// The result points into the tree and is good only as long as the tree lives and the key is not
// erased.
Key* FindKey(Tree* tree, RegistryRoot root, const std::vector<std::u16string>& parts) {
  Key* key = &tree->roots[static_cast<int>(root)];
  for (const std::u16string& part : parts) {
    auto it = key->subkeys.find(Fold(part));
    if (it == key->subkeys.end())
      return nullptr;
    key = it->second.get();
  }
  return key;
}

// The highest serial in the subtree. A deleted key takes its own serial with it, but DeleteKey
// stamps the parent with a newer one, so the maximum seen from the parent upward still rises.
uint64_t MaxSerial(const Key& key) {
  uint64_t serial = key.serial;
  for (const auto& entry : key.subkeys)
    serial = std::max(serial, MaxSerial(*entry.second));
  return serial;
}

// ---------------------------------------------------------------------------
// Text fields.

void AppendUtf8(uint32_t code_point, std::string* out) {
  if (code_point < 0x80) {
    out->push_back(static_cast<char>(code_point));
  } else if (code_point < 0x800) {
    out->push_back(static_cast<char>(0xC0 | (code_point >> 6)));
    out->push_back(static_cast<char>(0x80 | (code_point & 0x3F)));
  } else if (code_point < 0x10000) {
    out->push_back(static_cast<char>(0xE0 | (code_point >> 12)));
    out->push_back(static_cast<char>(0x80 | ((code_point >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (code_point & 0x3F)));
  } else {
    out->push_back(static_cast<char>(0xF0 | (code_point >> 18)));
    out->push_back(static_cast<char>(0x80 | ((code_point >> 12) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | ((code_point >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (code_point & 0x3F)));
  }
}

// Writes the quoted form that LineReader::Text reads back. A line feed becomes %0A, which keeps
// every record on one line, as Parse cuts the file at line feeds before it looks at quotes. Spaces
// stay as they are, since Text reads up to the closing quote.
void AppendText(const std::u16string& text, std::string* out) {
  static const char kHex[] = "0123456789ABCDEF";
  out->push_back('"');
  for (size_t i = 0; i < text.size(); ++i) {
    char16_t c = text[i];
    if (c < 0x80) {
      if (c < 0x20 || c == 0x7F || c == u'%' || c == u'"') {
        out->push_back('%');
        out->push_back(kHex[c >> 4]);
        out->push_back(kHex[c & 0xF]);
      } else {
        out->push_back(static_cast<char>(c));
      }
    } else if (c >= 0xD800 && c <= 0xDBFF && i + 1 < text.size() &&
               text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
      // Joins a surrogate pair into one code point: for D83D DE00 it is 0x10000 + (0x3D << 10) +
      // 0x200 = 0x1F600. The extra step of i skips the second half.
      AppendUtf8(0x10000 + ((c - 0xD800) << 10) + (text[i + 1] - 0xDC00), out);
      ++i;
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      // A surrogate without its partner has no valid UTF-8 form, so it is written by number, D800
      // as %uD800, and comes back as the same unit.
      out->append("%u");
      for (int shift = 12; shift >= 0; shift -= 4)
        out->push_back(kHex[(c >> shift) & 0xF]);
    } else {
      AppendUtf8(c, out);
    }
  }
  out->push_back('"');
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

// Reads the fields of one line; every reader returns false on a malformed
// field.
class LineReader {
 public:
  // Keeps a reference to the line, not a copy, so the string must outlive the reader. A reader
  // that fails may leave the position midway through the field; callers give the whole line up
  // then.
  explicit LineReader(const std::string& line) : line_(line) {}

  bool AtEnd() const { return pos_ == line_.size(); }

  bool Space() {
    if (pos_ >= line_.size() || line_[pos_] != ' ')
      return false;
    ++pos_;
    return true;
  }

  bool Literal(const char* text) {
    size_t length = strlen(text);
    if (line_.compare(pos_, length, text) != 0)
      return false;
    pos_ += length;
    return true;
  }

  // A word: everything up to the next space or the end.
  std::string Word() {
    size_t end = line_.find(' ', pos_);
    if (end == std::string::npos)
      end = line_.size();
    std::string word = line_.substr(pos_, end - pos_);
    pos_ = end;
    return word;
  }

  // Reads a decimal number of at most |max|. Serials, types, dword and qword values all come
  // through here.
  bool Number(uint64_t max, uint64_t* value) {
    size_t start = pos_;
    uint64_t result = 0;
    while (pos_ < line_.size() && line_[pos_] >= '0' && line_[pos_] <= '9') {
      uint64_t digit = static_cast<uint64_t>(line_[pos_] - '0');
      // Tests before multiplying, so that nothing wraps. With max 4294967295 and 429496729 read so
      // far, a next digit 5 passes, as (max - 5) / 10 is 429496729, while a 6 gives 429496728 and
      // is refused.
      if (result > (max - digit) / 10)
        return false;
      result = result * 10 + digit;
      ++pos_;
    }
    // No digits at all is malformed, and so is a leading zero: "0" passes, "007" does not. Each
    // number thus has a single spelling, the one std::to_string writes.
    if (pos_ == start || (line_[start] == '0' && pos_ - start > 1))
      return false;
    *value = result;
    return true;
  }

  // Reads digit pairs up to a space or the end. No digits is a valid empty value; an odd digit
  // left over is malformed.
  bool HexBytes(std::string* bytes) {
    bytes->clear();
    while (pos_ < line_.size() && line_[pos_] != ' ') {
      if (pos_ + 1 >= line_.size())
        return false;
      int high = HexDigit(line_[pos_]);
      int low = HexDigit(line_[pos_ + 1]);
      if (high < 0 || low < 0)
        return false;
      bytes->push_back(static_cast<char>((high << 4) | low));
      pos_ += 2;
    }
    return true;
  }

  bool Text(std::u16string* text) {
    text->clear();
    if (pos_ >= line_.size() || line_[pos_] != '"')
      return false;
    ++pos_;
    while (pos_ < line_.size()) {
      unsigned char c = static_cast<unsigned char>(line_[pos_]);
      if (c == '"') {
        ++pos_;
        return true;
      }
      if (c == '%') {
        if (!Escape(text))
          return false;
      } else if (c < 0x80) {
        // AppendText writes control characters as escapes, so a raw one means the file was not
        // written by it or was damaged.
        if (c < 0x20 || c == 0x7F)
          return false;
        text->push_back(c);
        ++pos_;
      } else if (!Utf8(text)) {
        return false;
      }
    }
    // The line ended before the closing quote.
    return false;
  }

 private:
  bool HexRun(size_t count, uint32_t* value) {
    if (pos_ + count > line_.size())
      return false;
    uint32_t result = 0;
    for (size_t i = 0; i < count; ++i) {
      int digit = HexDigit(line_[pos_ + i]);
      if (digit < 0)
        return false;
      result = (result << 4) | static_cast<uint32_t>(digit);
    }
    pos_ += count;
    *value = result;
    return true;
  }

  // Called at a '%'. The letter u is no hex digit, so %uXXXX cannot be mistaken for the two-digit
  // form. That form stops at 7F, because characters from 80 up are written as UTF-8 or, for lone
  // surrogates, with %u.
  bool Escape(std::u16string* text) {
    ++pos_;
    uint32_t value = 0;
    if (pos_ < line_.size() && line_[pos_] == 'u') {
      ++pos_;
      if (!HexRun(4, &value))
        return false;
    } else if (!HexRun(2, &value) || value >= 0x80) {
      return false;
    }
    text->push_back(static_cast<char16_t>(value));
    return true;
  }

  // Decodes one sequence and appends one or two UTF-16 units. The lead byte gives the length and
  // the top bits, and each further byte adds six: E2 82 AC goes 0x2, 0x82, 0x20AC.
  bool Utf8(std::u16string* text) {
    unsigned char lead = static_cast<unsigned char>(line_[pos_]);
    size_t length;
    uint32_t code_point;
    uint32_t min;
    if (lead >= 0xC2 && lead <= 0xDF) {
      length = 2, code_point = lead & 0x1F, min = 0x80;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      length = 3, code_point = lead & 0x0F, min = 0x800;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      length = 4, code_point = lead & 0x07, min = 0x10000;
    } else {
      return false;
    }
    if (pos_ + length > line_.size())
      return false;
    for (size_t i = 1; i < length; ++i) {
      unsigned char c = static_cast<unsigned char>(line_[pos_ + i]);
      if ((c & 0xC0) != 0x80)
        return false;
      code_point = (code_point << 6) | (c & 0x3F);
    }
    // Refuses a character spelled with more bytes than it needs, one beyond Unicode's range, and a
    // surrogate written as UTF-8, which this format spells %uXXXX.
    if (code_point < min || code_point > 0x10FFFF ||
        (code_point >= 0xD800 && code_point <= 0xDFFF))
      return false;
    pos_ += length;
    if (code_point >= 0x10000) {
      // The reverse of the joining in AppendText: 0x1F600 leaves 0xF600, whose top ten bits 0x3D
      // give D83D and whose low ten bits 0x200 give DE00.
      code_point -= 0x10000;
      text->push_back(static_cast<char16_t>(0xD800 + (code_point >> 10)));
      text->push_back(static_cast<char16_t>(0xDC00 + (code_point & 0x3FF)));
    } else {
      text->push_back(static_cast<char16_t>(code_point));
    }
    return true;
  }

  const std::string& line_;
  size_t pos_ = 0;
};

// ---------------------------------------------------------------------------
// Value data.

uint64_t LittleEndian(const std::string& data) {
  uint64_t value = 0;
  for (size_t i = data.size(); i > 0; --i)
    value = (value << 8) | static_cast<unsigned char>(data[i - 1]);
  return value;
}

std::string LittleEndianBytes(uint64_t value, size_t size) {
  std::string bytes;
  for (size_t i = 0; i < size; ++i, value >>= 8)
    bytes.push_back(static_cast<char>(value & 0xFF));
  return bytes;
}

// The strings of a multi-string in its plain shape, or false.
bool SplitMultiString(const std::u16string& units, std::vector<std::u16string>* strings) {
  strings->clear();
  // Without the closing zero the data is not in the plain shape. A single zero is: it gives an
  // empty list, written as a bare "multi_sz", and ReadData turns that back into the one zero.
  if (units.empty() || units.back() != 0)
    return false;
  size_t start = 0;
  const size_t end = units.size() - 1;
  while (start < end) {
    size_t zero = units.find(u'\0', start);
    // An empty string inside the list, or a last string whose own zero is also the final one,
    // cannot be told in the multi_sz form. "a", 0 has end 1 and its zero at 1, so it is refused;
    // "a", 0, 0 has end 2 and passes.
    if (zero == start || zero >= end)
      return false;
    strings->push_back(units.substr(start, zero - start));
    start = zero + 1;
  }
  return true;
}

// Picks the readable form only when ReadData would build the same bytes from it, and falls through
// to hex otherwise. A string without its terminating zero, data of an odd length or a dword of
// three bytes therefore keeps its exact bytes.
void AppendData(const RegistryValue& value, std::string* out) {
  const std::string& data = value.data;
  const bool even = data.size() % 2 == 0;
  if ((value.type == kRegSz || value.type == kRegExpandSz) && even && !data.empty()) {
    std::u16string units = Utf16LeToUtf16(data);
    if (units.back() == 0) {
      // Drops just the one terminator that ReadData adds again. Zeros before it stay in the text
      // and are written as %00.
      units.pop_back();
      out->append(value.type == kRegSz ? "sz " : "expand_sz ");
      AppendText(units, out);
      return;
    }
  }
  std::vector<std::u16string> strings;
  if (value.type == kRegMultiSz && even &&
      SplitMultiString(Utf16LeToUtf16(data), &strings)) {
    out->append("multi_sz");
    for (const std::u16string& s : strings) {
      out->push_back(' ');
      AppendText(s, out);
    }
    return;
  }
  if ((value.type == kRegDword && data.size() == 4) ||
      (value.type == kRegQword && data.size() == 8)) {
    out->append(value.type == kRegDword ? "dword " : "qword ");
    out->append(std::to_string(LittleEndian(data)));
    return;
  }
  static const char kHex[] = "0123456789abcdef";
  out->append("hex(" + std::to_string(value.type) + "):");
  for (unsigned char byte : data) {
    out->push_back(kHex[byte >> 4]);
    out->push_back(kHex[byte & 0xF]);
  }
}

// Reads what AppendData wrote. The type and the bytes are filled in along the way, so after a
// false the value may be half set and must not be used.
bool ReadData(LineReader* reader, RegistryValue* value) {
  std::string form = reader->Word();
  value->data.clear();
  if (form == "sz" || form == "expand_sz") {
    std::u16string text;
    if (!reader->Space() || !reader->Text(&text))
      return false;
    value->type = form == "sz" ? kRegSz : kRegExpandSz;
    text.push_back(u'\0');
    AppendUtf16Le(text, &value->data);
    return true;
  }
  if (form == "multi_sz") {
    std::u16string units;
    while (!reader->AtEnd()) {
      std::u16string text;
      // An empty string or one with a zero inside would shift where the strings begin and end once
      // they are joined, so both make the line malformed.
      if (!reader->Space() || !reader->Text(&text) || text.empty() ||
          text.find(u'\0') != std::u16string::npos)
        return false;
      units += text;
      units.push_back(u'\0');
    }
    units.push_back(u'\0');
    value->type = kRegMultiSz;
    AppendUtf16Le(units, &value->data);
    return true;
  }
  if (form == "dword" || form == "qword") {
    const bool dword = form == "dword";
    uint64_t number = 0;
    if (!reader->Space() || !reader->Number(dword ? 0xFFFFFFFFu : ~uint64_t{0}, &number))
      return false;
    value->type = dword ? kRegDword : kRegQword;
    value->data = LittleEndianBytes(number, dword ? 4 : 8);
    return true;
  }
  // The hex form has no spaces, so Word took all of it, type and bytes together. A second reader
  // picks it apart, and its AtEnd makes sure that nothing trails.
  LineReader form_reader(form);
  uint64_t type = 0;
  if (!form_reader.Literal("hex(") || !form_reader.Number(0xFFFFFFFFu, &type) ||
      !form_reader.Literal("):") || !form_reader.HexBytes(&value->data) ||
      !form_reader.AtEnd())
    return false;
  value->type = static_cast<uint32_t>(type);
  return true;
}

// ---------------------------------------------------------------------------
// The whole file.

void AppendKey(const Key& key, const std::string& quoted_path, std::string* out) {
  out->append("key " + std::to_string(key.serial) + " " + quoted_path + "\n");
  for (const RegistryValue& value : key.values) {
    out->append("value ");
    AppendText(value.name, out);
    out->push_back(' ');
    AppendData(value, out);
    out->push_back('\n');
  }
}

// Writes a key before its subkeys, each with its full path from the root name down. The map is
// sorted by folded name, so the same tree gives the same order of subkeys each time.
void AppendSubtree(const Key& key, const std::u16string& path, std::string* out) {
  std::string quoted;
  AppendText(path, &quoted);
  AppendKey(key, quoted, out);
  for (const auto& entry : key.subkeys)
    AppendSubtree(*entry.second, path + u"\\" + entry.second->name, out);
}

std::string Serialize(const Tree& tree) {
  std::string out =
      std::string(kHeader) + "\nserial " + std::to_string(tree.serial) + "\n";
  for (int i = 0; i < kRegistryRootCount; ++i) {
    AppendSubtree(tree.roots[i], RootWideName(i), &out);
  }
  return out;
}

// Finds or makes the key that a key line names and makes it the current one, to which the value
// lines after it go.
bool ParseKeyLine(LineReader* reader, Tree* tree, std::set<Key*>* listed, Key** current) {
  uint64_t serial = 0;
  std::u16string path;
  if (!reader->Space() || !reader->Number(~uint64_t{0}, &serial) || !reader->Space() ||
      !reader->Text(&path) || !reader->AtEnd())
    return false;
  std::vector<std::u16string> parts;
  // The path starts with the root's name.
  if (path.empty() || path.back() == u'\\' ||
      !SplitPath(path, &parts, kMaxRegistryKeyDepth + 1)) {
    return false;
  }
  int root = -1;
  for (int i = 0; i < kRegistryRootCount; ++i) {
    if (parts[0] == RootWideName(i))
      root = i;
  }
  if (root < 0)
    return false;
  Key* key = &tree->roots[root];
  for (size_t i = 1; i < parts.size(); ++i) {
    // Parents without a line of their own are made on the way with serial 0. They are not marked
    // as listed, so a line for one may still follow.
    std::unique_ptr<Key>& slot = key->subkeys[Fold(parts[i])];
    if (!slot) {
      slot.reset(new Key);
      slot->name = parts[i];
    }
    key = slot.get();
  }
  // A second line for the same key, also in other letter case, makes the file corrupt.
  if (!listed->insert(key).second)
    return false;
  key->serial = serial;
  *current = key;
  return true;
}

// Fills the tree line by line and stops at the first thing it does not know. On false the tree may
// be partly filled; Load empties it then.
bool Parse(const std::string& contents, Tree* tree) {
  std::set<Key*> listed;
  Key* current = nullptr;
  bool have_serial = false;
  size_t start = 0;
  size_t line_number = 0;
  while (start < contents.size()) {
    size_t end = contents.find('\n', start);
    if (end == std::string::npos)
      return false;  // a torn last line
    const std::string line = contents.substr(start, end - start);
    start = end + 1;
    if (line_number++ == 0) {
      if (line != kHeader)
        return false;
      continue;
    }
    // Blank lines and lines starting with '#' are passed over. Serialize writes none, so they are
    // gone after the next save.
    if (line.empty() || line[0] == '#')
      continue;
    LineReader reader(line);
    const std::string kind = reader.Word();
    if (kind == "serial") {
      if (have_serial || !reader.Space() || !reader.Number(~uint64_t{0}, &tree->serial) ||
          !reader.AtEnd())
        return false;
      have_serial = true;
    } else if (kind == "key") {
      if (!ParseKeyLine(&reader, tree, &listed, &current))
        return false;
    } else if (kind == "value") {
      RegistryValue value;
      if (!current || !reader.Space() || !reader.Text(&value.name) || !reader.Space() ||
          !ReadData(&reader, &value) || !reader.AtEnd() ||
          current->FindValue(value.name) != current->values.end())
        return false;
      current->values.push_back(std::move(value));
    } else {
      return false;
    }
  }
  // A file without any line is corrupt, since even an empty store has its header. A missing file
  // is another matter: Load takes it for an empty store.
  return line_number > 0;
}

// Gives the parsed tree, or an empty one with any error. Only kErrorBadDb means that the content
// is unusable; Mutate relies on this to tell a store it may replace from one it merely failed to
// read.
ErrorCode Load(const std::string& path, Tree* tree) {
  *tree = Tree();
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0)
    return errno == ENOENT ? kErrorSuccess : ErrorFromErrno(errno);
  std::string contents;
  struct stat st;
  ErrorCode result = kErrorSuccess;
  if (fstat(fd, &st) != 0) {
    result = ErrorFromErrno(errno);
  } else if (!S_ISREG(st.st_mode) || st.st_size > kMaxStoreSize) {
    result = kErrorBadDb;
  } else {
    char buffer[16384];
    while (true) {
      ssize_t n = read(fd, buffer, sizeof(buffer));
      if (n < 0 && errno == EINTR)
        continue;
      if (n < 0) {
        result = ErrorFromErrno(errno);
        break;
      }
      if (n == 0)
        break;
      contents.append(buffer, static_cast<size_t>(n));
      // Checked again while reading, as the file may have grown since fstat, or may report a size
      // that is not its true one.
      if (contents.size() > static_cast<size_t>(kMaxStoreSize)) {
        result = kErrorBadDb;
        break;
      }
    }
  }
  close(fd);
  if (result == kErrorSuccess && !Parse(contents, tree))
    result = kErrorBadDb;
  if (result != kErrorSuccess)
    *tree = Tree();
  return result;
}

ErrorCode Save(const std::string& path, const Tree& tree) {
  return ReplaceFileContents(path, Serialize(tree), 0600);
}

// An edit that Mutate runs on the loaded tree. |serial| is the number to stamp on touched keys,
// and |changed| starts false; leaving it so skips the save.
typedef std::function<ErrorCode(Tree* tree, uint64_t serial, bool* changed)> Change;

// Applies |change| to the store under its lock and writes the result when the
// change succeeded and changed something.
ErrorCode Mutate(const std::string& path, const Change& change) {
  const std::string folder = DirName(path);
  // Cleared first, so that a failure that sets no errno can be told from one that does and is
  // reported as access denied.
  errno = 0;
  if (!EnsureFolder(folder, 0700))
    return errno ? ErrorFromErrno(errno) : kErrorAccessDenied;
  // The lock has a file of its own, because the store file may be renamed away and replaced while
  // the lock is held. Loading, changing and saving all happen under it, so that two writers do not
  // lose each other's changes.
  int lock_fd = open((path + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (lock_fd < 0)
    return ErrorFromErrno(errno);
  ErrorCode result;
  {
    ScopedFileLock lock(lock_fd);
    if (!lock.locked()) {
      result = GetLastError();
    } else {
      Tree tree;
      result = Load(path, &tree);
      const bool corrupt = result == kErrorBadDb;
      if (result == kErrorSuccess || corrupt) {
        bool changed = false;
        // With a corrupt store the change runs on an empty tree and is numbered 1. Setting a value
        // below a root then finds no key and fails, and the file stays where it is.
        result = change(&tree, tree.serial + 1, &changed);
        if (result == kErrorSuccess && changed) {
          // Brings the stored serial up to the one the change has just stamped on its keys.
          ++tree.serial;
          // Only now, with new content ready to be written, is the unreadable file moved aside. It
          // replaces a ".corrupt" file left from an earlier time.
          if (corrupt)
            rename(path.c_str(), (path + ".corrupt").c_str());
          result = Save(path, tree);
        }
      }
    }
  }
  // The block above has ended, so the lock object is gone before its descriptor is closed.
  close(lock_fd);
  return result;
}

// Loads the store and finds a key: kErrorKeyDeleted when it does not exist.
ErrorCode LoadKey(const std::string& store_path,
                  RegistryRoot root,
                  const std::u16string& key_path,
                  Tree* tree,
                  Key** key) {
  std::vector<std::u16string> parts;
  if (!SplitPath(key_path, &parts))
    return kErrorBadPathName;
  ErrorCode result = Load(store_path, tree);
  if (result != kErrorSuccess)
    return result;
  *key = FindKey(tree, root, parts);
  return *key ? kErrorSuccess : kErrorKeyDeleted;
}

}  // namespace

const char* RegistryRootName(RegistryRoot root) {
  return kRootNames[static_cast<int>(root)];
}

// Drops one trailing separator and keeps the spelling of the parts. On false |normalized| is left
// as it was.
bool NormalizeRegistryPath(const std::u16string& path, std::u16string* normalized) {
  std::vector<std::u16string> parts;
  if (!SplitPath(path, &parts))
    return false;
  normalized->clear();
  for (const std::u16string& part : parts) {
    if (!normalized->empty())
      normalized->push_back(u'\\');
    normalized->append(part);
  }
  return true;
}

RegistryStore::RegistryStore() : path_(DefaultPath()) {}

RegistryStore::RegistryStore(const std::string& path) : path_(path) {}

// static
std::string RegistryStore::DefaultPath() {
  return ConfigHome() + "/quillon/registry";
}

ErrorCode RegistryStore::KeyExists(RegistryRoot root, const std::u16string& path) const {
  Tree tree;
  Key* key = nullptr;
  ErrorCode result = LoadKey(path_, root, path, &tree, &key);
  // LoadKey's answer for a missing key is turned into the one for something not found; other
  // errors pass through.
  return result == kErrorKeyDeleted ? kErrorFileNotFound : result;
}

ErrorCode RegistryStore::CreateKey(RegistryRoot root,
                                   const std::u16string& path,
                                   const std::u16string& subpath,
                                   bool* created) {
  if (created)
    *created = false;
  std::vector<std::u16string> base_parts;
  std::vector<std::u16string> sub_parts;
  // The depth is checked over both paths together, before the store is touched. This also bounds
  // the recursion of AppendSubtree and MaxSerial.
  if (!SplitPath(path, &base_parts) || !SplitPath(subpath, &sub_parts) ||
      base_parts.size() + sub_parts.size() > kMaxRegistryKeyDepth) {
    return kErrorBadPathName;
  }
  return Mutate(path_, [&](Tree* tree, uint64_t serial, bool* changed) {
    Key* key = FindKey(tree, root, base_parts);
    if (!key)
      return kErrorKeyDeleted;
    for (const std::u16string& part : sub_parts) {
      // Makes each missing part on the way. An existing key keeps its spelling and serial, and
      // when all of them exist nothing is written. For a new one the parent is stamped too, since
      // its list of subkeys changed.
      std::unique_ptr<Key>& slot = key->subkeys[Fold(part)];
      if (!slot) {
        slot.reset(new Key);
        slot->name = part;
        slot->serial = serial;
        key->serial = serial;
        *changed = true;
      }
      key = slot.get();
    }
    if (created)
      *created = *changed;
    return kErrorSuccess;
  });
}

ErrorCode RegistryStore::DeleteKey(RegistryRoot root, const std::u16string& path) {
  std::vector<std::u16string> parts;
  if (!SplitPath(path, &parts))
    return kErrorBadPathName;
  // The roots themselves cannot be deleted.
  if (parts.empty())
    return kErrorAccessDenied;
  const std::u16string leaf = Fold(parts.back());
  parts.pop_back();
  return Mutate(path_, [&](Tree* tree, uint64_t serial, bool* changed) {
    Key* parent = FindKey(tree, root, parts);
    // Erasing the entry frees the key with everything below it. Unlike in SetValue, a missing
    // parent counts as not found here.
    if (!parent || !parent->subkeys.erase(leaf))
      return kErrorFileNotFound;
    parent->serial = serial;
    *changed = true;
    return kErrorSuccess;
  });
}

ErrorCode RegistryStore::SetValue(RegistryRoot root,
                                  const std::u16string& path,
                                  const RegistryValue& value) {
  std::vector<std::u16string> parts;
  if (!SplitPath(path, &parts))
    return kErrorBadPathName;
  return Mutate(path_, [&](Tree* tree, uint64_t serial, bool* changed) {
    Key* key = FindKey(tree, root, parts);
    if (!key)
      return kErrorKeyDeleted;
    // A value that exists keeps its place and the spelling of its name; only type and data are
    // replaced. Setting the same data again still counts as a change, with a new serial and a
    // save.
    auto it = key->FindValue(value.name);
    if (it == key->values.end()) {
      key->values.push_back(value);
    } else {
      it->type = value.type;
      it->data = value.data;
    }
    key->serial = serial;
    *changed = true;
    return kErrorSuccess;
  });
}

ErrorCode RegistryStore::GetValue(RegistryRoot root,
                                  const std::u16string& path,
                                  const std::u16string& name,
                                  RegistryValue* value) const {
  Tree tree;
  Key* key = nullptr;
  ErrorCode result = LoadKey(path_, root, path, &tree, &key);
  if (result != kErrorSuccess)
    return result;
  // The two failures differ: a missing key came back above as kErrorKeyDeleted, a missing value is
  // kErrorFileNotFound.
  auto it = key->FindValue(name);
  if (it == key->values.end())
    return kErrorFileNotFound;
  *value = *it;
  return kErrorSuccess;
}

ErrorCode RegistryStore::DeleteValue(RegistryRoot root,
                                     const std::u16string& path,
                                     const std::u16string& name) {
  std::vector<std::u16string> parts;
  if (!SplitPath(path, &parts))
    return kErrorBadPathName;
  return Mutate(path_, [&](Tree* tree, uint64_t serial, bool* changed) {
    Key* key = FindKey(tree, root, parts);
    if (!key)
      return kErrorKeyDeleted;
    auto it = key->FindValue(name);
    if (it == key->values.end())
      return kErrorFileNotFound;
    key->values.erase(it);
    key->serial = serial;
    *changed = true;
    return kErrorSuccess;
  });
}

ErrorCode RegistryStore::GetValues(RegistryRoot root,
                                   const std::u16string& path,
                                   std::vector<RegistryValue>* values) const {
  Tree tree;
  Key* key = nullptr;
  ErrorCode result = LoadKey(path_, root, path, &tree, &key);
  // On an error |values| is left untouched.
  if (result == kErrorSuccess)
    *values = key->values;
  return result;
}

ErrorCode RegistryStore::GetSubkeys(RegistryRoot root,
                                    const std::u16string& path,
                                    std::vector<std::u16string>* names) const {
  Tree tree;
  Key* key = nullptr;
  ErrorCode result = LoadKey(path_, root, path, &tree, &key);
  if (result != kErrorSuccess)
    return result;
  names->clear();
  for (const auto& entry : key->subkeys)
    names->push_back(entry.second->name);
  return kErrorSuccess;
}

ErrorCode RegistryStore::GetChangeSerial(RegistryRoot root,
                                         const std::u16string& path,
                                         uint64_t* serial) const {
  Tree tree;
  Key* key = nullptr;
  ErrorCode result = LoadKey(path_, root, path, &tree, &key);
  if (result == kErrorSuccess)
    *serial = MaxSerial(*key);
  return result;
}

}  // namespace platform
