// The crash dump file that stands for a Windows minidump, and the pieces of
// it the crash reports share: signal, faulting address, registers, backtrace
// and the loaded modules of /proc/self/maps.
//
// PrepareCrashDumps runs outside any signal handler, before a fault; the
// rest runs in the faulting thread's handler, one report at a time (see
// EnterCrashReport): it allocates nothing, takes no lock and keeps its state
// in static buffers.
#ifndef PLATFORM_CRASH_DUMP_H_
#define PLATFORM_CRASH_DUMP_H_

#include <signal.h>
#include <stddef.h>
#include <stdint.h>
#include <ucontext.h>

namespace platform {

class SignalSafeWriter;

// What a handler knows of one fault.
struct CrashInfo {
  int signal = 0;
  const siginfo_t* info = nullptr;
  const ucontext_t* context = nullptr;
};

// Loads the unwinder (the first backtrace() may allocate) and remembers the
// program's path for the dumps.
void PrepareCrashDumps();

// The program's path, as PrepareCrashDumps found it ("" before).
const char* CrashProgramPath();

// Creates a new file "<folder>/<prefix><8 hexadecimal digits>.tmp", mode
// 0600, with O_EXCL and O_NOFOLLOW, its path in |path| (|capacity| bytes).
// -1, |path| empty, when nothing can be created.
int CreateCrashFile(const char* folder, const char* prefix, char* path, size_t capacity);

// The faulting instruction's address; 0 when unknown.
uint64_t CrashInstructionPointer(const CrashInfo& crash);
const char* CrashSignalName(int signal);

// Reads the loaded modules and takes the backtrace of the faulting thread
// (starting at |exception_address| when it is found among the frames).
void GatherCrashState(uint64_t exception_address);
// The module whose mapping holds |address|: its path (valid until the next
// call) and load address.
bool FindCrashModule(uint64_t address, const char** path, uint64_t* base);
// The frames GatherCrashState took.
int CrashFrameCount();
uint64_t CrashFrame(int index);

// Writes the dump of |crash| after GatherCrashState: the |title| line, then
// signal, code, addresses, process, thread, system, time, registers,
// backtrace and modules, one "Name: value" item a line.
void WriteCrashDump(SignalSafeWriter* out, const char* title, const CrashInfo& crash);

}  // namespace platform

#endif  // PLATFORM_CRASH_DUMP_H_
