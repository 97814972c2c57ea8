/*
 * Formats a printf-style message in two passes, one to measure and one to write, then hands it to
 * the sink.
 */
#include "nat/nat_log.h"

#include <stdarg.h>
#include <stdio.h>

#include <vector>

namespace ql {
namespace nat {

void nat_log(log_sink* sink, const char* format, ...) {
  va_list args;
  va_start(args, format);
  nat_vlog(sink, format, args);
  va_end(args);
}

void nat_vlog(log_sink* sink, const char* format, va_list args) {
  if (!sink)
    return;
  // Measuring uses up its va_list, so it gets a copy and args stays valid for the second pass.
  va_list measure;
  va_copy(measure, args);
  const int length = vsnprintf(nullptr, 0, format, measure);
  va_end(measure);
  if (length < 0)
    return;
  std::vector<char> text(static_cast<size_t>(length) + 1);
  vsnprintf(text.data(), text.size(), format, args);
  sink->write_log(text.data());
}

}  // namespace nat
}  // namespace ql
