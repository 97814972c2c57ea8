/*
 * Byte counting on two levels: a registry maps each task key to a small set of counters, and a
 * counter keeps a running total plus a ring of recent timed samples from which its speed is worked
 * out. An update takes the registry lock, finds or makes the counter, then takes the counter's own
 * lock, so the lock order is registry first, counter second. The text map owns the tasks while a
 * second map, by number, points at the same objects, so the two must change together. A counter
 * pointer found inside holds good just while the registry lock is held, because a removal destroys
 * the counter.
 */
#include "engineStatistics.h"

#include <algorithm>
#include <limits>
#include <utility>

#include "base/logging.h"
#include "base/string_number_conversions.h"
#include "base/time.h"

namespace Engine {

namespace {

const int64 kMicrosecondsPerSecond = 1000000;

std::atomic<StatisticsCounter::ClockFunction> g_clock{nullptr};

// The number a key stands for when it is the plain decimal text of one (no
// sign, no leading zero, within 64 bits), so that the key and the number
// find the same task.
bool KeyToTaskId(const std::string& key, uint64* id) {
  // The largest 64-bit number has 20 digits, so longer text cannot fit. "007" is refused because
  // the number 7 formats as "7", which is a different key; "0" itself passes.
  if (key.empty() || key.size() > 20 || (key[0] == '0' && key.size() > 1))
    return false;
  uint64 value = 0;
  for (char c : key) {
    if (c < '0' || c > '9')
      return false;
    const uint64 digit = static_cast<uint64>(c - '0');
    // Tests before multiplying, so nothing wraps. With value 1844674407370955161 the digit 5 still
    // fits and gives the 64-bit maximum, while 6 lowers the limit to 1844674407370955160 and the
    // key is refused.
    if (value > (std::numeric_limits<uint64>::max() - digit) / 10)
      return false;
    value = value * 10 + digit;
  }
  *id = value;
  return true;
}

}  // namespace

// StatisticsCounter ------------------------------------------------------------

StatisticsCounter::StatisticsCounter(const std::string& name, int capacity)
    : oldest_(0),
      total_(0),
      window_sum_(0),
      reset_pending_(false),
      capacity_(capacity > 0 ? static_cast<size_t>(capacity) : 1),
      name_(name) {}

StatisticsCounter::~StatisticsCounter() {}

// static
int64 StatisticsCounter::Now() {
  ClockFunction clock = g_clock.load(std::memory_order_relaxed);
  if (clock)
    return clock();
  return base::TimeTicks::HighResolutionNow().ToInternalValue();
}

// static
StatisticsCounter::ClockFunction StatisticsCounter::SetClockForTesting(
    ClockFunction clock) {
  return g_clock.exchange(clock);
}

// The caller holds lock_. The index goes back to 0 because the ring is filled from the front
// again; the total is left alone.
void StatisticsCounter::emptyWindow() {
  samples_.clear();
  oldest_ = 0;
  window_sum_ = 0;
}

void StatisticsCounter::add(unsigned int bytes) {
  if (bytes == 0)
    return;
  base::AutoLock locked(lock_);
  // A reset takes effect here, before the new sample is counted, so that the window starts with
  // this sample alone.
  if (reset_pending_) {
    emptyWindow();
    reset_pending_ = false;
  }
  window_sum_ += bytes;
  // A separate load and store lose no update because the writers of the total hold lock_. The
  // atomic is there for getTotal(), which reads without the lock.
  total_.store(total_.load(std::memory_order_relaxed) + bytes, std::memory_order_relaxed);
  const Sample sample = {bytes, Now()};
  // Once full, the new sample overwrites the oldest one and the next slot becomes the oldest. With
  // capacity 3, the fourth sample lands in slot 0 and oldest_ becomes 1. The constructor raises a
  // capacity below 1 to 1, so the modulo never divides by zero.
  if (samples_.size() == capacity_) {
    window_sum_ -= samples_[oldest_].bytes;
    samples_[oldest_] = sample;
    oldest_ = (oldest_ + 1) % capacity_;
  } else {
    samples_.push_back(sample);
  }
}

unsigned int StatisticsCounter::speed() {
  base::AutoLock locked(lock_);
  if (samples_.empty())
    return 0;
  const int64 now = Now();
  // The newest sample sits just before the oldest in the ring. With three samples and oldest_ at 1
  // that is (1 + 3 - 1) % 3 = 0; while the ring is still filling, oldest_ is 0 and this is the
  // last element.
  const Sample& newest = samples_[(oldest_ + samples_.size() - 1) % samples_.size()];
  // A newest sample from the future (the clock went back) counts as fresh.
  if (now - newest.time >= kStaleMicroseconds) {
    emptyWindow();
    return 0;
  }
  // Time runs up to now, not to the newest sample, so the speed sinks while no bytes arrive. When
  // no time has passed, 1000 microseconds are assumed: a single sample of 500 bytes then gives 500
  // * 1000000 / 1000 = 500000 bytes per second.
  int64 elapsed = now - samples_[oldest_].time;
  if (elapsed <= 0)
    elapsed = kMinimumElapsedMicroseconds;
  // The product is formed in 128 bits because a large window of large samples, multiplied by a
  // million, can exceed 64.
  const unsigned __int128 rate = static_cast<unsigned __int128>(window_sum_) *
                                 kMicrosecondsPerSecond / static_cast<uint64>(elapsed);
  const unsigned int kMaxRate = std::numeric_limits<unsigned int>::max();
  return rate > kMaxRate ? kMaxRate : static_cast<unsigned int>(rate);
}

// The total is zeroed at once, but the samples stay until the next add(), so speed(),
// sampleCount() and windowSum() go on reporting the old window until then.
void StatisticsCounter::reset(bool clearTotal) {
  base::AutoLock locked(lock_);
  reset_pending_ = true;
  if (clearTotal)
    total_.store(0, std::memory_order_relaxed);
}

size_t StatisticsCounter::sampleCount() {
  base::AutoLock locked(lock_);
  return samples_.size();
}

uint64 StatisticsCounter::windowSum() {
  base::AutoLock locked(lock_);
  return window_sum_;
}

// Statistics::TaskCounters -------------------------------------------------------

// The counters of one task key, sorted by id; a task has a handful of them.
class Statistics::TaskCounters {
 public:
  explicit TaskCounters(const std::string& key) : has_id_(KeyToTaskId(key, &id_)) {}

