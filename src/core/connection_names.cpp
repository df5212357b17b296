// The Monitor's side of the names read from the traffic: which pair a
// connection's name belongs to, and the names file of the day.
#include "core/day_file.h"
#include "core/file_io.h"
#include "core/monitor.h"

namespace fm {

namespace {

std::string remoteText(const IpAddress& remote) {
  char text[48];
  return remote.valid() ? std::string(text, remote.writeText(text)) : std::string();
}

// A name that waits this long for its connection's first counted packet
// (it is held while its owner is looked up) gives up on its pair; the
// address keeps the name.
constexpr auto kPendingNameLife = std::chrono::seconds(2);

}  // namespace

void Monitor::nameAddress(const IpAddress& remote, std::string_view name) {
  std::string address = remoteText(remote);
  if (address.empty()) return;
  MutexLock lock(mu);
  names_.nameAddress(address, name);
}

std::string Monitor::countedKeyLocked(const Tuple& tuple) {
  const uint64_t hash = TupleHash{}(tuple);
  if (CountedAt* c = countedAtLocked(hash, tuple)) return c->process->Key;
  if (auto f = fields_.flows.find(tuple); f != fields_.flows.end()) return f->second.ID.Key;
  return {};
}

void Monitor::nameConnection(const Tuple& tuple, std::string_view name) {
  std::string address = remoteText(tuple.Remote);
  if (address.empty()) return;
  MutexLock lock(mu);
  std::string key = countedKeyLocked(tuple);
  if (!key.empty()) {
    names_.nameConnection(key, address, name);
    return;
  }
  // Its packets wait for their owner: the address is named now, the pair
  // once they are counted.
  names_.nameAddress(address, name);
  if (pendingNames_.size() >= kMaxPendingNames) pendingNames_.erase(pendingNames_.begin());
  pendingNames_.push_back(PendingName{tuple, std::string(name), clock_.coarseNow().mono});
}

void Monitor::namePendingLocked(const Instant& now) {
  size_t kept = 0;
  for (PendingName& p : pendingNames_) {
    std::string key = countedKeyLocked(p.tuple);
    if (!key.empty()) {
      names_.restoreConnection(key, remoteText(p.tuple.Remote), p.name);
    } else if (now.mono - p.since < kPendingNameLife) {
      pendingNames_[kept++] = std::move(p);
    }
  }
  pendingNames_.resize(kept);
}

Monitor::DayNamesCopy Monitor::names() {
  MutexLock lock(mu);
  return DayNamesCopy{fields_.day, names_};
}

Status Monitor::writeNames(const DayNamesCopy& copy) const {
  if (copy.names.empty()) return Status();
  if (Status s = makeFolders(dir_); !s) return s;
  std::string target = joinPath(dir_, namesFileName(copy.day));
  return replaceFileDurably(target + ".tmp", target, encodeNames(copy.day, copy.names));
}

}  // namespace fm
