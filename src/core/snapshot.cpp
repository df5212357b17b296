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
  Copy copy;
  {
    MutexLock lock(mu);
    copy = copyLocked();
  }
  // The records' own copies and the sort work on the copy alone, so they
  // need not hold up packet counting.
  State s = stateOf(std::move(copy));
  sortByUpload(s);
  return s;
}

State Monitor::snapshotWithoutPeers() {
  Copy copy;
  {
    MutexLock lock(mu);
    copy = copyLocked();
  }
  State s = stateOf(std::move(copy), /*withPeers=*/false);
  sortByUpload(s);
  return s;
}

State Monitor::snapshotLocked() {
  State s = stateOf(copyLocked());
  sortByUpload(s);
  return s;
}

Monitor::Copy Monitor::copyLocked() {
  Copy c;
  State& s = c.head;
  s.Active = fields_.active;
  s.Day = fields_.day;
  s.Seconds = fields_.seconds;
  s.Total = fields_.total;
  s.History = fields_.history;
  s.Status = fields_.status;
  s.Errors = fields_.errors;
  s.Started = stampText(clock_.local(fields_.started.wall));
  // A busy day holds tens of thousands of records, few of which change
  // between two copies: every change of a record forgets its copy (see
  // Process::copySlot), and only those are copied again here.
  c.processes.reserve(fields_.processes.size());
  std::vector<const Process*> sources;
  sources.reserve(fields_.processes.size());
  for (auto& entry : fields_.processes) {
    Process& process = entry.second;
    std::shared_ptr<const Process> copy;
    const uint32_t slot = process.copySlot;
    if (slot < copies_.size() && copySources_[slot] == &process) copy = std::move(copies_[slot]);
    if (!copy) copy = std::make_shared<const Process>(process);
    process.copySlot = uint32_t(c.processes.size());
    c.processes.push_back(std::move(copy));
    sources.push_back(&process);
  }
  copySources_ = std::move(sources);
  copies_ = c.processes;
  return c;
}

State Monitor::stateOf(Copy copy, bool withPeers) {
  State s = std::move(copy.head);
  s.Processes.reserve(copy.processes.size());
  for (const auto& process : copy.processes) {
    if (withPeers) {
      s.Processes.push_back(*process);
    } else {
      Process& p = s.Processes.emplace_back();
      p.Key = process->Key;
      p.PID = process->PID;
      p.Name = process->Name;
      p.Path = process->Path;
      p.Up = process->Up;
      p.Down = process->Down;
      p.UpRate = process->UpRate;
      p.DownRate = process->DownRate;
      p.Last = process->Last;
      p.prev = process->prev;
      p.lastSecond = process->lastSecond;
    }
    s.Processes.back().copySlot = Process::kNoCopy;
  }
  return s;
}

}  // namespace fm
