// The operating system's clock as the program reads it. Every other test runs
// on a hand-driven clock, so only these see a wrong reading of the real one.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <initializer_list>
#include <optional>
#include <string>

#include "core/clock.h"

namespace fm::test {
namespace {

using namespace std::chrono;
using namespace std::chrono_literals;

// A coarse reading lags the fine one by up to a scheduler tick; a wrong one
// is off by far more.
constexpr milliseconds kSlack = 100ms;

// How far reading lies outside [before, after], in milliseconds; 0 inside.
template <class TimePoint>
int64_t msOutside(TimePoint reading, TimePoint before, TimePoint after) {
  if (reading < before) return duration_cast<milliseconds>(before - reading).count();
  if (reading > after) return duration_cast<milliseconds>(reading - after).count();
  return 0;
}

TEST(SystemClock, FineAndCoarseReadingsAgree) {
  SystemClock clock;
  Instant before = clock.now();
  Instant coarse = clock.coarseNow();
  Instant after = clock.now();
  EXPECT_LE(msOutside(coarse.wall, before.wall, after.wall), kSlack.count());
  EXPECT_LE(msOutside(coarse.mono, before.mono, after.mono), kSlack.count());
}

TEST(SystemClock, ReadingsAreTheStandardClocks) {
  SystemClock clock;
  time_t secondsBefore = time(nullptr);
  auto wallBefore = system_clock::now();
  auto monoBefore = steady_clock::now();
  Instant fine = clock.now();
  Instant coarse = clock.coarseNow();
  auto monoAfter = steady_clock::now();
  auto wallAfter = system_clock::now();
  time_t secondsAfter = time(nullptr);

  for (const Instant& reading : {fine, coarse}) {
    EXPECT_LE(msOutside(reading.wall, wallBefore, wallAfter), kSlack.count());
    EXPECT_LE(msOutside(reading.mono, monoBefore, monoAfter), kSlack.count());
    // time() has whole seconds and may come from a coarse clock of its own.
    EXPECT_GE(unixSeconds(reading.wall), int64_t(secondsBefore) - 1);
    EXPECT_LE(unixSeconds(reading.wall), int64_t(secondsAfter) + 1);
  }
}

// Seconds since 1970 of a date and time read as UTC, by the standard library.
int64_t utcSeconds(int year, int month, int day, int hour, int minute, int second) {
  sys_days date = year_month_day{std::chrono::year(year), std::chrono::month(unsigned(month)),
                                 std::chrono::day(unsigned(day))};
  return duration_cast<seconds>(date.time_since_epoch()).count() + hour * 3600 + minute * 60 +
         second;
}

// local() against the C library's own breakdown of the same second.
void expectLikeLocaltime(SystemClock& clock, WallTime t) {
  time_t secs = time_t(floor<seconds>(t.time_since_epoch()).count());
  const std::tm* tm = std::localtime(&secs);
  ASSERT_NE(tm, nullptr);
  CivilTime c = clock.local(t);
  SCOPED_TRACE("at " + std::to_string(int64_t(secs)));
  EXPECT_EQ(c.year, tm->tm_year + 1900);
  EXPECT_EQ(c.month, tm->tm_mon + 1);
  EXPECT_EQ(c.day, tm->tm_mday);
  EXPECT_EQ(c.hour, tm->tm_hour);
  EXPECT_EQ(c.minute, tm->tm_min);
  EXPECT_EQ(c.second, tm->tm_sec);
  EXPECT_EQ(c.offsetSeconds, utcSeconds(tm->tm_year + 1900, tm->tm_mon + 1, tm->tm_mday,
                                        tm->tm_hour, tm->tm_min, tm->tm_sec) -
                                 int64_t(secs));
}

WallTime utc(int year, int month, int day, int hour, int minute, int second,
             milliseconds fraction = 0ms) {
  return WallTime(seconds(utcSeconds(year, month, day, hour, minute, second)) + fraction);
}

TEST(SystemClock, LocalTimeIsTheCLibrarysInTheMachinesZone) {
  SystemClock clock;
  for (WallTime t : {utc(2025, 1, 4, 2, 0, 0), utc(2025, 7, 1, 12, 0, 0, 750ms),
                     utc(2024, 2, 29, 23, 59, 59), utc(1999, 12, 31, 16, 0, 0)})
    expectLikeLocaltime(clock, t);
  expectLikeLocaltime(clock, clock.now().wall);
}

// Puts a time zone in force for one test through TZ and takes it back after.
class ZoneInForce {
 public:
  explicit ZoneInForce(const char* zone) {
    if (const char* old = std::getenv("TZ")) old_ = old;
    set(zone);
  }
  ~ZoneInForce() {
    set(old_ ? old_->c_str() : nullptr);
    SystemClock rereads;  // the zone is read when a SystemClock is made
  }
  ZoneInForce(const ZoneInForce&) = delete;
  ZoneInForce& operator=(const ZoneInForce&) = delete;

 private:
  static void set(const char* zone) {
#ifdef _WIN32
    _putenv_s("TZ", zone ? zone : "");
#else
    if (zone) {
      setenv("TZ", zone, 1);
    } else {
      unsetenv("TZ");
    }
#endif
  }
  std::optional<std::string> old_;
};

struct ZoneCase {
  WallTime t;
  CivilTime expected;
};

void expectCivil(SystemClock& clock, std::initializer_list<ZoneCase> cases) {
  for (const ZoneCase& c : cases) {
    CivilTime got = clock.local(c.t);
    SCOPED_TRACE(dayText(c.expected) + " " + clockText(c.expected));
    EXPECT_EQ(dayText(got), dayText(c.expected));
    EXPECT_EQ(clockText(got), clockText(c.expected));
    EXPECT_EQ(got.offsetSeconds, c.expected.offsetSeconds);
    expectLikeLocaltime(clock, c.t);
  }
}

TEST(SystemClock, LocalTimeIsInTheZoneInForceAtTheStart) {
  // India: five and a half hours ahead of UTC all year.
  ZoneInForce zone("IST-5:30");
  SystemClock clock;
  expectCivil(clock, {
                         {utc(2025, 1, 3, 20, 0, 0), {2025, 1, 4, 1, 30, 0, 19800}},
                         {utc(2025, 7, 1, 12, 0, 0, 750ms), {2025, 7, 1, 17, 30, 0, 19800}},
                         {utc(2024, 2, 28, 18, 29, 59), {2024, 2, 28, 23, 59, 59, 19800}},
                         {utc(2024, 2, 28, 18, 30, 0), {2024, 2, 29, 0, 0, 0, 19800}},
                     });
}

#ifndef _WIN32
// Windows' C runtime applies summer rules of its own to TZ (and Wine's are
// not Windows'), so the rules are checked where TZ states them.
TEST(SystemClock, LocalTimeFollowsTheZonesSummerTime) {
  // Newfoundland: three and a half hours behind UTC, half an hour less from
  // the second Sunday of March, 02:00.
  ZoneInForce zone("NST+3:30NDT,M3.2.0,M11.1.0");
  SystemClock clock;
  expectCivil(clock, {
                         {utc(2025, 1, 4, 2, 0, 0), {2025, 1, 3, 22, 30, 0, -12600}},
                         {utc(2025, 3, 9, 5, 29, 59), {2025, 3, 9, 1, 59, 59, -12600}},
                         {utc(2025, 3, 9, 5, 30, 0), {2025, 3, 9, 3, 0, 0, -9000}},
                         {utc(2025, 7, 1, 12, 0, 0), {2025, 7, 1, 9, 30, 0, -9000}},
                     });
}
#endif

}  // namespace
}  // namespace fm::test
