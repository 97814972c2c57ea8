// base::win::ScopedHandle owns one kernel handle (on Linux a file descriptor)
// and closes it when it goes away or is replaced.
//
// A negative descriptor is the invalid value: storing it leaves the object
// empty, so a valid object never holds it. Not thread-safe; not copyable.
#ifndef BASE_SCOPED_HANDLE_H_
#define BASE_SCOPED_HANDLE_H_

#include "base/basictypes.h"

namespace base {
namespace win {

class ScopedHandle {
 public:
  typedef int Handle;
  static const Handle kInvalidHandle = -1;

  ScopedHandle() : handle_(kInvalidHandle) {}
  explicit ScopedHandle(Handle handle) : handle_(kInvalidHandle) { Set(handle); }
  ~ScopedHandle() { Close(); }

  bool IsValid() const { return handle_ != kInvalidHandle; }

  // Closes the handle held so far and keeps |handle| unless it is invalid.
  void Set(Handle handle);
  Handle Get() const { return handle_; }
  operator Handle() const { return handle_; }

  // Gives up ownership without closing.
  Handle Take();

  // Closes the handle (a failure is reported by a debug check) and empties
  // the object.
  void Close();

 private:
  Handle handle_;

  DISALLOW_COPY_AND_ASSIGN(ScopedHandle);
};

}  // namespace win
}  // namespace base

#endif  // BASE_SCOPED_HANDLE_H_
