// The clocks and calendar conversions of base::Time and base::TimeTicks on
// POSIX systems.

#include "base/time.h"

#include <sched.h>
#include <string.h>

#include <atomic>

#include "base/logging.h"
#include "base/synchronization/lock.h"
#include "base/threading/platform_thread.h"

namespace base {

namespace {

// Time::Now() takes a new anchor once more than this much tick time has
// passed since the last one.
const int64 kMaxAnchorAgeMs = 60000;

// The 32-bit tick counter wraps after this many milliseconds.
const int64 kTickCounterPeriodMs = 0x100000000LL;

// Valid Windows file times end at this many microseconds.
const int64 kMaxFileTimeMicroseconds = kint64max / 10;

// The range of years a Windows system-time record accepts.
const int kMinConvertibleYear = 1601;
const int kMaxConvertibleYear = 30827;

// System clock and tick sources ----------------------------------------------

int64 SystemClockMicroseconds() {
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<int64>(ts.tv_sec) * Time::kMicrosecondsPerSecond +
         ts.tv_nsec / Time::kNanosecondsPerMicrosecond + Time::kTimeTToMicrosecondsOffset;
}

// Milliseconds of the monotonic clock, truncated to a 32-bit counter that
// wraps like the tick counter TimeTicks::Now expects.
uint32 MonotonicMilliseconds() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint32>(static_cast<uint64>(ts.tv_sec) * 1000 +
                             static_cast<uint64>(ts.tv_nsec) / 1000000);
}

std::atomic<Time::SystemClockFunction> g_system_clock{&SystemClockMicroseconds};
std::atomic<TimeTicks::TickFunctionType> g_tick_function{&MonotonicMilliseconds};

// The wrap handling of TimeTicks::Now.
struct TickRollover {
  Lock lock;
  uint32 last_seen = 0;
  int64 rollover_ms = 0;
};

TickRollover& GetTickRollover() {
  static TickRollover* rollover = new TickRollover;
  return *rollover;
}

// The anchor of Time::Now ------------------------------------------------------
//
// A system-clock reading and the tick reading taken just before it. Readers
// must never combine the halves of two different anchors, so the pair is
// published as a sequence lock: |sequence| is odd while a writer stores the
// pair, and a reader retries when it changed under it. Writers take turns by
// moving |sequence| from even to odd.

struct AnchorPair {
  int64 time_us;
  int64 ticks_us;
};

struct ClockAnchor {
  std::atomic<uint32> sequence{0};
  std::atomic<int64> time_us{0};  // 0 until the first anchor.
  std::atomic<int64> ticks_us{0};
};

ClockAnchor g_anchor;

void PauseWhileAnchorIsWritten(int* spins) {
  if (++*spins > 64)
    sched_yield();
}

AnchorPair ReadAnchor() {
  int spins = 0;
  for (;;) {
    const uint32 before = g_anchor.sequence.load(std::memory_order_acquire);
    if ((before & 1) == 0) {
      AnchorPair pair;
      pair.time_us = g_anchor.time_us.load(std::memory_order_relaxed);
      pair.ticks_us = g_anchor.ticks_us.load(std::memory_order_relaxed);
      std::atomic_thread_fence(std::memory_order_acquire);
      if (g_anchor.sequence.load(std::memory_order_relaxed) == before)
        return pair;
    }
    PauseWhileAnchorIsWritten(&spins);
  }
}

// Reads both clocks and publishes them as the anchor, unless another thread
// has meanwhile published a later one. Returns the pair it read.
AnchorPair TakeAnchor() {
  AnchorPair fresh;
  fresh.ticks_us = TimeTicks::Now().ToInternalValue();
  fresh.time_us = g_system_clock.load(std::memory_order_acquire)();

  int spins = 0;
  uint32 sequence = g_anchor.sequence.load(std::memory_order_relaxed);
  while ((sequence & 1) != 0 || !g_anchor.sequence.compare_exchange_weak(
                                    sequence, sequence + 1, std::memory_order_acquire,
                                    std::memory_order_relaxed)) {
    PauseWhileAnchorIsWritten(&spins);
    sequence = g_anchor.sequence.load(std::memory_order_relaxed);
  }
  std::atomic_thread_fence(std::memory_order_release);
  if (fresh.ticks_us >= g_anchor.ticks_us.load(std::memory_order_relaxed)) {
    g_anchor.time_us.store(fresh.time_us, std::memory_order_relaxed);
    g_anchor.ticks_us.store(fresh.ticks_us, std::memory_order_relaxed);
  }
  g_anchor.sequence.store(sequence + 2, std::memory_order_release);
  return fresh;
}

// The high-resolution clock ----------------------------------------------------

struct HighResolutionClock {
  // 0 when the counter is not used.
  int64 ticks_per_microsecond;
  // Counter time minus tick time, in microseconds, when the clock was made.
  int64 skew_us;
};

// The monotonic clock in nanoseconds serves as the counter.
bool ReadCounter(int64* counter) {
  struct timespec ts;
  if (clock_gettime(CLOCK_MONOTONIC, &ts) != 0)
    return false;
  *counter = static_cast<int64>(ts.tv_sec) * Time::kNanosecondsPerSecond + ts.tv_nsec;
  return true;
}

int64 CounterNow(const HighResolutionClock& clock) {
  int64 counter = 0;
  ReadCounter(&counter);
  return counter / clock.ticks_per_microsecond;
}

HighResolutionClock CreateHighResolutionClock() {
  HighResolutionClock clock = {0, 0};
  int64 counter;
  if (ReadCounter(&counter)) {
    clock.ticks_per_microsecond = Time::kNanosecondsPerMicrosecond;
    clock.skew_us = CounterNow(clock) - TimeTicks::Now().ToInternalValue();
  }
  return clock;
}

const HighResolutionClock& GetHighResolutionClock() {
  static const HighResolutionClock clock = CreateHighResolutionClock();
  return clock;
}

// The high-resolution timer switch ---------------------------------------------

std::atomic<bool> g_high_resolution_timer_enabled{false};
std::atomic<int> g_high_resolution_timer_activations{0};

// Calendar arithmetic ------------------------------------------------------------

int64 FloorDivide(int64 a, int64 b) {
  int64 quotient = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0)))
    --quotient;
  return quotient;
}

