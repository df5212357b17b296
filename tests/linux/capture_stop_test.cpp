// The stop of the live capture, in a network namespace of its own joined to
// another by a veth pair: the datagrams sent just before the stop, still in
// the kernel's ring (some in the block it has not handed over yet), are
// counted all the same.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "platform/linux/linux_capture.h"
#include "support/temp_folder.h"

namespace fm {
namespace {

using namespace std::chrono_literals;

int run(const std::string& command) {
  int status = std::system((command + " >/dev/null 2>&1").c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The capture's namespace (192.0.2.1, no IPv6, whose address discovery
// would add packets of its own) and the peer's (192.0.2.2), removed on
// every way out.
class TwoNamespaces {
 public:
  TwoNamespaces() : here_("fm-stop-" + std::to_string(getpid())), peer_(here_ + "-peer") {}
  ~TwoNamespaces() {
    run("ip netns del " + here_);
    run("ip netns del " + peer_);
  }
  std::string make() {
    const std::vector<std::string> steps = {
        "ip netns add " + here_,
        "ip netns add " + peer_,
        "ip netns exec " + here_ + " sysctl -qw net.ipv6.conf.all.disable_ipv6=1",
        "ip netns exec " + here_ + " sysctl -qw net.ipv6.conf.default.disable_ipv6=1",
        "ip link add fmstop0 netns " + here_ + " type veth peer name fmstop1 netns " + peer_,
        "ip -n " + here_ + " addr add 192.0.2.1/24 dev fmstop0",
        "ip -n " + peer_ + " addr add 192.0.2.2/24 dev fmstop1",
        "ip -n " + here_ + " link set fmstop0 up",
        "ip -n " + peer_ + " link set fmstop1 up",
    };
    for (const std::string& s : steps) {
      if (run(s) != 0) return "failed: " + s;
    }
    return "";
  }
  // Runs f on a thread that has entered the capture's namespace.
  template <class F>
  auto inside(F f) {
    return std::async(std::launch::async,
                      [name = here_, f]() mutable {
                        int fd = ::open(("/run/netns/" + name).c_str(), O_RDONLY | O_CLOEXEC);
                        if (fd < 0 || setns(fd, CLONE_NEWNET) != 0)
                          throw std::runtime_error("setns " + name);
                        close(fd);
                        return f();
                      })
        .get();
  }

 private:
  std::string here_, peer_;
};

constexpr size_t kPayload = 100;
constexpr size_t kIpLength = 20 + 8 + kPayload;

TEST(CaptureStop, CountsTheDatagramsSentJustBeforeIt) {
  if (geteuid() != 0) {
    GTEST_SKIP() << "跳过：网络命名空间测试需要 root 权限 (ip netns needs root)";
  }
  TwoNamespaces ns;
  ASSERT_EQ(ns.make(), "") << "the namespaces could not be made";
  test::TempFolder work;
  SystemClock clock;
  auto monitor = Monitor::newMonitor(work.at("history"), clock);
  Result<std::unique_ptr<LinuxCapture>> started =
      ns.inside([&] { return startLinuxCapture(*monitor, CaptureSettings()); });
  ASSERT_TRUE(started.ok()) << started.text();
  std::unique_ptr<LinuxCapture> live = std::move(started.value());

  int fd = ns.inside([] { return socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0); });
  ASSERT_GE(fd, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(9);  // nothing listens: the peer's replies are not what is counted
  inet_pton(AF_INET, "192.0.2.2", &to.sin_addr);
  char data[kPayload] = {'s'};
  auto send = [&] {
    return sendto(fd, data, sizeof data, 0, reinterpret_cast<sockaddr*>(&to), sizeof to) ==
           ssize_t(sizeof data);
  };
  // The first one waits for the peer's hardware address; then a burst, and
  // the stop right after it.
  ASSERT_TRUE(send());
  std::this_thread::sleep_for(300ms);
  constexpr int kBurst = 300;
  for (int i = 0; i < kBurst; ++i) ASSERT_TRUE(send());
  live->stop();
  close(fd);

  Monitor::Fields counted = monitor->locked([](Monitor::Fields& f) { return f; });
  uint64_t toPeer = 0;
  for (const auto& [key, p] : counted.processes) {
    if (auto peer = p.Peers.find("192.0.2.2"); peer != p.Peers.end()) toPeer += peer->second.Up;
  }
  EXPECT_EQ(toPeer, (kBurst + 1) * kIpLength);
  EXPECT_EQ(live->drops(), 0u);
}

}  // namespace
}  // namespace fm
