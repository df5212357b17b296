// What the kernel's per-socket counting costs a packet, as the kernel itself
// times its BPF programs (run_time_ns / run_cnt while run-time statistics
// are on; switched off again when this ends). Datagrams cross a veth pair
// between two network namespaces made here: first from the counted side to
// the other, then back. The counted side's sends and receipts take the
// counting path; the other side's, whose sockets are not counted, the path
// that leaves them out. Needs root.
//
//   sudo build/host/bench/fm_socket_counts_bench [datagrams]
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <bpf/bpf.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <thread>

#include "platform/linux/kernel_socket_counts.h"

namespace {

const std::string kCounted = "fm-scb-a-" + std::to_string(getpid());
const std::string kOther = "fm-scb-b-" + std::to_string(getpid());

int sh(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()); }

bool enter(const std::string& ns) {
  int fd = open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
  bool ok = fd >= 0 && setns(fd, CLONE_NEWNET) == 0;
  if (fd >= 0) close(fd);
  return ok;
}

sockaddr_in address(const char* ip, uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  inet_pton(AF_INET, ip, &a.sin_addr);
  return a;
}

// A connected datagram socket of the calling thread's namespace.
int connectedTo(const char* from, const char* to, uint16_t port) {
  int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in local = address(from, 0), remote = address(to, port);
  if (bind(s, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
      connect(s, reinterpret_cast<sockaddr*>(&remote), sizeof remote) != 0) {
    close(s);
    return -1;
  }
  return s;
}

int boundAt(const char* ip, uint16_t port) {
  int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  int big = 64 << 20;
  setsockopt(s, SOL_SOCKET, SO_RCVBUFFORCE, &big, sizeof big);
  sockaddr_in a = address(ip, port);
  if (bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(s);
    return -1;
  }
  return s;
}

// Sends count datagrams, each read on the other end before the next (so
// that none is dropped for want of room and every one is a run).
void exchange(int sender, int receiver, int count) {
  char data[100] = {'d'};
  char in[2048];
  for (int i = 0; i < count; ++i) {
    if (send(sender, data, sizeof data, 0) < 0) break;
    if (recv(receiver, in, sizeof in, 0) < 0) break;
  }
}

std::map<std::string, fm::ProgramRuns> runsOf(const fm::KernelSocketCounts& counts) {
  std::map<std::string, fm::ProgramRuns> by;
  for (const fm::ProgramRuns& r : counts.programRuns()) by[r.name] = r;
  return by;
}

void print(const char* what, const fm::ProgramRuns& before, const fm::ProgramRuns& after) {
  uint64_t runs = after.runs - before.runs;
  uint64_t ns = after.nanoseconds - before.nanoseconds;
  std::printf("%-44s %8llu runs %7.1f ns per run\n", what, (unsigned long long)runs,
              runs ? double(ns) / double(runs) : 0.0);
}

// The two namespaces and the pair between them, removed on every way out.
struct Namespaces {
  ~Namespaces() {
    sh("ip netns del " + kCounted);
    sh("ip netns del " + kOther);
  }
  bool make() {
    for (const std::string& s : {
             "ip netns add " + kCounted,
             "ip netns add " + kOther,
             "ip link add fmscb0 netns " + kCounted + " type veth peer name fmscb1 netns " + kOther,
             "ip -n " + kCounted + " addr add 192.0.2.1/24 dev fmscb0",
             "ip -n " + kOther + " addr add 192.0.2.2/24 dev fmscb1",
             "ip -n " + kCounted + " link set fmscb0 up",
             "ip -n " + kOther + " link set fmscb1 up",
         }) {
      if (sh(s) != 0) {
        std::fprintf(stderr, "failed: %s\n", s.c_str());
        return false;
      }
    }
    return true;
  }
};

int measure(int count) {
  // The counted side is this thread's (the one the counts are opened
  // from); the other side's sockets are made by a thread there.
  if (!enter(kCounted)) return 1;
  auto opened = fm::KernelSocketCounts::open();
  if (!opened) {
    std::fprintf(stderr, "%s\n", opened.text().c_str());
    return 1;
  }
  fm::KernelSocketCounts& counts = *opened.value();
  int otherReceiver = -1, otherSender = -1;
  std::thread([&] {
    if (!enter(kOther)) return;
    otherReceiver = boundAt("192.0.2.2", 9000);
    otherSender = connectedTo("192.0.2.2", "192.0.2.1", 9001);
  }).join();
  int countedReceiver = boundAt("192.0.2.1", 9001);
  int countedSender = connectedTo("192.0.2.1", "192.0.2.2", 9000);
  if (otherReceiver < 0 || otherSender < 0 || countedReceiver < 0 || countedSender < 0) {
    std::fprintf(stderr, "the sockets could not be made\n");
    return 1;
  }
  int stats = bpf_enable_stats(BPF_STATS_RUN_TIME);
  if (stats < 0) {
    std::fprintf(stderr, "run-time statistics could not be switched on\n");
    return 1;
  }
  // Each socket's first packet makes its entry (or marks it not counted).
  exchange(countedSender, otherReceiver, 10);
  exchange(otherSender, countedReceiver, 10);
  auto start = runsOf(counts);
  exchange(countedSender, otherReceiver, count);
  auto middle = runsOf(counts);
  exchange(otherSender, countedReceiver, count);
  auto end = runsOf(counts);
  close(stats);
  std::printf("%d datagrams of 100 bytes each way over a veth pair\n", count);
  print("counted sends (packet_sent)", start["packet_sent"], middle["packet_sent"]);
  print("counted receipts (packet_received)", middle["packet_received"], end["packet_received"]);
  print("other namespace's receipts (packet_received)", start["packet_received"],
        middle["packet_received"]);
  print("other namespace's sends (packet_sent)", middle["packet_sent"], end["packet_sent"]);
  fm::ProgramRuns all{}, allStart{};
  for (const char* p : {"packet_sent", "packet_received"}) {
    all.runs += end[p].runs;
    all.nanoseconds += end[p].nanoseconds;
    allStart.runs += start[p].runs;
    allStart.nanoseconds += start[p].nanoseconds;
  }
  print("all packet runs", allStart, all);
  for (int s : {otherReceiver, otherSender, countedReceiver, countedSender}) close(s);
  auto taken = counts.take();
  if (!taken) std::fprintf(stderr, "%s\n", taken.text().c_str());
  return taken ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (geteuid() != 0) {
    std::fprintf(stderr, "需要 root：sudo %s\n", argv[0]);
    return 1;
  }
  Namespaces ns;
  if (!ns.make()) return 1;
  return measure(argc > 1 ? std::atoi(argv[1]) : 200000);
}
