/*
 * Both printf-style functions format through FormatV, and trace_error then picks its output from
 * one atomic handler pointer, falling back to verbose logging while it is null.
 */
#include "au/trace.h"

#include <stdarg.h>
#include <stdio.h>

#include <atomic>

#include "base/logging.h"

namespace au {

namespace {

std::atomic<trace_handler> g_handler{nullptr};

std::string FormatV(const char* format, va_list args) {
  // The measuring call uses up its va_list, so it gets a copy and args stays fresh for the second
  // call.
  va_list measure;
  va_copy(measure, args);
  const int size = vsnprintf(nullptr, 0, format, measure);
  va_end(measure);
  if (size <= 0)
    return std::string();
  // The extra char takes the terminating zero: "abc" needs 4, then shrinks to 3.
  std::string text(static_cast<size_t>(size) + 1, '\0');
  vsnprintf(&text[0], text.size(), format, args);
  text.resize(static_cast<size_t>(size));
  return text;
}

}  // namespace

std::string format_text(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::string text = FormatV(format, args);
  va_end(args);
  return text;
}

void trace_error(const char* format, ...) {
  va_list args;
  va_start(args, format);
  const std::string text = FormatV(format, args);
  va_end(args);
  if (trace_handler handler = g_handler.load()) {
    handler(text);
    return;
  }
  VLOG(1) << text;
}

trace_handler set_trace_handler(trace_handler handler) {
  return g_handler.exchange(handler);
}

}  // namespace au
