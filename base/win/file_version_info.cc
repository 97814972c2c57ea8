/*
 * Loads a binary's version record once, at creation, and answers string lookups from that copy.
 * The factory functions also fix the language and code page, taken from the record's first
 * translation. Each named accessor passes its key to GetStringValue, which relies on GetValue to
 * try the language and code page pairs in turn. Only GetValue tells a missing string from one that
 * is present but empty.
 */
#include "base/win/file_version_info.h"

#include "base/base_paths.h"
#include "base/file_path.h"
#include "base/path_service.h"
#include "base/utf_string_conversions.h"
#include "platform/version_record.h"

namespace base {
namespace win {

namespace {

const uint16 kFallbackCodePage = 1252;

}  // namespace

FileVersionInfo::FileVersionInfo(std::unique_ptr<platform::VersionRecord> data,
                                 uint16 language,
                                 uint16 code_page)
    : data_(std::move(data)), language_(language), code_page_(code_page) {}

FileVersionInfo::~FileVersionInfo() {}

// static
FileVersionInfo* FileVersionInfo::CreateFileVersionInfo(const FilePath& file_path) {
  std::unique_ptr<platform::VersionRecord> data(new platform::VersionRecord);
  if (!platform::ReadVersionRecord(UTF16ToUTF8(file_path.value()), data.get()) ||
      data->translations.empty())
    return nullptr;
  // Both numbers are copied out before the call below, because the order in which arguments are
  // evaluated is unspecified and |data| is moved from there.
  const uint16 language = data->translations[0].first;
  const uint16 code_page = data->translations[0].second;
  return new FileVersionInfo(std::move(data), language, code_page);
}

// static
FileVersionInfo* FileVersionInfo::CreateFileVersionInfoForCurrentModule() {
  FilePath module_path;
  if (!PathService::Get(FILE_MODULE, &module_path))
    return nullptr;
  return CreateFileVersionInfo(module_path);
}

// A null |name| is looked up as the empty name.
bool FileVersionInfo::GetValue(const char16* name, string16* value) {
  const std::string utf8_name = UTF16ToUTF8(name ? string16(name) : string16());
  // The order sets the priority. A record with language 0x0407 and code page 1200 is asked for
  // 0x0407/1200, 0x0409/1200, 0x0407/1252 and 0x0409/1252. Pairs may coincide, which only repeats
  // a lookup.
  const uint16 kTries[][2] = {
      {language_, code_page_},
      {kUserDefaultLanguage, code_page_},
      {language_, kFallbackCodePage},
      {kUserDefaultLanguage, kFallbackCodePage},
  };
  for (const auto& pair : kTries) {
    std::string found;
    // The text goes to a local first, so |value| is written only on a hit.
    if (data_->GetString(pair[0], pair[1], utf8_name, &found)) {
      *value = UTF8ToUTF16(found);
      return true;
    }
  }
  return false;
}

string16 FileVersionInfo::GetStringValue(const char16* name) {
  string16 value;
  if (!GetValue(name, &value))
    return string16();
  return value;
}

string16 FileVersionInfo::company_name() {
  return GetStringValue(u"CompanyName");
}

string16 FileVersionInfo::company_short_name() {
  return GetStringValue(u"CompanyShortName");
}

string16 FileVersionInfo::product_name() {
  return GetStringValue(u"ProductName");
}

string16 FileVersionInfo::product_short_name() {
  return GetStringValue(u"ProductShortName");
}

string16 FileVersionInfo::internal_name() {
  return GetStringValue(u"InternalName");
}

string16 FileVersionInfo::product_version() {
  return GetStringValue(u"ProductVersion");
}

string16 FileVersionInfo::private_build() {
  return GetStringValue(u"PrivateBuild");
}

string16 FileVersionInfo::special_build() {
  return GetStringValue(u"SpecialBuild");
}

string16 FileVersionInfo::comments() {
  return GetStringValue(u"Comments");
}

string16 FileVersionInfo::original_filename() {
  return GetStringValue(u"OriginalFilename");
}

string16 FileVersionInfo::file_description() {
  return GetStringValue(u"FileDescription");
}

string16 FileVersionInfo::file_version() {
  return GetStringValue(u"FileVersion");
}

string16 FileVersionInfo::legal_copyright() {
  return GetStringValue(u"LegalCopyright");
}

string16 FileVersionInfo::legal_trademarks() {
  return GetStringValue(u"LegalTrademarks");
}

string16 FileVersionInfo::last_change() {
  return GetStringValue(u"LastChange");
}

bool FileVersionInfo::is_official_build() {
  // A missing string reads as empty and so gives false.
  return GetStringValue(u"Official Build") == u"1";
}

}  // namespace win
}  // namespace base
