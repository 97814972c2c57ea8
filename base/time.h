// Time values for the whole system:
//   base::Time       a point in calendar time, microseconds since
//                    1601-01-01 00:00:00 UTC (the Windows file-time epoch);
//                    the value 0 is the null time;
//   base::TimeDelta  a signed duration in microseconds;
//   base::TimeTicks  a reading of a monotonic clock, microseconds from an
//                    unspecified origin; only differences are meaningful.
// All three are small values, copied freely. Every static function may be
// called from any thread unless its comment says otherwise.
#ifndef BASE_TIME_H_
#define BASE_TIME_H_

#include <time.h>

#include "base/basictypes.h"

namespace base {

class Time;
class TimeTicks;

// A Windows file time: 100-nanosecond intervals since 1601-01-01 00:00:00 UTC,
// split into two 32-bit halves. Kept for code and records that carry time in
// this form.
struct FILETIME {
  uint32 dwLowDateTime;
  uint32 dwHighDateTime;
};

class TimeDelta {
 public:
  TimeDelta() : delta_(0) {}

  static TimeDelta FromDays(int64 days);
  static TimeDelta FromHours(int64 hours);
  static TimeDelta FromMinutes(int64 minutes);
  static TimeDelta FromSeconds(int64 seconds);
  static TimeDelta FromMilliseconds(int64 ms);
  static TimeDelta FromMicroseconds(int64 us) { return TimeDelta(us); }

  static TimeDelta FromInternalValue(int64 delta) { return TimeDelta(delta); }
  int64 ToInternalValue() const { return delta_; }

  // The absolute value.
  TimeDelta magnitude() const { return TimeDelta(delta_ < 0 ? -delta_ : delta_); }

  // Whole units truncate toward zero.
  int InDays() const;
  int InHours() const;
  int InMinutes() const;
  double InSecondsF() const;
  int64 InSeconds() const;
  double InMillisecondsF() const;
  int64 InMilliseconds() const;
  // (microseconds + 999) / 1000.
  int64 InMillisecondsRoundedUp() const;
  int64 InMicroseconds() const { return delta_; }

  TimeDelta operator+(TimeDelta other) const { return TimeDelta(delta_ + other.delta_); }
  TimeDelta operator-(TimeDelta other) const { return TimeDelta(delta_ - other.delta_); }
  TimeDelta& operator+=(TimeDelta other) {
    delta_ += other.delta_;
    return *this;
  }
  TimeDelta& operator-=(TimeDelta other) {
    delta_ -= other.delta_;
    return *this;
  }
  TimeDelta operator-() const { return TimeDelta(-delta_); }
  TimeDelta operator*(int64 a) const { return TimeDelta(delta_ * a); }
  TimeDelta operator/(int64 a) const { return TimeDelta(delta_ / a); }
  TimeDelta& operator*=(int64 a) {
    delta_ *= a;
    return *this;
  }
  TimeDelta& operator/=(int64 a) {
    delta_ /= a;
    return *this;
  }
  int64 operator/(TimeDelta other) const { return delta_ / other.delta_; }

  Time operator+(Time t) const;
  TimeTicks operator+(TimeTicks t) const;

  bool operator==(TimeDelta other) const { return delta_ == other.delta_; }
  bool operator!=(TimeDelta other) const { return delta_ != other.delta_; }
  bool operator<(TimeDelta other) const { return delta_ < other.delta_; }
  bool operator<=(TimeDelta other) const { return delta_ <= other.delta_; }
  bool operator>(TimeDelta other) const { return delta_ > other.delta_; }
  bool operator>=(TimeDelta other) const { return delta_ >= other.delta_; }

 private:
  friend class Time;
  friend class TimeTicks;

  explicit TimeDelta(int64 delta_us) : delta_(delta_us) {}

