// Version numbers of the engine: Version, a four-part number parsed from text,
// and FileVersionInfo, the reader of a module's version record ("FileVersion"
// and the other strings a Windows version resource holds).
//
// Our binaries carry the record in an ELF section put there at build time
// (cmake/VersionRecord.cmake, platform/version_record.h). A module without a
// readable record, or whose record lists no translation, gives no
// FileVersionInfo (null): callers treat that as having no version.
#ifndef VUDOZ2IDEROVUV_SRC_ENGINEVERSION_H_
#define VUDOZ2IDEROVUV_SRC_ENGINEVERSION_H_

#include <memory>
#include <string>

#include "base/basictypes.h"
#include "base/string16.h"

namespace base {
class FilePath;
}

namespace platform {
struct VersionRecord;
}

namespace Engine {

// A dotted version such as 1.2.3.4, filled from the right: "2.3" is 0.0.2.3.
class Version {
 public:
  // 0.0.0.0.
  Version();
  // Splits |text| at any of |delimiters| (runs and ends give no empty parts)
  // and reads each part as a decimal number (atoi: no digits give 0). Of more
  // than four parts only the last three count, in the last three components;
  // that is a broken version, reported by a debug check.
  Version(const std::string& text, const std::string& delimiters);

  int first;
  int second;
  int third;
  int fourth;
};

// The version record of a module. The caller owns the object; one thread at a
// time uses it.
class FileVersionInfo {
 public:
  virtual ~FileVersionInfo();

  // The record of the file |path|, or null.
  static FileVersionInfo* CreateFileVersionInfo(const base::FilePath& path);
  // The record of the module that holds the engine's code (the path of
  // base::PathService key FILE_MODULE), or null.
  static FileVersionInfo* CreateFileVersionInfoForCurrentModule();
  // A reader of a record already in hand; null when it lists no translation.
  static FileVersionInfo* CreateFileVersionInfoFromRecord(
      const platform::VersionRecord& record);

  // Looks |name| up for the record's first language and code page, then the
  // user's default language with that code page, then both languages with code
  // page 1252. False, |value| untouched, when none has it.
  bool GetValue(const base::char16* name, base::string16* value);
  // The value, or an empty text.
  base::string16 GetStringValue(const base::char16* name);

  virtual base::string16 company_name();
  virtual base::string16 company_short_name();
  virtual base::string16 product_name();
  virtual base::string16 product_short_name();
  virtual base::string16 internal_name();
  virtual base::string16 product_version();
  virtual base::string16 private_build();
  virtual base::string16 special_build();
  virtual base::string16 comments();
  virtual base::string16 original_filename();
  virtual base::string16 file_description();
  virtual base::string16 file_version();
  virtual base::string16 legal_copyright();
  virtual base::string16 legal_trademarks();
  virtual base::string16 last_change();
  // True exactly when "Official Build" is "1".
  virtual bool is_official_build();

  // The language and code page of the record's first translation.
  int language() const { return language_; }
  int code_page() const { return code_page_; }
  // The numeric file and product versions, or null when the record has none.
  // Valid as long as this object.
  const uint16* fixed_file_version() const;
  const uint16* fixed_product_version() const;

 private:
  FileVersionInfo(std::unique_ptr<platform::VersionRecord> record,
                  int language,
                  int code_page);
  static FileVersionInfo* Create(std::unique_ptr<platform::VersionRecord> record);

  std::unique_ptr<platform::VersionRecord> record_;
  int language_;
  int code_page_;

  DISALLOW_COPY_AND_ASSIGN(FileVersionInfo);
};

}  // namespace Engine

#endif  // VUDOZ2IDEROVUV_SRC_ENGINEVERSION_H_
