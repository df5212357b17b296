// Which process holds a socket, found through the socket's inode in the
// file tables under /proc/<pid>/fd, or in one pass over all of them where
// the system offers one. Remembers what it found, so that a round in which
// no socket is new reads no file table at all.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/annotated_mutex.h"
#include "platform/linux/folder_reader.h"
#include "platform/linux/proc_files.h"
#include "platform/linux/socket_holder_pass.h"

namespace fm {

// The inode of a descriptor link's target "socket:[12345]"; false for any
// other target.
bool socketInode(const char* target, size_t length, uint64_t& inode);

using OwnerMap = std::unordered_map<uint64_t, uint32_t>;

class SocketOwners {
 public:
  // procRoot is "/proc" on a live system, a prepared tree in tests. A pass,
  // where given, must number processes as procRoot does.
  explicit SocketOwners(std::string procRoot, std::unique_ptr<SocketHolderPass> pass = nullptr)
      : root_(std::move(procRoot)), pass_(std::move(pass)) {}

  // The owning process id of each inode into out; 0 when no process holds it
  // (inode 0, a socket only the kernel holds, a process that cannot be read).
  // File tables are read only for inodes not known yet, and only until all
  // are found: first of the processes that most recently opened sockets,
  // then of the new ones. Where a pass is given, it replaces the reading of
  // more than a tenth of the tables: of all when that many processes are
  // new (the first search, a burst of new processes), else of the rest.
  void findOwners(const std::vector<uint64_t>& inodes, OwnerMap& out) EXCLUDES(mu_);
  uint32_t ownerOf(uint64_t inode) EXCLUDES(mu_);
  // Forgets every inode that is not among the sockets that exist now, and
  // the sockets of processes that have ended.
  void retainOnly(const std::unordered_set<uint64_t>& live) EXCLUDES(mu_);
  // A seeding round: findOwners of every socket that exists now, then
  // retainOnly of the same, with one listing of the processes for both.
  void refresh(const std::vector<uint64_t>& live, OwnerMap& out) EXCLUDES(mu_);

  // For tests and benchmarks: how many file tables have been read, and how
  // many passes made.
  size_t tablesRead() EXCLUDES(mu_);
  size_t passesMade() EXCLUDES(mu_);

 private:
  // An inode that no process held in this many complete searches is left
  // unowned until it disappears: some sockets belong to the kernel alone.
  static constexpr int kMaxMisses = 3;
  // A pass costs about as much as reading a tenth of all file tables.
  static constexpr size_t kPassShare = 10;

  // The process root opened and its process folders listed, once per call.
  struct Listing {
    FolderHandle root;
    std::vector<uint32_t> pids;
  };

  Listing listLocked() REQUIRES(mu_);
  void findLocked(const std::vector<uint64_t>& inodes, OwnerMap& out,
                  std::optional<Listing>& listing) REQUIRES(mu_);
  void searchLocked(const Listing& listing, std::unordered_set<uint64_t>& missing) REQUIRES(mu_);
  void readTableLocked(int root, uint32_t pid, std::unordered_set<uint64_t>& missing) REQUIRES(mu_);
  // False when the pass failed; what it found is kept all the same. order
  // is the search's order of the listed processes; others rank as new.
  bool passLocked(std::unordered_set<uint64_t>& missing,
                  const std::vector<std::pair<uint64_t, uint32_t>>& order, uint64_t newRank)
      REQUIRES(mu_);
  void retainLocked(const std::function<bool(uint64_t)>& live, const std::vector<uint32_t>& pids)
      REQUIRES(mu_);

  Mutex mu_;
  const std::string root_;
  FolderReader reader_ GUARDED_BY(mu_);
  const std::unique_ptr<SocketHolderPass> pass_ PT_GUARDED_BY(mu_);
  OwnerMap owner_ GUARDED_BY(mu_);                            // inode -> pid
  std::unordered_map<uint64_t, int> misses_ GUARDED_BY(mu_);  // inode -> failed searches
  // pid -> stamp of its last new socket
  std::unordered_map<uint32_t, uint64_t> lastFound_ GUARDED_BY(mu_);
  std::unordered_set<uint32_t> seenProcesses_ GUARDED_BY(mu_);  // pids of the previous listing
  uint64_t stamp_ GUARDED_BY(mu_) = 0;
  size_t tablesRead_ GUARDED_BY(mu_) = 0;
  size_t passesMade_ GUARDED_BY(mu_) = 0;
};

}  // namespace fm
