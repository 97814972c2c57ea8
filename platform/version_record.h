// The version record: what stands for a Windows version resource in our ELF
// binaries.
//
// Every module (program or shared library) built with the CMake function
// quillon_version_record() (cmake/VersionRecord.cmake) carries its record in
// the ELF section "quillon_version". The section holds zero-terminated text
// records, possibly several: the support library brings one of its own kind
// "library" into every module it is linked into, and the module's own record
// (kind "module") wins over it. A record reads:
//
//   quillon-version-record 1
//   kind module
//   fixed 3.0.0.1 3.0.0.1
//   translation 0804 04b0
//   string 080404b0 FileVersion 3.0.0.1
//   ...
//   end
//
// "fixed" gives the numeric file and product versions; "translation" lines
// list (language, code page) pairs in hexadecimal; each "string" line gives a
// table ("llllcccc"), a name and the rest of the line as the value. Names and
// values are UTF-8 with '%', space (in names), and control characters written
// as %XX.
#ifndef PLATFORM_VERSION_RECORD_H_
#define PLATFORM_VERSION_RECORD_H_

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace platform {

// The name of the ELF section that holds the records.
extern const char kVersionRecordSection[];

struct VersionRecord {
  struct FixedInfo {
    uint16_t file_version[4];
    uint16_t product_version[4];
  };

  bool own = false;  // kind "module" rather than "library"
  bool has_fixed_info = false;
  FixedInfo fixed_info = {};
  std::vector<std::pair<uint16_t, uint16_t>> translations;  // (language, code page)
  // Values by table ("llllcccc", lower-case hexadecimal) and name.
  std::map<std::string, std::map<std::string, std::string>> tables;

  // The value |name| of the table for |language| and |code_page|.
  [[nodiscard]] bool GetString(uint16_t language,
                               uint16_t code_page,
                               const std::string& name,
                               std::string* value) const;
};

// Reads the bytes of the section "quillon_version" of the ELF file at |path|.
// False when the file cannot be read, is not an ELF file, or has no such
// section. Never trusts the file: every offset is checked.
[[nodiscard]] bool ReadVersionRecordSection(const std::string& path,
                                            std::string* section);

// Parses the records of a section and picks the one that stands for the
// module: its own one when there is one, else the first. False when the
// section holds no well-formed record.
[[nodiscard]] bool ParseVersionRecords(const std::string& section, VersionRecord* record);

// ReadVersionRecordSection and ParseVersionRecords.
[[nodiscard]] bool ReadVersionRecord(const std::string& path, VersionRecord* record);

}  // namespace platform

#endif  // PLATFORM_VERSION_RECORD_H_
