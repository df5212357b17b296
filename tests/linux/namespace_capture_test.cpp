// End to end in two network namespaces joined by a veth pair: the capture
// runs in one, two client programs there send TCP and UDP traffic to an
// echo server in the other (over connections of seconds and of a
// millisecond), and tshark on the same interface is the ground truth for
// every byte per program and peer. Real programs (curl, getent) resolve
// names through dnsmasq and open TLS connections to openssl s_server there,
// and the names read from that traffic are checked too.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <sstream>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/day_names.h"
#include "linux_test_support.h"
#include "platform/linux/kernel_connection_history.h"
#include "platform/linux/linux_capture.h"
#include "platform/linux/process_events.h"
#include "support/temp_folder.h"

namespace fm {
namespace {

using namespace std::chrono_literals;

constexpr const char* kClientRole = "FM_NETNS_CLIENT";
constexpr const char* kMomentaryKinds = "FM_NETNS_MOMENTARY";
constexpr const char* kServer4 = "192.0.2.2";
constexpr const char* kServer6 = "fd00:f10e::2";
constexpr uint16_t kTcpPort = 9000;
constexpr uint16_t kUdpPort = 9001;

// ---- the client programs (this test binary, copied under two names) ----

sockaddr_storage endpoint(const char* address, uint16_t port, socklen_t& length) {
  sockaddr_storage s{};
  if (std::strchr(address, ':')) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&s);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(port);
    inet_pton(AF_INET6, address, &a->sin6_addr);
    length = sizeof(sockaddr_in6);
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&s);
    a->sin_family = AF_INET;
    a->sin_port = htons(port);
    inet_pton(AF_INET, address, &a->sin_addr);
    length = sizeof(sockaddr_in);
  }
  return s;
}

int boundSocket(const char* server, int type, uint16_t localPort) {
  bool v6 = std::strchr(server, ':') != nullptr;
  int fd = socket(v6 ? AF_INET6 : AF_INET, type, 0);
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  socklen_t n;
  sockaddr_storage local = endpoint(v6 ? "::" : "0.0.0.0", localPort, n);
  if (bind(fd, reinterpret_cast<sockaddr*>(&local), n) != 0) _exit(10);
  return fd;
}

void readExactly(int fd, size_t count) {
  char buf[65536];
  while (count > 0) {
    ssize_t n = read(fd, buf, std::min(count, sizeof buf));
    if (n <= 0) _exit(11);
    count -= size_t(n);
  }
}

// One TCP connection: rounds of `chunk` bytes echoed back, `pause` apart.
void tcpSession(const char* server, uint16_t localPort, int rounds, size_t chunk,
                std::chrono::milliseconds pause) {
  int fd = boundSocket(server, SOCK_STREAM, localPort);
  socklen_t n;
  sockaddr_storage to = endpoint(server, kTcpPort, n);
  if (connect(fd, reinterpret_cast<sockaddr*>(&to), n) != 0) _exit(12);
  std::vector<char> data(chunk, 'x');
  for (int i = 0; i < rounds; ++i) {
    if (write(fd, data.data(), chunk) != ssize_t(chunk)) _exit(13);
    readExactly(fd, chunk);
    std::this_thread::sleep_for(pause);
  }
  close(fd);
}

// Datagrams from one unconnected socket, each answered by the echo.
void udpSession(const char* server, uint16_t localPort, int count, size_t size,
                std::chrono::milliseconds pause) {
  int fd = boundSocket(server, SOCK_DGRAM, localPort);
  socklen_t n;
  sockaddr_storage to = endpoint(server, kUdpPort, n);
  std::vector<char> data(size, 'u');
  for (int i = 0; i < count; ++i) {
    sendto(fd, data.data(), size, 0, reinterpret_cast<sockaddr*>(&to), n);
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 2000) == 1) {
      char buf[65536];
      recv(fd, buf, sizeof buf, 0);
    }
    std::this_thread::sleep_for(pause);
  }
  close(fd);
}

// Sockets that live a millisecond or two, as for a name lookup: each is
// gone before its first packet leaves the capture ring. kinds says which:
// "tcp", "udp" or both.
void momentarySockets(const char* server, uint16_t firstPort, int count, const std::string& kinds) {
  for (int i = 0; i < count; ++i) {
    for (int type : {SOCK_DGRAM, SOCK_STREAM}) {
      if (kinds.find(type == SOCK_STREAM ? "tcp" : "udp") == std::string::npos) continue;
      uint16_t port = uint16_t(firstPort + 2 * i + (type == SOCK_STREAM ? 1 : 0));
      int fd = boundSocket(server, type, port);
      socklen_t n;
      sockaddr_storage to = endpoint(server, type == SOCK_STREAM ? kTcpPort : kUdpPort, n);
      if (connect(fd, reinterpret_cast<sockaddr*>(&to), n) != 0) _exit(14);
      char data[120] = {'m'};
      if (write(fd, data, sizeof data) != ssize_t(sizeof data)) _exit(15);
      readExactly(fd, sizeof data);
      close(fd);
    }
    std::this_thread::sleep_for(30ms);
  }
}

