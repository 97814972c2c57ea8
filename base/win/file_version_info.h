// FileVersionInfo reads the version record of a binary: "FileVersion" and the
// other strings a Windows version resource holds.
//
// Our binaries carry the record in the ELF section "quillon_version", put
// there at build time from the project version (cmake/VersionRecord.cmake,
// platform/version_record.h). A file without a record gives no object (null);
// callers must test for null. The caller owns and deletes the object; it is
// used by one thread at a time.
#ifndef BASE_WIN_FILE_VERSION_INFO_H_
#define BASE_WIN_FILE_VERSION_INFO_H_

#include <memory>

#include "base/basictypes.h"
#include "base/string16.h"

namespace platform {
struct VersionRecord;
}

namespace base {

class FilePath;

namespace win {

class FileVersionInfo {
 public:
  // The user's default language, which a lookup tries after the record's own
  // one: Linux has no Windows language setting, so it is fixed to 0x0409.
  static const uint16 kUserDefaultLanguage = 0x0409;

  virtual ~FileVersionInfo();

  // Null when the file has no readable record, or its record no translation.
  static FileVersionInfo* CreateFileVersionInfo(const FilePath& file_path);
  // The record of the module (program or shared library) that holds this
  // code, found through base::PathService key FILE_MODULE.
  static FileVersionInfo* CreateFileVersionInfoForCurrentModule();

  // Looks |name| up for the record's language and code page, then the user's
  // default language with that code page, then both languages with code page
  // 1252. False, |value| untouched, when none has it.
  [[nodiscard]] bool GetValue(const char16* name, string16* value);
  // The value, or an empty text.
  string16 GetStringValue(const char16* name);

  virtual string16 company_name();
  virtual string16 company_short_name();
  virtual string16 product_name();
  virtual string16 product_short_name();
  virtual string16 internal_name();
  virtual string16 product_version();
  virtual string16 private_build();
  virtual string16 special_build();
  virtual string16 comments();
  virtual string16 original_filename();
  virtual string16 file_description();
  virtual string16 file_version();
  virtual string16 legal_copyright();
  virtual string16 legal_trademarks();
  virtual string16 last_change();
  // True exactly when "Official Build" is "1".
  virtual bool is_official_build();

 private:
  FileVersionInfo(std::unique_ptr<platform::VersionRecord> data,
                  uint16 language,
                  uint16 code_page);

  std::unique_ptr<platform::VersionRecord> data_;
  uint16 language_;
  uint16 code_page_;

  DISALLOW_COPY_AND_ASSIGN(FileVersionInfo);
};

}  // namespace win
}  // namespace base

#endif  // BASE_WIN_FILE_VERSION_INFO_H_
