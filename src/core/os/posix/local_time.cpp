#include <dlfcn.h>
#include <time.h>

#include "core/clock.h"

namespace fm {

namespace {

using ClockRead = int (*)(clockid_t, struct timespec*);

// The kernel's own clock_gettime in the vDSO: the C library's only forwards
// to it, and that hop is a fair share of a coarse read. The vDSO is mapped
// for the life of the process. Null when it is not found by its usual names.
void* vdsoClockRead() {
  void* vdso = dlopen("linux-vdso.so.1", RTLD_NOW | RTLD_NOLOAD);
  if (vdso == nullptr) return nullptr;
  for (const char* name : {"__vdso_clock_gettime", "__kernel_clock_gettime"}) {
    if (void* read = dlsym(vdso, name)) return read;
  }
  return nullptr;
}

}  // namespace

// The zone is read once here; later changes are not followed until restart.
SystemClock::SystemClock() : clockRead_(vdsoClockRead()) { tzset(); }

WallTime SystemClock::coarseWall() {
  struct timespec wall {};
  const ClockRead read = clockRead_ ? reinterpret_cast<ClockRead>(clockRead_) : &clock_gettime;
  if (read(CLOCK_REALTIME_COARSE, &wall) != 0) return now().wall;
  using namespace std::chrono;
  return WallTime(duration_cast<WallTime::duration>(seconds(wall.tv_sec) + nanoseconds(wall.tv_nsec)));
}

Instant SystemClock::coarseNow() {
  // The coarse clocks are the same time bases read without the hardware
  // counter: a few nanoseconds instead of tens, at millisecond resolution.
  struct timespec wall {}, mono {};
  if (clock_gettime(CLOCK_REALTIME_COARSE, &wall) != 0 || clock_gettime(CLOCK_MONOTONIC_COARSE, &mono) != 0)
    return now();
  using namespace std::chrono;
  Instant i;
  i.wall = WallTime(duration_cast<WallTime::duration>(seconds(wall.tv_sec) + nanoseconds(wall.tv_nsec)));
  i.mono = MonoTime(duration_cast<MonoTime::duration>(seconds(mono.tv_sec) + nanoseconds(mono.tv_nsec)));
  return i;
}

CivilTime SystemClock::local(WallTime t) {
  time_t secs = time_t(unixSeconds(t));
  struct tm tm {};
  localtime_r(&secs, &tm);
  int64_t asUtc = unixFromCivil(tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                                tm.tm_min, tm.tm_sec);
  return civilFromUnix(int64_t(secs), int(asUtc - int64_t(secs)));
}

}  // namespace fm
