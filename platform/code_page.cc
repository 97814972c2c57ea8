/*
 * Converts between GBK and UTF-8 through iconv, and between UTF-16 units and little-endian bytes
 * by plain arithmetic. Both iconv directions share Convert, which collects the output in pieces
 * and hands it over only when the whole input was valid.
 */
#include "platform/code_page.h"

#include <errno.h>
#include <iconv.h>

namespace platform {

namespace {

bool Convert(const char* to, const char* from, const std::string& in, std::string* out) {
  iconv_t converter = iconv_open(to, from);
  if (converter == reinterpret_cast<iconv_t>(-1))
    return false;
  std::string result;
  char* input = const_cast<char*>(in.data());
  size_t input_left = in.size();
  char buffer[4096];
  bool ok = true;
  // The last round (null input) flushes any shift state.
  for (bool flushing = false;;) {
    char* output = buffer;
    size_t output_left = sizeof(buffer);
    const size_t done =
        flushing ? iconv(converter, nullptr, nullptr, &output, &output_left)
                 : iconv(converter, &input, &input_left, &output, &output_left);
    // Appended before the result is checked, because a round that stops with E2BIG has still
    // filled the buffer. iconv has advanced input and input_left, so the next round goes on where
    // this one stopped.
    result.append(buffer, output - buffer);
    if (done != static_cast<size_t>(-1)) {
      if (flushing)
        break;
      flushing = true;
      continue;
    }
    if (errno != E2BIG) {
      ok = false;  // EILSEQ or a truncated sequence (EINVAL)
      break;
    }
  }
  iconv_close(converter);
  if (ok)
    out->swap(result);
  return ok;
}

}  // namespace

bool GbkToUtf8(const std::string& gbk, std::string* utf8) {
  return Convert("UTF-8", "GBK", gbk, utf8);
}

bool Utf8ToGbk(const std::string& utf8, std::string* gbk) {
  return Convert("GBK", "UTF-8", utf8, gbk);
}

std::u16string Utf16LeToUtf16(const std::string& bytes) {
  std::u16string units(bytes.size() / 2, u'\0');
  for (size_t i = 0; i < units.size(); ++i) {
    // The casts keep a byte of 0x80 or more from being sign-extended: AC 20 gives 0x20AC, whereas
    // a negative 0xAC would set all the upper bits.
    units[i] = static_cast<char16_t>(static_cast<unsigned char>(bytes[2 * i]) |
                                     (static_cast<unsigned char>(bytes[2 * i + 1]) << 8));
  }
  return units;
}

void AppendUtf16Le(const std::u16string& units, std::string* bytes) {
  for (char16_t unit : units) {
    // Low byte first whatever the host's byte order: 0x20AC is stored as AC 20.
    bytes->push_back(static_cast<char>(unit & 0xFF));
    bytes->push_back(static_cast<char>(unit >> 8));
  }
}

std::string Utf16ToUtf16Le(const std::u16string& units) {
  std::string bytes;
  AppendUtf16Le(units, &bytes);
  return bytes;
}

}  // namespace platform
