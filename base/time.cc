/*
 * Converts Time and TimeDelta, both held as microsecond counts, to and from other units and
 * formats. Time counts on the FILETIME scale, which starts in 1601, so the FILETIME conversions
 * only change the unit, while those for time_t, timespec, double seconds and PRTime also shift by
 * kTimeTToMicrosecondsOffset. TimeDelta is a plain difference and needs no offset.
 */
#include "base/time.h"

#include <prtime.h>

#include "base/logging.h"

namespace base {

// TimeDelta ------------------------------------------------------------------

// static
TimeDelta TimeDelta::FromDays(int64 days) {
  return TimeDelta(days * Time::kMicrosecondsPerDay);
}

// static
TimeDelta TimeDelta::FromHours(int64 hours) {
  return TimeDelta(hours * Time::kMicrosecondsPerHour);
}

// static
TimeDelta TimeDelta::FromMinutes(int64 minutes) {
  return TimeDelta(minutes * Time::kMicrosecondsPerMinute);
}

// static
TimeDelta TimeDelta::FromSeconds(int64 seconds) {
  return TimeDelta(seconds * Time::kMicrosecondsPerSecond);
}

// static
TimeDelta TimeDelta::FromMilliseconds(int64 ms) {
  return TimeDelta(ms * Time::kMicrosecondsPerMillisecond);
}

// Integer division drops the fraction toward zero: 36 hours give 1 day, and -36 hours give -1.
int TimeDelta::InDays() const {
  return static_cast<int>(delta_ / Time::kMicrosecondsPerDay);
}

int TimeDelta::InHours() const {
  return static_cast<int>(delta_ / Time::kMicrosecondsPerHour);
}

int TimeDelta::InMinutes() const {
  return static_cast<int>(delta_ / Time::kMicrosecondsPerMinute);
}

double TimeDelta::InSecondsF() const {
  return static_cast<double>(delta_) / Time::kMicrosecondsPerSecond;
}

int64 TimeDelta::InSeconds() const {
  return delta_ / Time::kMicrosecondsPerSecond;
}

double TimeDelta::InMillisecondsF() const {
  return static_cast<double>(delta_) / Time::kMicrosecondsPerMillisecond;
}

int64 TimeDelta::InMilliseconds() const {
  return delta_ / Time::kMicrosecondsPerMillisecond;
}

// Adding one less than the divisor lifts a started millisecond to the next: 1001 us give 2000 /
// 1000 = 2, while 1000 us give 1999 / 1000 = 1.
int64 TimeDelta::InMillisecondsRoundedUp() const {
  return (delta_ + Time::kMicrosecondsPerMillisecond - 1) /
         Time::kMicrosecondsPerMillisecond;
}

// Time -----------------------------------------------------------------------

// static
Time Time::FromTimeT(time_t tt) {
  // Zero stands for an unset time here, not for the start of 1970. ToTimeT returns 0 both for a
  // zero count and for the 1970 epoch itself.
  if (tt == 0)
    return Time();
  return Time((static_cast<int64>(tt) * kMicrosecondsPerSecond) +
              kTimeTToMicrosecondsOffset);
}

time_t Time::ToTimeT() const {
  if (us_ == 0)
    return 0;
  return static_cast<time_t>((us_ - kTimeTToMicrosecondsOffset) / kMicrosecondsPerSecond);
}

// static
Time Time::FromSecondsDouble(double seconds) {
  if (seconds == 0.0)
    return Time();
  return Time(static_cast<int64>(seconds * kMicrosecondsPerSecond +
                                 static_cast<double>(kTimeTToMicrosecondsOffset)));
}

double Time::ToSecondsDouble() const {
  if (us_ == 0)
    return 0.0;
  return static_cast<double>(us_ - kTimeTToMicrosecondsOffset) / kMicrosecondsPerSecond;
}

// static
Time Time::FromFileTime(FILETIME ft) {
  // The high half is widened before the shift, since shifting a 32-bit value by 32 is undefined.
  // FILETIME counts steps of 100 ns, so 25 steps give 2 us and the remainder is dropped.
  const uint64 hundreds_of_ns =
      (static_cast<uint64>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
  return Time(static_cast<int64>(hundreds_of_ns) / 10);
}

FILETIME Time::ToFileTime() const {
  const int64 us = us_;
  DCHECK_GE(us, 0LL) << "Time is less than 0, negative values are not "
                        "representable in FILETIME";
  const uint64 hundreds_of_ns = static_cast<uint64>(us) * 10;
  FILETIME ft;
  ft.dwLowDateTime = static_cast<uint32>(hundreds_of_ns);
  ft.dwHighDateTime = static_cast<uint32>(hundreds_of_ns >> 32);
  return ft;
}

// static
Time Time::FromTimeSpec(const struct timespec& ts) {
  // Unlike in FromTimeT, zero is no special case: it gives the 1970 epoch. Nanoseconds short of a
  // full microsecond are dropped.
  return Time(static_cast<int64>(ts.tv_sec) * kMicrosecondsPerSecond +
              ts.tv_nsec / kNanosecondsPerMicrosecond + kTimeTToMicrosecondsOffset);
}

struct timespec Time::ToTimeSpec() const {
  int64 unix_us = us_ - kTimeTToMicrosecondsOffset;
  int64 seconds = unix_us / kMicrosecondsPerSecond;
  int64 rest_us = unix_us % kMicrosecondsPerSecond;
  // Division truncates toward zero, but tv_nsec must not be negative. For 0.25 s before 1970,
  // seconds 0 and rest_us -250000 become -1 and 750000.
  if (rest_us < 0) {
    --seconds;
    rest_us += kMicrosecondsPerSecond;
  }
  struct timespec ts;
  ts.tv_sec = static_cast<time_t>(seconds);
  ts.tv_nsec = static_cast<long>(rest_us * kNanosecondsPerMicrosecond);
  return ts;
}

// Goes through local calendar fields instead of subtracting from the count, because a day with a
// daylight-saving change is not 24 hours long.
Time Time::LocalMidnight() const {
  Exploded exploded;
  LocalExplode(&exploded);
  exploded.hour = 0;
  exploded.minute = 0;
  exploded.second = 0;
  exploded.millisecond = 0;
  return FromLocalExploded(exploded);
}

// static
bool Time::FromString(const char* time_string, Time* parsed_time) {
  DCHECK((time_string != NULL) && (parsed_time != NULL));
  if (time_string == NULL || parsed_time == NULL)
    return false;
  if (time_string[0] == '\0')
    return false;

  PRTime result_time = 0;
  // PR_FALSE makes a string without a time zone count as local time. On failure *parsed_time keeps
  // its old value.
  if (PR_ParseTimeString(time_string, PR_FALSE, &result_time) != PR_SUCCESS)
    return false;
  *parsed_time = Time(static_cast<int64>(result_time) + kTimeTToMicrosecondsOffset);
  return true;
}

// Checks each field's range on its own, not whether the date exists: 31 February passes, and so
// does second 60, a leap second.
bool Time::Exploded::HasValidValues() const {
  return month >= 1 && month <= 12 && day_of_week >= 0 && day_of_week <= 6 &&
         day_of_month >= 1 && day_of_month <= 31 && hour >= 0 && hour <= 23 &&
         minute >= 0 && minute <= 59 && second >= 0 && second <= 60 && millisecond >= 0 &&
         millisecond <= 999;
}

}  // namespace base
