#include "core/monitor.h"

namespace fm {

Monitor::Monitor(std::string dir, Clock& clock) : dir_(std::move(dir)), clock_(clock) {
  Instant now = clock_.now();
  fields_.day = dayOf(now);
  fields_.started = now;
  fields_.tick = now;
  fields_.status = kStatusStarting;
}

std::unique_ptr<Monitor> Monitor::newMonitor(std::string dir, Clock& clock) {
  auto monitor = std::make_unique<Monitor>(std::move(dir), clock);
  // No other task exists yet; the lock only keeps the discipline uniform.
  MutexLock lock(monitor->mu);
  monitor->restoreDayLocked(monitor->fields_.day);
  monitor->restoreNamesLocked(monitor->fields_.day);
  return monitor;
}

std::string Monitor::dayOf(const Instant& t) const { return dayText(clock_.local(t.wall)); }

void Monitor::appendErrorLocked(std::string message, bool dropRepeat) {
  auto& errors = fields_.errors;
  if (dropRepeat && !errors.empty() && errors.back() == message) return;
  errors.push_back(std::move(message));
  if (errors.size() > kMaxErrors) errors.erase(errors.begin());
}

void Monitor::error(std::string_view message) {
  MutexLock lock(mu);
  appendErrorLocked(std::string(message), true);
}

void Monitor::setStatus(std::string_view text) {
  MutexLock lock(mu);
  fields_.status = std::string(text);
}

void Monitor::replaceSeeds(SeedTable seeds) {
  // The index is built before the lock; a swap keeps the entries in place.
  SeedIndex index;
  index.build(seeds);
  {
    MutexLock lock(mu);
    fields_.seeds.swap(seeds);
    bumpLocked(seedsVersion_);  // owners found through the old seeds no longer hold
    std::swap(seedIndex_, index);
    seedIndexVersion_ = seedsVersion_;
    releaseOwnedLocked(clock_.coarseNow());
  }
  // The old table and index are freed here, outside the lock.
}

void Monitor::flowEstablished(const Tuple& tuple, Identity owner) {
  MutexLock lock(mu);
  flow& f = fields_.flows[tuple];
  f = flow{};  // a new owner: the shortcuts of the old one no longer apply
  f.ID = std::move(owner);
  f.Last = clock_.now();
  // A slot may still name the owner the tuple had before it was a flow.
  dropCountedLocked(tuple);
  HeldPackets::Held held;
  if (!held_.empty() && held_.take(tuple, held)) {
    addLocked(placeLocked(tuple, f.Last, false), held.bytes, f.Last);
  }
}

void Monitor::releaseOwnedLocked(const Instant& now) {
  if (held_.empty()) return;
  // The new table may name the owners of connections that are waiting.
  std::vector<Tuple> waiting;
  held_.tuples(waiting);
  HeldPackets::Held held;
  for (const Tuple& t : waiting) {
    Place place = placeLocked(t, now, true);
    if (place.process != nullptr && held_.take(t, held)) addLocked(place, held.bytes, now);
  }
}

void Monitor::flowDeleted(const Tuple& tuple, uint32_t pid) {
  MutexLock lock(mu);
  auto it = fields_.flows.find(tuple);
  if (it == fields_.flows.end() || it->second.ID.PID != pid) return;
  it->second.Deleted = true;
  it->second.Last = clock_.now();
  dropCountedLocked(tuple);  // its packets would not set Last again in the same instant
}

bool Monitor::flowOwnedBy(const Tuple& tuple, uint32_t pid) {
  MutexLock lock(mu);
  auto it = fields_.flows.find(tuple);
  return it != fields_.flows.end() && it->second.ID.PID == pid;
}

void Monitor::captureStarted() {
  MutexLock lock(mu);
  fields_.active = true;
  fields_.tick = clock_.now();
}

void Monitor::captureBroken() {
  MutexLock lock(mu);
  fields_.active = false;
}

}  // namespace fm
