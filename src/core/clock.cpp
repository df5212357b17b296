/*
 * Converts between seconds since 1970 and calendar fields with integer arithmetic alone, and
 * formats the fields as text. Both directions count years from 1 March, so that a leap day comes
 * last in its year, and group them into eras of 400 years, which are 146097 days each. The zone
 * offset is added before the breakdown and kept in the result, where the stamp text reads it.
 */
#include "clock.h"

#include <cstdio>

namespace fm {

namespace {

// Days since 1970-01-01 of a proleptic Gregorian date (Howard Hinnant's method).
int64_t daysFromCivil(int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  // Division truncates toward zero, so negative years are shifted first to round down; the year of
  // era then stays within 0 to 399.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = unsigned(y - era * 400);
  // Days before the month, counted from March: 0 for March, 31 for April, 306 for January.
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // 719468 days lie between 0000-03-01 and 1970-01-01, which therefore gives 0.
  return era * 146097 + int64_t(doe) - 719468;
}

}  // namespace

int64_t unixFromCivil(int year, int month, int day, int hour, int minute, int second) {
  return daysFromCivil(year, unsigned(month), unsigned(day)) * 86400 + hour * 3600 + minute * 60 +
         second;
}

CivilTime civilFromUnix(int64_t unixSeconds, int offsetSeconds) {
  int64_t t = unixSeconds + offsetSeconds;
  // Rounds down before 1970 as well: -1 second is day -1 with 86399 seconds left, 23:59:59.
  int64_t days = t >= 0 ? t / 86400 : -((-t + 86399) / 86400);
  int64_t secs = t - days * 86400;
  int64_t z = days + 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = unsigned(z - era * 146097);
  // The corrections take out the leap days, so the era's last day, 146096, gives year 399 and not
  // 400.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  CivilTime c;
  c.year = int(int64_t(yoe) + era * 400 + (m <= 2));
  c.month = int(m);
  c.day = int(d);
  c.hour = int(secs / 3600);
  c.minute = int(secs / 60 % 60);
  c.second = int(secs % 60);
  c.offsetSeconds = offsetSeconds;
  return c;
}

int64_t unixSeconds(WallTime t) {
  return std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();
}

std::string dayText(const CivilTime& c) {
  char buf[32];
  int n = std::snprintf(buf, sizeof buf, "%04d-%02d-%02d", c.year, c.month, c.day);
  return std::string(buf, size_t(n));
}

std::string clockText(const CivilTime& c) {
  char buf[32];
  int n = std::snprintf(buf, sizeof buf, "%02d:%02d:%02d", c.hour, c.minute, c.second);
  return std::string(buf, size_t(n));
}

std::string stampText(const CivilTime& c) {
  char buf[48];
  int n = std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d", c.year, c.month, c.day,
                        c.hour, c.minute, c.second);
  std::string s(buf, size_t(n));
  if (c.offsetSeconds == 0) {
    s += 'Z';
  } else {
    int off = c.offsetSeconds;
    char sign = off < 0 ? '-' : '+';
    // The sign is split off first, so -12600 gives "-03:30" without a second minus in the minutes.
    if (off < 0) off = -off;
    n = std::snprintf(buf, sizeof buf, "%c%02d:%02d", sign, off / 3600, off / 60 % 60);
    s.append(buf, size_t(n));
  }
  return s;
}

double secondsBetween(MonoTime a, MonoTime b) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(b - a).count();
  return double(ns / 1000000000) + double(ns % 1000000000) / 1e9;
}

Instant SystemClock::now() {
  Instant i;
  i.wall = std::chrono::system_clock::now();
  i.mono = std::chrono::steady_clock::now();
  return i;
}

}  // namespace fm