bool IsLeapYear(int64 year) {
  return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

int DaysInMonth(int year, int month) {
  static const int kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && IsLeapYear(year) ? 29 : kDays[month - 1];
}

// Days from 1970-01-01 to the given date of the proleptic Gregorian calendar.
int64 DaysFromCivil(int64 year, int month, int day) {
  year -= month <= 2;
  const int64 era = FloorDivide(year, 400);
  const int64 year_of_era = year - era * 400;
  const int64 day_of_year = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5 + day - 1;
  const int64 day_of_era =
      year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;
  return era * 146097 + day_of_era - 719468;
}

// The inverse of DaysFromCivil.
void CivilFromDays(int64 days, int64* year, int* month, int* day) {
  days += 719468;
  const int64 era = FloorDivide(days, 146097);
  const int64 day_of_era = days - era * 146097;
  const int64 year_of_era =
      (day_of_era - day_of_era / 1460 + day_of_era / 36524 - day_of_era / 146096) / 365;
  const int64 day_of_year =
      day_of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
  const int64 shifted_month = (5 * day_of_year + 2) / 153;
  *day = static_cast<int>(day_of_year - (153 * shifted_month + 2) / 5 + 1);
  *month = static_cast<int>(shifted_month < 10 ? shifted_month + 3 : shifted_month - 9);
  *year = year_of_era + era * 400 + (*month <= 2);
}

// Whether the fields name a real date and time in the range a Windows
// system-time record can hold (seconds 0 to 59; the day of week is ignored).
bool IsConvertible(const Time::Exploded& exploded) {
  return exploded.year >= kMinConvertibleYear && exploded.year <= kMaxConvertibleYear &&
         exploded.month >= 1 && exploded.month <= 12 && exploded.day_of_month >= 1 &&
         exploded.day_of_month <= DaysInMonth(exploded.year, exploded.month) &&
         exploded.hour >= 0 && exploded.hour <= 23 && exploded.minute >= 0 &&
         exploded.minute <= 59 && exploded.second >= 0 && exploded.second <= 59 &&
         exploded.millisecond >= 0 && exploded.millisecond <= 999;
}

// Seconds since the Unix epoch of fields read as local time.
bool LocalFieldsToUnixSeconds(const Time::Exploded& exploded, int64* seconds) {
  struct tm fields;
  memset(&fields, 0, sizeof(fields));
  fields.tm_year = exploded.year - 1900;
  fields.tm_mon = exploded.month - 1;
  fields.tm_mday = exploded.day_of_month;
  fields.tm_hour = exploded.hour;
  fields.tm_min = exploded.minute;
  fields.tm_sec = exploded.second;
  fields.tm_isdst = -1;
  // mktime leaves the record untouched when it fails, and -1 is also a valid
  // result, so failure shows in the day of week it did not fill in.
  fields.tm_wday = -1;
  const time_t result = mktime(&fields);
  if (fields.tm_wday < 0)
    return false;
  *seconds = static_cast<int64>(result);
  return true;
}

}  // namespace

