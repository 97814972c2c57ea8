/*
 * Tests time spans, absolute times, their broken-down fields and text forms, and the clocks behind
 * Now. Absolute times are microseconds since the start of 1601 UTC, with 0 as the null time, so
 * many expected values are written as kUnixEpoch plus an offset. ScopedTimeZone fixes the
 * process's zone for local conversions. FakeClockTest replaces the tick counter and the system
 * clock, the pair Now works from: it takes an anchor from the system clock and adds the ticks
 * counted since then.
 */
#include "base/time.h"

#include <stdlib.h>
#include <time.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "gtest/gtest.h"

namespace base {
namespace {

// The 134774 days from 1601-01-01 to 1970-01-01, at 86400 seconds each, in microseconds.
const int64 kUnixEpoch = 11644473600000000LL;

// Months count from 1 and weekdays from 0 for Sunday, so 1970-01-01, a Thursday, has month 1 and
// weekday 4.
Time::Exploded MakeExploded(int year,
                            int month,
                            int day_of_week,
                            int day_of_month,
                            int hour,
                            int minute,
                            int second,
                            int millisecond) {
  Time::Exploded e = {year, month,  day_of_week, day_of_month,
                      hour, minute, second,      millisecond};
  return e;
}

void ExpectSameFields(const Time::Exploded& expected, const Time::Exploded& actual) {
  EXPECT_EQ(expected.year, actual.year);
  EXPECT_EQ(expected.month, actual.month);
  EXPECT_EQ(expected.day_of_week, actual.day_of_week);
  EXPECT_EQ(expected.day_of_month, actual.day_of_month);
  EXPECT_EQ(expected.hour, actual.hour);
  EXPECT_EQ(expected.minute, actual.minute);
  EXPECT_EQ(expected.second, actual.second);
  EXPECT_EQ(expected.millisecond, actual.millisecond);
}

// Reads the system clock directly, past the anchor and ticks that Now uses, as an independent
// bound for NowFollowsTheSystemClock.
int64 RealSystemClock() {
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return Time::FromTimeSpec(ts).ToInternalValue();
}

// Sets the process's time zone for the life of the object.
class ScopedTimeZone {
 public:
  explicit ScopedTimeZone(const char* zone) {
    const char* old = getenv("TZ");
    had_old_ = old != nullptr;
    if (had_old_)
      old_ = old;
    // The old value was copied above because setenv may invalidate the string getenv returned.
    // tzset then makes the C library take up the new zone.
    setenv("TZ", zone, 1);
    tzset();
  }
  ~ScopedTimeZone() {
    if (had_old_)
      setenv("TZ", old_.c_str(), 1);
    else
      unsetenv("TZ");
    tzset();
  }

 private:
  bool had_old_;
  std::string old_;
};

// Zones given by rule, so that no time-zone database is needed.
const char kNewYork[] = "EST5EDT,M3.2.0,M11.1.0";
// In this notation the offset is what is added to local time to get UTC, so -1 is one hour east.
// Summer time runs from the last Sunday of March to the last Sunday of October at 03:00.
const char kBerlin[] = "CET-1CEST,M3.5.0,M10.5.0/3";

// Clocks under the test's control ----------------------------------------------

std::atomic<uint32> g_fake_ticks_ms{0};
// Atomic because ReadersNeverSeeHalfAnAnchor changes the ticks while other threads read them
// through the fake clocks.
std::atomic<int64> g_fake_system_us{0};

uint32 FakeTicks() {
  return g_fake_ticks_ms.load();
}

int64 FakeSystemClock() {
  return g_fake_system_us.load();
}

// Replaces both clock sources of Time::Now; afterwards the real ones are back
// and the anchor is taken from them again.
class FakeClockTest : public testing::Test {
 protected:
  // The values are set before the functions are installed, so that a first reading through them
  // already finds the starting point: 1000 seconds of ticks and 1300000000 seconds after the Unix
  // epoch.
  void SetUp() override {
    g_fake_ticks_ms = 1000000;
    g_fake_system_us = kUnixEpoch + 1300000000LL * Time::kMicrosecondsPerSecond;
    old_ticks_ = TimeTicks::SetTickFunction(&FakeTicks);
    old_clock_ = Time::SetSystemClockForTesting(&FakeSystemClock);
  }
  void TearDown() override {
    TimeTicks::SetTickFunction(old_ticks_);
    Time::SetSystemClockForTesting(old_clock_);
    // Has to come after both restores: an anchor from the fake clocks combined with real ticks
    // would give later tests wrong times.
    Time::NowFromSystemClock();
  }

