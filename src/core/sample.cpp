#include "core/monitor.h"

namespace fm {

void Monitor::sample() {
  MutexLock lock(mu);
  Instant now = clock_.now();
  expireHeldLocked(now);
  if (!pendingNames_.empty()) namePendingLocked(now);
  double elapsed = secondsBetween(fields_.tick.mono, now.mono);
  fields_.tick = now;
  if (elapsed <= 0 || !fields_.active) return;

  // After a long pause (sleep) the pause itself was not monitored.
  fields_.seconds += elapsed > 5 ? 1 : elapsed;

  Point point;
  point.Time = clockText(clock_.local(now.wall));
  point.Up = double(fields_.total.Up - fields_.previous.Up) / elapsed;
  point.Down = double(fields_.total.Down - fields_.previous.Down) / elapsed;
  fields_.previous = fields_.total;
  fields_.history.push_back(std::move(point));
  if (fields_.history.size() > kMaxHistory) fields_.history.erase(fields_.history.begin());

  for (auto& [key, process] : fields_.processes) {
    const double up = double(process.Up - process.prev.Up) / elapsed;
    const double down = double(process.Down - process.prev.Down) / elapsed;
    const Bytes counted{process.Up, process.Down};
    // Most records of a busy day are idle: theirs stay as they were, and so
    // may their copies.
    if (up == process.UpRate && down == process.DownRate && counted == process.prev) continue;
    process.UpRate = up;
    process.DownRate = down;
    process.prev = counted;
    process.copySlot = Process::kNoCopy;
  }

  using namespace std::chrono;
  for (auto it = fields_.flows.begin(); it != fields_.flows.end();) {
    auto age = now.mono - it->second.Last.mono;
    bool expired = (it->second.Deleted && age > seconds(5)) || age > hours(24);
    if (expired) bumpLocked(flowsVersion_);  // the shortcut slots may point at it
    it = expired ? fields_.flows.erase(it) : std::next(it);
  }
}

}  // namespace fm