// Time -------------------------------------------------------------------------

// static
Time Time::Now() {
  AnchorPair anchor = ReadAnchor();
  if (anchor.time_us == 0)
    anchor = TakeAnchor();
  for (;;) {
    const int64 elapsed_us = TimeTicks::Now().ToInternalValue() - anchor.ticks_us;
    if (elapsed_us / kMicrosecondsPerMillisecond <= kMaxAnchorAgeMs)
      return Time(anchor.time_us + elapsed_us);
    anchor = TakeAnchor();
  }
}

// static
Time Time::NowFromSystemClock() {
  return Time(TakeAnchor().time_us);
}

// static
Time::SystemClockFunction Time::SetSystemClockForTesting(SystemClockFunction clock) {
  return g_system_clock.exchange(clock, std::memory_order_acq_rel);
}

// static
Time Time::FromExploded(bool is_local, const Exploded& exploded) {
  int64 seconds = 0;
  bool converted = IsConvertible(exploded);
  if (converted && is_local) {
    converted = LocalFieldsToUnixSeconds(exploded, &seconds);
  } else if (converted) {
    seconds = DaysFromCivil(exploded.year, exploded.month, exploded.day_of_month) *
                  (kMicrosecondsPerDay / kMicrosecondsPerSecond) +
              exploded.hour * 3600 + exploded.minute * 60 + exploded.second;
  }
  int64 us = 0;
  if (converted) {
    us = seconds * kMicrosecondsPerSecond +
         exploded.millisecond * kMicrosecondsPerMillisecond + kTimeTToMicrosecondsOffset;
    converted = us >= 0 && us <= kMaxFileTimeMicroseconds;
  }
  if (!converted) {
    NOTREACHED() << "Unable to convert time";
    return Time(0);
  }
  return Time(us);
}

