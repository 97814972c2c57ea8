#include "base/scoped_handle.h"

#include <errno.h>
#include <unistd.h>

#include "base/logging.h"

namespace base {
namespace win {

void ScopedHandle::Set(Handle handle) {
  if (handle == handle_)
    return;
  Close();
  if (handle >= 0)
    handle_ = handle;
}

ScopedHandle::Handle ScopedHandle::Take() {
  Handle handle = handle_;
  handle_ = kInvalidHandle;
  return handle;
}

void ScopedHandle::Close() {
  if (!IsValid())
    return;
  // Linux releases the descriptor even when close() is interrupted.
  if (close(handle_) != 0 && errno != EINTR) {
    NOTREACHED();
  }
  handle_ = kInvalidHandle;
}

}  // namespace win
}  // namespace base
