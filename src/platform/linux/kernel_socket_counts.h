// The IP bytes and packets of every socket of the monitor's network
// namespace, per remote address, counted in the kernel by BPF programs on
// the root cgroup v2 (socket_counts.bpf.c) and read as deltas. Loopback is
// not counted. Bytes are those on the wire: a packet the stack hands the
// device to cut into segments counts each segment's headers.
//
// Owned by no process (pid 0): sockets made before the load, and what the
// kernel sends from its own (neighbour discovery and multicast reports,
// resets and ICMP errors it answers with). Not seen at all: what arrives
// for no socket (those answers' cause, neighbour discovery, ARP, forwarded
// packets) or for a TCP socket in time-wait, and sockets of cgroups whose
// own programs shut out those of the root.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/ip_address.h"
#include "core/result.h"
#include "platform/linux/bpf_program.h"

namespace fm {

// The compiled programs, built into the executable.
std::string_view socketCountsProgram();

// The process that made a socket (for an accepted one, its listener's).
struct SocketOwner {
  uint32_t pid = 0;      // 0: unknown
  uint64_t started = 0;  // clock ticks after boot, as field 22 of /proc/<pid>/stat
  std::string command;   // as field 2 of /proc/<pid>/stat
};

struct SocketCount {
  uint64_t cookie = 0;  // the kernel's socket cookie; 0 for what found no room
  IpAddress remote;     // invalid for what found no room
  uint8_t protocol = 0;
  SocketOwner owner;
  uint64_t bytesUp = 0;
  uint64_t bytesDown = 0;
  uint64_t packetsUp = 0;
  uint64_t packetsDown = 0;
};

// How long one of the programs has run so far, while the kernel keeps
// count (sysctl kernel.bpf_stats_enabled).
struct ProgramRuns {
  std::string name;
  uint64_t runs = 0;
  uint64_t nanoseconds = 0;
};

class KernelSocketCounts {
 public:
  // Loads the programs and attaches them to the root of the cgroup v2
  // tree, counting the sockets of the calling thread's network namespace
  // and numbering processes as this process's pid namespace does. Checks
  // that a socket made afterwards is owned by this process. Needs root (or
  // CAP_BPF, CAP_PERFMON, CAP_NET_ADMIN and CAP_SYS_ADMIN), the kernel's
  // type description (BTF) and Linux 6.1.
  static Result<std::unique_ptr<KernelSocketCounts>> open();
  ~KernelSocketCounts();  // detaches and unloads
  KernelSocketCounts(const KernelSocketCounts&) = delete;
  KernelSocketCounts& operator=(const KernelSocketCounts&) = delete;

  // What was counted since the previous call, per socket and remote
  // address (only what changed), and what found no room as one entry
  // of cookie 0. A closed socket's entries are deleted in the kernel once
  // a call has found them unchanged since the one before.
  Result<std::vector<SocketCount>> take();

  // The programs' run counts and times.
  std::vector<ProgramRuns> programRuns() const;

  // Counters held for the deltas (mirrors of the kernel's entries).
  size_t entries() const { return previous_.size(); }

 private:
  struct Key {
    uint64_t cookie;
    uint8_t remote[16];
    bool operator<(const Key& o) const;
  };
  struct Totals {
    uint64_t bytesUp = 0, bytesDown = 0, packetsUp = 0, packetsDown = 0;
  };

  KernelSocketCounts() = default;
  Status readCounts(std::vector<std::pair<Key, SocketCount>>& out) const;
  Status readOverflow(Totals& out) const;
  std::set<uint64_t> readReleased() const;
  // now less the values of the previous call.
  SocketCount delta(const Key& key, const SocketCount& now) const;

  std::unique_ptr<BpfProgram> programs_;
  int counts_ = -1;
  int overflow_ = -1;
  int released_ = -1;
  uint64_t ticksPerSecond_ = 0;
  std::map<Key, Totals> previous_;
  // Closed sockets already seen closed by the previous call.
  std::set<uint64_t> seenReleased_;
  Totals overflowBefore_;
};

}  // namespace fm
