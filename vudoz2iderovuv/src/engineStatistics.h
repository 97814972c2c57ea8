// Engine::Statistics: the engine's byte counters, per task and engine-wide,
// each with a running total and a speed over its most recent samples.
//
// Counters are found by a task key (the decimal text of the task's 64-bit id,
// "0" for the engine-wide counters) and a counter id (Engine::StatisticsId).
// Every operation is safe from any thread. The uint64 overloads take the task
// id itself and are the cheap path for frequent updates: they format no text
// and allocate nothing once the counter exists.
#ifndef VUDOZ2IDEROVUV_SRC_ENGINESTATISTICS_H_
#define VUDOZ2IDEROVUV_SRC_ENGINESTATISTICS_H_

#include <atomic>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/basictypes.h"
#include "base/synchronization/lock.h"
#include "engineSingleton.h"

namespace Engine {

enum StatisticsId {
  STATID_HTTP_RECV = 0,
  STATID_P2P_RECV = 1,
  STATID_UPLOAD = 2,
  STATID_RECV = 3,
  STATID_HTTP_RECV_TOTAL = 4,
  STATID_P2P_RECV_TOTAL = 5,
  STATID_UPLOAD_TOTAL = 6,
  STATID_RECV_TOTAL = 7,
  STATID_HTTP_VERIFIED = 8,
  STATID_P2P_VERIFIED = 9,
  STATID_ALL_HTTP_RECV = 11,
  STATID_ALL_P2P_RECV = 12,
  STATID_ALL_UPLOAD = 13,
  STATID_ALL_RECV = 14,
  STATID_ALL_HTTP_VERIFIED = 15,
  STATID_ALL_P2P_VERIFIED = 16,
};

// One counter: the bytes added since it was made (or last cleared) and a
// window of the newest samples, at most |capacity|, from which speed() is
// worked out. Samples are timed on the monotonic clock.
class StatisticsCounter {
 public:
  // Microseconds of a monotonic clock.
  typedef int64 (*ClockFunction)();

  // A window whose newest sample is this old or older gives speed 0.
  static constexpr int64 kStaleMicroseconds = 5000000;
  // The time taken for a window whose samples all carry the same time.
  static constexpr int64 kMinimumElapsedMicroseconds = 1000;

  StatisticsCounter(const std::string& name, int capacity);
  ~StatisticsCounter();

  // Adds a sample; 0 bytes do nothing.
  void add(unsigned int bytes);
  // Bytes per second over the window: the window's bytes divided by the time
  // since its oldest sample, cut to 32 bits. 0 for an empty or stale window
  // (a stale one is emptied).
  unsigned int speed();
  // Empties the window at the next add; |clearTotal| also zeroes the total.
  void reset(bool clearTotal);
  uint64 getTotal() const { return total_.load(std::memory_order_relaxed); }

  const std::string& name() const { return name_; }
  size_t sampleCount();
  uint64 windowSum();

  // Replaces the clock of every counter (null restores the monotonic clock);
  // returns the previous one. For tests.
  static ClockFunction SetClockForTesting(ClockFunction clock);

 private:
  struct Sample {
    uint32 bytes;
    int64 time;
  };

  static int64 Now();
  void emptyWindow();

  base::Lock lock_;
  // A ring of at most |capacity_| samples: while it is not full the oldest is
  // at index 0, afterwards at |oldest_|.
  std::vector<Sample> samples_;
  size_t oldest_;
  std::atomic<uint64> total_;
  uint64 window_sum_;
  bool reset_pending_;
  const size_t capacity_;
  const std::string name_;

  DISALLOW_COPY_AND_ASSIGN(StatisticsCounter);
};

class Statistics : public Singleton<Statistics> {
 public:
  // The capacity of the counters that add() makes.
  static constexpr int kDefaultCapacity = 512;

  Statistics();
  ~Statistics();

  // Adds to a counter, making it (with kDefaultCapacity) when it is missing.
  void add(const std::string& key, int id, unsigned int bytes);
  void add(uint64 task_id, int id, unsigned int bytes);
  // Received bytes by kind: kind 2 (HTTP) adds to counters 0 and 11, kind 4
  // (peers) to 1 and 12, and every kind to 3, 7 and 14.
  void addRecvBytes(uint64 task_id, int kind, unsigned int bytes);

  // 0 when the counter does not exist.
  uint64 getTotal(const std::string& key, int id);
  uint64 getTotal(uint64 task_id, int id);
  unsigned int getSpeed(const std::string& key, int id);
  unsigned int getSpeed(uint64 task_id, int id);

  // Empties the window at the counter's next add; |clearTotal| also zeroes
  // its total. Missing counters are ignored.
  void reset(const std::string& key, int id, bool clearTotal);
  void reset(uint64 task_id, int id, bool clearTotal);
  void resetTask(const std::string& key, bool clearTotal);
  void resetAll(bool clearTotal);

  bool has(const std::string& key, int id);
  // True when the counter exists or was made with |capacity|.
  bool ensure(const std::string& key, int id, int capacity);
  // Every task key, in byte-wise ascending order.
  std::vector<std::string> getKeys();

  // Deletes a counter; a key left without counters is dropped.
  void remove(const std::string& key, int id);
  void remove(uint64 task_id, int id);
  void removeTask(const std::string& key);
  void removeTask(uint64 task_id);
  void clear();

  // true: starts a session at the current time (base::TimeTicks::Now, the
  // monotonic clock) unless one runs; false: ends it. Meant for one thread
  // (the engine's I/O thread).
  void markSessionStart(bool begin);
  // Microseconds of base::TimeTicks::Now when the session began; 0 when none
  // runs.
  int64 session_start() const { return session_start_.load(std::memory_order_relaxed); }

 private:
  class TaskCounters;
  typedef std::map<std::string, std::unique_ptr<TaskCounters>> TaskMap;

  // Lock held by the callers of these.
  TaskCounters* findTask(const std::string& key);
  TaskCounters* findTask(uint64 task_id);
  StatisticsCounter* find(const std::string& key, int id);
  bool create(const std::string& key, int id, int capacity);
  StatisticsCounter* findOrCreate(uint64 task_id, int id);
  void addLocked(TaskCounters* task, int id, unsigned int bytes);
  void eraseTask(TaskMap::iterator it);

  base::Lock lock_;
  TaskMap tasks_;
  // The tasks whose key is the plain decimal text of a number, by number.
  std::unordered_map<uint64, TaskCounters*> tasks_by_id_;
  std::atomic<int64> session_start_;

  DISALLOW_COPY_AND_ASSIGN(Statistics);
};

}  // namespace Engine

#endif  // VUDOZ2IDEROVUV_SRC_ENGINESTATISTICS_H_
