// The kernel's per-socket counts against tshark, in two network namespaces
// joined by a veth pair with its segmentation and receive offloads off (so
// that tshark sees each packet as it is on the wire): real programs on the
// monitor's side (curl, python3 sending datagrams from one unconnected
// socket to two peers, a bulk TCP transfer whose sends the stack builds
// for the device to cut, a server accepting a connection) talk to servers
// on the other side, whose own sockets must not be counted.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/ethtool.h>
#include <linux/sockios.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <bpf/bpf.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <future>
#include <map>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include "linux_test_support.h"
#include "platform/linux/kernel_socket_counts.h"
#include "platform/linux/proc_files.h"
#include "platform/linux/proc_identity.h"
#include "support/temp_folder.h"

namespace fm {
namespace {

using namespace std::chrono_literals;

// Runs a shell command; its output goes nowhere unless it says where.
int run(const std::string& command, const std::string& output = "/dev/null") {
  int status = std::system((command + " >" + output + " 2>/dev/null").c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string findProgram(const char* name) {
  for (const char* dir : {"/usr/bin", "/usr/sbin", "/bin"}) {
    std::string p = std::string(dir) + "/" + name;
    if (access(p.c_str(), X_OK) == 0) return p;
  }
  return "";
}

// Two namespaces and the veth pair between them, removed on every way out.
class Namespaces {
 public:
  Namespaces()
      : monitor_("fm-scmon-" + std::to_string(getpid())),
        server_("fm-scsrv-" + std::to_string(getpid())) {}
  ~Namespaces() {
    run("ip netns del " + monitor_);
    run("ip netns del " + server_);
  }
  // Runs f on a thread that has entered the namespace.
  template <class F>
  static auto inNamespace(const std::string& name, F f) {
    return std::async(std::launch::async, [name, f]() mutable {
             int fd = ::open(("/run/netns/" + name).c_str(), O_RDONLY | O_CLOEXEC);
             bool entered = fd >= 0 && setns(fd, CLONE_NEWNET) == 0;
             if (fd >= 0) close(fd);
             if (!entered) throw std::runtime_error("setns " + name);
             return f();
           })
        .get();
  }

  std::string make() const {
    const std::string& a = monitor_;
    const std::string& b = server_;
    for (const std::string& s : {
             "ip netns add " + a,
             "ip netns add " + b,
             "ip link add fmsc0 netns " + a + " type veth peer name fmsc1 netns " + b,
             "ip -n " + a + " link set lo up",
             "ip -n " + b + " link set lo up",
             "ip -n " + a + " addr add 192.0.2.1/24 dev fmsc0",
             "ip -n " + b + " addr add 192.0.2.2/24 dev fmsc1",
             "ip -n " + a + " addr add fd00:f10e::1/64 dev fmsc0 nodad",
             "ip -n " + b + " addr add fd00:f10e::2/64 dev fmsc1 nodad",
         }) {
      if (run(s) != 0) return "failed: " + s;
    }
    // Offloads off before the links come up: each segment then crosses the
    // pair (and reaches tshark) as the wire would carry it.
    for (const auto& [ns, device] : {std::pair{a, "fmsc0"}, std::pair{b, "fmsc1"}}) {
      std::string failed = inNamespace(ns, [device = device] { return offloadsOff(device); });
      if (!failed.empty()) return failed;
      if (run("ip -n " + ns + " link set " + device + " up") != 0) return "failed: link up";
    }
    return "";
  }
  const std::string& monitorSide() const { return monitor_; }
  const std::string& serverSide() const { return server_; }

 private:
  // Through the ethtool ioctl (the ethtool program is not installed).
  static std::string offloadsOff(const char* device) {
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    std::string failed;
    for (uint32_t command : {ETHTOOL_STSO, ETHTOOL_SGSO, ETHTOOL_SGRO}) {
      ethtool_value value{command, 0};
      ifreq request{};
      std::strncpy(request.ifr_name, device, IFNAMSIZ - 1);
      request.ifr_data = reinterpret_cast<char*>(&value);
      if (ioctl(fd, SIOCETHTOOL, &request) != 0) failed = "offload off failed on " + std::string(device);
    }
    close(fd);
    return failed;
  }

  std::string monitor_, server_;
};

// A process started in a namespace, killed and reaped on every way out
// unless it was waited for.
class Child {
 public:
  // Standard output goes to output, standard error there too unless
  // errors names a file of its own.
  Child(const std::vector<std::string>& argv, const std::string& ns, const std::string& output,
        const std::string& errors = "") {
    std::vector<std::string> a = argv;
    std::vector<char*> args;
    for (std::string& s : a) args.push_back(s.data());
    args.push_back(nullptr);
    char path[] = "PATH=/usr/bin:/bin";
    char* env[] = {path, nullptr};
    int nsfd = ::open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
    int out = ::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    int err = errors.empty() ? out : ::open(errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    pid_ = fork();
    if (pid_ == 0) {
      if (nsfd < 0 || setns(nsfd, CLONE_NEWNET) != 0) _exit(120);
      int null = ::open("/dev/null", O_RDONLY);
      dup2(null, 0);
      dup2(out, 1);
      dup2(err, 2);
      execve(args[0], args.data(), env);
      _exit(127);
    }
    if (nsfd >= 0) close(nsfd);
    if (out >= 0) close(out);
    if (err != out && err >= 0) close(err);
  }
  ~Child() {
    if (pid_ > 0) stop(SIGKILL);
  }
  pid_t pid() const { return pid_; }

  // Waits for its end; its /proc/<pid>/stat is read before it is reaped,
  // while the zombie still has it. The exit code, or 128 and the signal.
  int wait(std::string& stat) {
    siginfo_t info{};
    waitid(P_PID, id_t(pid_), &info, WEXITED | WNOWAIT);
    Result<std::string> text = readProcFile("/proc/" + std::to_string(pid_) + "/stat");
    if (text) stat = text.value();
    return reap();
  }
  int stop(int signal) {
    kill(pid_, signal);
    return reap();
  }

 private:
  int reap() {
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  pid_t pid_ = -1;
};

bool waitForText(const test::TempFolder& work, const std::string& file, const std::string& text) {
  for (int i = 0; i < 200; ++i) {
    if (work.read(file).find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

// The other side: a page over HTTP (port 8080), a datagram echo (9001) and
// a sink that answers "ok" once the sender has finished (9002), each on
// both families.
constexpr const char* kServers = R"(
import socket, threading
PAGE = b"p" * 300000
def listener(kind, port):
    s = socket.socket(socket.AF_INET6, kind)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 0)
    s.bind(("::", port))
    if kind == socket.SOCK_STREAM:
        s.listen(16)
    return s
def page(c):
    request = b""
    while b"\r\n\r\n" not in request:
        d = c.recv(4096)
        if not d:
            break
        request += d
    c.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\nConnection: close\r\n\r\n" % len(PAGE) + PAGE)
    c.close()
def sink(c):
    while c.recv(65536):
        pass
    c.sendall(b"ok")
    c.close()
def serve(s, handle):
    while True:
        c, _ = s.accept()
        threading.Thread(target=handle, args=(c,), daemon=True).start()
def echo(u):
    while True:
        d, a = u.recvfrom(65536)
        u.sendto(d, a)
threading.Thread(target=serve, args=(listener(socket.SOCK_STREAM, 8080), page), daemon=True).start()
threading.Thread(target=serve, args=(listener(socket.SOCK_STREAM, 9002), sink), daemon=True).start()
threading.Thread(target=echo, args=(listener(socket.SOCK_DGRAM, 9001),), daemon=True).start()
print("ready", flush=True)
threading.Event().wait()
)";

// The monitor's side. Local ports say which program a packet belongs to.
constexpr const char* kDatagrams = R"(
import socket
u = socket.socket(socket.AF_INET6, socket.SOCK_DGRAM)
u.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 0)
u.bind(("::", 43100))
u.settimeout(2)
for i in range(20):
    for peer in ("::ffff:192.0.2.2", "fd00:f10e::2"):
        u.sendto(b"u" * (400 + 20 * i), (peer, 9001))
        try:
            u.recvfrom(65536)
        except socket.timeout:
            pass
)";

constexpr const char* kBulk = R"(
import socket
for family, server, port, size in ((socket.AF_INET, "192.0.2.2", 43200, 3 << 20),
                                   (socket.AF_INET6, "fd00:f10e::2", 43201, 2 << 20)):
    s = socket.socket(family, socket.SOCK_STREAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind(("", port))
    s.connect((server, 9002))
    s.sendall(b"b" * size)
    s.shutdown(socket.SHUT_WR)
    while s.recv(100):
        pass
    s.close()
)";

// Accepts one connection and echoes it (port 9100).
constexpr const char* kAcceptor = R"(
import socket
s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("192.0.2.1", 9100))
s.listen(1)
print("ready", flush=True)
c, _ = s.accept()
while True:
    d = c.recv(65536)
    if not d:
        break
    c.sendall(d)
c.close()
s.close()
)";

// From the other side, to the acceptor.
constexpr const char* kCaller = R"(
import socket
s = socket.create_connection(("192.0.2.1", 9100))
for i in range(16):
    s.sendall(b"c" * 4000)
    got = 0
    while got < 4000:
        got += len(s.recv(65536))
s.shutdown(socket.SHUT_WR)
while s.recv(100):
    pass
s.close()
)";

struct Totals {
  uint64_t bytesUp = 0, bytesDown = 0, packetsUp = 0, packetsDown = 0;
  bool operator==(const Totals& o) const {
    return bytesUp == o.bytesUp && bytesDown == o.bytesDown && packetsUp == o.packetsUp &&
           packetsDown == o.packetsDown;
  }
};

std::ostream& operator<<(std::ostream& out, const Totals& t) {
  return out << "up " << t.bytesUp << " B/" << t.packetsUp << " pkts, down " << t.bytesDown
             << " B/" << t.packetsDown << " pkts";
}

using PerPeer = std::map<std::string, Totals>;  // remote address -> totals

// The fields tshark writes of each packet, one line each, as it captures.
const std::vector<std::string> kTruthFields = {
    "-T", "fields", "-E", "separator=/t", "-E", "occurrence=f",
    "-e", "ip.src", "-e", "ipv6.src", "-e", "ip.dst", "-e", "ipv6.dst",
    "-e", "ip.len", "-e", "ipv6.plen", "-e", "tcp.srcport", "-e", "tcp.dstport",
    "-e", "udp.srcport", "-e", "udp.dstport"};

// tshark's IP packets per local port and remote address; the count of IP
// packets in all.
size_t truthByPort(const std::string& fields, std::map<int, PerPeer>& out) {
  size_t packets = 0;
  std::ifstream in(fields);
  std::string line;
  while (std::getline(in, line)) {
    std::vector<std::string> f = test::tabFields(line, 10);
    std::string src = !f[0].empty() ? f[0] : f[1];
    std::string dst = !f[2].empty() ? f[2] : f[3];
    if (src.empty()) continue;  // not IP
    ++packets;
    uint64_t length = !f[4].empty() ? std::stoull(f[4]) : 40 + std::stoull(f[5]);
    bool up = src == "192.0.2.1" || src == "fd00:f10e::1";
    std::string sport = !f[6].empty() ? f[6] : f[8];
    std::string dport = !f[7].empty() ? f[7] : f[9];
    const std::string& local = up ? sport : dport;
    if (local.empty()) continue;
    Totals& t = out[std::stoi(local)][up ? dst : src];
    (up ? t.bytesUp : t.bytesDown) += length;
    (up ? t.packetsUp : t.packetsDown) += 1;
  }
  return packets;
}

// The component's deltas, summed per owner and remote address.
struct Sums {
  std::map<uint32_t, PerPeer> byPid;
  std::map<uint32_t, std::set<uint64_t>> cookies;
  std::map<uint32_t, std::set<std::pair<uint64_t, std::string>>> owners;  // start, command
  std::set<std::tuple<uint64_t, std::string, int>> unowned;  // keys of pid 0
  Totals overflow;
  int takes = 0;

