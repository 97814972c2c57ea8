// CallbackRecorder: what a host that records every engine callback does with
// each of them. The calling thread formats one text line and queues it; a
// writer thread of the recorder's own appends the queued lines, in the order
// they were queued, to a file. Used by tools/zarnith3_host --record to show
// what a recording host costs the engine's I/O thread.
//
// The writer takes the queued lines in batches: it is woken when a quarter of
// the queue's room is used, and otherwise every kWritePeriodMs, so that a
// line costs its caller the formatting and a lock, not a wake-up of another
// thread. The queue holds at most kMaxQueuedLines lines: a caller that finds
// it full waits until the writer has taken them. Stop (also the destructor) writes
// every line queued before it, closes the file and joins the writer. Record
// may be called from any thread; a line recorded after Stop (or still
// waiting for room when Stop comes) is dropped.
#ifndef TESTS_SUPPORT_CALLBACK_RECORDER_H_
#define TESTS_SUPPORT_CALLBACK_RECORDER_H_

#include <stdarg.h>
#include <stddef.h>
#include <stdio.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

namespace test {

class CallbackRecorder {
 public:
  // Lines waiting for the writer at most.
  static constexpr size_t kMaxQueuedLines = 65536;
  // The writer's wait for lines at most.
  static constexpr int kWritePeriodMs = 10;

  // Takes |file| (open for writing; closed by Stop). At most |max_queued|
  // lines wait for the writer.
  explicit CallbackRecorder(FILE* file, size_t max_queued = kMaxQueuedLines);
  ~CallbackRecorder();
  CallbackRecorder(const CallbackRecorder&) = delete;
  CallbackRecorder& operator=(const CallbackRecorder&) = delete;

  // Formats the arguments printf-style (a line end is added) and queues the
  // line, waiting while the queue is full.
  void Record(const char* format, ...) __attribute__((format(printf, 2, 3)));

  // Writes what is queued, closes the file and ends the writer. False when a
  // write or the close failed. Harmless when called again.
  bool Stop();

  // Lines written so far, and the longest the queue has been.
  size_t lines_written();
  size_t most_queued();

 private:
  void WriteLoop();

  FILE* file_;
  const size_t max_queued_;
  // The queue length at which a caller wakes the writer.
  const size_t wake_at_;
  std::mutex mutex_;
  std::condition_variable queued_;
  std::condition_variable taken_;
  std::deque<std::string> lines_;  // guarded by mutex_; at most max_queued_
  bool stopping_ = false;          // guarded by mutex_
  bool failed_ = false;            // guarded by mutex_
  size_t lines_written_ = 0;       // guarded by mutex_
  size_t most_queued_ = 0;         // guarded by mutex_
  std::thread writer_;
};

}  // namespace test

#endif  // TESTS_SUPPORT_CALLBACK_RECORDER_H_
