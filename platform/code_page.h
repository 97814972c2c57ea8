// Text in the system code page the Windows design assumes (GBK) converted to
// and from UTF-8 with iconv, at the boundaries where the design names it: the
// games' INI files, the settings file, the account protocol's texts; and
// UTF-16 text stored little-endian (registry values, UTF-16 files).
//
// Stateless; any thread may call.
#ifndef PLATFORM_CODE_PAGE_H_
#define PLATFORM_CODE_PAGE_H_

#include <string>

namespace platform {

// |gbk| as UTF-8 into |utf8|. False (|utf8| untouched) when the bytes are
// not valid GBK or iconv has no GBK converter.
bool GbkToUtf8(const std::string& gbk, std::string* utf8);

// |utf8| as GBK; false for invalid UTF-8 or a character GBK cannot hold.
bool Utf8ToGbk(const std::string& utf8, std::string* gbk);

// |bytes| as UTF-16LE code units (a trailing odd byte is dropped), and back.
std::u16string Utf16LeToUtf16(const std::string& bytes);
std::string Utf16ToUtf16Le(const std::u16string& units);
void AppendUtf16Le(const std::u16string& units, std::string* bytes);

}  // namespace platform

#endif  // PLATFORM_CODE_PAGE_H_