// Client "one" uses local ports 41000-41999, client "two" 42000-42999.
int runClient(const std::string& role) {
  std::vector<std::thread> t;
  if (role == "one") {
    t.emplace_back([] { tcpSession(kServer4, 41000, 50, 2000, 50ms); });  // about 2.5 s
    t.emplace_back([] { tcpSession(kServer6, 41001, 30, 1500, 50ms); });  // about 1.5 s
    t.emplace_back([] { udpSession(kServer4, 41002, 25, 700, 50ms); });   // about 1.3 s
    t.emplace_back([] {
      for (uint16_t i = 0; i < 5; ++i) tcpSession(kServer4, uint16_t(41100 + i), 3, 5000, 100ms);
    });
  } else {
    t.emplace_back([] { tcpSession(kServer4, 42000, 25, 30000, 60ms); });  // about 1.5 s
    t.emplace_back([] {
      for (uint16_t i = 0; i < 8; ++i) tcpSession(kServer4, uint16_t(42100 + i), 1, 1000, 150ms);
    });
    t.emplace_back([] {
      for (uint16_t i = 0; i < 4; ++i) udpSession(kServer6, uint16_t(42200 + i), 3, 300, 40ms);
    });
    const char* momentary = std::getenv(kMomentaryKinds);
    std::string kinds = momentary ? momentary : "";
    t.emplace_back([kinds] { momentarySockets(kServer4, 42300, 10, kinds); });
    t.emplace_back([kinds] { momentarySockets(kServer6, 42400, 10, kinds); });
  }
  for (std::thread& th : t) th.join();
  return 0;
}

// A copied test binary started with the role set runs the client and
// nothing else.
const int clientHook = [] {
  const char* role = std::getenv(kClientRole);
  if (role) _exit(runClient(role));
  return 0;
}();

// ---- the test's own side ----

