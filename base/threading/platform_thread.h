// Native threads: create and join them, sleep, yield, and name the calling
// thread. Every thread created joinable must be joined exactly once by its
// owner; the ThreadBody passed to Create belongs to the caller and must live
// until the thread's Run has returned.
#ifndef BASE_THREADING_PLATFORM_THREAD_H_
#define BASE_THREADING_PLATFORM_THREAD_H_

#include <pthread.h>
#include <stddef.h>
#include <sys/types.h>

#include "base/basictypes.h"

namespace base {

typedef pthread_t PlatformThreadHandle;
typedef pid_t PlatformThreadId;

enum ThreadPriority {
  kThreadPriority_Normal,
  kThreadPriority_RealtimeAudio,
};

// The code that a created thread runs.
class ThreadBody {
 public:
  virtual ~ThreadBody() {}
  virtual void Run() = 0;
};

class PlatformThread {
 public:
  // The kernel's id of the calling thread (as shown by ps and gdb).
  static PlatformThreadId CurrentId();

  // Gives up the rest of the calling thread's time slice.
  static void Yield();

  static void Sleep(int duration_ms);

  // Names the calling thread. |name| is kept, not copied, and must live as
  // long as the thread; tools such as gdb and top show its first 15 bytes.
  static void SetName(const char* name);

  // The name given to the calling thread with SetName, or null.
  static const char* GetName();

  // Starts a thread that runs body->Run() and stores its handle, which the
  // caller must pass to Join. A |stack_size| of 0 takes the default size.
  // Returns false, and starts nothing, when the thread cannot be made.
  [[nodiscard]] static bool Create(size_t stack_size,
                                   ThreadBody* body,
                                   PlatformThreadHandle* thread_handle);

  // As Create, for a thread that nobody joins.
  [[nodiscard]] static bool CreateDetached(size_t stack_size, ThreadBody* body);

  // Waits for the thread to end and releases its handle.
  static void Join(PlatformThreadHandle thread_handle);

  // Not supported: logs "NOT IMPLEMENTED" and changes nothing.
  static void SetThreadPriority(PlatformThreadHandle thread_handle,
                                ThreadPriority priority);

  // Always true.
  static bool CanIncreaseCurrentThreadPriority();

 private:
  DISALLOW_IMPLICIT_CONSTRUCTORS(PlatformThread);
};

}  // namespace base

#endif  // BASE_THREADING_PLATFORM_THREAD_H_
