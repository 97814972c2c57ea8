#include "tests/support/crash_test_support.h"

#include <string.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace test {

void WriteToStderr(const char* text) {
  ssize_t ignored = write(STDERR_FILENO, text, strlen(text));
  (void)ignored;
}

void SayWhereTheDumpWent(const char* path) {
  WriteToStderr("dump: ");
  WriteToStderr(path);
  WriteToStderr("\n");
}

void NoCoreDumps() {
  struct rlimit none = {0, 0};
  setrlimit(RLIMIT_CORE, &none);
}

// The fault is the point: the undefined-behaviour sanitizer must not end the
// process before the signal does.
__attribute__((noinline, no_sanitize("undefined"))) void WriteToAddressZero() {
  volatile int* volatile address = nullptr;
  *address = 42;
}

__attribute__((noinline)) int Recurse(int depth) {
  volatile char frame[1024];
  frame[0] = static_cast<char>(depth);
  if (depth < 0)  // never: keeps the recursion unbounded without a warning
    return 0;
  return Recurse(depth + 1) + frame[0];
}

bool KilledBy(int signal, int status) {
  return WIFSIGNALED(status) && WTERMSIG(status) == signal;
}

}  // namespace test
