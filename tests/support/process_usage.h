// What this process uses now, read from /proc: for tests that check that
// repeated work or a flooding peer leaves threads and memory flat.
#ifndef TESTS_SUPPORT_PROCESS_USAGE_H_
#define TESTS_SUPPORT_PROCESS_USAGE_H_

#include <stddef.h>
#include <stdint.h>

namespace test {

// The threads of this process.
size_t ThreadsOfThisProcess();

// The resident memory of this process, in bytes (0 when it cannot be read).
int64_t ResidentBytes();
// The part of it that no file backs (heap, stacks, anonymous mappings): what
// the process holds of its own, without the pages of files it maps.
int64_t AnonymousResidentBytes();

}  // namespace test

#endif  // TESTS_SUPPORT_PROCESS_USAGE_H_