  int64 delta_;
};

inline TimeDelta operator*(int64 a, TimeDelta td) {
  return td * a;
}

class Time {
 public:
  static constexpr int64 kMillisecondsPerSecond = 1000;
  static constexpr int64 kMicrosecondsPerMillisecond = 1000;
  static constexpr int64 kMicrosecondsPerSecond =
      kMicrosecondsPerMillisecond * kMillisecondsPerSecond;
  static constexpr int64 kMicrosecondsPerMinute = kMicrosecondsPerSecond * 60;
  static constexpr int64 kMicrosecondsPerHour = kMicrosecondsPerMinute * 60;
  static constexpr int64 kMicrosecondsPerDay = kMicrosecondsPerHour * 24;
  static constexpr int64 kMicrosecondsPerWeek = kMicrosecondsPerDay * 7;
  static constexpr int64 kNanosecondsPerMicrosecond = 1000;
  static constexpr int64 kNanosecondsPerSecond =
      kNanosecondsPerMicrosecond * kMicrosecondsPerSecond;
  // The Unix epoch (1970-01-01 00:00:00 UTC) in this class's unit.
  static constexpr int64 kTimeTToMicrosecondsOffset = 11644473600000000LL;

  // A calendar time split into fields. Valid when every field except the
  // year is inside its range.
  struct Exploded {
    int year;          // Four digits, e.g. 2007.
    int month;         // 1 (January) to 12.
    int day_of_week;   // 0 (Sunday) to 6.
    int day_of_month;  // 1 to 31.
    int hour;          // 0 to 23.
    int minute;        // 0 to 59.
    int second;        // 0 to 60 (a leap second).
    int millisecond;   // 0 to 999.

    bool HasValidValues() const;
  };

  Time() : us_(0) {}

  bool is_null() const { return us_ == 0; }

  static Time UnixEpoch() { return Time(kTimeTToMicrosecondsOffset); }

  // The current time: the system clock read at an anchor, taken on first use
  // and again once more than 60 seconds of tick time have passed since the
  // last one, plus the tick time elapsed since that anchor. It follows the
  // tick clock's millisecond resolution.
  static Time Now();
  // Takes a new anchor from the system clock and returns it.
  static Time NowFromSystemClock();

  // time_t 0 gives the null time and the null time gives 0.
  static Time FromTimeT(time_t tt);
  time_t ToTimeT() const;

  // Seconds since the Unix epoch; 0.0 gives the null time and back.
  static Time FromSecondsDouble(double seconds);
  double ToSecondsDouble() const;

  static Time FromFileTime(FILETIME ft);
  // A negative time is a programming error (reported with debug checks on)
  // and is converted anyway.
  FILETIME ToFileTime() const;

  // POSIX time records (file times, clock readings), without a null special
  // case.
  static Time FromTimeSpec(const struct timespec& ts);
  struct timespec ToTimeSpec() const;

  static Time FromInternalValue(int64 us) { return Time(us); }
  int64 ToInternalValue() const { return us_; }

  // Builds a time from fields read as local time (|is_local|) or as UTC.
  // Fields that name no real date or time (30 February, hour 24, a year
  // before 1601, ...) give the null time; the day of week is ignored.
  static Time FromExploded(bool is_local, const Exploded& exploded);
  static Time FromLocalExploded(const Exploded& exploded) {
    return FromExploded(true, exploded);
  }
  static Time FromUTCExploded(const Exploded& exploded) {
    return FromExploded(false, exploded);
  }

  // Splits the time into fields in local time (|is_local|) or UTC. A time
  // that cannot be split (negative, or beyond the file-time range) gives a
  // record of zeros.
  void Explode(bool is_local, Exploded* exploded) const;
  void LocalExplode(Exploded* exploded) const { Explode(true, exploded); }
  void UTCExplode(Exploded* exploded) const { Explode(false, exploded); }

  // 00:00:00.000 local time of the same local day.
  Time LocalMidnight() const;

  // Parses a date text in any of the common Internet forms ("Tue, 15 Nov 1994
  // 08:12:31 GMT", "Tuesday, 15-Nov-94 08:12:31 GMT", "Tue Nov 15 08:12:31
  // 1994", ...). A text that names no time zone is taken as local time.
  // Returns false, |parsed_time| unchanged, for an empty or unparsable text.
  [[nodiscard]] static bool FromString(const char* time_string, Time* parsed_time);

