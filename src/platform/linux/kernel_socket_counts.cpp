#include "platform/linux/kernel_socket_counts.h"

#include <bpf/bpf.h>
#include <bpf/libbpf.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "core/system_error_text.h"
#include "platform/linux/proc_files.h"
#include "platform/linux/proc_identity.h"

namespace fm {

namespace {

// As the programs lay them out.
struct Monitor {
  uint64_t network;
  uint32_t pidLevel;
  uint32_t pidNamespace;
};
static_assert(sizeof(Monitor) == 16);

struct Owner {
  uint64_t started;
  uint64_t network;
  uint64_t cookie;
  uint32_t pid;
  uint32_t counted;
  uint32_t released;
  uint32_t unused;
  char command[16];  // NUL-terminated unless all 16 are used
};
static_assert(sizeof(Owner) == 56);

struct CountValue {
  uint64_t started;
  uint32_t pid;
  uint8_t protocol;
  uint8_t family;
  uint16_t unused;
  char command[16];
  uint8_t apartFromKey[32];
  uint64_t bytesUp;
  uint64_t packetsUp;
  uint8_t apart[64];
  uint64_t bytesDown;
  uint64_t packetsDown;
};
static_assert(sizeof(CountValue) == 160);

struct Overflow {
  uint64_t bytesUp, bytesDown, packetsUp, packetsDown;
};

constexpr const char* kPrograms[] = {"socket_made", "socket_closed", "packet_sent",
                                     "packet_received"};

// Entries read per batch.
constexpr uint32_t kBatch = 4096;

Error systemFailure(const std::string& what, int code) {
  return Error{what + "：" + systemErrorText(code < 0 ? -code : code)};
}

// A handle closed on every way out.
struct Handle {
  int fd = -1;
  explicit Handle(int f) : fd(f) {}
  ~Handle() {
    if (fd >= 0) close(fd);
  }
};

// Where the whole cgroup v2 tree is mounted.
Result<std::string> cgroupRoot() {
  Result<std::string> info = readProcFile("/proc/self/mountinfo");
  if (!info) return Error{"无法读取 /proc/self/mountinfo：" + info.text()};
  std::optional<std::string> root = cgroup2RootFromMountInfo(info.value());
  if (!root) return Error{"找不到 cgroup v2 的挂载点（需要挂载 cgroup2 文件系统）"};
  return *root;
}

// The monitor as the programs are to know it: the calling thread's network
// namespace, this process's pid namespace.
Result<Monitor> thisMonitor() {
  Monitor m{};
  Handle probe(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (probe.fd < 0) return systemFailure("无法建立套接字", errno);
  socklen_t n = sizeof m.network;
  if (getsockopt(probe.fd, SOL_SOCKET, SO_NETNS_COOKIE, &m.network, &n) != 0) {
    return systemFailure("无法读取网络命名空间的标识（需要 Linux 5.14 以上）", errno);
  }
  struct stat pids {};
  if (stat("/proc/self/ns/pid", &pids) != 0) {
    return systemFailure("无法读取 /proc/self/ns/pid", errno);
  }
  m.pidNamespace = uint32_t(pids.st_ino);
  Result<std::string> status = readProcFile("/proc/self/status");
  if (!status) return Error{"无法读取 /proc/self/status：" + status.text()};
  std::optional<uint32_t> level = pidLevelFromStatus(status.value());
  if (!level) return Error{"/proc/self/status 中没有可读的 NSpid"};
  m.pidLevel = *level;
  return m;
}

std::string commandOf(const char (&command)[16]) {
  return validUtf8(std::string_view(command, strnlen(command, sizeof command)));
}

// As /proc/<pid>/stat turns the same nanoseconds into clock ticks.
uint64_t ticksOf(uint64_t nanoseconds, uint64_t ticksPerSecond) {
  return uint64_t(static_cast<unsigned __int128>(nanoseconds) * ticksPerSecond / 1000000000u);
}

// The owner the programs recorded for a socket this process has just made
// must be this process, as /proc describes it.
Status checkOwnerOfNewSocket(int owners, const Monitor& monitor, uint64_t ticksPerSecond) {
  Handle s(socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (s.fd < 0) s.fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s.fd < 0) return systemFailure("无法建立检验用的套接字", errno);
  Owner owner{};
  if (bpf_map_lookup_elem(owners, &s.fd, &owner) != 0) {
    return Error{"检验失败：新建的套接字没有记录所属进程（BPF 程序未生效）"};
  }
  Result<std::string> stat = readProcFile("/proc/self/stat");
  if (!stat) return Error{"无法读取 /proc/self/stat：" + stat.text()};
  std::optional<uint64_t> start = startTimeFromStat(stat.value());
  std::optional<std::string_view> command = commandFromStat(stat.value());
  if (owner.network != monitor.network) return Error{"检验失败：BPF 程序记录的网络命名空间不符"};
  if (owner.pid != uint32_t(getpid())) return Error{"检验失败：BPF 程序给出的进程号与本进程不符"};
  if (!start || !command || ticksOf(owner.started, ticksPerSecond) != *start ||
      commandOf(owner.command) != validUtf8(*command)) {
    return Error{"检验失败：BPF 程序记录的进程启动时间或名称与 /proc 不符"};
  }
  return Status();
}

}  // namespace

bool KernelSocketCounts::Key::operator<(const Key& o) const {
  return std::memcmp(this, &o, sizeof(Key)) < 0;
}

Result<std::unique_ptr<KernelSocketCounts>> KernelSocketCounts::open() {
  static_assert(sizeof(Key) == 24);
  if (access("/sys/kernel/btf/vmlinux", R_OK) != 0) {
    return Error{"内核没有提供类型信息（/sys/kernel/btf/vmlinux），无法在内核中计数"};
  }
  Result<std::string> root = cgroupRoot();
  if (!root) return root.error();
  Handle cgroup(::open(root.value().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (cgroup.fd < 0) return systemFailure("无法打开 cgroup 根目录 " + root.value(), errno);
  Result<Monitor> monitor = thisMonitor();
  if (!monitor) return monitor.error();

  std::unique_ptr<KernelSocketCounts> counts(new KernelSocketCounts());
  counts->ticksPerSecond_ = uint64_t(std::max(sysconf(_SC_CLK_TCK), 0L));
  const Monitor& m = monitor.value();
  auto loaded = BpfProgram::loadIntoCgroup(
      socketCountsProgram(), {kPrograms[0], kPrograms[1], kPrograms[2], kPrograms[3]},
      cgroup.fd, std::string_view(reinterpret_cast<const char*>(&m), sizeof m));
  if (!loaded) return Error{"无法在内核中按套接字计数：" + loaded.text()};
  counts->programs_ = std::move(loaded.value());
  counts->counts_ = counts->programs_->mapFd("counts");
  counts->overflow_ = counts->programs_->mapFd("overflow");
  counts->released_ = counts->programs_->mapFd("released");
  int owners = counts->programs_->mapFd("owners");
  if (counts->counts_ < 0 || counts->overflow_ < 0 || counts->released_ < 0 || owners < 0) {
    return Error{"BPF 程序中缺少计数表"};
  }
  Status checked = checkOwnerOfNewSocket(owners, m, counts->ticksPerSecond_);
  if (!checked) return Error{checked.text()};
  return counts;
}

KernelSocketCounts::~KernelSocketCounts() = default;

Status KernelSocketCounts::readCounts(std::vector<std::pair<Key, SocketCount>>& out) const {
  std::vector<Key> keys(kBatch);
  std::vector<CountValue> values(kBatch);
  auto keep = [&](const Key& k, const CountValue& v) {
    SocketCount c;
    c.cookie = k.cookie;
    c.remote = v.family == 4 ? IpAddress::v4(k.remote + 12) : IpAddress::v6(k.remote);
    c.protocol = v.protocol;
    c.owner.pid = v.pid;
    if (v.pid != 0) {
      c.owner.started = ticksOf(v.started, ticksPerSecond_);
      c.owner.command = commandOf(v.command);
    }
    c.bytesUp = v.bytesUp;
    c.bytesDown = v.bytesDown;
    c.packetsUp = v.packetsUp;
    c.packetsDown = v.packetsDown;
    out.emplace_back(k, c);
  };

  // Batches where the kernel has them: a lookup per entry costs two system
  // calls, too many for tens of thousands of entries a second.
  uint64_t token = 0;
  bool first = true;
  for (;;) {
    uint32_t n = kBatch;
    LIBBPF_OPTS(bpf_map_batch_opts, options);
    int rc = bpf_map_lookup_batch(counts_, first ? nullptr : &token, &token, keys.data(),
                                  values.data(), &n, &options);
    int code = rc == 0 ? 0 : errno;
    if (rc != 0 && code != ENOENT) {
      if (first && (code == EINVAL || code == ENOTSUP || code == EOPNOTSUPP)) break;
      return systemFailure("无法读取内核计数", code);
    }
    for (uint32_t i = 0; i < n; ++i) keep(keys[i], values[i]);
    if (rc != 0) return Status();  // ENOENT: that was the last
    first = false;
  }

  out.clear();
  Key key{};
  Key next{};
  const Key* at = nullptr;
  while (bpf_map_get_next_key(counts_, at, &next) == 0) {
    CountValue v{};
    if (bpf_map_lookup_elem(counts_, &next, &v) == 0) keep(next, v);
    key = next;
    at = &key;
  }
  return Status();
}

Status KernelSocketCounts::readOverflow(Totals& out) const {
  int cpus = libbpf_num_possible_cpus();
  if (cpus <= 0) return systemFailure("无法得知处理器数目", cpus);
  std::vector<Overflow> perCpu(static_cast<size_t>(cpus));
  uint32_t first = 0;
  if (bpf_map_lookup_elem(overflow_, &first, perCpu.data()) != 0) {
    return systemFailure("无法读取内核计数", errno);
  }
  out = Totals();
  for (const Overflow& o : perCpu) {
    out.bytesUp += o.bytesUp;
    out.bytesDown += o.bytesDown;
    out.packetsUp += o.packetsUp;
    out.packetsDown += o.packetsDown;
  }
  return Status();
}

std::set<uint64_t> KernelSocketCounts::readReleased() const {
  std::set<uint64_t> cookies;
  uint64_t key = 0, next = 0;
  const uint64_t* at = nullptr;
  while (bpf_map_get_next_key(released_, at, &next) == 0) {
    cookies.insert(next);
    key = next;
    at = &key;
  }
  return cookies;
}

namespace {

bool changed(const SocketCount& c) {
  return c.bytesUp || c.bytesDown || c.packetsUp || c.packetsDown;
}

// The last values of an entry as it was deleted; false when it could not be.
bool lookUpAndDelete(int map, const void* key, CountValue& last) {
  if (bpf_map_lookup_and_delete_elem(map, key, &last) == 0) return true;
  if (errno != EINVAL && errno != ENOTSUP && errno != EOPNOTSUPP) return false;
  // Not offered for hash maps before Linux 5.14: a packet between the two
  // calls would be lost, after a socket unchanged for a whole interval.
  return bpf_map_lookup_elem(map, key, &last) == 0 && bpf_map_delete_elem(map, key) == 0;
}

}  // namespace

SocketCount KernelSocketCounts::delta(const Key& key, const SocketCount& now) const {
  SocketCount d = now;
  auto before = previous_.find(key);
  // The kernel's counters only grow while the entry lives (it is deleted
  // here alone).
  if (before == previous_.end() || now.bytesUp < before->second.bytesUp ||
      now.bytesDown < before->second.bytesDown) {
    return d;
  }
  d.bytesUp -= before->second.bytesUp;
  d.bytesDown -= before->second.bytesDown;
  d.packetsUp -= before->second.packetsUp;
  d.packetsDown -= before->second.packetsDown;
  return d;
}

Result<std::vector<SocketCount>> KernelSocketCounts::take() {
  // Closed sockets are read before the counts: an entry made after this
  // read is only deleted at a later call.
  std::set<uint64_t> released = readReleased();
  std::vector<std::pair<Key, SocketCount>> now;
  if (Status s = readCounts(now); !s) return Error{s.text()};

  std::vector<SocketCount> out;
  std::map<Key, Totals> kept;    // the entries that stay, as read now
  std::set<uint64_t> remaining;  // closed sockets with entries that stay
  for (auto& [key, count] : now) {
    SocketCount d = delta(key, count);
    bool closed = released.count(key.cookie) != 0;
    CountValue last{};
    // Unchanged for a whole interval after its close: deleted, and what
    // came since the read still counted.
    if (closed && seenReleased_.count(key.cookie) && !changed(d) &&
        lookUpAndDelete(counts_, &key, last)) {
      d.bytesUp = last.bytesUp - count.bytesUp;
      d.bytesDown = last.bytesDown - count.bytesDown;
      d.packetsUp = last.packetsUp - count.packetsUp;
      d.packetsDown = last.packetsDown - count.packetsDown;
    } else {
      kept[key] = Totals{count.bytesUp, count.bytesDown, count.packetsUp, count.packetsDown};
      if (closed) remaining.insert(key.cookie);
    }
    if (changed(d)) out.push_back(d);
  }
  // What is no longer in the kernel was deleted here.
  previous_ = std::move(kept);

  std::set<uint64_t> seen;
  for (uint64_t cookie : released) {
    if (remaining.count(cookie)) {
      seen.insert(cookie);
    } else {
      bpf_map_delete_elem(released_, &cookie);
    }
  }
  seenReleased_ = std::move(seen);

  Totals lost;
  if (Status s = readOverflow(lost); !s) return Error{s.text()};
  SocketCount o;
  o.bytesUp = lost.bytesUp - overflowBefore_.bytesUp;
  o.bytesDown = lost.bytesDown - overflowBefore_.bytesDown;
  o.packetsUp = lost.packetsUp - overflowBefore_.packetsUp;
  o.packetsDown = lost.packetsDown - overflowBefore_.packetsDown;
  overflowBefore_ = lost;
  if (changed(o)) out.push_back(o);
  return out;
}

std::vector<ProgramRuns> KernelSocketCounts::programRuns() const {
  std::vector<ProgramRuns> runs;
  for (const char* name : kPrograms) {
    bpf_prog_info info{};
    uint32_t length = sizeof info;
    int fd = programs_->programFd(name);
    if (fd < 0 || bpf_obj_get_info_by_fd(fd, &info, &length) != 0) continue;
    runs.push_back({name, info.run_cnt, info.run_time_ns});
  }
  return runs;
}

}  // namespace fm
