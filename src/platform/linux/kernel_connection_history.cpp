#include "platform/linux/kernel_connection_history.h"

#include <arpa/inet.h>
#include <bpf/bpf.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>

#include "core/system_error_text.h"
#include "platform/linux/proc_files.h"
#include "platform/linux/proc_identity.h"

namespace fm {

namespace {

// As the programs lay them out.
struct ConnectionKey {
  uint8_t local[16];
  uint8_t remote[16];
  uint16_t localPort;
  uint16_t remotePort;
  uint8_t protocol;
  uint8_t unused[3];
};
static_assert(sizeof(ConnectionKey) == 40);

struct ConnectionRecord {
  uint64_t seenAt;
  uint64_t started;  // nanoseconds after boot
  uint32_t pid;
  char command[16];  // NUL-terminated
  uint32_t seenTick;  // the kernel's own, for its programs alone
};
static_assert(sizeof(ConnectionRecord) == 40);

struct Numbering {
  uint64_t namespaceDevice;
  uint64_t namespaceInode;
  uint32_t initial;
  uint32_t networkNamespace;
};
static_assert(sizeof(Numbering) == 24);

// The initial pid namespace's inode number, fixed by the kernel.
constexpr uint64_t kInitialPidNamespace = 0xEFFFFFFCu;

// IPv4 as IPv4-mapped IPv6, the unspecified address as all zeros.
void putAddress(const IpAddress& a, uint8_t out[16]) {
  std::memset(out, 0, 16);
  if (!a.valid()) return;
  if (a.isV4()) {
    static const uint8_t zero[4] = {};
    if (std::memcmp(a.bytes(), zero, 4) == 0) return;
    out[10] = 0xff;
    out[11] = 0xff;
    std::memcpy(out + 12, a.bytes(), 4);
  } else {
    std::memcpy(out, a.bytes(), 16);
  }
}

uint64_t monotonicNanoseconds() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return uint64_t(t.tv_sec) * 1000000000u + uint64_t(t.tv_nsec);
}

// The programs record the sockets of the calling thread's network
// namespace (the capture's, which need not be the process's) and number
// processes as this process's pid namespace does.
Status numberAsThisNamespace(BpfProgram& program) {
  struct stat pids {};
  if (stat("/proc/self/ns/pid", &pids) != 0) {
    return Error{"无法读取 /proc/self/ns/pid：" + systemErrorText(errno)};
  }
  struct stat net {};
  if (stat("/proc/thread-self/ns/net", &net) != 0) {
    return Error{"无法读取 /proc/thread-self/ns/net：" + systemErrorText(errno)};
  }
  Numbering n{uint64_t(pids.st_dev), uint64_t(pids.st_ino), 0, uint32_t(net.st_ino)};
  n.initial = uint64_t(pids.st_ino) == kInitialPidNamespace ? 1 : 0;
  uint32_t first = 0;
  int map = program.mapFd("numbering");
  if (map < 0) return Error{"BPF 程序中找不到 numbering"};
  if (bpf_map_update_elem(map, &first, &n, BPF_ANY) != 0) {
    return Error{"无法设置 BPF 程序的进程编号：" + systemErrorText(errno)};
  }
  return Status();
}

// Sockets closed on every way out of a check.
struct Sockets {
  int fd[3] = {-1, -1, -1};
  ~Sockets() {
    for (int f : fd) {
      if (f >= 0) close(f);
    }
  }
};

sockaddr_in loopback(uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

uint16_t portOf(int fd) {
  sockaddr_in a{};
  socklen_t n = sizeof a;
  return getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n) == 0 ? ntohs(a.sin_port) : 0;
}

Tuple loopbackTuple(uint8_t protocol, uint16_t local, uint16_t remote) {
  Tuple t;
  t.Proto = protocol;
  t.Local = IpAddress::v4(127, 0, 0, 1);
  t.LP = local;
  t.Remote = IpAddress::v4(127, 0, 0, 1);
  t.RP = remote;
  return t;
}

// A loopback connection this process shuts down (its FIN is never captured:
// loopback is not counted); its tuple, or a protocol of 0.
Tuple closeTcpProbe() {
  Sockets s;
  s.fd[0] = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a = loopback(0);
  if (s.fd[0] < 0 || bind(s.fd[0], reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      listen(s.fd[0], 1) != 0) {
    return Tuple();
  }
  a = loopback(portOf(s.fd[0]));
  s.fd[1] = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s.fd[1] < 0 || connect(s.fd[1], reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    return Tuple();
  }
  s.fd[2] = accept(s.fd[0], nullptr, nullptr);
  if (s.fd[2] < 0 || shutdown(s.fd[1], SHUT_WR) != 0) return Tuple();
  return loopbackTuple(6, portOf(s.fd[1]), ntohs(a.sin_port));
}

// One loopback datagram this process sends; its tuple, or a protocol of 0.
Tuple sendUdpProbe() {
  Sockets s;
  s.fd[0] = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  s.fd[1] = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in a = loopback(0);
  if (s.fd[0] < 0 || s.fd[1] < 0 ||
      bind(s.fd[0], reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    return Tuple();
  }
  a = loopback(portOf(s.fd[0]));
  char byte = 0;
  if (sendto(s.fd[1], &byte, 1, 0, reinterpret_cast<sockaddr*>(&a), sizeof a) != 1) {
    return Tuple();
  }
  return loopbackTuple(17, portOf(s.fd[1]), 0);
}

// The run has the key and the command name /proc gives this process.
bool describesAsProc(uint32_t self, const Identity& run) {
  Result<std::string> stat = readProcFile("/proc/self/stat");
  if (!stat) return false;
  std::optional<uint64_t> start = startTimeFromStat(stat.value());
  std::optional<std::string_view> command = commandFromStat(stat.value());
  return start && command && run.Key == runKey(self, *start) && run.Name == validUtf8(*command);
}

}  // namespace

KernelConnectionHistory::KernelConnectionHistory()
    : ticksPerSecond_(uint64_t(std::max(sysconf(_SC_CLK_TCK), 0L))) {}

Result<std::unique_ptr<KernelConnectionHistory::Part>> KernelConnectionHistory::openPart(
    std::string_view object, const char* program) {
  auto loaded = BpfProgram::load(object, program, numberAsThisNamespace);
  if (!loaded) return loaded.error();
  auto part = std::make_unique<Part>();
  part->map = loaded.value()->mapFd("connections");
  part->program = std::move(loaded.value());
  if (part->map < 0) return Error{"BPF 程序中找不到 connections"};
  return part;
}

Result<std::unique_ptr<KernelConnectionHistory>> KernelConnectionHistory::open() {
  uint32_t self = 0;
  if (!procSelfPid(self)) return Error{"无法读取 /proc/self"};
  std::unique_ptr<KernelConnectionHistory> history(new KernelConnectionHistory());
  std::string why;
  auto fail = [&why](const std::string& reason) { why += (why.empty() ? "" : "；") + reason; };
  auto check = [&](std::string_view object, const char* program, Tuple (*probe)(),
                   std::unique_ptr<Part>& into) {
    auto part = openPart(object, program);
    if (!part) return fail(part.text());
    Tuple t = probe();
    if (t.Proto == 0) return fail("无法建立检验用的连接");
    ConnectionUser user = history->lookUp(*part.value(), t);
    if (user.pid != self) return fail("BPF 程序给出的进程号与 /proc 不符");
    // Where the run is not described as /proc describes it (a time
    // namespace of its own, say), only the process ids are used.
    part.value()->describesRuns = !user.run.Key.empty() && describesAsProc(self, user.run);
    into = std::move(part.value());
  };
  check(tcpClosesProgram(), "tcp_closing", closeTcpProbe, history->tcp_);
  check(udpSendsProgram(), "udp_sending", sendUdpProbe, history->udp_);
  if (!history->tcp_ && !history->udp_) return Error{why};
  return history;
}

ConnectionUser KernelConnectionHistory::lastUserOf(const Tuple& tuple) {
  const Part* part = tuple.Proto == 6 ? tcp_.get() : tuple.Proto == 17 ? udp_.get() : nullptr;
  if (!part) return ConnectionUser();
  ConnectionUser user = lookUp(*part, tuple);
  if (!part->describesRuns) user.run = Identity();
  return user;
}

ConnectionUser KernelConnectionHistory::lookUp(const Part& part, const Tuple& tuple) const {
  ConnectionKey key{};
  key.protocol = tuple.Proto;
  key.localPort = tuple.LP;
  // The connection's own socket; for UDP then one bound to its local
  // address and port alone, then one bound to the port on every address
  // (TCP closes are only remembered for connections).
  const IpAddress none;
  const struct {
    const IpAddress& local;
    const IpAddress& remote;
    uint16_t remotePort;
  } tries[] = {{tuple.Local, tuple.Remote, tuple.RP}, {tuple.Local, none, 0}, {none, none, 0}};
  size_t count = tuple.Proto == 6 ? 1 : 3;
  uint64_t now = monotonicNanoseconds();
  for (size_t i = 0; i < count; ++i) {
    const auto& t = tries[i];
    putAddress(t.local, key.local);
    putAddress(t.remote, key.remote);
    key.remotePort = t.remotePort;
    ConnectionRecord record{};
    if (bpf_map_lookup_elem(part.map, &key, &record) != 0) continue;
    uint64_t age = now > record.seenAt ? now - record.seenAt : 0;
    if (age > uint64_t(std::chrono::nanoseconds(kRecent).count())) continue;
    ConnectionUser user;
    user.pid = record.pid;
    std::string_view command(record.command, strnlen(record.command, sizeof record.command));
    if (!command.empty() && ticksPerSecond_ > 0) {
      // As /proc/<pid>/stat turns the same nanoseconds into clock ticks.
      auto ticks = uint64_t(static_cast<unsigned __int128>(record.started) * ticksPerSecond_ /
                            1000000000u);
      user.run.Key = runKey(record.pid, ticks);
      user.run.PID = record.pid;
      user.run.Name = validUtf8(command);
    }
    return user;
  }
  return ConnectionUser();
}

}  // namespace fm