  void add(const std::vector<SocketCount>& counts) {
    ++takes;
    for (const SocketCount& c : counts) {
      Totals& t = c.cookie == 0 ? overflow : byPid[c.owner.pid][c.remote.text()];
      t.bytesUp += c.bytesUp;
      t.bytesDown += c.bytesDown;
      t.packetsUp += c.packetsUp;
      t.packetsDown += c.packetsDown;
      if (c.cookie == 0) continue;
      cookies[c.owner.pid].insert(c.cookie);
      owners[c.owner.pid].insert({c.owner.started, c.owner.command});
      if (c.owner.pid == 0) unowned.insert({c.cookie, c.remote.text(), c.protocol});
    }
  }
};

TEST(KernelSocketCounts, CountsEachProgramsBytesPerPeerAsTsharkSeesThem) {
  if (geteuid() != 0) GTEST_SKIP() << "跳过：需要 root 权限 (BPF programs and ip netns)";
  std::string tshark = findProgram("tshark");
  std::string curl = findProgram("curl");
  std::string python = findProgram("python3");
  ASSERT_FALSE(tshark.empty() || curl.empty() || python.empty())
      << "tshark, curl and python3 are needed: scripts/test installs them";

  Namespaces ns;
  ASSERT_EQ(ns.make(), "");
  test::TempFolder work;
  for (const auto& [name, text] : {std::pair{"servers.py", kServers}, {"datagrams.py", kDatagrams},
                                   {"bulk.py", kBulk}, {"acceptor.py", kAcceptor},
                                   {"caller.py", kCaller}}) {
    work.write(name, text);
  }

  // The kernel keeps the programs' run times while this handle is open
  // (kernel.bpf_stats_enabled itself is left as it is).
  struct Stats {
    int fd = bpf_enable_stats(BPF_STATS_RUN_TIME);
    ~Stats() {
      if (fd >= 0) close(fd);
    }
  } stats;

  Child servers({python, work.at("servers.py")}, ns.serverSide(), work.at("servers.out"));
  ASSERT_TRUE(waitForText(work, "servers.out", "ready")) << work.read("servers.out");
  // Headers are all it needs; a large buffer, for the bulk transfer. Each
  // packet's line is written at once, so that the first seen shows that
  // it really captures (it says so a little earlier).
  std::vector<std::string> capture = {tshark, "-i", "fmsc0", "-p", "-l", "-s", "128", "-B", "64"};
  capture.insert(capture.end(), kTruthFields.begin(), kTruthFields.end());
  Child truth(capture, ns.monitorSide(), work.at("truth.txt"), work.at("tshark.err"));
  ASSERT_TRUE(waitForText(work, "tshark.err", "Capturing on")) << work.read("tshark.err");
  bool capturing = Namespaces::inNamespace(ns.monitorSide(), [&work] {
    int probe = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in from{AF_INET, htons(9999), {htonl(INADDR_ANY)}, {}};
    sockaddr_in to{AF_INET, htons(9), {inet_addr("192.0.2.2")}, {}};
    bool seen = bind(probe, reinterpret_cast<sockaddr*>(&from), sizeof from) == 0 && [&] {
      for (int i = 0; i < 200 && work.read("truth.txt").empty(); ++i) {
        sendto(probe, "?", 1, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
        std::this_thread::sleep_for(50ms);
      }
      return !work.read("truth.txt").empty();
    }();
    close(probe);
    return seen;
  });
  ASSERT_TRUE(capturing) << work.read("tshark.err");

  auto opened = Namespaces::inNamespace(ns.monitorSide(), [] { return KernelSocketCounts::open(); });
  ASSERT_TRUE(opened.ok()) << opened.text();
  KernelSocketCounts& counts = *opened.value();

  // Read every 100 ms while the programs run, as the monitor would.
  Sums sums;
  std::string takeError;
  std::atomic<bool> stop{false};
  std::thread reader([&] {
    while (!stop) {
      auto taken = counts.take();
      if (!taken) takeError = taken.text();
      if (taken) sums.add(taken.value());
      std::this_thread::sleep_for(100ms);
    }
  });
  struct Join {
    std::atomic<bool>& stop;
    std::thread& t;
    ~Join() {
      stop = true;
      if (t.joinable()) t.join();
    }
  } join{stop, reader};

  // Local ports of each program on the monitor's side, and its process.
  struct Program {
    std::string name;
    std::vector<int> ports;
    std::unique_ptr<Child> child;
    std::string stat;
  };
  std::vector<Program> programs;
  auto start = [&](const std::string& name, std::vector<int> ports,
                   const std::vector<std::string>& argv) {
    programs.push_back({name, std::move(ports),
                        std::make_unique<Child>(argv, ns.monitorSide(), work.at(name + ".out")), ""});
  };
  start("acceptor", {9100}, {python, work.at("acceptor.py")});
  ASSERT_TRUE(waitForText(work, "acceptor.out", "ready")) << work.read("acceptor.out");
  Child caller({python, work.at("caller.py")}, ns.serverSide(), work.at("caller.out"));
  uint32_t callerPid = uint32_t(caller.pid());
  std::vector<int> curl4, curl6;
  for (int p = 43000; p < 43010; ++p) curl4.push_back(p);
  for (int p = 43010; p < 43020; ++p) curl6.push_back(p);
  start("curl4", curl4,
        {curl, "-s", "-o", "/dev/null", "--local-port", "43000-43009", "http://192.0.2.2:8080/"});
  start("curl6", curl6,
        {curl, "-s", "-g", "-o", "/dev/null", "--local-port", "43010-43019",
         "http://[fd00:f10e::2]:8080/"});
  start("datagrams", {43100}, {python, work.at("datagrams.py")});
  start("bulk", {43200, 43201}, {python, work.at("bulk.py")});
  for (Program& p : programs) {
    EXPECT_EQ(p.child->wait(p.stat), 0) << p.name << ": " << work.read(p.name + ".out");
  }
  std::string callerStat;
  EXPECT_EQ(caller.wait(callerStat), 0) << work.read("caller.out");

  // The last segments and their acknowledgements, then two more reads,
  // a whole interval apart, which delete the entries of closed sockets.
  std::this_thread::sleep_for(500ms);
  stop = true;
  reader.join();
  ASSERT_EQ(takeError, "");
  for (int i = 0; i < 2; ++i) {
    auto taken = counts.take();
    ASSERT_TRUE(taken.ok()) << taken.text();
    sums.add(taken.value());
    std::this_thread::sleep_for(100ms);
  }
  std::vector<ProgramRuns> runs = counts.programRuns();
  size_t entriesLeft = counts.entries();
  uint32_t serverPid = uint32_t(servers.pid());
  uint32_t tsharkPid = uint32_t(truth.pid());
  servers.stop(SIGKILL);
  truth.stop(SIGINT);
  opened.value().reset();

  std::map<int, PerPeer> byPort;
  size_t packets = truthByPort(work.at("truth.txt"), byPort);
  ASSERT_GT(packets, 0u) << work.read("tshark.err");
  ASSERT_EQ(work.read("tshark.err").find("dropped"), std::string::npos) << work.read("tshark.err");

  std::set<uint32_t> monitorSide = {0, uint32_t(getpid()), tsharkPid};
  size_t ours = 0;
  for (Program& p : programs) {
    SCOPED_TRACE(p.name);
    uint32_t pid = 0;
    std::optional<uint64_t> started = startTimeFromStat(p.stat);
    std::optional<std::string_view> command = commandFromStat(p.stat);
    ASSERT_TRUE(started && command) << p.stat;
    pid = uint32_t(std::stoul(p.stat));
    monitorSide.insert(pid);
    PerPeer want;
    for (int port : p.ports) {
      for (const auto& [peer, t] : byPort[port]) {
        Totals& w = want[peer];
        w.bytesUp += t.bytesUp;
        w.bytesDown += t.bytesDown;
        w.packetsUp += t.packetsUp;
        w.packetsDown += t.packetsDown;
        ours += t.packetsUp + t.packetsDown;
      }
    }
    ASSERT_FALSE(want.empty()) << "tshark saw nothing of " << p.name;
    const PerPeer& got = sums.byPid[pid];
    for (const auto& [peer, w] : want) {
      auto g = got.find(peer);
      ASSERT_NE(g, got.end()) << "nothing counted to " << peer;
      EXPECT_EQ(g->second, w) << "to and from " << peer;
    }
    EXPECT_EQ(got.size(), want.size());
    // Owned by the process that made them, as /proc described it.
    std::set<std::pair<uint64_t, std::string>> owner = {{*started, std::string(*command)}};
    EXPECT_EQ(sums.owners[pid], owner);
  }
  // The accepted connection is the acceptor's, as are its listener's
  // handshake packets: two sockets.
  uint32_t acceptor = uint32_t(std::stoul(programs[0].stat));
  EXPECT_EQ(sums.cookies[acceptor].size(), 2u);

  // Nothing of the other side's processes, nor of any other namespace.
  for (const auto& [pid, peers] : sums.byPid) {
    EXPECT_NE(pid, serverPid);
    EXPECT_NE(pid, callerPid);
    EXPECT_TRUE(monitorSide.count(pid)) << "counted for process " << pid << ", not of this side";
  }
  EXPECT_EQ(sums.overflow, Totals());
  // Of the closed sockets nothing is left; the kernel's own stay.
  EXPECT_LE(entriesLeft, sums.unowned.size());

  std::printf("tshark: %zu IP packets, %zu of them the programs'; %d reads\n", packets, ours,
              sums.takes);
  for (const auto& [cookie, remote, protocol] : sums.unowned) {
    std::ostringstream t;
    t << sums.byPid[0][remote];
    std::printf("no owner: socket %llu protocol %d, %s: %s\n", (unsigned long long)cookie,
                protocol, remote.c_str(), t.str().c_str());
  }
  for (const ProgramRuns& r : runs) {
    std::printf("bpf_stats %-16s %10llu runs %8.1f ns per run\n", r.name.c_str(),
                (unsigned long long)r.runs, r.runs ? double(r.nanoseconds) / double(r.runs) : 0.0);
  }
}

}  // namespace
}  // namespace fm
