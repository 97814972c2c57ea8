/*
 * Runs ThreadBody objects on pthreads and offers the calling thread its id, sleep, yield and a
 * name. Create and CreateDetached both go through CreateThread, which hands a heap-allocated
 * ThreadParams to ThreadFunc on the new thread; ThreadFunc frees it and then calls the body. A
 * name goes to two places: a thread-local slot that GetName reads back in full, and the kernel,
 * which gets a shortened copy.
 */
#include "base/threading/platform_thread.h"

#include <errno.h>
#include <limits.h>
#include <sched.h>
#include <string.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include "base/logging.h"
#include "base/threading/thread_local.h"

namespace base {

namespace {

// The per-thread name set by SetName. Made on first use and never freed, so
// that threads still running during static destruction can use it.
ThreadLocalSlot& ThreadNameSlot() {
  // Concurrent first calls wait for one initialization, so all threads share a single key.
  static ThreadLocalSlot* slot = new ThreadLocalSlot();
  return *slot;
}

// Made by the creating thread and freed by the new thread before its body runs.
struct ThreadParams {
  ThreadBody* body;
  bool joinable;
};

void* ThreadFunc(void* params) {
  ThreadParams* thread_params = static_cast<ThreadParams*>(params);
  ThreadBody* body = thread_params->body;
  delete thread_params;
  body->Run();
  return NULL;
}

bool CreateThread(size_t stack_size,
                  bool joinable,
                  ThreadBody* body,
                  PlatformThreadHandle* thread_handle) {
  pthread_attr_t attributes;
  if (pthread_attr_init(&attributes) != 0)
    return false;
  if (!joinable)
    pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
  if (stack_size > 0) {
    // pthread_attr_setstacksize rejects sizes below PTHREAD_STACK_MIN, so smaller requests are
    // raised to it.
    if (stack_size < static_cast<size_t>(PTHREAD_STACK_MIN))
      stack_size = PTHREAD_STACK_MIN;
    pthread_attr_setstacksize(&attributes, stack_size);
  }

  ThreadParams* params = new ThreadParams;
  params->body = body;
  params->joinable = joinable;

  pthread_t handle;
  int error = pthread_create(&handle, &attributes, ThreadFunc, params);
  pthread_attr_destroy(&attributes);
  if (error != 0) {
    // No thread started, so ThreadFunc will not free params. After a success they must not be
    // touched here, as the new thread may already have deleted them.
    delete params;
    return false;
  }
  if (thread_handle)
    *thread_handle = handle;
  return true;
}

// Linux keeps at most 15 bytes of a thread's name; cut at a character boundary.
void SetKernelThreadName(const char* name) {
  const size_t kMaxNameBytes = 15;
  char truncated[kMaxNameBytes + 1];
  size_t length = strnlen(name, kMaxNameBytes + 1);
  if (length > kMaxNameBytes) {
    length = kMaxNameBytes;
    // name[length] is the first byte cut off; while it is a UTF-8 continuation byte (10xxxxxx),
    // the cut would split a character. With 14 ASCII bytes and a two-byte character, length goes
    // from 15 to 14 and the whole character is dropped.
    while (length > 0 && (static_cast<unsigned char>(name[length]) & 0xC0) == 0x80)
      --length;
  }
  memcpy(truncated, name, length);
  truncated[length] = '\0';
  pthread_setname_np(pthread_self(), truncated);
}

}  // namespace

// static
PlatformThreadId PlatformThread::CurrentId() {
  return static_cast<PlatformThreadId>(syscall(SYS_gettid));
}

// static
void PlatformThread::Yield() {
  sched_yield();
}

// static
void PlatformThread::Sleep(int duration_ms) {
  if (duration_ms <= 0) {
    Yield();
    return;
  }
  struct timespec remaining;
  remaining.tv_sec = duration_ms / 1000;
  remaining.tv_nsec = (duration_ms % 1000) * 1000000L;
  // When a signal interrupts it, nanosleep stores the unslept time in remaining, so the next round
  // waits only for the rest.
  while (nanosleep(&remaining, &remaining) == -1 && errno == EINTR) {
  }
}

// static
void PlatformThread::SetName(const char* name) {
  // A null name clears the slot but leaves the kernel's name as it was.
  ThreadNameSlot().Set(const_cast<char*>(name));
  if (name)
    SetKernelThreadName(name);
}

// static
const char* PlatformThread::GetName() {
  return static_cast<const char*>(ThreadNameSlot().Get());
}

// static
bool PlatformThread::Create(size_t stack_size,
                            ThreadBody* body,
                            PlatformThreadHandle* thread_handle) {
  DCHECK(thread_handle);
  return CreateThread(stack_size, true, body, thread_handle);
}

// static
bool PlatformThread::CreateDetached(size_t stack_size, ThreadBody* body) {
  return CreateThread(stack_size, false, body, NULL);
}

// static
void PlatformThread::Join(PlatformThreadHandle thread_handle) {
  DCHECK(thread_handle);
  int result = pthread_join(thread_handle, NULL);
  DCHECK_EQ(0, result);
}

// static
void PlatformThread::SetThreadPriority(PlatformThreadHandle thread_handle,
                                       ThreadPriority priority) {
  NOTIMPLEMENTED();
}

// static
bool PlatformThread::CanIncreaseCurrentThreadPriority() {
  return true;
}

}  // namespace base
