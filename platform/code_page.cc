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

}  // namespace platform
