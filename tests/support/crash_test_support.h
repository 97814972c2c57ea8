// Helpers for death tests of the crash guards: faults made on purpose, and
// output that is safe to write from a signal handler or a dying child.
#ifndef TESTS_SUPPORT_CRASH_TEST_SUPPORT_H_
#define TESTS_SUPPORT_CRASH_TEST_SUPPORT_H_

namespace test {

// Writes |text| to stderr with write(2): usable in a signal handler.
void WriteToStderr(const char* text);

// A crash dump callback: writes "dump: <path>" and a line end to stderr.
void SayWhereTheDumpWent(const char* path);

// A crashing child leaves no core file behind.
void NoCoreDumps();

// Faults with SIGSEGV on a write to address zero.
void WriteToAddressZero();

// Recurses until the stack overflows (SIGSEGV); never returns normally.
int Recurse(int depth);

// True when the child was killed by |signal|.
bool KilledBy(int signal, int status);

}  // namespace test

#endif  // TESTS_SUPPORT_CRASH_TEST_SUPPORT_H_
