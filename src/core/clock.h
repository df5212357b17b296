// Instants pair a wall-clock reading with a monotonic one: elapsed times and
// expiries come from the monotonic reading, texts from the wall clock.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace fm {

using WallTime = std::chrono::system_clock::time_point;
using MonoTime = std::chrono::steady_clock::time_point;

struct Instant {
  WallTime wall;
  MonoTime mono;
};

// A wall-clock time broken down in the local zone.
struct CivilTime {
  int year = 1970, month = 1, day = 1;
  int hour = 0, minute = 0, second = 0;
  int offsetSeconds = 0;  // local time minus UTC
};

// The clock and the local time zone; the system one is given to the Monitor
// at start, tests give a hand-driven one.
class Clock {
 public:
  virtual ~Clock() = default;
  virtual Instant now() = 0;
  // The same reading to within a few milliseconds, for the per-packet path
  // where its cost matters more than its resolution.
  virtual Instant coarseNow() { return now(); }
  // The wall reading of coarseNow alone: one clock read, not two.
  virtual WallTime coarseWall() { return coarseNow().wall; }
  // Breaks a wall time down in the local zone in force at program start.
  virtual CivilTime local(WallTime t) = 0;
};

// The operating system's clocks and local zone.
class SystemClock final : public Clock {
 public:
  SystemClock();
  Instant now() override;
  Instant coarseNow() override;
  WallTime coarseWall() override;
  CivilTime local(WallTime t) override;

 private:
  // The system's own entry for reading the clocks, where it has one that
  // spares a hop (null: the C library's).
  void* clockRead_ = nullptr;
};

// Breaks down a count of seconds since 1970 at a fixed offset from UTC.
CivilTime civilFromUnix(int64_t unixSeconds, int offsetSeconds);
// Seconds since 1970 of a civil date and time read as UTC.
int64_t unixFromCivil(int year, int month, int day, int hour, int minute, int second);
int64_t unixSeconds(WallTime t);

std::string dayText(const CivilTime& c);    // YYYY-MM-DD
std::string clockText(const CivilTime& c);  // HH:MM:SS
std::string stampText(const CivilTime& c);  // RFC 3339, whole seconds, +hh:mm or Z

// Elapsed seconds from a to b on the monotonic clock (negative if b is earlier).
double secondsBetween(MonoTime a, MonoTime b);

}  // namespace fm
