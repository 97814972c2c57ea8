// Where the peer network's log lines go: every object of ql::nat formats its
// lines printf-style and hands them to one log_sink (the root, which passes
// them to the engine). Callers may log from any thread; a sink says whether
// it is safe to.
#ifndef NAT_NAT_LOG_H_
#define NAT_NAT_LOG_H_

#include <stdarg.h>

namespace ql {
namespace nat {

class log_sink {
 public:
  virtual void write_log(const char* text) = 0;

 protected:
  virtual ~log_sink() {}
};

// Formats the arguments printf-style and hands the text to |sink|; nothing
// when |sink| is null.
void nat_log(log_sink* sink, const char* format, ...)
    __attribute__((format(printf, 2, 3)));
void nat_vlog(log_sink* sink, const char* format, va_list args);

}  // namespace nat
}  // namespace ql

#endif  // NAT_NAT_LOG_H_
