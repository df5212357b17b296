#include <time.h>

#include "core/clock.h"

namespace fm {

// The zone is read once here; later changes are not followed until restart.
SystemClock::SystemClock() { _tzset(); }

// The ordinary clocks are cheap enough on Windows.
Instant SystemClock::coarseNow() { return now(); }
WallTime SystemClock::coarseWall() { return std::chrono::system_clock::now(); }

CivilTime SystemClock::local(WallTime t) {
  __time64_t secs = __time64_t(unixSeconds(t));
  struct tm tm {};
  if (_localtime64_s(&tm, &secs) != 0) return civilFromUnix(int64_t(secs), 0);
  int64_t asUtc = unixFromCivil(tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                                tm.tm_min, tm.tm_sec);
  return civilFromUnix(int64_t(secs), int(asUtc - int64_t(secs)));
}

}  // namespace fm
