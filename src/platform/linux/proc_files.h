// Reading the files of /proc, whose sizes the kernel does not report.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"

namespace fm {

// The whole content of a file read to its end.
Result<std::string> readProcFile(const std::string& path);
// The content of a file relative to a folder handle, up to limit bytes.
bool readFileAt(int folder, const char* name, std::string& out, size_t limit = 4096);
// The target of a symbolic link relative to a folder handle.
bool readLinkAt(int folder, const char* name, std::string& out);

// A 32-bit id written in decimal digits alone, as /proc names process
// folders ("1234") and sudo passes user ids; false for any other text.
bool parseDecimalId(std::string_view text, uint32_t& id);
// A 64-bit number written in decimal digits alone (an inode number, a
// count of nanoseconds); false for any other text or one past 64 bits.
bool parseDecimal64(std::string_view text, uint64_t& value);
// This process's id as /proc numbers it (its own pid namespace's).
bool procSelfPid(uint32_t& pid);

// Where the whole cgroup v2 tree is mounted, from the text of
// /proc/self/mountinfo: the first cgroup2 mount of the tree's root (a hybrid
// layout has it under /sys/fs/cgroup/unified, a unified one at
// /sys/fs/cgroup itself).
std::optional<std::string> cgroup2RootFromMountInfo(std::string_view mountinfo);
// How deep the process's pid namespace lies below the initial one (0: it is
// the initial one), from the NSpid line of /proc/<pid>/status, which lists
// the process's id in each namespace from the initial one down.
std::optional<uint32_t> pidLevelFromStatus(std::string_view status);
// How long a thread has waited for a processor while it could run, in
// nanoseconds: the second of the three numbers of /proc/<pid>/schedstat
// (the time it ran, the time it waited, its time slices).
std::optional<uint64_t> waitTimeFromSchedstat(std::string_view schedstat);

// A folder handle closed on every way out.
class FolderHandle {
 public:
  explicit FolderHandle(int fd = -1) : fd_(fd) {}
  ~FolderHandle();
  FolderHandle(FolderHandle&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  FolderHandle& operator=(FolderHandle&& o) noexcept;
  FolderHandle(const FolderHandle&) = delete;
  FolderHandle& operator=(const FolderHandle&) = delete;
  static FolderHandle open(const std::string& path);
  static FolderHandle openAt(int folder, const char* name);
  int fd() const { return fd_; }
  bool ok() const { return fd_ >= 0; }

 private:
  int fd_;
};

}  // namespace fm
