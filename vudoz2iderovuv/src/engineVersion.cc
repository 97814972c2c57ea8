/*
 * Parses dotted version numbers and answers queries on a module's version record. The static
 * creators all end in Create, which takes over a filled record and remembers its first
 * translation. The text accessors go through GetStringValue to GetValue, which tries several
 * language and code page pairs on that record. The fixed versions bypass this lookup and point
 * straight into the record. Nothing is cached, so each text query searches again.
 */
#include "engineVersion.h"

#include <utility>
#include <vector>

#include "base/base_paths.h"
#include "base/file_path.h"
#include "base/logging.h"
#include "base/path_service.h"
#include "base/utf_string_conversions.h"
#include "base/win/file_version_info.h"
#include "engineString.h"
#include "platform/version_record.h"

namespace Engine {

namespace {

// Code page of the last two attempts in GetValue.
const int kFallbackCodePage = 1252;

}  // namespace

Version::Version() : first(0), second(0), third(0), fourth(0) {}

// Parts are counted from the end: "2.3" has count 2, so fourth becomes 3, third becomes 2 and the
// others keep the 0 of the delegated constructor. An empty text splits into one empty piece, which
// reads as 0.
Version::Version(const std::string& text, const std::string& delimiters) : Version() {
  const std::vector<std::string> vers = splitString(text, delimiters, 0);
  DCHECK(vers.size() <= 4);
  const size_t count = vers.size();
  if (count >= 1)
    fourth = stringToInt(vers[count - 1]);
  if (count >= 2)
    third = stringToInt(vers[count - 2]);
  if (count >= 3)
    second = stringToInt(vers[count - 3]);
  if (count == 4)
    first = stringToInt(vers[0]);
}

FileVersionInfo::FileVersionInfo(std::unique_ptr<platform::VersionRecord> record,
                                 int language,
                                 int code_page)
    : record_(std::move(record)), language_(language), code_page_(code_page) {}

// Defined here, where VersionRecord is a complete type; the header only declares it, and the
// unique_ptr member needs the full type to delete it.
FileVersionInfo::~FileVersionInfo() {}

// static
FileVersionInfo* FileVersionInfo::Create(
    std::unique_ptr<platform::VersionRecord> record) {
  // The record must not be null. One without translations is freed on return, as the parameter
  // owns it.
  if (record->translations.empty())
    return nullptr;
  // Both values are read before the move below, which leaves the local pointer empty.
  const int language = record->translations[0].first;
  const int code_page = record->translations[0].second;
  return new FileVersionInfo(std::move(record), language, code_page);
}

// static
FileVersionInfo* FileVersionInfo::CreateFileVersionInfo(const base::FilePath& path) {
  std::unique_ptr<platform::VersionRecord> record(new platform::VersionRecord);
  if (!platform::ReadVersionRecord(base::UTF16ToUTF8(path.value()), record.get()))
    return nullptr;
  return Create(std::move(record));
}

// static
FileVersionInfo* FileVersionInfo::CreateFileVersionInfoForCurrentModule() {
  base::FilePath module_path;
  if (!base::PathService::Get(base::FILE_MODULE, &module_path))
    return nullptr;
  return CreateFileVersionInfo(module_path);
}

// static
FileVersionInfo* FileVersionInfo::CreateFileVersionInfoFromRecord(
    const platform::VersionRecord& record) {
  // Works on a copy, so the caller's record may change or go away afterwards.
  return Create(
      std::unique_ptr<platform::VersionRecord>(new platform::VersionRecord(record)));
}

bool FileVersionInfo::GetValue(const base::char16* name, base::string16* value) {
  if (!name || !value)
    return false;
  const std::string utf8_name = base::UTF16ToUTF8(base::string16(name));
  const int user_language = base::win::FileVersionInfo::kUserDefaultLanguage;
  // The order decides which text wins when several match. For a first translation of 1033 and 1200
  // it is 1033/1200, user/1200, 1033/1252, user/1252.
  const int tries[][2] = {
      {language_, code_page_},
      {user_language, code_page_},
      {language_, kFallbackCodePage},
      {user_language, kFallbackCodePage},
  };
  for (const auto& pair : tries) {
    std::string found;
    if (record_->GetString(static_cast<uint16>(pair[0]), static_cast<uint16>(pair[1]),
                           utf8_name, &found)) {
      *value = base::UTF8ToUTF16(found);
      return true;
    }
  }
  return false;
}

base::string16 FileVersionInfo::GetStringValue(const base::char16* name) {
  base::string16 value;
  // The result is ignored on purpose of the empty default: a missing string and an empty one look
  // the same here, and only GetValue tells them apart.
  GetValue(name, &value);
  return value;
}

base::string16 FileVersionInfo::company_name() {
  return GetStringValue(u"CompanyName");
}

base::string16 FileVersionInfo::company_short_name() {
  return GetStringValue(u"CompanyShortName");
}

base::string16 FileVersionInfo::product_name() {
  return GetStringValue(u"ProductName");
}

base::string16 FileVersionInfo::product_short_name() {
  return GetStringValue(u"ProductShortName");
}

base::string16 FileVersionInfo::internal_name() {
  return GetStringValue(u"InternalName");
}

base::string16 FileVersionInfo::product_version() {
  return GetStringValue(u"ProductVersion");
}

base::string16 FileVersionInfo::private_build() {
  return GetStringValue(u"PrivateBuild");
}

base::string16 FileVersionInfo::special_build() {
  return GetStringValue(u"SpecialBuild");
}

base::string16 FileVersionInfo::comments() {
  return GetStringValue(u"Comments");
}

base::string16 FileVersionInfo::original_filename() {
  return GetStringValue(u"OriginalFilename");
}

base::string16 FileVersionInfo::file_description() {
  return GetStringValue(u"FileDescription");
}

base::string16 FileVersionInfo::file_version() {
  return GetStringValue(u"FileVersion");
}

base::string16 FileVersionInfo::legal_copyright() {
  return GetStringValue(u"LegalCopyright");
}

base::string16 FileVersionInfo::legal_trademarks() {
  return GetStringValue(u"LegalTrademarks");
}

base::string16 FileVersionInfo::last_change() {
  return GetStringValue(u"LastChange");
}

// The key contains a space. A missing string reads as empty and so gives false, as does other text
// such as "true".
bool FileVersionInfo::is_official_build() {
  return GetStringValue(u"Official Build") == u"1";
}

// Points into record_ without copying. One flag covers both fixed versions, so they are null
// together.
const uint16* FileVersionInfo::fixed_file_version() const {
  return record_->has_fixed_info ? record_->fixed_info.file_version : nullptr;
}

const uint16* FileVersionInfo::fixed_product_version() const {
  return record_->has_fixed_info ? record_->fixed_info.product_version : nullptr;
}

}  // namespace Engine
