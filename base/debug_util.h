// Debugger queries and breaks used by the fatal path of logging.
#ifndef BASE_DEBUG_UTIL_H_
#define BASE_DEBUG_UTIL_H_

#include "base/basictypes.h"

namespace base {

// True while a debugger (any tracer) is attached to the process.
bool DebuggerAttached();

// Stops in the attached debugger; never returns. With the debugger interface
// suppressed the process ends at once with exit code 1; with no debugger it
// aborts (so a crash guard sees it); after the debugger resumes it ends with
// exit code 1.
[[noreturn]] void BreakIntoDebugger();

// While suppressed, BreakIntoDebugger ends the process quietly with code 1.
void SetDebugUiSuppressed(bool suppressed);
bool IsDebugUiSuppressed();

// Waits up to |seconds| for a debugger to attach, polling every 100 ms. On
// attach returns true, after breaking into it unless |silent|.
bool WaitForDebuggerAttach(int seconds, bool silent);

// There is no system-wide debugger registration on Linux: always false.
bool LaunchSystemDebugger(uint32 process_id);

}  // namespace base

#endif  // BASE_DEBUG_UTIL_H_
