// Debug traces of the account client's transport: printf-style texts that go
// to the debug output (verbose log level 1), or to a handler a test installs.
// Called on the account I/O thread; the handler is process-wide.
#ifndef AU_TRACE_H_
#define AU_TRACE_H_

#include <string>

namespace au {

// Formats printf-style into a text of exactly the needed length.
std::string format_text(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Formats printf-style and passes the text to the trace handler.
void trace_error(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Replaces the trace handler (null puts back the debug output) and returns
// the one before. For tests; not to be called while the I/O thread traces.
typedef void (*trace_handler)(const std::string& text);
trace_handler set_trace_handler(trace_handler handler);

}  // namespace au

#endif  // AU_TRACE_H_