  TimeTicks::TickFunctionType old_ticks_ = nullptr;
  Time::SystemClockFunction old_clock_ = nullptr;
};

// TimeDelta --------------------------------------------------------------------

TEST(TimeDeltaTest, Conversions) {
  // Plain conversions cut toward zero, so 1999 us is 1 ms and -1999 us is -1 ms, while rounding up
  // makes 1999 us 2 ms. The large value is a day, an hour, a minute, a second and a millisecond:
  // 86400 + 3600 + 60 + 1 = 90061 whole seconds, 1501 whole minutes or 25 whole hours.
  const struct {
    int64 us;
    int days, hours, minutes;
    int64 seconds, ms, ms_rounded_up;
  } kCases[] = {
      {0, 0, 0, 0, 0, 0, 0},
      {1, 0, 0, 0, 0, 0, 1},
      {999, 0, 0, 0, 0, 0, 1},
      {1000, 0, 0, 0, 0, 1, 1},
      {1999, 0, 0, 0, 0, 1, 2},
      {-1999, 0, 0, 0, 0, -1, -1},
      {90061001000LL, 1, 25, 1501, 90061, 90061001, 90061001},
      {-90061001000LL, -1, -25, -1501, -90061, -90061001, -90061000},
  };
  for (const auto& c : kCases) {
    const TimeDelta d = TimeDelta::FromMicroseconds(c.us);
    EXPECT_EQ(c.days, d.InDays()) << c.us;
    EXPECT_EQ(c.hours, d.InHours()) << c.us;
    EXPECT_EQ(c.minutes, d.InMinutes()) << c.us;
    EXPECT_EQ(c.seconds, d.InSeconds()) << c.us;
    EXPECT_EQ(c.ms, d.InMilliseconds()) << c.us;
    EXPECT_EQ(c.ms_rounded_up, d.InMillisecondsRoundedUp()) << c.us;
    EXPECT_EQ(c.us, d.InMicroseconds());
    EXPECT_DOUBLE_EQ(c.us / 1e6, d.InSecondsF());
    EXPECT_DOUBLE_EQ(c.us / 1e3, d.InMillisecondsF());
  }
}

TEST(TimeDeltaTest, FactoriesAndArithmetic) {
  EXPECT_EQ(1000, TimeDelta::FromMilliseconds(1).InMicroseconds());
  EXPECT_EQ(86400000000LL, TimeDelta::FromDays(1).InMicroseconds());
  EXPECT_EQ(TimeDelta::FromHours(2), TimeDelta::FromMinutes(120));
  EXPECT_EQ(TimeDelta::FromMinutes(1), TimeDelta::FromSeconds(60));
  EXPECT_EQ(TimeDelta::FromSeconds(1), TimeDelta::FromMilliseconds(1000));

  TimeDelta d = TimeDelta::FromMilliseconds(1500);
  EXPECT_EQ(2500000, (d + TimeDelta::FromSeconds(1)).InMicroseconds());
  EXPECT_EQ(500000, (d - TimeDelta::FromSeconds(1)).InMicroseconds());
  EXPECT_EQ(-1500000, (-d).InMicroseconds());
  EXPECT_EQ(3000000, (d * 2).InMicroseconds());
  EXPECT_EQ(3000000, (2 * d).InMicroseconds());
  EXPECT_EQ(750000, (d / 2).InMicroseconds());
  // Dividing one span by another gives a plain count: 1500 ms / 500 ms = 3.
  EXPECT_EQ(3, d / TimeDelta::FromMilliseconds(500));
  d += TimeDelta::FromMicroseconds(1);
  d -= TimeDelta::FromMicroseconds(2);
  EXPECT_EQ(1499999, d.InMicroseconds());

  EXPECT_EQ(TimeDelta::FromSeconds(3), TimeDelta::FromSeconds(-3).magnitude());
  EXPECT_EQ(TimeDelta::FromSeconds(3), TimeDelta::FromSeconds(3).magnitude());
  EXPECT_LT(TimeDelta::FromSeconds(-1), TimeDelta());
  EXPECT_GE(TimeDelta::FromSeconds(1), TimeDelta::FromMilliseconds(1000));
  EXPECT_NE(TimeDelta::FromSeconds(1), TimeDelta::FromMilliseconds(1001));
}

// Time conversions -------------------------------------------------------------

TEST(TimeTest, TimeTAndSecondsDouble) {
  // A time_t of 0 becomes the null time, internal value 0, and not 1970; the Unix epoch itself has
  // to come from UnixEpoch(). In return the null time converts back to 0.
  EXPECT_TRUE(Time::FromTimeT(0).is_null());
  EXPECT_EQ(11644473601000000LL, Time::FromTimeT(1).ToInternalValue());
  EXPECT_EQ(0, Time().ToTimeT());
  EXPECT_EQ(1300000000, Time::FromTimeT(1300000000).ToTimeT());
  EXPECT_EQ(-86400, Time::FromTimeT(-86400).ToTimeT());

  EXPECT_EQ(0x295E9648864000LL, Time::UnixEpoch().ToInternalValue());
  EXPECT_EQ(kUnixEpoch, Time::kTimeTToMicrosecondsOffset);

  EXPECT_TRUE(Time::FromSecondsDouble(0.0).is_null());
  EXPECT_EQ(0.0, Time().ToSecondsDouble());
  EXPECT_EQ(kUnixEpoch + 1500000, Time::FromSecondsDouble(1.5).ToInternalValue());
  EXPECT_DOUBLE_EQ(1.5, Time::FromSecondsDouble(1.5).ToSecondsDouble());
  EXPECT_DOUBLE_EQ(
      1300000000.25,
      Time::FromInternalValue(kUnixEpoch + 1300000000250000LL).ToSecondsDouble());
}

TEST(TimeTest, FileTimeIsTenthsOfMicroseconds) {
  FILETIME ft;
  ft.dwHighDateTime = 0x01cc0000;
  ft.dwLowDateTime = 0x12345678;
  // A FILETIME counts 100 ns units from 1601 as well, so only the unit changes. This count ends in
  // 6, and that digit is lost in the division by 10, which is why the way back gives a multiple of
  // 10.
  const int64 hundreds_of_ns = (0x01cc0000LL << 32) | 0x12345678;
  const Time t = Time::FromFileTime(ft);
  EXPECT_EQ(hundreds_of_ns / 10, t.ToInternalValue());

  const FILETIME back = t.ToFileTime();
  const int64 back_value =
      (static_cast<int64>(back.dwHighDateTime) << 32) | back.dwLowDateTime;
  EXPECT_EQ(hundreds_of_ns / 10 * 10, back_value);

  // A negative time is converted anyway (the debug report is off by default).
  const FILETIME negative = Time::FromInternalValue(-1).ToFileTime();
  // -1 us is -10 units, which as a 64-bit two's complement number has all ones in its high half.
  EXPECT_EQ(0xFFFFFFFFu, negative.dwHighDateTime);
  EXPECT_EQ(static_cast<uint32>(-10), negative.dwLowDateTime);
}

TEST(TimeTest, TimeSpecRoundTrip) {
  struct timespec ts = {1300000000, 123456789};
  const Time t = Time::FromTimeSpec(ts);
  // The last 789 ns do not make a whole microsecond and are dropped.
  EXPECT_EQ(kUnixEpoch + 1300000000123456LL, t.ToInternalValue());
  const struct timespec back = t.ToTimeSpec();
  EXPECT_EQ(1300000000, back.tv_sec);
  EXPECT_EQ(123456000, back.tv_nsec);

  // Before 1970 the nanoseconds stay positive.
  const struct timespec early = Time::FromInternalValue(kUnixEpoch - 1).ToTimeSpec();
  // One microsecond before the epoch is -1 s plus 999999000 ns.
  EXPECT_EQ(-1, early.tv_sec);
  EXPECT_EQ(999999000, early.tv_nsec);
}

TEST(TimeTest, ArithmeticAndComparisons) {
  const Time a = Time::FromTimeT(1000);
  const Time b = a + TimeDelta::FromSeconds(5);
  EXPECT_EQ(TimeDelta::FromSeconds(5), b - a);
  EXPECT_EQ(a, b - TimeDelta::FromSeconds(5));
  EXPECT_EQ(b, TimeDelta::FromSeconds(5) + a);
  EXPECT_LT(a, b);
  EXPECT_LE(a, a);
  EXPECT_GT(b, a);
  EXPECT_NE(a, b);
  Time c = a;
  c += TimeDelta::FromMicroseconds(7);
  c -= TimeDelta::FromMicroseconds(2);
  EXPECT_EQ(a.ToInternalValue() + 5, c.ToInternalValue());
  EXPECT_TRUE(Time().is_null());
  EXPECT_FALSE(a.is_null());

  const TimeTicks t1 = TimeTicks::FromInternalValue(1000);
  const TimeTicks t2 = t1 + TimeDelta::FromMilliseconds(3);
  EXPECT_EQ(TimeDelta::FromMilliseconds(3), t2 - t1);
  EXPECT_EQ(t1, t2 - TimeDelta::FromMilliseconds(3));
  EXPECT_LT(t1, t2);
}

// Exploded times ---------------------------------------------------------------

TEST(TimeTest, UtcExplodeRoundTrips) {
  // The rows cover zero, the Unix epoch and the millisecond before it, a leap day in a year
  // divisible by 400, the first second past a signed 32-bit time_t and the last millisecond of the
  // year 9999. In the fourth row 951782400 s is 2000-02-29 00:00 and 45296.789 s is 12:34:56.789.
  const struct {
    int64 us;
    Time::Exploded exploded;
  } kCases[] = {
      {0, MakeExploded(1601, 1, 1, 1, 0, 0, 0, 0)},
      {kUnixEpoch, MakeExploded(1970, 1, 4, 1, 0, 0, 0, 0)},
      {kUnixEpoch - 1000, MakeExploded(1969, 12, 3, 31, 23, 59, 59, 999)},
      {kUnixEpoch + 951782400000000LL + 45296789000LL,
       MakeExploded(2000, 2, 2, 29, 12, 34, 56, 789)},
      {kUnixEpoch + 2147483648000000LL, MakeExploded(2038, 1, 2, 19, 3, 14, 8, 0)},
      {kUnixEpoch + 253402300799999000LL, MakeExploded(9999, 12, 5, 31, 23, 59, 59, 999)},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.us);
    Time::Exploded exploded;
    Time::FromInternalValue(c.us).UTCExplode(&exploded);
    ExpectSameFields(c.exploded, exploded);
    EXPECT_TRUE(exploded.HasValidValues());
    EXPECT_EQ(c.us, Time::FromUTCExploded(c.exploded).ToInternalValue());
    EXPECT_EQ(c.us, Time::FromExploded(false, c.exploded).ToInternalValue());
  }
}

TEST(TimeTest, ExplodeDropsSubMillisecondsAndIgnoresDayOfWeekOnInput) {
  Time::Exploded exploded;
  Time::FromInternalValue(kUnixEpoch + 1999).UTCExplode(&exploded);
  EXPECT_EQ(1, exploded.millisecond);

  // Weekday 0 says Sunday though the day was a Thursday; the result depends on the date alone.
  Time::Exploded wrong_weekday = MakeExploded(1970, 1, 0, 1, 0, 0, 0, 0);
  EXPECT_EQ(kUnixEpoch, Time::FromUTCExploded(wrong_weekday).ToInternalValue());
}

TEST(TimeTest, ImpossibleFieldsGiveTheNullTime) {
  // Second 60 is refused here although HasValidValues accepts it, so passing that check does not
  // guarantee a conversion. Failure is reported as the null time.
  const Time::Exploded kCases[] = {
      MakeExploded(2011, 2, 0, 30, 0, 0, 0, 0),      // 30 February
      MakeExploded(2011, 2, 0, 29, 0, 0, 0, 0),      // not a leap year
      MakeExploded(1900, 2, 0, 29, 0, 0, 0, 0),      // not a leap year
      MakeExploded(2011, 13, 0, 1, 0, 0, 0, 0),      // month
      MakeExploded(2011, 0, 0, 1, 0, 0, 0, 0),       // month
      MakeExploded(2011, 4, 0, 31, 0, 0, 0, 0),      // 31 April
      MakeExploded(2011, 1, 0, 0, 0, 0, 0, 0),       // day 0
      MakeExploded(2011, 1, 0, 1, 24, 0, 0, 0),      // hour
      MakeExploded(2011, 1, 0, 1, 0, 60, 0, 0),      // minute
      MakeExploded(2011, 1, 0, 1, 0, 0, 60, 0),      // leap second
      MakeExploded(2011, 1, 0, 1, 0, 0, 0, 1000),    // millisecond
      MakeExploded(2011, 1, 0, 1, -1, 0, 0, 0),      // negative hour
      MakeExploded(1600, 12, 0, 31, 23, 59, 59, 0),  // before 1601
      MakeExploded(30828, 1, 0, 1, 0, 0, 0, 0),      // beyond the file-time years
  };
  for (const auto& e : kCases) {
    SCOPED_TRACE(testing::Message()
                 << e.year << "-" << e.month << "-" << e.day_of_month << " " << e.hour
                 << ":" << e.minute << ":" << e.second << "." << e.millisecond);
    EXPECT_TRUE(Time::FromUTCExploded(e).is_null());
    EXPECT_TRUE(Time::FromLocalExploded(e).is_null());
  }
}

TEST(TimeTest, UnrepresentableTimesExplodeToZeros) {
  for (int64 us : {static_cast<int64>(-1), kint64min, kint64max}) {
    for (bool local : {false, true}) {
      // Filled with nonzero values first, so that the zeros afterwards must have been written by
      // Explode.
      Time::Exploded exploded = MakeExploded(1, 2, 3, 4, 5, 6, 7, 8);
      Time::FromInternalValue(us).Explode(local, &exploded);
      ExpectSameFields(MakeExploded(0, 0, 0, 0, 0, 0, 0, 0), exploded);
    }
  }
}

TEST(TimeTest, HasValidValues) {
  EXPECT_TRUE(MakeExploded(2011, 12, 6, 31, 23, 59, 60, 999).HasValidValues());
  EXPECT_TRUE(MakeExploded(-5, 1, 0, 1, 0, 0, 0, 0).HasValidValues());
  EXPECT_FALSE(MakeExploded(2011, 12, 7, 31, 23, 59, 59, 999).HasValidValues());
  EXPECT_FALSE(MakeExploded(2011, 12, 6, 32, 23, 59, 59, 999).HasValidValues());
  EXPECT_FALSE(MakeExploded(2011, 12, 6, 31, 23, 59, 61, 999).HasValidValues());
  EXPECT_FALSE(MakeExploded(2011, 12, 6, 31, 23, 59, 59, 1000).HasValidValues());
  // The all-zero record, which Explode gives for an unrepresentable time, fails the check, so a
  // caller can detect that case.
  EXPECT_FALSE(MakeExploded(0, 0, 0, 0, 0, 0, 0, 0).HasValidValues());
}

TEST(TimeTest, LocalExplodeFollowsTheTimeZone) {
  ScopedTimeZone zone(kBerlin);
  // 2011-07-01 12:00:00.250 UTC is 14:00 summer time in Berlin.
  const Time summer = Time::FromInternalValue(kUnixEpoch + 1309521600250000LL);
  Time::Exploded exploded;
  summer.LocalExplode(&exploded);
  ExpectSameFields(MakeExploded(2011, 7, 5, 1, 14, 0, 0, 250), exploded);
  EXPECT_EQ(summer, Time::FromLocalExploded(exploded));

  // 2011-01-01 00:30 UTC is 01:30 winter time.
  const Time winter = Time::FromInternalValue(kUnixEpoch + 1293841800000000LL);
  winter.Explode(true, &exploded);
  ExpectSameFields(MakeExploded(2011, 1, 6, 1, 1, 30, 0, 0), exploded);
  EXPECT_EQ(winter, Time::FromExploded(true, exploded));
}

TEST(TimeTest, LocalMidnight) {
  ScopedTimeZone zone(kBerlin);
  // 2011-07-01 23:30 UTC is 2011-07-02 01:30 in Berlin; that local day began
  // at 2011-07-01 22:00 UTC.
  const Time late = Time::FromInternalValue(kUnixEpoch + 1309563000000000LL);
  // Midnight lies 5400 seconds back, the hour and a half of the local day already gone.
  EXPECT_EQ(kUnixEpoch + 1309557600000000LL, late.LocalMidnight().ToInternalValue());
  Time::Exploded exploded;
  late.LocalMidnight().LocalExplode(&exploded);
  ExpectSameFields(MakeExploded(2011, 7, 6, 2, 0, 0, 0, 0), exploded);
}

// Time strings -----------------------------------------------------------------

TEST(TimeTest, FromStringParsesTheCommonForms) {
  ScopedTimeZone zone(kNewYork);
  // The first row's instant is the base for the other November rows. Text without a zone is read
  // as local time: New York is 5 hours behind UTC in November, so 08:12:31 there is 13:12:31 UTC,
  // and 4 hours behind in July, so 12:00 becomes 16:00. Explicit offsets follow the same logic:
  // +0100 is ahead of UTC, so an hour is subtracted, and for -0800 eight hours are added.
  const Time nov15 = Time::FromUTCExploded(MakeExploded(1994, 11, 2, 15, 8, 12, 31, 0));
  const struct {
    const char* text;
    Time expected;
  } kCases[] = {
      {"Tue, 15 Nov 1994 08:12:31 GMT", nov15},                       // RFC 1123
      {"Tuesday, 15-Nov-94 08:12:31 GMT", nov15},                     // RFC 850
      {"Tue Nov 15 08:12:31 1994", nov15 + TimeDelta::FromHours(5)},  // asctime, local
      {"Tue, 15 Nov 1994 08:12:31 +0100", nov15 - TimeDelta::FromHours(1)},
      {"15 Nov 1994 08:12:31 -0800", nov15 + TimeDelta::FromHours(8)},
      {"Tue, 15 Nov 1994 08:12:31 PST", nov15 + TimeDelta::FromHours(8)},
      {"11/15/1994 08:12:31 GMT", nov15},
      // Local summer time.
      {"Fri, 01 Jul 2011 12:00:00",
       Time::FromUTCExploded(MakeExploded(2011, 7, 5, 1, 16, 0, 0, 0))},
  };
  for (const auto& c : kCases) {
    Time parsed;
    EXPECT_TRUE(Time::FromString(c.text, &parsed)) << c.text;
    EXPECT_EQ(c.expected.ToInternalValue(), parsed.ToInternalValue()) << c.text;
  }
}

TEST(TimeTest, FromStringRejectsEmptyAndInvalidText) {
  // A recognizable value rather than the null time, so that a failed parse that wrote to its
  // output would show.
  const Time before = Time::FromTimeT(12345);
  for (const char* text : {"", " ", "not a date", "Tue", "12:34", "Nov 1994",
                           "32 Nov 1994", "15 Foo 1994"}) {
    Time parsed = before;
    EXPECT_FALSE(Time::FromString(text, &parsed)) << '"' << text << '"';
    EXPECT_EQ(before, parsed) << '"' << text << '"';
  }
  Time parsed = before;
  EXPECT_FALSE(Time::FromString(nullptr, &parsed));
  EXPECT_EQ(before, parsed);
  EXPECT_FALSE(Time::FromString("Tue, 15 Nov 1994 08:12:31 GMT", nullptr));
}

// Clocks -----------------------------------------------------------------------

TEST(TimeTest, NowFollowsTheSystemClock) {
  const int64 before = RealSystemClock();
  const Time anchored = Time::NowFromSystemClock();
  const Time now = Time::Now();
  const int64 after = RealSystemClock();
  EXPECT_LE(before, anchored.ToInternalValue());
  EXPECT_GE(after, anchored.ToInternalValue());
  // Now() counts whole tick milliseconds from the anchor.
  EXPECT_LE(anchored.ToInternalValue(), now.ToInternalValue());
  // Now may run ahead of the real clock by part of a millisecond: an anchor taken at tick 10.9
  // stores 10, and at 11.0 the difference already counts as 1 ms. One second is a generous margin.
  EXPECT_GE(after + Time::kMicrosecondsPerSecond, now.ToInternalValue());
}

TEST(TimeTest, HighResolutionTimerSwitch) {
  EXPECT_FALSE(Time::ActivateHighResolutionTimer(true));
  EXPECT_FALSE(Time::IsHighResolutionTimerInUse());

  Time::EnableHighResolutionTimer(true);
  // Still not in use after enabling, so the refused activation above was not counted.
  EXPECT_FALSE(Time::IsHighResolutionTimerInUse());
  EXPECT_TRUE(Time::ActivateHighResolutionTimer(true));
  EXPECT_TRUE(Time::IsHighResolutionTimerInUse());
  EXPECT_TRUE(Time::ActivateHighResolutionTimer(true));
  // Activations are counted: after two, the first release leaves the timer in use and the second
  // ends it.
  EXPECT_TRUE(Time::ActivateHighResolutionTimer(false));
  EXPECT_TRUE(Time::IsHighResolutionTimerInUse());
  EXPECT_TRUE(Time::ActivateHighResolutionTimer(false));
  EXPECT_FALSE(Time::IsHighResolutionTimerInUse());

  EXPECT_TRUE(Time::ActivateHighResolutionTimer(true));
  // Switching off ends the use even with an activation outstanding. A release is then refused, so
  // the switch is turned on once more for the matching release; the last call brings back the off
  // state the test started from.
  Time::EnableHighResolutionTimer(false);
  EXPECT_FALSE(Time::IsHighResolutionTimerInUse());
  EXPECT_FALSE(Time::ActivateHighResolutionTimer(false));
  Time::EnableHighResolutionTimer(true);
  EXPECT_TRUE(Time::ActivateHighResolutionTimer(false));
  Time::EnableHighResolutionTimer(false);
}

TEST(TimeTicksTest, ClocksNeverGoBack) {
  TimeTicks last = TimeTicks::Now();
  TimeTicks last_high = TimeTicks::HighResolutionNow();
  for (int i = 0; i < 1000; ++i) {
    const TimeTicks now = TimeTicks::Now();
    const TimeTicks high = TimeTicks::HighResolutionNow();
    ASSERT_LE(last, now);
    ASSERT_LE(last_high, high);
    last = now;
    last_high = high;
  }
  EXPECT_TRUE(TimeTicks::IsHighResolutionClockWorking());
  EXPECT_GE(TimeTicks::HighResolutionDrift(), 0);
}

TEST_F(FakeClockTest, TickCounterWrapIsFoldedIn) {
  g_fake_ticks_ms = 0xFFFFFF00u;
  const TimeTicks before = TimeTicks::Now();
  g_fake_ticks_ms = 0x00000010u;
  const TimeTicks after = TimeTicks::Now();
  // 0x100 ticks lead up to the wrap and 0x10 follow it: 0x110, or 272 ms.
  EXPECT_EQ(0x110, (after - before).InMilliseconds());
  g_fake_ticks_ms = 0x00000020u;
  EXPECT_EQ(0x120, (TimeTicks::Now() - before).InMilliseconds());
}

TEST_F(FakeClockTest, SetTickFunctionReturnsThePreviousOne) {
  EXPECT_EQ(&FakeTicks, TimeTicks::SetTickFunction(&FakeTicks));
  EXPECT_EQ(&FakeSystemClock, Time::SetSystemClockForTesting(&FakeSystemClock));
}

TEST_F(FakeClockTest, NowReanchorsAfterSixtySeconds) {
  const int64 start = g_fake_system_us;
  EXPECT_EQ(start, Time::NowFromSystemClock().ToInternalValue());

  // The system clock moves on its own; Now() keeps counting ticks.
  g_fake_system_us += Time::kMicrosecondsPerHour;
  g_fake_ticks_ms += 30000;
  EXPECT_EQ(start + 30 * Time::kMicrosecondsPerSecond, Time::Now().ToInternalValue());
  g_fake_ticks_ms += 30000;
  // At exactly 60 seconds the old anchor still serves, so the hour added to the system clock does
  // not show yet.
  EXPECT_EQ(start + 60 * Time::kMicrosecondsPerSecond, Time::Now().ToInternalValue());

  // 61 seconds after the anchor the system clock is read again.
  g_fake_ticks_ms += 1000;
  EXPECT_EQ(g_fake_system_us.load(), Time::Now().ToInternalValue());
  g_fake_ticks_ms += 5;
  EXPECT_EQ(g_fake_system_us + 5000, Time::Now().ToInternalValue());
}

// Readers of Now() race with a thread that keeps publishing new anchors. Each
// anchor i pairs tick reading t_i with system time kBase + i * kEraStep +
// t_i ms, so a reader that combines the halves of one anchor gets a time whose
// era is an anchor number and whose rest is the tick reading of its own call;
// a time from the halves of two anchors is off by their tick distance.
TEST_F(FakeClockTest, ReadersNeverSeeHalfAnAnchor) {
  const int64 kBase = kUnixEpoch;
  // The ticks run from 1000000 to 1040000 ms, at most 1.04e9 us, so they stay below the step of
  // 1e12 us and the division below separates era from ticks.
  const int64 kEraStep = 1000000000000LL;  // far beyond the ticks of the test
  const int kAnchors = 20000;              // 2 ms each: 40 s, below the re-anchor age
  const int kReaders = 4;

  std::atomic<int> era{0};
  auto set_clocks = [&](int i) {
    g_fake_system_us = kBase + i * kEraStep + int64(g_fake_ticks_ms.load()) * 1000;
  };
  // Anchor 0 has to be in place before a reader starts, because the system time set by SetUp does
  // not follow the era pattern.
  set_clocks(0);
  Time::NowFromSystemClock();

  std::atomic<bool> done{false};
  std::atomic<int> failures{0};
  std::atomic<int64> reads{0};
  std::atomic<int> started{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < kReaders; ++r) {
    readers.emplace_back([&] {
      int64 last_era = 0;
      int64 count = 0;
      while (!done.load()) {
        // The ticks are read on both sides of Now, so the reading used inside it must lie between
        // the two.
        const int64 ticks_before = g_fake_ticks_ms.load();
        const int64 value = Time::Now().ToInternalValue() - kBase;
        const int64 ticks_after = g_fake_ticks_ms.load();
        // With anchor 3 and ticks at 1000006 ms the value is 3001000006000 us: era 3, rest
        // 1000006000 us. Pairing the system time of anchor 4 with the ticks of anchor 3 would add
        // the 2 ms between them once more, and the rest could lie past ticks_after.
        const int64 seen_era = value / kEraStep;
        const int64 rest_us = value % kEraStep;
        const bool sane = value >= 0 && seen_era >= last_era && seen_era <= era.load() &&
                          rest_us % 1000 == 0 && rest_us / 1000 >= ticks_before &&
                          rest_us / 1000 <= ticks_after;
        if (!sane)
          failures.fetch_add(1);
        last_era = seen_era;
        // Counted after the first complete reading, so the writer waits until each reader has been
        // through Now once.
        if (++count == 1)
          started.fetch_add(1);
      }
      reads.fetch_add(count);
    });
  }

  // Publishing starts once every reader is reading, however busy the machine.
  while (started.load() < kReaders)
    std::this_thread::yield();
  for (int i = 1; i <= kAnchors; ++i) {
    // Until the new anchor is published, readers combine the old one with newer ticks, which still
    // gives the old era and the current ticks.
    g_fake_ticks_ms += 2;
    set_clocks(i);
    // era is raised before the anchor is published; the other way round a reader could see an
    // anchor beyond era and count a failure.
    era = i;
    Time::NowFromSystemClock();
  }
  done = true;
  for (std::thread& reader : readers)
    reader.join();

  EXPECT_EQ(0, failures.load());
  EXPECT_GT(reads.load(), 0);
}

}  // namespace
}  // namespace base
