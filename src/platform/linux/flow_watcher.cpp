#include "platform/linux/flow_watcher.h"

#include <iterator>
#include <type_traits>
#include <unordered_set>

#include "platform/linux/seed_connections.h"
#include "platform/logic/process_identity.h"

namespace fm {

bool FlowWatcher::isConnection(const SocketRow& row) {
  if (row.inode == 0 || row.tuple.RP == 0) return false;
  return row.tuple.Proto == 17 || row.state != kTcpListen;
}

void FlowWatcher::establish(const Tuple& tuple, const Known& known, const Identity* owner) {
  // Without an owner there is nothing to attribute: the seeds or the
  // unattributed record take the packets, as before.
  if (known.pid != 0) {
    Identity id = owner ? *owner : identify_(known.pid);
    // The owner may have ended between the search and its identification:
    // the kernel may still know the name of the run that last used it.
    if (history_ && isPlaceholder(id)) {
      ConnectionUser user = history_->lastUserOf(tuple);
      if (user.pid == known.pid) id = nameOfRun(std::move(id), user);
    }
    monitor_.flowEstablished(tuple, std::move(id));
  }
  known_[tuple] = known;
}

size_t FlowWatcher::tableOf(const SocketRow& row) {
  if (row.tuple.Proto == 6) return 0;
  return row.tuple.Local.isV4() ? 1 : 2;
}

Status FlowWatcher::readTables(MonoTime now) {
  static_assert(std::size(kSeedPasses) == std::extent_v<decltype(held_)>);
  if (!ends_) {
    for (const TableKind& kind : kSeedPasses) {
      Status s = tables_.list(kind, rows_);
      if (!s) return s;
    }
    return Status();
  }
  gone_.clear();
  const bool lost = ends_->take(gone_) == SocketEnds::Taken::kSomeLost;
  if (lost || now >= nextWhole_) {
    for (size_t t = 0; t < std::size(kSeedPasses); ++t) {
      const size_t first = rows_.size();
      Status s = tables_.list(kSeedPasses[t], rows_);
      if (!s) return s;
      // Sockets no process holds (time-wait, orphaned) count in no look;
      // one in time-wait is not even reported when it goes.
      held_[t].clear();
      for (size_t i = first; i < rows_.size(); ++i) {
        if (rows_[i].inode != 0 && rows_[i].cookie != 0) held_[t][rows_[i].cookie] = rows_[i];
      }
    }
    nextWhole_ = now + kWholeRead;
    // What was freed before the reads is not in them; what was freed while
    // they ran may be.
    gone_.clear();
    if (ends_->take(gone_) == SocketEnds::Taken::kSomeLost) nextWhole_ = now;
  }
  for (const SocketRow& g : gone_) {
    for (auto& table : held_) table.erase(g.cookie);
  }
  rows_.clear();
  for (size_t t = 0; t < std::size(kSeedPasses); ++t) {
    const size_t first = rows_.size();
    for (const auto& [cookie, row] : held_[t]) rows_.push_back(row);
    if (kept_) kept_(kSeedPasses[t], rows_.data() + first, rows_.data() + rows_.size());
  }
  return Status();
}

Status FlowWatcher::poll() {
  rows_.clear();
  MonoTime now = monitor_.clock().now().mono;
  if (Status s = readTables(now); !s) return s;
  std::unordered_set<uint64_t> live;
  live.reserve(rows_.size());
  std::vector<const SocketRow*> fresh;
  std::vector<uint64_t> freshInodes;
  for (const SocketRow& row : rows_) {
    if (row.inode != 0) live.insert(row.inode);
    if (!isConnection(row)) continue;
    auto it = known_.find(row.tuple);
    if (it != known_.end() && it->second.inode == row.inode) {
      it->second.expires = MonoTime::max();  // now it has a row of its own
      continue;
    }
    fresh.push_back(&row);
    freshInodes.push_back(row.inode);
  }
  if (!fresh.empty()) {
    OwnerMap owner;
    owners_.findOwners(freshInodes, owner);
    std::unordered_map<uint32_t, Identity> identities;  // one identification per process
    for (const SocketRow* row : fresh) {
      Known k{row->inode, owner[row->inode], MonoTime::max()};
      const Identity* id = nullptr;
      if (k.pid != 0) {
        auto found = identities.find(k.pid);
        if (found == identities.end()) found = identities.emplace(k.pid, identify_(k.pid)).first;
        id = &found->second;
      }
      establish(row->tuple, k, id);
    }
  }
  for (auto it = known_.begin(); it != known_.end();) {
    if (live.count(it->second.inode) && now < it->second.expires) {
      ++it;
      continue;
    }
    if (it->second.pid != 0) monitor_.flowDeleted(it->first, it->second.pid);
    it = known_.erase(it);
  }
  return Status();
}

void FlowWatcher::resolve(const Tuple& tuple) {
  std::optional<SocketRow> row = tables_.find(tuple);
  // A connection that arrived but is not accepted yet has no socket handle:
  // it belongs to the process that listens on its port.
  if (row && row->inode == 0 && tuple.Proto == 6 &&
      (row->state == kTcpEstablished || row->state == kTcpSynReceived)) {
    Tuple listener = tuple;
    listener.Remote = IpAddress::unspecified(tuple.Remote.isV4());
    listener.RP = 0;
    row = tables_.find(listener);
  }
  if (!row || row->inode == 0) {
    establishFromHistory(tuple, 0);
    return;
  }
  // Held until its socket is reported freed.
  if (ends_ && row->cookie != 0) held_[tableOf(*row)][row->cookie] = *row;
  auto it = known_.find(tuple);
  if (it != known_.end() && it->second.inode == row->inode) return;
  Known k{row->inode, owners_.ownerOf(row->inode), MonoTime::max()};
  // A socket closed between the two looks has no holder left to find.
  if (k.pid == 0 && establishFromHistory(tuple, row->inode)) return;
  if (!(row->tuple == tuple)) k.expires = monitor_.clock().now().mono + kBorrowedLife;
  establish(tuple, k, nullptr);
}

Identity FlowWatcher::nameOfRun(Identity id, const ConnectionUser& user) {
  // /proc answers for a run only until it is reaped, and then the id may
  // be taken by another run: the kernel's description is of the run that
  // used the connection.
  if (user.run.Key.empty() || user.run.PID != id.PID) return id;
  if (isPlaceholder(id) || id.Key != user.run.Key) return user.run;
  return id;
}

bool FlowWatcher::establishFromHistory(const Tuple& tuple, uint64_t inode) {
  ConnectionUser user = history_ ? history_->lastUserOf(tuple) : ConnectionUser();
  if (user.pid == 0) return false;
  // Already counted for that process (under the name it had while it ran).
  if (monitor_.flowOwnedBy(tuple, user.pid)) return true;
  // A process that can no longer be named: the seeds, or the unattributed
  // record, answer for its packets better than a placeholder.
  Identity id = nameOfRun(identify_(user.pid), user);
  if (isPlaceholder(id)) return false;
  establish(tuple, Known{inode, user.pid, MonoTime::max()}, &id);
  return true;
}

}  // namespace fm
