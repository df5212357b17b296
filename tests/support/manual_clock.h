// A clock the test moves by hand, in a fixed zone.
#pragma once

#include <chrono>

#include "core/clock.h"

namespace fm::test {

class ManualClock final : public Clock {
 public:
  // Starts at the given local civil time in a zone offsetSeconds east of UTC.
  ManualClock(int year, int month, int day, int hour, int minute, int second,
              int offsetSeconds = 8 * 3600)
      : offset_(offsetSeconds) {
    int64_t unix = unixFromCivil(year, month, day, hour, minute, second) - offsetSeconds;
    now_.wall = WallTime(std::chrono::seconds(unix));
    now_.mono = MonoTime(std::chrono::hours(1000));
  }

  Instant now() override { return now_; }
  CivilTime local(WallTime t) override { return civilFromUnix(unixSeconds(t), offset_); }

  // Moves both readings forward.
  template <class D>
  void advance(D d) {
    now_.wall += std::chrono::duration_cast<WallTime::duration>(d);
    now_.mono += std::chrono::duration_cast<MonoTime::duration>(d);
  }
  // Moves only the wall clock (a clock set forward or back).
  template <class D>
  void shiftWall(D d) {
    now_.wall += std::chrono::duration_cast<WallTime::duration>(d);
  }

 private:
  Instant now_;
  int offset_;
};

}  // namespace fm::test
