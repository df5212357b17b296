#include "platform/linux/socket_owners.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>


namespace fm {

namespace {

bool parsePid(const char* name, uint32_t& pid) {
  if (!*name) return false;
  uint64_t v = 0;
  for (const char* p = name; *p; ++p) {
    if (*p < '0' || *p > '9') return false;
    v = v * 10 + uint64_t(*p - '0');
    if (v > 0xFFFFFFFFu) return false;
  }
  pid = uint32_t(v);
  return true;
}

// "socket:[12345]" -> 12345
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
    if (c < '0' || c > '9') return false;
    v = v * 10 + uint64_t(c - '0');
  }
  inode = v;
  return true;
}

}  // namespace

uint32_t SocketOwners::cachedLocked(uint64_t inode, bool& known) {
  known = true;
  if (inode == 0) return 0;
  if (auto it = owner_.find(inode); it != owner_.end()) return it->second;
  if (auto it = misses_.find(inode); it != misses_.end() && it->second >= kMaxMisses) return 0;
  known = false;
  return 0;
}

void SocketOwners::findOwners(const std::vector<uint64_t>& inodes, OwnerMap& out) {
  std::lock_guard<std::mutex> lock(mu_);
  std::unordered_set<uint64_t> missing;
  for (uint64_t inode : inodes) {
    bool known;
    cachedLocked(inode, known);
    if (!known) missing.insert(inode);
  }
  if (!missing.empty()) searchLocked(missing);
  for (uint64_t inode : missing) ++misses_[inode];
  for (uint64_t inode : inodes) {
    bool known;
    out[inode] = cachedLocked(inode, known);
  }
}

uint32_t SocketOwners::ownerOf(uint64_t inode) {
  OwnerMap out;
  findOwners({inode}, out);
  return out[inode];
}

void SocketOwners::retainOnly(const std::unordered_set<uint64_t>& live) {
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<uint32_t> processes = listProcessesLocked();
  std::unordered_set<uint32_t> running(processes.begin(), processes.end());
  for (auto it = owner_.begin(); it != owner_.end();) {
    bool keep = live.count(it->first) && running.count(it->second);
    it = keep ? std::next(it) : owner_.erase(it);
  }
  for (auto it = misses_.begin(); it != misses_.end();) {
    it = live.count(it->first) ? std::next(it) : misses_.erase(it);
  }
  for (auto it = lastFound_.begin(); it != lastFound_.end();) {
    it = running.count(it->first) ? std::next(it) : lastFound_.erase(it);
  }
}

size_t SocketOwners::tablesRead() {
  std::lock_guard<std::mutex> lock(mu_);
  return tablesRead_;
}

std::vector<uint32_t> SocketOwners::listProcessesLocked() {
  std::vector<uint32_t> pids;
  DIR* dir = opendir(root_.c_str());
  if (!dir) return pids;
  while (dirent* e = readdir(dir)) {
    uint32_t pid;
    if (parsePid(e->d_name, pid)) pids.push_back(pid);
  }
  closedir(dir);
  return pids;
}

void SocketOwners::searchLocked(std::unordered_set<uint64_t>& missing) {
  std::vector<uint32_t> pids = listProcessesLocked();
  // Sockets are mostly opened by processes that opened some lately, then by
  // processes that are new; the rest come last.
  std::vector<std::pair<uint64_t, uint32_t>> order;
  order.reserve(pids.size());
  uint64_t newRank = stamp_ + 1;
  for (uint32_t pid : pids) {
    uint64_t rank = 0;
    if (auto it = lastFound_.find(pid); it != lastFound_.end()) rank = newRank + it->second;
    else if (!seenProcesses_.count(pid)) rank = newRank;
    order.emplace_back(rank, pid);
  }
  std::sort(order.begin(), order.end(), [](const auto& a, const auto& b) {
    return a.first != b.first ? a.first > b.first : a.second > b.second;
  });
  seenProcesses_ = std::unordered_set<uint32_t>(pids.begin(), pids.end());
  for (const auto& [rank, pid] : order) {
    if (missing.empty()) break;
    readTableLocked(pid, missing);
  }
}

void SocketOwners::readTableLocked(uint32_t pid, std::unordered_set<uint64_t>& missing) {
  std::string path = root_ + "/" + std::to_string(pid) + "/fd";
  DIR* dir = opendir(path.c_str());
  if (!dir) return;
  int folder = dirfd(dir);
  ++tablesRead_;
  bool foundNew = false;
  char target[64];
  while (dirent* e = readdir(dir)) {
    if (e->d_name[0] == '.') continue;
    ssize_t n = readlinkat(folder, e->d_name, target, sizeof target);
    uint64_t inode;
    if (n <= 0 || size_t(n) >= sizeof target || !socketInode(target, size_t(n), inode)) continue;
    // A socket shared by several processes keeps the first owner found.
    auto [it, inserted] = owner_.try_emplace(inode, pid);
    (void)it;
    if (missing.erase(inode) > 0 && inserted) foundNew = true;
    if (inserted) misses_.erase(inode);
  }
  closedir(dir);
  if (foundNew) lastFound_[pid] = ++stamp_;
}

}  // namespace fm
