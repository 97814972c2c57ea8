// The parts of the process starter (process_starter.h) share this, and only
// they include it: the request's form on the starter's socket, the
// async-signal-safe helpers every part uses, and what each part offers the
// others. The parts, each a file of its own:
//   process_starter.cc        the caller's side: a start asked of the starter
//                             (or, without one, made here), the request's
//                             exchange, the variable that names the starter;
//   process_starter_spawn.cc  the spawns made from this process itself: a
//                             starter, and a child of a process without one;
//   process_starter_spare.cc  the starter of the copy of this code that
//                             started it: its start and stop, its spare, and
//                             its replacement by the spare once it is gone;
//   process_starter_watch.cc  the thread that watches the starter and its
//                             spare and has them replaced at once;
//   process_starter_serve.cc  in the starter: its loop, and the child it
//                             makes for a request.
#ifndef PLATFORM_PROCESS_STARTER_INTERNAL_H_
#define PLATFORM_PROCESS_STARTER_INTERNAL_H_

#include <errno.h>
#include <poll.h>
#include <spawn.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>
#include <time.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "platform/process_starter.h"

namespace platform {
namespace starter {

// --- The request's form -------------------------------------------------------

constexpr uint32_t kRequestMagic = 0x51505332;  // "QPS2"

// What SendRequest and TakeAnswer tell (never an errno) when the starter
// asked ended before it took the request or answered it: nothing was made,
// and a start may ask again. Callers report it as ELIBACC.
constexpr int kStarterEnded = -1;

// A request whose caller has less than this left of its wait is not served:
// its caller has given up on it, or is about to.
constexpr int64_t kStarterDropMarginMs = 1000;

// A request: this header, then the program's path, its arguments and its
// environment, each ending with a zero byte. With it come the answer's
// socket and the handed descriptors (SCM_RIGHTS), in that order.
struct RequestHeader {
  uint32_t magic;
  uint32_t streams;  // ChildStreams
  uint32_t handed;
  int32_t targets[kMostHandedDescriptors];
  uint32_t argc;
  uint32_t envc;
  // When the caller stops waiting for the answer (CLOCK_MONOTONIC, ms).
  int64_t deadline_ms;
};

struct Answer {
  int32_t pid;
  int32_t error;
};

// --- Async-signal-safe helpers ------------------------------------------------

inline size_t Length(const char* text) {
  size_t length = 0;
  while (text[length])
    ++length;
  return length;
}

inline bool StartsWith(const char* text, const char* prefix) {
  while (*prefix) {
    if (*text++ != *prefix++)
      return false;
  }
  return true;
}

// Parses a decimal integer (an optional '-') up to |end|; false on anything
// else.
inline bool ParseInt(const char** at, char end, long* value) {
  const char* p = *at;
  bool negative = false;
  if (*p == '-') {
    negative = true;
    ++p;
  }
  if (*p < '0' || *p > '9')
    return false;
  long result = 0;
  while (*p >= '0' && *p <= '9') {
    if (result > 100000000L)
      return false;
    result = result * 10 + (*p++ - '0');
  }
  if (*p != end)
    return false;
  *at = p + (end ? 1 : 0);
  *value = negative ? -result : result;
  return true;
}

// Writes |value| in decimal; the length.
inline size_t FormatInt(long value, char* out) {
  char digits[24];
  size_t count = 0;
  const bool negative = value < 0;
  unsigned long magnitude =
      negative ? static_cast<unsigned long>(-value) : static_cast<unsigned long>(value);
  do {
    digits[count++] = static_cast<char>('0' + magnitude % 10);
    magnitude /= 10;
  } while (magnitude);
  size_t length = 0;
  if (negative)
    out[length++] = '-';
  while (count)
    out[length++] = digits[--count];
  out[length] = '\0';
  return length;
}

inline int64_t MonotonicMs() {
  struct timespec now = {};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

// Waits for |events| on |fd| until |deadline|; false on a time-out (errno
// ETIMEDOUT) or an error.
inline bool PollUntil(int fd, short events, int64_t deadline) {
  for (;;) {
    const int64_t left = deadline - MonotonicMs();
    if (left <= 0) {
      errno = ETIMEDOUT;
      return false;
    }
    struct pollfd ready = {fd, events, 0};
    const int result = poll(&ready, 1, static_cast<int>(left));
    if (result > 0)
      return true;
    if (result < 0 && errno != EINTR)
      return false;
  }
}

// Copies |text| and its zero byte to buffer[*used]; false when it does not
// fit.
inline bool Append(char* buffer, size_t capacity, size_t* used, const char* text) {
  const size_t length = Length(text) + 1;
  if (length > capacity - *used)
    return false;
  for (size_t i = 0; i < length; ++i)
    buffer[*used + i] = text[i];
  *used += length;
  return true;
}

// --- The caller's side (process_starter.cc) -------------------------------------

// Whether the starter on |socket| is gone: its end closed (it never writes
// on this socket), at once or within |wait_ms|.
bool StarterGone(int socket, int wait_ms = 0);

// How long a start whose answer did not come waits to see whether its
// starter is gone: an ending starter releases the request it held (and with
// it the answer's socket) and its own socket in no set order.
constexpr int kStarterEndingMs = 1000;

// Sends the request to start |path| to the starter on |socket|; see the
// definition. Async-signal-safe.
int SendRequest(int socket,
                const char* path,
                char* const argv[],
                char* const envp[],
                const HandedDescriptor* handed,
                int handed_count,
                ChildStreams streams,
                char* buffer,
                size_t capacity,
                int64_t deadline,
                bool wait_for_room,
                int* answer);
// Takes SendRequest's answer; see the definition. Async-signal-safe.
pid_t TakeAnswer(int answer, int64_t deadline, int* error = nullptr);
// The size of a request to start |path| with |argv| and |envp|.
size_t RequestSize(const char* path, char* const argv[], char* const envp[]);

// --- The spawns from this process (process_starter_spawn.cc) --------------------

void SizeStarterSocket(const int fds[2]);
// Spawns a starter serving on |child_end|; see the definition.
int SpawnStarter(int child_end, bool first, pid_t* pid);
// Spawns |path| from this process, which has no starter (a tool, a test),
// as SpawnChild describes; -1 with errno set when it was not started.
pid_t SpawnFromThisProcess(const std::string& path,
                           char* const argv[],
                           const std::vector<HandedDescriptor>& handed,
                           ChildStreams streams);

// --- The starter and its spare (process_starter_spare.cc) -----------------------

extern std::atomic<pid_t> g_starter_pid;
extern std::atomic<int> g_answer_limit_ms;
// Whether this copy of the code started the process's starter, and so puts
// a new one in place of one that is gone.
extern std::atomic<bool> g_replaces;
// This process's end of the starter's socket, in the copy of this code that
// started it; -1 without one. Its number stays while starters are replaced.
// Guarded by ReplaceMutex().
extern int g_starter_socket;
// Replacing a starter that is gone: one at a time.
std::mutex& ReplaceMutex();

// The starter's spare, in the copy of this code that replaces the starter:
// a second starter, asked of the starter (so it holds nothing of this
// process's either, and is a child of this process) and idle until the
// starter is gone, when its socket takes the starter's number. Guarded by
// ReplaceMutex().
struct Spare {
  int socket = -1;  // this process's end of its socket: g_spare_slot, once ordered
  pid_t pid = -1;   // once the starter answered
  int answer = -1;  // the starter's answer, while it has not come
  int64_t deadline = 0;
};
extern Spare g_spare;

// Each defined, and said, in process_starter_spare.cc.
void OrderSpare(int socket);
void DropSpare(bool reap);
void TakeSpareAnswer(bool wait);
void TendSpare(int socket);
bool ReplaceStarterHolding(int socket);
bool ReplaceStarter(int socket);

// --- The watch (process_starter_watch.cc) ---------------------------------------

// Tells the watch that the descriptors it watches changed. With
// ReplaceMutex() held.
void WakeWatch();
// Starts the watch (ReplaceMutex() held) / ends it and waits for its end
// (without it).
void StartWatch();
void StopWatch();

}  // namespace starter
}  // namespace platform

#endif  // PLATFORM_PROCESS_STARTER_INTERNAL_H_
