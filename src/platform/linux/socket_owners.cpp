#include "platform/linux/socket_owners.h"

#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstring>

namespace fm {

bool socketInode(const char* target, size_t length, uint64_t& inode) {
  static constexpr char kPrefix[] = "socket:[";
  constexpr size_t kPrefixLength = sizeof kPrefix - 1;
  if (length < kPrefixLength + 2 || std::memcmp(target, kPrefix, kPrefixLength) != 0 ||
      target[length - 1] != ']') {
    return false;
  }
  uint64_t v = 0;
  for (size_t i = kPrefixLength; i + 1 < length; ++i) {
    char c = target[i];
    if (c < '0' || c > '9' || v > (UINT64_MAX - 9) / 10) return false;
    v = v * 10 + uint64_t(c - '0');
  }
  inode = v;
  return true;
}

void SocketOwners::findOwners(const std::vector<uint64_t>& inodes, OwnerMap& out) {
  MutexLock lock(mu_);
  std::optional<Listing> listing;
  findLocked(inodes, out, listing);
}

uint32_t SocketOwners::ownerOf(uint64_t inode) {
  OwnerMap out;
  findOwners({inode}, out);
  return out[inode];
}

void SocketOwners::retainOnly(const std::unordered_set<uint64_t>& live) {
  MutexLock lock(mu_);
  Listing listing = listLocked();
  retainLocked([&](uint64_t inode) { return live.count(inode) > 0; }, listing.pids);
}

void SocketOwners::refresh(const std::vector<uint64_t>& live, OwnerMap& out) {
  MutexLock lock(mu_);
  std::optional<Listing> listing;
  findLocked(live, out, listing);
  if (!listing) listing = listLocked();
  // out holds exactly the inodes asked for.
  retainLocked([&](uint64_t inode) { return inode != 0 && out.count(inode) > 0; }, listing->pids);
}

size_t SocketOwners::tablesRead() {
  MutexLock lock(mu_);
  return tablesRead_;
}

size_t SocketOwners::passesMade() {
  MutexLock lock(mu_);
  return passesMade_;
}

SocketOwners::Listing SocketOwners::listLocked() {
  Listing listing{FolderHandle::open(root_), {}};
  if (listing.root.ok()) {
    reader_.forEach(listing.root.fd(), [&](const char* name) {
      uint32_t pid;
      if (parseDecimalId(name, pid)) listing.pids.push_back(pid);
    });
  }
  return listing;
}

void SocketOwners::findLocked(const std::vector<uint64_t>& inodes, OwnerMap& out,
                              std::optional<Listing>& listing) {
  // Inodes without an owner yet are answered after the search, which may
  // find even those no longer searched for.
  std::vector<uint64_t> unowned;
  for (uint64_t inode : inodes) {
    if (inode == 0) {
      out[inode] = 0;
      continue;
    }
    auto it = owner_.find(inode);
    if (it != owner_.end()) {
      out[inode] = it->second;
    } else {
      unowned.push_back(inode);
    }
  }
  if (unowned.empty()) return;
  std::unordered_set<uint64_t> missing;
  missing.reserve(unowned.size());
  for (uint64_t inode : unowned) {
    auto it = misses_.find(inode);
    if (it == misses_.end() || it->second < kMaxMisses) missing.insert(inode);
  }
  if (!missing.empty()) {
    if (!listing) listing = listLocked();
    searchLocked(*listing, missing);
  }
  for (uint64_t inode : missing) ++misses_[inode];
  for (uint64_t inode : unowned) {
    auto it = owner_.find(inode);
    out[inode] = it == owner_.end() ? 0 : it->second;
  }
}

void SocketOwners::searchLocked(const Listing& listing, std::unordered_set<uint64_t>& missing) {
  const std::vector<uint32_t>& pids = listing.pids;
  // Sockets are mostly opened by processes that opened some lately, then by
  // processes that are new; the rest come last.
  std::vector<std::pair<uint64_t, uint32_t>> order;
  order.reserve(pids.size());
  uint64_t newRank = stamp_ + 1;
  size_t fresh = 0;
  for (uint32_t pid : pids) {
    uint64_t rank = 0;
    if (auto it = lastFound_.find(pid); it != lastFound_.end()) {
      rank = newRank + it->second;
    } else if (!seenProcesses_.count(pid)) {
      rank = newRank;
      ++fresh;
    }
    order.emplace_back(rank, pid);
  }
  std::sort(order.begin(), order.end(), [](const auto& a, const auto& b) {
    return a.first != b.first ? a.first > b.first : a.second > b.second;
  });
  seenProcesses_ = std::unordered_set<uint32_t>(pids.begin(), pids.end());
  // Room for every socket sought; the tables hold others besides.
  owner_.reserve(owner_.size() + missing.size());
  // With a pass, no more tables are read than it costs: when many
  // processes are new (every one, the first time) it comes first, else
  // after the likeliest tables.
  bool passLeft = pass_ != nullptr;
  size_t budget = std::max<size_t>(1, pids.size() / kPassShare);
  if (passLeft && fresh >= budget) {
    if (passLocked(missing, order, newRank)) return;
    passLeft = false;
  }
  size_t read = 0;
  for (const auto& [rank, pid] : order) {
    if (missing.empty()) break;
    if (passLeft && (rank == 0 || read == budget)) {
      if (passLocked(missing, order, newRank)) return;
      passLeft = false;
    }
    readTableLocked(listing.root.fd(), pid, missing);
    ++read;
  }
}

bool SocketOwners::passLocked(std::unordered_set<uint64_t>& missing,
                              const std::vector<std::pair<uint64_t, uint32_t>>& order,
                              uint64_t newRank) {
  ++passesMade_;
  std::vector<SocketHolder> holders;
  holders.reserve(owner_.size() + missing.size());
  bool complete = pass_->list(holders);
  // A shared socket goes to the holder whose table the search would have
  // read first: the highest rank, then the highest id.
  std::unordered_map<uint32_t, uint64_t> rankOf(order.size());
  for (const auto& [rank, pid] : order) rankOf.emplace(pid, rank);
  std::unordered_map<uint64_t, std::pair<uint64_t, uint32_t>> best;  // inode -> rank, pid
  best.reserve(missing.size());
  // Only the sockets sought are kept: the pass sees those of every network
  // namespace, which no table here lists.
  for (const SocketHolder& h : holders) {
    if (!missing.count(h.inode)) continue;
    auto r = rankOf.find(h.pid);
    std::pair<uint64_t, uint32_t> candidate{r == rankOf.end() ? newRank : r->second, h.pid};
    auto [it, inserted] = best.try_emplace(h.inode, candidate);
    if (!inserted && candidate > it->second) it->second = candidate;
  }
  for (const auto& [inode, holder] : best) {
    missing.erase(inode);
    owner_.emplace(inode, holder.second);
    misses_.erase(inode);
    lastFound_[holder.second] = ++stamp_;
  }
  return complete;
}

void SocketOwners::readTableLocked(int root, uint32_t pid, std::unordered_set<uint64_t>& missing) {
  char name[16];  // "<pid>/fd"
  char* end = std::to_chars(name, name + 10, pid).ptr;
  std::memcpy(end, "/fd", 4);
  FolderHandle table = FolderHandle::openAt(root, name);
  if (!table.ok()) return;
  ++tablesRead_;
  bool foundNew = false;
  char target[64];
  // A table that cannot be read to its end still gives what it gave.
  reader_.forEach(table.fd(), [&](const char* fd) {
    mu_.assertHeld();  // forEach calls this before it returns, mu_ still held
    ssize_t n = readlinkat(table.fd(), fd, target, sizeof target);
    uint64_t inode;
    if (n <= 0 || size_t(n) >= sizeof target || !socketInode(target, size_t(n), inode)) return;
    // A socket shared by several processes keeps the first owner found.
    bool inserted = owner_.try_emplace(inode, pid).second;
    if (missing.erase(inode) > 0 && inserted) foundNew = true;
    if (inserted) misses_.erase(inode);
  });
  if (foundNew) lastFound_[pid] = ++stamp_;
}

void SocketOwners::retainLocked(const std::function<bool(uint64_t)>& live,
                                const std::vector<uint32_t>& pids) {
  std::unordered_set<uint32_t> running(pids.begin(), pids.end());
  for (auto it = owner_.begin(); it != owner_.end();) {
    bool keep = live(it->first) && running.count(it->second);
    it = keep ? std::next(it) : owner_.erase(it);
  }
  for (auto it = misses_.begin(); it != misses_.end();) {
    it = live(it->first) ? std::next(it) : misses_.erase(it);
  }
  for (auto it = lastFound_.begin(); it != lastFound_.end();) {
    it = running.count(it->first) ? std::next(it) : lastFound_.erase(it);
  }
}

}  // namespace fm
