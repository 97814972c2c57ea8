// Identity and uptime of the running process and thread, as the Windows calls
// of the same names report them, and the start of a program that runs on its
// own. Callable from any thread.
#ifndef PLATFORM_PROCESS_H_
#define PLATFORM_PROCESS_H_

#include <cstdint>
#include <string>

namespace platform {

uint32_t GetCurrentProcessId();
// The kernel's id of the calling thread (gettid), unique in the system while
// the thread lives.
uint32_t GetCurrentThreadId();

// Milliseconds since the system started, suspended time included. The 32-bit
// form wraps after about 49.7 days.
uint64_t GetTickCount64();
uint32_t GetTickCount();

// Starts the program |argv|[0] (a path; |argv| ends with a null) in |folder|
// as a process that nobody waits for: the look program (look_program.h)
// enters the folder and starts the program from a child of its own, and
// ends at once, so the program is adopted by the system and never lingers
// as a zombie of the caller, and a folder that does not answer holds
// nothing of the caller's but the wait for the start's answer. It inherits
// standard input, output and error and no other descriptor, and starts
// with no signal blocked. True when the program was started; false, with
// errno set, when it could not be (ELIBACC: the look program could not do
// it). Returns once the program's exec happened or failed.
[[nodiscard]] bool StartDetachedProcess(char* const argv[], const std::string& folder);

}  // namespace platform

#endif  // PLATFORM_PROCESS_H_