// Runs a shell command; its output goes nowhere unless it says where.
int run(const std::string& command, const std::string& output = "/dev/null") {
  int status = std::system((command + " >" + output + " 2>/dev/null").c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Two namespaces and the veth pair between them, removed on every way out.
class Namespaces {
 public:
  Namespaces()
      : a_("fm-mon-" + std::to_string(getpid())), b_("fm-srv-" + std::to_string(getpid())) {}
  ~Namespaces() {
    run("ip netns del " + a_);
    run("ip netns del " + b_);
  }
  std::string make() {
    const std::vector<std::string> steps = {
        "ip netns add " + a_,
        "ip netns add " + b_,
        "ip link add fmveth0 netns " + a_ + " type veth peer name fmveth1 netns " + b_,
        "ip -n " + a_ + " link set lo up",
        "ip -n " + b_ + " link set lo up",
        "ip -n " + a_ + " addr add 192.0.2.1/24 dev fmveth0",
        "ip -n " + b_ + " addr add 192.0.2.2/24 dev fmveth1",
        "ip -n " + a_ + " addr add fd00:f10e::1/64 dev fmveth0 nodad",
        "ip -n " + b_ + " addr add fd00:f10e::2/64 dev fmveth1 nodad",
        "ip -n " + a_ + " link set fmveth0 up",
        "ip -n " + b_ + " link set fmveth1 up",
    };
    for (const std::string& s : steps) {
      if (run(s) != 0) return "failed: " + s;
    }
    return "";
  }
  const std::string& monitorSide() const { return a_; }
  const std::string& serverSide() const { return b_; }
  static int open(const std::string& name) {
    return ::open(("/run/netns/" + name).c_str(), O_RDONLY | O_CLOEXEC);
  }

 private:
  std::string a_, b_;
};

// Runs f on a thread that has entered the namespace.
template <class F>
auto inNamespace(const std::string& name, F f) {
  return std::async(std::launch::async, [name, f]() mutable {
    int fd = Namespaces::open(name);
    if (fd < 0 || setns(fd, CLONE_NEWNET) != 0) throw std::runtime_error("setns " + name);
    close(fd);
    return f();
  });
}

// The echo server of the other namespace: TCP on both families, UDP.
class EchoServer {
 public:
  bool start(const std::string& ns) {
    ready_ = inNamespace(ns, [this] { return listenAll(); }).get();
    if (!ready_) return false;
    main_ = std::thread([this] { serve(); });
    return true;
  }
  ~EchoServer() {
    stop_ = true;
    if (main_.joinable()) main_.join();
    for (int fd : fds_) close(fd);
  }

 private:
  bool listenAll() {
    for (const char* address : {kServer4, kServer6}) {
      socklen_t n;
      sockaddr_storage s = endpoint(address, kTcpPort, n);
      int fd = socket(s.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
      int one = 1;
      setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
      if (bind(fd, reinterpret_cast<sockaddr*>(&s), n) != 0 || listen(fd, 64) != 0) return false;
      fds_.push_back(fd);
      s = endpoint(address, kUdpPort, n);
      fd = socket(s.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      if (bind(fd, reinterpret_cast<sockaddr*>(&s), n) != 0) return false;
      fds_.push_back(fd);
      udp_.push_back(fd);
    }
    return true;
  }
  void serve() {
    std::vector<std::thread> sessions;
    while (!stop_) {
      std::vector<pollfd> p;
      for (int fd : fds_) p.push_back({fd, POLLIN, 0});
      if (poll(p.data(), p.size(), 100) <= 0) continue;
      for (const pollfd& e : p) {
        if (!(e.revents & POLLIN)) continue;
        if (std::find(udp_.begin(), udp_.end(), e.fd) != udp_.end()) {
          char buf[65536];
          sockaddr_storage from{};
          socklen_t n = sizeof from;
          ssize_t got = recvfrom(e.fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &n);
          if (got > 0) sendto(e.fd, buf, size_t(got), 0, reinterpret_cast<sockaddr*>(&from), n);
          continue;
        }
        int c = accept4(e.fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) continue;
        sessions.emplace_back([c] {
          char buf[65536];
          ssize_t got;
          while ((got = read(c, buf, sizeof buf)) > 0) {
            for (ssize_t off = 0; off < got;) {
              ssize_t w = write(c, buf + off, size_t(got - off));
              if (w <= 0) break;
              off += w;
            }
          }
          close(c);
        });
      }
    }
    for (std::thread& s : sessions) s.join();
  }
  std::vector<int> fds_, udp_;
  std::atomic<bool> stop_{false};
  bool ready_ = false;
  std::thread main_;
};

pid_t spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env,
            const std::string& ns, const std::string& errFile) {
  std::vector<char*> args, envp;
  std::vector<std::string> a = argv, e = env;
  for (std::string& s : a) args.push_back(s.data());
  args.push_back(nullptr);
  for (std::string& s : e) envp.push_back(s.data());
  envp.push_back(nullptr);
  int nsfd = Namespaces::open(ns);
  int err = ::open(errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  pid_t pid = fork();
  if (pid == 0) {
    if (nsfd < 0 || setns(nsfd, CLONE_NEWNET) != 0) _exit(120);
    int null = ::open("/dev/null", O_RDWR);
    dup2(null, 0);
    dup2(null, 1);
    dup2(err, 2);
    execve(args[0], args.data(), envp.data());
    _exit(127);
  }
  close(nsfd);
  close(err);
  return pid;
}

int waitExit(pid_t pid) {
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

std::string findProgram(const char* name) {
  for (const char* dir : {"/usr/bin", "/usr/sbin", "/bin", "/usr/local/bin"}) {
    std::string p = std::string(dir) + "/" + name;
    if (access(p.c_str(), X_OK) == 0) return p;
  }
  return "";
}

// tshark writing truthFile on the monitor side's interface: its process id
// once it says it captures, else -1 (its words are in tshark.err).
pid_t startTruthCapture(const std::string& tshark, Namespaces& ns, test::TempFolder& work,
                        const std::string& truthFile) {
  pid_t capture = spawn({tshark, "-i", "fmveth0", "-p", "-q", "-F", "pcap", "-w", truthFile},
                        {"PATH=/usr/bin:/bin"}, ns.monitorSide(), work.at("tshark.err"));
  for (int i = 0; i < 200; ++i) {
    std::this_thread::sleep_for(50ms);
    if (work.read("tshark.err").find("Capturing on") != std::string::npos) return capture;
  }
  return -1;
}

// The capture started in the monitor side's namespace, given a moment to
// open its ring.
Result<std::unique_ptr<LinuxCapture>> startCaptureIn(Namespaces& ns, Monitor& monitor,
                                                     const CaptureSettings& settings) {
  auto started = inNamespace(ns.monitorSide(), [&] {
                   return startLinuxCapture(monitor, settings);
                 }).get();
  if (started.ok()) std::this_thread::sleep_for(300ms);
  return started;
}

struct Counts {
  uint64_t up = 0, down = 0;
};

// The whole run: namespaces, ground truth, the capture with these
// settings, the two clients (client two also with momentary sockets of the
// kinds given), and the comparison.
void countsEveryByteAsTsharkSees(const CaptureSettings& settings, const std::string& momentary) {
  std::string tshark = findProgram("tshark");
  ASSERT_FALSE(tshark.empty()) << "tshark is missing: scripts/test installs it";
  Namespaces ns;
  std::string made = ns.make();
  ASSERT_EQ(made, "") << "the namespaces could not be made";

  test::TempFolder work;
  EchoServer server;
  ASSERT_TRUE(server.start(ns.serverSide()));

  // Ground truth first: tshark on the monitor side's interface.
  std::string truthFile = work.at("truth.pcap");
  pid_t capture = startTruthCapture(tshark, ns, work, truthFile);
  ASSERT_GT(capture, 0) << work.read("tshark.err");

  SystemClock clock;
  auto monitor = Monitor::newMonitor(work.at("history"), clock);
  Result<std::unique_ptr<LinuxCapture>> started = startCaptureIn(ns, *monitor, settings);
  ASSERT_TRUE(started.ok()) << started.text();
  std::unique_ptr<LinuxCapture> live = std::move(started.value());

  // Two programs of their own names.
  std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  std::map<std::string, std::string> programs;
  for (const char* role : {"one", "two"}) {
    std::string copy = work.at(std::string("fm-client-") + role);
    std::filesystem::copy_file(self, copy);
    std::filesystem::permissions(copy, std::filesystem::perms::owner_all);
    programs[role] = copy;
  }
  pid_t one = spawn({programs["one"]}, {std::string(kClientRole) + "=one"}, ns.monitorSide(),
                    work.at("one.err"));
  std::vector<std::string> twoEnv = {std::string(kClientRole) + "=two",
                                     std::string(kMomentaryKinds) + "=" + momentary};
  pid_t two = spawn({programs["two"]}, twoEnv, ns.monitorSide(), work.at("two.err"));
  EXPECT_EQ(waitExit(one), 0) << work.read("one.err");
  EXPECT_EQ(waitExit(two), 0) << work.read("two.err");

  // Let the last frames of both captures arrive, then stop both: tshark
  // last and a moment later, so that it has read all the monitor counted
  // (what is still in its ring when it is interrupted is lost to it).
  std::this_thread::sleep_for(700ms);
  live->stop();
  uint64_t drops = live->drops();
  // This kernel loads the counting filter: with it, packets are counted in
  // the kernel, and only a connection's first ones (and its opening and
  // closing) reach the ring. These clients' connections are short: a
  // quarter of their packets is counted there.
  EXPECT_EQ(live->countsInKernel(), settings.kernelCounting);
  const uint64_t frames = live->frames(), inKernel = live->kernelPackets();
  std::printf("frames through the ring: %llu; counted in the kernel: %llu\n",
              (unsigned long long)frames, (unsigned long long)inKernel);
  if (settings.kernelCounting) {
    EXPECT_GT(inKernel, frames / 8);
  } else {
    EXPECT_EQ(inKernel, 0u);
  }
  std::this_thread::sleep_for(500ms);
  kill(capture, SIGINT);
  waitExit(capture);

  // tshark's IP lengths per program (by local port) and peer.
  std::string fields = work.at("truth.txt");
  ASSERT_EQ(run(tshark + " -r " + truthFile +
                " -T fields -E separator=/t -E occurrence=f -e ip.src -e ipv6.src"
                " -e tcp.srcport -e tcp.dstport -e udp.srcport -e udp.dstport"
                " -e ip.len -e ipv6.plen -e ip.dst -e ipv6.dst",
                fields),
            0);
  std::map<std::string, std::map<std::string, Counts>> truth;  // program -> peer -> bytes
  uint64_t truthTotal = 0;
  std::ifstream in(fields);
  std::string line;
  while (std::getline(in, line)) {
    std::vector<std::string> f = test::tabFields(line, 10);
    std::string src = !f[0].empty() ? f[0] : f[1];
    std::string dst = !f[8].empty() ? f[8] : f[9];
    if (src.empty()) continue;  // not IP
    uint64_t length = !f[6].empty() ? std::stoull(f[6]) : 40 + std::stoull(f[7]);
    truthTotal += length;
    bool outbound = src == "192.0.2.1" || src == "fd00:f10e::1";
    std::string sport = !f[2].empty() ? f[2] : f[4];
    std::string dport = !f[3].empty() ? f[3] : f[5];
    std::string localPort = outbound ? sport : dport;
    std::string program = localPort.size() == 5 && localPort[0] == '4' && localPort[1] == '1'
                              ? "fm-client-one"
                          : localPort.size() == 5 && localPort[0] == '4' && localPort[1] == '2'
                              ? "fm-client-two"
                              : "other";
    Counts& c = truth[program][outbound ? dst : src];
    (outbound ? c.up : c.down) += length;
  }
  ASSERT_FALSE(truth["fm-client-one"].empty()) << work.read("truth.txt").substr(0, 2000)
                                               << work.read("tshark.err");
  ASSERT_FALSE(truth["fm-client-two"].empty());

  Monitor::Fields counted = monitor->locked([](Monitor::Fields& f) { return f; });
  EXPECT_EQ(drops, 0u);
  // tshark ran a little longer, and may have seen a few more neighbour
  // discovery packets; it never saw fewer.
  EXPECT_LE(counted.total.Up + counted.total.Down, truthTotal);
  for (const char* program : {"fm-client-one", "fm-client-two"}) {
    const Process* found = nullptr;
    for (const auto& [key, p] : counted.processes) {
      if (p.Name == program) {
        EXPECT_EQ(found, nullptr) << "one record per run of " << program;
        found = &p;
      }
    }
    ASSERT_NE(found, nullptr) << program;
    EXPECT_EQ(found->Path, programs[std::string(program).substr(10)]);
    for (const auto& [peer, want] : truth[program]) {
      auto got = found->Peers.find(peer);
      ASSERT_NE(got, found->Peers.end()) << program << " " << peer;
      EXPECT_EQ(got->second.Up, want.up) << program << " to " << peer;
      EXPECT_EQ(got->second.Down, want.down) << program << " from " << peer;
    }
    EXPECT_EQ(found->Peers.size(), truth[program].size());
  }
  uint64_t unknown = 0;
  if (auto it = counted.processes.find("unknown"); it != counted.processes.end()) {
    unknown = it->second.Up + it->second.Down;
  }
  double share = truthTotal ? 100.0 * double(unknown) / double(truthTotal) : 0;
  std::printf("未归属流量: %llu of %llu bytes (%.3f%%); drops: %llu\n",
              (unsigned long long)unknown, (unsigned long long)truthTotal, share,
              (unsigned long long)drops);
  EXPECT_LE(share, 1.0);
}

// Millisecond sockets can only be attributed through the parts of the
// connection history this kernel can load.
std::string momentaryKinds() {
  std::string momentary;
  if (auto history = KernelConnectionHistory::open()) {
    if (history.value()->watchesTcp()) momentary += "tcp ";
    if (history.value()->watchesUdp()) momentary += "udp ";
  }
  std::printf("momentary sockets: %s\n", momentary.empty() ? "none" : momentary.c_str());
  return momentary;
}

TEST(NamespaceCapture, CountsEveryByteOfTwoProgramsPerPeerAsTsharkSeesIt) {
  if (geteuid() != 0) {
    GTEST_SKIP() << "跳过：网络命名空间测试需要 root 权限 (ip netns needs root)";
  }
  countsEveryByteAsTsharkSees(CaptureSettings(), momentaryKinds());
}

// Without the kernel's counts: every packet's headers through the ring.
TEST(NamespaceCapture, CountsEveryByteThroughTheRingAlone) {
  if (geteuid() != 0) {
    GTEST_SKIP() << "跳过：网络命名空间测试需要 root 权限 (ip netns needs root)";
  }
  CaptureSettings settings;
  settings.kernelCounting = false;
  countsEveryByteAsTsharkSees(settings, momentaryKinds());
}

// Without the BPF programs: owners through /proc alone.
TEST(NamespaceCapture, CountsEveryByteThroughProcAlone) {
  if (geteuid() != 0) {
    GTEST_SKIP() << "跳过：网络命名空间测试需要 root 权限 (ip netns needs root)";
  }
  CaptureSettings settings;
  settings.kernelPrograms = false;
  countsEveryByteAsTsharkSees(settings, "");
}

// ---- short-lived programs as a user starts them ----

constexpr uint16_t kHttpPort = 8080;
constexpr size_t kPageBytes = 20000;

// An HTTP server of one page in the other namespace, for curl.
class PageServer {
 public:
  bool start(const std::string& ns) {
    listener_ = inNamespace(ns, [] {
                  socklen_t n;
                  sockaddr_storage s = endpoint(kServer4, kHttpPort, n);
                  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
                  int one = 1;
                  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
                  if (bind(fd, reinterpret_cast<sockaddr*>(&s), n) != 0 || listen(fd, 64) != 0) {
                    close(fd);
                    return -1;
                  }
                  return fd;
                }).get();
    if (listener_ < 0) return false;
    main_ = std::thread([this] { serve(); });
    return true;
  }
  ~PageServer() {
    stop_ = true;
    if (main_.joinable()) main_.join();
    if (listener_ >= 0) close(listener_);
  }

 private:
  void serve() {
    std::string page = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(kPageBytes) +
                       "\r\nConnection: close\r\n\r\n" + std::string(kPageBytes, 'p');
    while (!stop_) {
      pollfd p{listener_, POLLIN, 0};
      if (poll(&p, 1, 100) <= 0) continue;
      int c = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      std::string request;
      char buf[4096];
      ssize_t got;
      while (request.find("\r\n\r\n") == std::string::npos &&
             (got = read(c, buf, sizeof buf)) > 0) {
        request.append(buf, size_t(got));
      }
      for (size_t off = 0; off < page.size();) {
        ssize_t w = write(c, page.data() + off, page.size() - off);
        if (w <= 0) break;
        off += size_t(w);
      }
      close(c);
    }
  }
  int listener_ = -1;
  std::atomic<bool> stop_{false};
  std::thread main_;
};

// Under the sanitizers each look at a new process costs several times what
// it does in the real build, and the watch that stands in for the kernel's
// programs falls behind programs that live milliseconds: its shares are a
// property of the real build (the runs still go through every part).
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
#else
constexpr bool kSanitized = false;
#endif

// 40 runs of curl fetching a page from the other namespace, then 40 runs
// of python3 that each send one datagram and end: with the kernel's
// programs at least 95% of their bytes (as tshark counts them) must be
// under their names, never more than one record per run. Most of them end
// before their owner can be found: the kernel's programs remember them, or,
// through /proc alone, the watch on new processes while they are young.
// Forty of each make the share exact to a run in forty.
constexpr uint32_t kRuns = 40;

void shortLivedProgramsKeepTheirNames(const CaptureSettings& settings) {
  std::string tshark = findProgram("tshark");
  std::string curl = findProgram("curl");
  std::string python = findProgram("python3");
  ASSERT_FALSE(tshark.empty()) << "tshark is missing: scripts/test installs it";
  ASSERT_FALSE(curl.empty()) << "curl is missing: scripts/test installs it";
  ASSERT_FALSE(python.empty()) << "python3 is missing: scripts/test installs it";
  Namespaces ns;
  ASSERT_EQ(ns.make(), "") << "the namespaces could not be made";
  test::TempFolder work;
  EchoServer echo;
  ASSERT_TRUE(echo.start(ns.serverSide()));
  PageServer pages;
  ASSERT_TRUE(pages.start(ns.serverSide()));

  // Ground truth first: tshark on the monitor side's interface.
  std::string truthFile = work.at("truth.pcap");
  pid_t capture = startTruthCapture(tshark, ns, work, truthFile);
  ASSERT_GT(capture, 0) << work.read("tshark.err");

  SystemClock clock;
  auto monitor = Monitor::newMonitor(work.at("history"), clock);
  Result<std::unique_ptr<LinuxCapture>> started = startCaptureIn(ns, *monitor, settings);
  ASSERT_TRUE(started.ok()) << started.text();
  std::unique_ptr<LinuxCapture> live = std::move(started.value());

  const std::string url = std::string("http://") + kServer4 + ":" + std::to_string(kHttpPort) + "/";
  const std::string send = std::string("import socket\n") +
                           "s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)\n"
                           "s.sendto(b'd' * 1200, ('" + kServer4 + "', " +
                           std::to_string(kUdpPort) + "))\n";
  const std::vector<std::string> env = {"PATH=/usr/bin:/bin", "LANG=C"};
  for (uint32_t i = 0; i < kRuns; ++i) {
    pid_t run = spawn({curl, "-s", "-o", "/dev/null", url}, env, ns.monitorSide(),
                      work.at("curl.err"));
    ASSERT_EQ(waitExit(run), 0) << work.read("curl.err");
  }
  for (uint32_t i = 0; i < kRuns; ++i) {
    pid_t run = spawn({python, "-c", send}, env, ns.monitorSide(), work.at("python.err"));
    ASSERT_EQ(waitExit(run), 0) << work.read("python.err");
  }
  std::this_thread::sleep_for(700ms);
  live->stop();
  kill(capture, SIGINT);
  waitExit(capture);

  // tshark's IP lengths of the page fetches and of the datagrams and their echoes.
  std::string fields = work.at("truth.txt");
  ASSERT_EQ(run(tshark + " -r " + truthFile +
                " -T fields -E separator=/t -E occurrence=f -e ip.proto -e tcp.srcport"
                " -e tcp.dstport -e udp.srcport -e udp.dstport -e ip.len",
                fields),
            0);
  uint64_t truthCurl = 0, truthPython = 0;
  std::ifstream in(fields);
  std::string line;
  const std::string http = std::to_string(kHttpPort), udp = std::to_string(kUdpPort);
  while (std::getline(in, line)) {
    std::vector<std::string> f = test::tabFields(line, 6);
    if (f[5].empty()) continue;  // not IPv4
    // An ICMP error quotes the datagram it answers: not the program's.
    if (f[0] == "6" && (f[1] == http || f[2] == http)) truthCurl += std::stoull(f[5]);
    if (f[0] == "17" && (f[3] == udp || f[4] == udp)) truthPython += std::stoull(f[5]);
  }
  ASSERT_GT(truthCurl, kRuns * kPageBytes);
  ASSERT_GE(truthPython, kRuns * 1228u);  // each datagram, most echoes too

  Monitor::Fields counted = monitor->locked([](Monitor::Fields& f) { return f; });
  uint64_t namedCurl = 0, namedPython = 0, runsCurl = 0, runsPython = 0, attributed = 0;
  for (const auto& [key, p] : counted.processes) {
    if (key != kUnknownKey) attributed += p.Up + p.Down;
    if (p.Name == "curl") {
      namedCurl += p.Up + p.Down;
      ++runsCurl;
    } else if (p.Name.rfind("python3", 0) == 0) {
      namedPython += p.Up + p.Down;
      ++runsPython;
    }
  }
  double curlShare = 100.0 * double(namedCurl) / double(truthCurl);
  double pythonShare = 100.0 * double(namedPython) / double(truthPython);
  std::printf("under curl: %llu of %llu bytes (%.1f%%, %llu runs); under python3…: %llu of %llu "
              "bytes (%.1f%%, %llu runs)\n",
              (unsigned long long)namedCurl, (unsigned long long)truthCurl, curlShare,
              (unsigned long long)runsCurl, (unsigned long long)namedPython,
              (unsigned long long)truthPython, pythonShare, (unsigned long long)runsPython);
  if (settings.kernelPrograms) {
    EXPECT_GE(curlShare, 95.0);
    EXPECT_GE(pythonShare, 95.0);
  } else {
    // Through /proc alone the watch on young processes races the programs
    // themselves: a socket that opens and closes between two looks is
    // missed. Where the thread wakes on time (its looks 0.1 ms apart) it
    // names 95-100% of their bytes, on a quiet machine or beside a parallel
    // build; on a virtual machine whose processors wake late (1-2 ms
    // between looks) as little as 60%, beside a parallel test run as
    // little as half. The bars here are what it gives even then, far above
    // the few percent without it; what it names, it names right.
    double named = attributed ? 100.0 * double(namedCurl + namedPython) / double(attributed) : 100;
    std::printf("attributed to a process: %llu bytes, %.1f%% of them under the names\n",
                (unsigned long long)attributed, named);
    EXPECT_GE(named, 95.0);
    if (!kSanitized) {
      EXPECT_GE(curlShare, 25.0);
      EXPECT_GE(pythonShare, 25.0);
    }
  }
  EXPECT_LE(runsCurl, kRuns);  // never two records for one run
  EXPECT_LE(runsPython, kRuns);
}

TEST(NamespaceCapture, ShortLivedProgramsKeepTheirNames) {
  if (geteuid() != 0) {
    GTEST_SKIP() << "跳过：网络命名空间测试需要 root 权限 (ip netns needs root)";
  }
  shortLivedProgramsKeepTheirNames(CaptureSettings());
}

TEST(NamespaceCapture, ShortLivedProgramsKeepTheirNamesThroughProcAlone) {
  if (geteuid() != 0) {
    GTEST_SKIP() << "跳过：网络命名空间测试需要 root 权限 (ip netns needs root)";
  }
  // The new processes are seen through the kernel's process events.
  auto events = ProcessEventSocket::open();
  ASSERT_TRUE(events) << events.text();
  events.value().reset();
  CaptureSettings settings;
  settings.kernelPrograms = false;
  shortLivedProgramsKeepTheirNames(settings);
}


// ---- names read from the traffic: DNS answers and TLS hellos ----

constexpr const char* kResolver = "192.0.2.53";
constexpr const char* kResolvedServer = "192.0.2.2";  // reached by a name the resolver gave
constexpr const char* kDirectServer = "192.0.2.3";    // reached by a name no resolver gave
constexpr const char* kLookedUpOnly = "192.0.2.4";    // resolved, never contacted
constexpr const char* kQuicServer = "192.0.2.5";      // reached over QUIC by a name in /etc/hosts
constexpr const char* kTlsPort = "4433";
constexpr const char* kQuicPort = "4434";

// Until something in the namespace listens on the port (ss's filter words:
// "-Hltn" or "-Hlun"), at most five seconds.
bool listening(const std::string& ns, const std::string& kind, const std::string& port) {
  for (int i = 0; i < 100; ++i) {
    if (run("ip netns exec " + ns + " ss " + kind + " sport = :" + port + " | grep -q .") == 0) {
      return true;
    }
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

// Stops a process started here and reaps it.
void stopProcess(pid_t pid) {
  if (pid <= 0) return;
  kill(pid, SIGTERM);
  waitExit(pid);
}

// One hello whose segments tshark put together: the name it gives and the
// count of segments it spanned (1 when it came whole).
std::map<std::string, int> helloSegments(const std::string& tshark, const std::string& pcap,
                                         test::TempFolder& work) {
  std::map<std::string, int> out;
  std::string fields = work.at("hellos.txt");
  if (run(tshark + " -r " + pcap + " -o tcp.desegment_tcp_streams:TRUE -Y tls.handshake.type==1" +
              " -T fields -E separator=/t -e tls.handshake.extensions_server_name" +
              " -e tcp.segment.count",
          fields) != 0) {
    return out;
  }
  std::ifstream in(fields);
  std::string line;
  while (std::getline(in, line)) {
    const size_t tab = line.find('\t');
    std::string name = line.substr(0, tab);
    std::string count = tab == std::string::npos ? "" : line.substr(tab + 1);
    out[name] = std::max(out[name], count.empty() ? 1 : std::stoi(count));
  }
  return out;
}

// In the other namespace a resolver (dnsmasq) and a TLS server (openssl
// s_server) on two addresses; on the monitor side, with the resolver in a
// resolv.conf of their own, getent resolves a name that is never contacted,
// one copy of curl resolves its server's name and fetches a page over TLS,
// and another reaches the other address by a name given on its command line
// (--resolve), so that only its hello names it; ngtcp2's client reaches a
// third address over QUIC by a name from an /etc/hosts of its own, so that
// only its Initial names it. The route's small MSS and no segmentation
// offload make every TLS hello span several segments. The names come out as
// api/names gives them; the bytes still as tshark counts them.
TEST(NamespaceCapture, NamesPeersFromDnsAnswersTlsHellosAndQuicInitials) {
  if (geteuid() != 0) {
    GTEST_SKIP() << "跳过：网络命名空间测试需要 root 权限 (ip netns needs root)";
  }
  std::string tshark = findProgram("tshark");
  std::string curl = findProgram("curl");
  std::string openssl = findProgram("openssl");
  std::string dnsmasq = findProgram("dnsmasq");
  std::string getent = findProgram("getent");
  std::string unshare = findProgram("unshare");
  std::string quicServer = findProgram("gtlsserver");
  std::string quicClient = findProgram("gtlsclient");
  for (const std::string* p :
       {&tshark, &curl, &openssl, &dnsmasq, &getent, &unshare, &quicServer, &quicClient}) {
    ASSERT_FALSE(p->empty()) << "a program is missing: scripts/test installs them";
  }
  Namespaces ns;
  ASSERT_EQ(ns.make(), "") << "the namespaces could not be made";
  const std::string& a = ns.monitorSide();
  const std::string& b = ns.serverSide();
  for (const std::string& s : {
           "ip -n " + b + " addr add " + kResolver + "/24 dev fmveth1",
           "ip -n " + b + " addr add " + kDirectServer + "/24 dev fmveth1",
           "ip -n " + b + " addr add " + kQuicServer + "/24 dev fmveth1",
           // Segments of at most 200 bytes from the monitor side, each a packet.
           "ip -n " + b + " route replace 192.0.2.0/24 dev fmveth1 src 192.0.2.2 advmss 200",
           "ip -n " + a + " link set fmveth0 gso_max_segs 1 gso_max_size 1500",
       }) {
    ASSERT_EQ(run(s), 0) << s;
  }
  test::TempFolder work;
  ASSERT_EQ(run(openssl + " req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=fm.test" +
                " -keyout " + work.at("key.pem") + " -out " + work.at("cert.pem")),
            0);
  const std::vector<std::string> env = {"PATH=/usr/bin:/bin:/usr/sbin", "LANG=C"};
  pid_t resolver = spawn({dnsmasq, "-k", "--conf-file=/dev/null", "--no-resolv", "--no-hosts",
                          "--bind-interfaces", std::string("--listen-address=") + kResolver,
                          "--user=root", "--pid-file=" + work.at("dnsmasq.pid"),
                          std::string("--host-record=resolved.fm.test,") + kResolvedServer,
                          std::string("--host-record=looked-up.fm.test,") + kLookedUpOnly},
                         env, b, work.at("dnsmasq.err"));
  pid_t tls = spawn({openssl, "s_server", "-4", "-accept", kTlsPort, "-cert", work.at("cert.pem"),
                     "-key", work.at("key.pem"), "-www", "-quiet"},
                    env, b, work.at("s_server.err"));
  pid_t quic = spawn({quicServer, "-q", kQuicServer, kQuicPort, work.at("key.pem"),
                      work.at("cert.pem")},
                     env, b, work.at("gtlsserver.err"));
  struct Stop {
    std::vector<pid_t> pids;
    ~Stop() {
      for (pid_t p : pids) stopProcess(p);
    }
  } stop{{resolver, tls, quic}};
  ASSERT_TRUE(listening(b, "-Hlun", "53")) << work.read("dnsmasq.err");
  ASSERT_TRUE(listening(b, "-Hltn", kTlsPort)) << work.read("s_server.err");
  ASSERT_TRUE(listening(b, "-Hlun", kQuicPort)) << work.read("gtlsserver.err");

  std::string truthFile = work.at("truth.pcap");
  pid_t capture = startTruthCapture(tshark, ns, work, truthFile);
  ASSERT_GT(capture, 0) << work.read("tshark.err");
  SystemClock clock;
  auto monitor = Monitor::newMonitor(work.at("history"), clock);
  Result<std::unique_ptr<LinuxCapture>> started = startCaptureIn(ns, *monitor, CaptureSettings());
  ASSERT_TRUE(started.ok()) << started.text();
  std::unique_ptr<LinuxCapture> live = std::move(started.value());
  // A sample a second, as the program's tick takes: a connection's name
  // reaches its pair when its packets, which wait for their owner, are counted.
  std::atomic<bool> sampling{true};
  std::thread ticks([&] {
    while (sampling) {
      std::this_thread::sleep_for(1s);
      monitor->sample();
    }
  });
  struct Join {
    std::atomic<bool>& on;
    std::thread& t;
    ~Join() {
      on = false;
      if (t.joinable()) t.join();
    }
  } joinTicks{sampling, ticks};

  // The programs under names of their own; the resolver in their own view
  // of /etc/resolv.conf.
  std::string resolving = work.at("fm-resolving"), direct = work.at("fm-direct");
  std::string quicking = work.at("fm-quic");
  std::filesystem::copy_file(curl, resolving);
  std::filesystem::copy_file(curl, direct);
  std::filesystem::copy_file(quicClient, quicking);
  work.write("resolv.conf", std::string("nameserver ") + kResolver + "\n");
  work.write("hosts", std::string(kQuicServer) + " quic.fm.test\n");
  // The command with a file of its own in place of one under /etc.
  auto withOwn = [&](const std::string& file, const std::string& command) {
    return std::vector<std::string>{unshare, "-m", "sh", "-c",
                                    "mount --bind " + work.at(file) + " /etc/" + file +
                                        " && exec " + command};
  };
  auto withResolver = [&](const std::string& command) { return withOwn("resolv.conf", command); };
  pid_t lookup = spawn(withResolver(getent + " ahostsv4 looked-up.fm.test"), env, a,
                       work.at("getent.err"));
  EXPECT_EQ(waitExit(lookup), 0) << work.read("getent.err");
  const std::string url = std::string("https://resolved.fm.test:") + kTlsPort + "/";
  pid_t first = spawn(withResolver(resolving + " -sk -o /dev/null " + url), env, a,
                      work.at("resolving.err"));
  EXPECT_EQ(waitExit(first), 0) << work.read("resolving.err");
  pid_t second = spawn({direct, "-sk", "-o", "/dev/null", "--resolve",
                        std::string("direct.fm.test:") + kTlsPort + ":" + kDirectServer,
                        std::string("https://direct.fm.test:") + kTlsPort + "/"},
                       env, a, work.at("direct.err"));
  EXPECT_EQ(waitExit(second), 0) << work.read("direct.err");
  const std::string quicUrl = std::string("https://quic.fm.test:") + kQuicPort + "/";
  pid_t third = spawn(withOwn("hosts", quicking + " -q --exit-on-all-streams-close quic.fm.test " +
                                           kQuicPort + " " + quicUrl),
                      env, a, work.at("quic.err"));
  EXPECT_EQ(waitExit(third), 0) << work.read("quic.err");

  std::this_thread::sleep_for(700ms);
  live->stop();
  sampling = false;
  ticks.join();
  monitor->sample();
  uint64_t drops = live->drops();
  kill(capture, SIGINT);
  waitExit(capture);
  EXPECT_EQ(drops, 0u);

  // Both hellos came in pieces, as tshark put them together.
  std::map<std::string, int> hellos = helloSegments(tshark, truthFile, work);
  EXPECT_GE(hellos["resolved.fm.test"], 2) << work.read("hellos.txt");
  EXPECT_GE(hellos["direct.fm.test"], 2) << work.read("hellos.txt");

  Monitor::Fields counted = monitor->locked([](Monitor::Fields& f) { return f; });
  auto keyOf = [&](const std::string& program) {
    for (const auto& [key, p] : counted.processes) {
      if (p.Name == program) return key;
    }
    return std::string();
  };
  const std::string resolvingKey = keyOf("fm-resolving"), directKey = keyOf("fm-direct");
  const std::string quicKey = keyOf("fm-quic");
  ASSERT_FALSE(resolvingKey.empty());
  ASSERT_FALSE(directKey.empty());
  ASSERT_FALSE(quicKey.empty());

  Monitor::DayNamesCopy names = monitor->names();
  nlohmann::json answer = nlohmann::json::parse(encodeNames(names.day, names.names));
  SCOPED_TRACE(answer.dump());
  EXPECT_EQ(answer["names"][kLookedUpOnly], "looked-up.fm.test");  // from the DNS answer alone
  EXPECT_EQ(answer["names"][kResolvedServer], "resolved.fm.test");
  EXPECT_EQ(answer["names"][kDirectServer], "direct.fm.test");
  EXPECT_EQ(answer["connections"][resolvingKey][kResolvedServer], "resolved.fm.test");
  EXPECT_EQ(answer["connections"][directKey][kDirectServer], "direct.fm.test");
  EXPECT_EQ(answer["names"][kQuicServer], "quic.fm.test");
  EXPECT_EQ(answer["connections"][quicKey][kQuicServer], "quic.fm.test");
  EXPECT_EQ(answer["connections"].size(), 3u);  // the programs that opened TLS or QUIC connections

  // Every byte of the TLS and QUIC connections under their programs, as
  // tshark counts them.
  std::string fields = work.at("truth.txt");
  ASSERT_EQ(run(tshark + " -r " + truthFile +
                    " -T fields -E separator=/t -E occurrence=f -e ip.src -e ip.dst -e ip.len" +
                    " -Y 'tcp.port==" + kTlsPort + " or udp.port==" + kQuicPort + "'",
                fields),
            0);
  std::map<std::string, Counts> truth;
  std::ifstream in(fields);
  std::string line;
  while (std::getline(in, line)) {
    std::stringstream ss(line);
    std::string src, dst, length;
    std::getline(ss, src, '\t');
    std::getline(ss, dst, '\t');
    std::getline(ss, length, '\t');
    bool outbound = src == "192.0.2.1";
    Counts& c = truth[outbound ? dst : src];
    (outbound ? c.up : c.down) += std::stoull(length);
  }
  for (const auto& [key, peer] : {std::pair{resolvingKey, kResolvedServer},
                                  {directKey, kDirectServer},
                                  {quicKey, kQuicServer}}) {
    const Process& p = counted.processes.at(key);
    ASSERT_EQ(p.Peers.count(peer), 1u) << p.Name;
    EXPECT_EQ(p.Peers.at(peer).Up, truth[peer].up) << p.Name;
    EXPECT_EQ(p.Peers.at(peer).Down, truth[peer].down) << p.Name;
    EXPECT_GT(truth[peer].up, 0u);
  }
}

}  // namespace
}  // namespace fm