  bool has_id() const { return has_id_; }
  uint64 id() const { return id_; }

  // Null when the task has no such counter. The pointer dies with erase() of the same id.
  StatisticsCounter* find(int id) const {
    Counters::const_iterator it = lowerBound(id);
    return it != counters_.end() && it->first == id ? it->second.get() : nullptr;
  }

  // Makes the counter unless it exists; true when it was made.
  bool insert(int id, int capacity) {
    Counters::const_iterator it = lowerBound(id);
    if (it != counters_.end() && it->first == id)
      return false;
    // Inserting at the lower bound keeps the ids ascending, which the binary search relies on. The
    // vector may move its entries, but the counters are held by pointer and stay where they are.
    counters_.emplace(it, id,
                      std::unique_ptr<StatisticsCounter>(
                          new StatisticsCounter(base::IntToString(id), capacity)));
    return true;
  }

  bool erase(int id) {
    Counters::const_iterator it = lowerBound(id);
    if (it == counters_.end() || it->first != id)
      return false;
    counters_.erase(it);
    return true;
  }

  bool empty() const { return counters_.empty(); }

  void resetAll(bool clearTotal) {
    for (const auto& entry : counters_)
      entry.second->reset(clearTotal);
  }

 private:
  typedef std::vector<std::pair<int, std::unique_ptr<StatisticsCounter>>> Counters;

  // The first entry whose id is not below the wanted one, so callers must still compare the id.
  Counters::const_iterator lowerBound(int id) const {
    return std::lower_bound(
        counters_.begin(), counters_.end(), id,
        [](const Counters::value_type& entry, int value) { return entry.first < value; });
  }

  // Must stay declared before has_id_: members are initialized in this order, and the other way
  // round the 0 here would overwrite the number that KeyToTaskId stored.
  uint64 id_ = 0;
  const bool has_id_;
  Counters counters_;