  // The high-resolution timer switch. EnableHighResolutionTimer is meant to
  // be called from one thread only. While the switch is on, each
  // ActivateHighResolutionTimer(true) must be paired with one (false).
  static void EnableHighResolutionTimer(bool enable);
  static bool ActivateHighResolutionTimer(bool activating);
  static bool IsHighResolutionTimerInUse();

  // Replaces the system clock that Now() anchors on (microseconds since
  // 1601-01-01 UTC); returns the previous source. For tests.
  typedef int64 (*SystemClockFunction)();
  static SystemClockFunction SetSystemClockForTesting(SystemClockFunction clock);

  TimeDelta operator-(Time other) const { return TimeDelta(us_ - other.us_); }
  Time& operator+=(TimeDelta delta) {
    us_ += delta.delta_;
    return *this;
  }
  Time& operator-=(TimeDelta delta) {
    us_ -= delta.delta_;
    return *this;
  }
  Time operator+(TimeDelta delta) const { return Time(us_ + delta.delta_); }
  Time operator-(TimeDelta delta) const { return Time(us_ - delta.delta_); }

  bool operator==(Time other) const { return us_ == other.us_; }
  bool operator!=(Time other) const { return us_ != other.us_; }
  bool operator<(Time other) const { return us_ < other.us_; }
  bool operator<=(Time other) const { return us_ <= other.us_; }
  bool operator>(Time other) const { return us_ > other.us_; }
  bool operator>=(Time other) const { return us_ >= other.us_; }

 private:
  friend class TimeDelta;

  explicit Time(int64 us) : us_(us) {}

  int64 us_;
};

inline Time TimeDelta::operator+(Time t) const {
  return Time(t.us_ + delta_);
}

class TimeTicks {
 public:
  // A millisecond counter that wraps at 2^32.
  typedef uint32 (*TickFunctionType)();

  TimeTicks() : ticks_(0) {}

  // The millisecond tick clock in microseconds; wraps of the 32-bit counter
  // are folded in as long as it is read at least once per wrap period.
  static TimeTicks Now();

  // A microsecond clock when one is available, otherwise Now().
  static TimeTicks HighResolutionNow();
  // How far the microsecond clock has drifted from the tick clock since it
  // was first used, in microseconds; 0 when it is not used.
  static int64 HighResolutionDrift();
  static bool IsHighResolutionClockWorking();

  // Replaces the millisecond source of Now(); returns the previous one.
  static TickFunctionType SetTickFunction(TickFunctionType ticker);

  bool is_null() const { return ticks_ == 0; }

  static TimeTicks FromInternalValue(int64 ticks) { return TimeTicks(ticks); }
  int64 ToInternalValue() const { return ticks_; }

  TimeDelta operator-(TimeTicks other) const { return TimeDelta(ticks_ - other.ticks_); }
  TimeTicks& operator+=(TimeDelta delta) {
    ticks_ += delta.delta_;
    return *this;
  }
  TimeTicks& operator-=(TimeDelta delta) {
    ticks_ -= delta.delta_;
    return *this;
  }
  TimeTicks operator+(TimeDelta delta) const { return TimeTicks(ticks_ + delta.delta_); }
  TimeTicks operator-(TimeDelta delta) const { return TimeTicks(ticks_ - delta.delta_); }

  bool operator==(TimeTicks other) const { return ticks_ == other.ticks_; }
  bool operator!=(TimeTicks other) const { return ticks_ != other.ticks_; }
  bool operator<(TimeTicks other) const { return ticks_ < other.ticks_; }
  bool operator<=(TimeTicks other) const { return ticks_ <= other.ticks_; }
  bool operator>(TimeTicks other) const { return ticks_ > other.ticks_; }
  bool operator>=(TimeTicks other) const { return ticks_ >= other.ticks_; }

 private:
  friend class TimeDelta;

  explicit TimeTicks(int64 ticks) : ticks_(ticks) {}

  int64 ticks_;
};

inline TimeTicks TimeDelta::operator+(TimeTicks t) const {
  return TimeTicks(t.ticks_ + delta_);
}

}  // namespace base

#endif  // BASE_TIME_H_
