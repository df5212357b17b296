#include <algorithm>

#include "core/monitor.h"

namespace fm {

namespace {

// Unstable on purpose: equal uploads come in no fixed order.
void sortByUpload(State& s) {
  std::sort(s.Processes.begin(), s.Processes.end(),
            [](const Process& a, const Process& b) { return a.Up > b.Up; });
}

}  // namespace

State Monitor::snapshot() {
  State s;
  {
    MutexLock lock(mu);
    s = copyLocked();
  }
  // Sorting works on the copy alone, so it need not hold up packet counting.
  sortByUpload(s);
  return s;
}

State Monitor::snapshotLocked() {
  State s = copyLocked();
  sortByUpload(s);
  return s;
}

State Monitor::copyLocked() {
  State s;
  s.Active = fields_.active;
  s.Day = fields_.day;
  s.Seconds = fields_.seconds;
  s.Total = fields_.total;
  s.History = fields_.history;
  s.Status = fields_.status;
  s.Errors = fields_.errors;
  s.Started = stampText(clock_.local(fields_.started.wall));
  s.Processes.reserve(fields_.processes.size());
  for (const auto& [key, process] : fields_.processes) s.Processes.push_back(process);
  return s;
}

}  // namespace fm