  DISALLOW_COPY_AND_ASSIGN(TaskCounters);
};

// Statistics ---------------------------------------------------------------------

Statistics::Statistics() : session_start_(0) {}

Statistics::~Statistics() {
  // Waits for a caller that still holds the lock.
  base::AutoLock locked(lock_);
}

Statistics::TaskCounters* Statistics::findTask(const std::string& key) {
  lock_.AssertAcquired();
  TaskMap::iterator it = tasks_.find(key);
  return it == tasks_.end() ? nullptr : it->second.get();
}

// Looks up by number without building the key text, which is what makes the numeric overloads
// cheap.
Statistics::TaskCounters* Statistics::findTask(uint64 task_id) {
  lock_.AssertAcquired();
  std::unordered_map<uint64, TaskCounters*>::iterator it = tasks_by_id_.find(task_id);
  return it == tasks_by_id_.end() ? nullptr : it->second;
}

StatisticsCounter* Statistics::find(const std::string& key, int id) {
  TaskCounters* task = findTask(key);
  return task ? task->find(id) : nullptr;
}

// False when the counter was there already; its capacity is then unchanged.
bool Statistics::create(const std::string& key, int id, int capacity) {
  lock_.AssertAcquired();
  TaskMap::iterator it = tasks_.find(key);
  if (it == tasks_.end()) {
    // A key such as "42" is also entered by number, so the text and the number 42 lead to the same
    // counters. A key such as "042" or "abc" gets no number and can be reached by text alone.
    it = tasks_.emplace(key, std::unique_ptr<TaskCounters>(new TaskCounters(key))).first;
    if (it->second->has_id())
      tasks_by_id_[it->second->id()] = it->second.get();
  }
  return it->second->insert(id, capacity);
}

StatisticsCounter* Statistics::findOrCreate(uint64 task_id, int id) {
  TaskCounters* task = findTask(task_id);
  StatisticsCounter* counter = task ? task->find(id) : nullptr;
  if (counter)
    return counter;
  // Text is formatted just on the first use of a counter. The formatted number is the plain form
  // that KeyToTaskId accepts, so the next call finds the task by number.
  const std::string key = base::Uint64ToString(task_id);
  create(key, id, kDefaultCapacity);
  counter = find(key, id);
  DCHECK(counter);
  return counter;
}

void Statistics::eraseTask(TaskMap::iterator it) {
  lock_.AssertAcquired();
  // The number entry goes first, since the id is read from the object that erasing from tasks_
  // destroys.
  if (it->second->has_id())
    tasks_by_id_.erase(it->second->id());
  tasks_.erase(it);
}

// The lookup comes before the byte count is examined, so adding 0 bytes still makes a missing
// counter.
void Statistics::add(const std::string& key, int id, unsigned int bytes) {
  base::AutoLock locked(lock_);
  StatisticsCounter* s = find(key, id);
  if (!s) {
    create(key, id, kDefaultCapacity);
    s = find(key, id);
    DCHECK(s);
    if (!s)
      return;
  }
  s->add(bytes);
}

void Statistics::add(uint64 task_id, int id, unsigned int bytes) {
  base::AutoLock locked(lock_);
  StatisticsCounter* s = findOrCreate(task_id, id);
  if (s)
    s->add(bytes);
}

// One hold of the lock covers the whole group, so another caller of this class sees either none or
// all of the group's additions. For task 7 and kind 2, 1000 bytes go to counters 0, 3 and 7 of
// task 7 and to 11 and 14 of task 0.
void Statistics::addRecvBytes(uint64 task_id, int kind, unsigned int bytes) {
  base::AutoLock locked(lock_);
  const struct {
    bool engine_wide;
    int id;
  } targets[] = {
      {false, kind == 2   ? STATID_HTTP_RECV
              : kind == 4 ? STATID_P2P_RECV
                          : -1},
      {true, kind == 2   ? STATID_ALL_HTTP_RECV
             : kind == 4 ? STATID_ALL_P2P_RECV
                         : -1},
      {false, STATID_RECV},
      {false, STATID_RECV_TOTAL},
      {true, STATID_ALL_RECV},
  };
  for (const auto& target : targets) {
    // Another kind has no counter of its own and adds to the general ones alone.
    if (target.id < 0)
      continue;
    StatisticsCounter* s = findOrCreate(target.engine_wide ? 0 : task_id, target.id);
    if (s)
      s->add(bytes);
  }
}

uint64 Statistics::getTotal(const std::string& key, int id) {
  base::AutoLock locked(lock_);
  StatisticsCounter* s = find(key, id);
  return s ? s->getTotal() : 0;
}

uint64 Statistics::getTotal(uint64 task_id, int id) {
  base::AutoLock locked(lock_);
  TaskCounters* task = findTask(task_id);
  StatisticsCounter* s = task ? task->find(id) : nullptr;
  return s ? s->getTotal() : 0;
}

unsigned int Statistics::getSpeed(const std::string& key, int id) {
  base::AutoLock locked(lock_);
  StatisticsCounter* s = find(key, id);
  return s ? s->speed() : 0;
}

unsigned int Statistics::getSpeed(uint64 task_id, int id) {
  base::AutoLock locked(lock_);
  TaskCounters* task = findTask(task_id);
  StatisticsCounter* s = task ? task->find(id) : nullptr;
  return s ? s->speed() : 0;
}

void Statistics::reset(const std::string& key, int id, bool clearTotal) {
  base::AutoLock locked(lock_);
  StatisticsCounter* s = find(key, id);
  if (s)
    s->reset(clearTotal);
}

void Statistics::reset(uint64 task_id, int id, bool clearTotal) {
  base::AutoLock locked(lock_);
  TaskCounters* task = findTask(task_id);
  StatisticsCounter* s = task ? task->find(id) : nullptr;
  if (s)
    s->reset(clearTotal);
}

void Statistics::resetTask(const std::string& key, bool clearTotal) {
  base::AutoLock locked(lock_);
  TaskCounters* task = findTask(key);
  if (task)
    task->resetAll(clearTotal);
}

void Statistics::resetAll(bool clearTotal) {
  base::AutoLock locked(lock_);
  for (const auto& entry : tasks_)
    entry.second->resetAll(clearTotal);
}

bool Statistics::has(const std::string& key, int id) {
  base::AutoLock locked(lock_);
  return find(key, id) != nullptr;
}

// An existing counter keeps the capacity it was made with, whatever is asked for here.
bool Statistics::ensure(const std::string& key, int id, int capacity) {
  base::AutoLock locked(lock_);
  return find(key, id) != nullptr || create(key, id, capacity);
}

// Returns copies, so the caller can walk them without the lock; a key may be gone by the time it
// is used.
std::vector<std::string> Statistics::getKeys() {
  base::AutoLock locked(lock_);
  std::vector<std::string> keys;
  keys.reserve(tasks_.size());
  for (const auto& entry : tasks_)
    keys.push_back(entry.first);
  return keys;
}

void Statistics::remove(const std::string& key, int id) {
  base::AutoLock locked(lock_);
  TaskMap::iterator it = tasks_.find(key);
  if (it == tasks_.end() || !it->second->erase(id))
    return;
  if (it->second->empty())
    eraseTask(it);
}

void Statistics::remove(uint64 task_id, int id) {
  base::AutoLock locked(lock_);
  TaskCounters* task = findTask(task_id);
  // The order of the tests matters: the middle one does the deletion, and the last then asks
  // whether the task has become empty.
  if (!task || !task->erase(id) || !task->empty())
    return;
  // A task found by number has exactly this text as its key, so the search cannot miss.
  eraseTask(tasks_.find(base::Uint64ToString(task_id)));
}

void Statistics::removeTask(const std::string& key) {
  base::AutoLock locked(lock_);
  TaskMap::iterator it = tasks_.find(key);
  if (it != tasks_.end())
    eraseTask(it);
}

void Statistics::removeTask(uint64 task_id) {
  base::AutoLock locked(lock_);
  if (!findTask(task_id))
    return;
  eraseTask(tasks_.find(base::Uint64ToString(task_id)));
}

void Statistics::clear() {
  base::AutoLock locked(lock_);
  // Drops the numbers before the objects they point to. A running session is not ended.
  tasks_by_id_.clear();
  tasks_.clear();
}

void Statistics::markSessionStart(bool begin) {
  if (!begin) {
    session_start_.store(0, std::memory_order_relaxed);
    return;
  }
  // A repeated start keeps the first time. The check and the store are two steps, so two threads
  // starting together could both store. The clock set for tests is not consulted here.
  if (session_start_.load(std::memory_order_relaxed) == 0)
    session_start_.store(base::TimeTicks::Now().ToInternalValue(),
                         std::memory_order_relaxed);
}

}  // namespace Engine
