// Identity and uptime of the running process and thread, as the Windows calls
// of the same names report them.
#ifndef PLATFORM_PROCESS_H_
#define PLATFORM_PROCESS_H_

#include <cstdint>

namespace platform {

uint32_t GetCurrentProcessId();
// The kernel's id of the calling thread (gettid), unique in the system while
// the thread lives.
uint32_t GetCurrentThreadId();

// Milliseconds since the system started, suspended time included. The 32-bit
// form wraps after about 49.7 days.
uint64_t GetTickCount64();
uint32_t GetTickCount();

}  // namespace platform

#endif  // PLATFORM_PROCESS_H_