void Time::Explode(bool is_local, Exploded* exploded) const {
  memset(exploded, 0, sizeof(*exploded));
  if (us_ < 0)
    return;
  if (us_ > kMaxFileTimeMicroseconds) {
    NOTREACHED() << "Unable to convert time, don't know why";
    return;
  }

  const int64 unix_us = us_ - kTimeTToMicrosecondsOffset;
  const int64 seconds = FloorDivide(unix_us, kMicrosecondsPerSecond);
  exploded->millisecond = static_cast<int>((unix_us - seconds * kMicrosecondsPerSecond) /
                                           kMicrosecondsPerMillisecond);

  if (is_local) {
    const time_t tt = static_cast<time_t>(seconds);
    struct tm fields;
    if (!localtime_r(&tt, &fields)) {
      NOTREACHED() << "Unable to convert time, don't know why";
      memset(exploded, 0, sizeof(*exploded));
      return;
    }
    exploded->year = fields.tm_year + 1900;
    exploded->month = fields.tm_mon + 1;
    exploded->day_of_week = fields.tm_wday;
    exploded->day_of_month = fields.tm_mday;
    exploded->hour = fields.tm_hour;
    exploded->minute = fields.tm_min;
    exploded->second = fields.tm_sec;
    return;
  }

  const int64 seconds_per_day = kMicrosecondsPerDay / kMicrosecondsPerSecond;
  const int64 days = FloorDivide(seconds, seconds_per_day);
  const int64 second_of_day = seconds - days * seconds_per_day;
  int64 year = 0;
  CivilFromDays(days, &year, &exploded->month, &exploded->day_of_month);
  exploded->year = static_cast<int>(year);
  // 1970-01-01 was a Thursday.
  exploded->day_of_week = static_cast<int>(days + 4 - FloorDivide(days + 4, 7) * 7);
  exploded->hour = static_cast<int>(second_of_day / 3600);
  exploded->minute = static_cast<int>(second_of_day / 60 % 60);
  exploded->second = static_cast<int>(second_of_day % 60);
}

// static
void Time::EnableHighResolutionTimer(bool enable) {
  static const PlatformThreadId my_thread = PlatformThread::CurrentId();
  DCHECK(base::PlatformThread::CurrentId() == my_thread);
  g_high_resolution_timer_enabled.store(enable, std::memory_order_relaxed);
}

// Linux timers already run at full resolution, so there is no system timer
// period to raise: activation only keeps the count.
// static
bool Time::ActivateHighResolutionTimer(bool activating) {
  if (!g_high_resolution_timer_enabled.load(std::memory_order_relaxed))
    return false;
  g_high_resolution_timer_activations.fetch_add(activating ? 1 : -1,
                                                std::memory_order_relaxed);
  return true;
}

// static
bool Time::IsHighResolutionTimerInUse() {
  return g_high_resolution_timer_enabled.load(std::memory_order_relaxed) &&
         g_high_resolution_timer_activations.load(std::memory_order_relaxed) > 0;
}

// TimeTicks --------------------------------------------------------------------

// static
TimeTicks TimeTicks::Now() {
  TickRollover& state = GetTickRollover();
  AutoLock locked(state.lock);
  const uint32 now = g_tick_function.load(std::memory_order_acquire)();
  if (now < state.last_seen)
    state.rollover_ms += kTickCounterPeriodMs;
  state.last_seen = now;
  return TimeTicks((now + state.rollover_ms) * Time::kMicrosecondsPerMillisecond);
}

// static
TimeTicks::TickFunctionType TimeTicks::SetTickFunction(TickFunctionType ticker) {
  return g_tick_function.exchange(ticker, std::memory_order_acq_rel);
}

// static
TimeTicks TimeTicks::HighResolutionNow() {
  const HighResolutionClock& clock = GetHighResolutionClock();
  if (clock.ticks_per_microsecond == 0)
    return Now();
  return TimeTicks(CounterNow(clock));
}

// static
int64 TimeTicks::HighResolutionDrift() {
  const HighResolutionClock& clock = GetHighResolutionClock();
  if (clock.ticks_per_microsecond == 0)
    return 0;
  const int64 drift = (CounterNow(clock) - Now().ToInternalValue()) - clock.skew_us;
  return drift < 0 ? -drift : drift;
}

// static
bool TimeTicks::IsHighResolutionClockWorking() {
  return GetHighResolutionClock().ticks_per_microsecond != 0;
}

}  // namespace base
