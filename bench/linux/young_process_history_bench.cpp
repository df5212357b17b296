// What watching new processes costs without the kernel's BPF programs: the
// watching thread's processor time while 100 processes start each second
// (the rate of a busy build), of three kinds: programs that end at once,
// programs that outlive their young time (looked at for all of it), and
// programs that open a TCP connection and send a UDP datagram, then end.
// The starts are made by another thread, and only they are watched; only
// the watching thread's time is counted. Needs root (the process events
// need CAP_NET_ADMIN).
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "platform/linux/young_process_history.h"

namespace fm {
namespace {

using namespace std::chrono_literals;

constexpr const char* kRole = "FM_BENCH_YOUNG_CLIENT";
constexpr int kStartsPerSecond = 100;

// The client: one TCP connection to the port with a few bytes, one
// datagram to it, and the end.
int runClient(uint16_t port) {
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int tcp = socket(AF_INET, SOCK_STREAM, 0);
  if (connect(tcp, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) return 1;
  char data[200] = {'b'};
  if (write(tcp, data, sizeof data) != ssize_t(sizeof data)) return 2;
  close(tcp);
  int udp = socket(AF_INET, SOCK_DGRAM, 0);
  sendto(udp, data, sizeof data, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  close(udp);
  return 0;
}

const int clientHook = [] {
  const char* role = std::getenv(kRole);
  if (role) _exit(runClient(uint16_t(std::atoi(role))));
  return 0;
}();

// A loopback TCP listener that takes and drops connections, and a UDP
// socket on the same port that drops datagrams.
class Sink {
 public:
  Sink() {
    tcp_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t n = sizeof a;
    bind(tcp_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(tcp_, 256);
    getsockname(tcp_, reinterpret_cast<sockaddr*>(&a), &n);
    port_ = ntohs(a.sin_port);
    udp_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    bind(udp_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    thread_ = std::thread([this] {
      char buf[512];
      while (!stop_) {
        pollfd p[2] = {{tcp_, POLLIN, 0}, {udp_, POLLIN, 0}};
        if (poll(p, 2, 50) <= 0) continue;
        if (p[0].revents) {
          int c = accept4(tcp_, nullptr, nullptr, SOCK_CLOEXEC);
          if (c >= 0) {
            while (read(c, buf, sizeof buf) > 0) {
            }
            close(c);
          }
        }
        if (p[1].revents) recv(udp_, buf, sizeof buf, MSG_DONTWAIT);
      }
    });
  }
  ~Sink() {
    stop_ = true;
    thread_.join();
    close(tcp_);
    close(udp_);
  }
  uint16_t port() const { return port_; }

 private:
  int tcp_ = -1, udp_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

enum Kind { kNone, kEndsAtOnce, kOutlivesYouth, kConnects };

// posix_spawn: its child shares this process's memory until the exec, so
// no page of the benchmark (the watching thread's among them) is made
// copy-on-write by the start, as a fork would.
pid_t start(Kind kind, const std::string& self, const std::string& env) {
  std::string program = kind == kEndsAtOnce      ? "/bin/true"
                        : kind == kOutlivesYouth ? "/bin/sleep"
                                                 : self;
  std::string three = "3";
  std::vector<char*> argv = {program.data()};
  if (kind == kOutlivesYouth) argv.push_back(three.data());
  argv.push_back(nullptr);
  std::string variable = env;
  char* envp[] = {variable.data(), nullptr};
  pid_t pid = -1;
  if (posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv.data(), envp) != 0) return -1;
  return pid;
}

void BM_YoungProcessWatching(benchmark::State& state) {
  // Only this benchmark's starts: others' on a shared machine would count.
  YoungProcessHistory::Options options;
  options.onlyChildrenOf = uint32_t(getpid());
  auto opened = YoungProcessHistory::open(options);
  if (!opened) {
    state.SkipWithError(opened.text().c_str());
    return;
  }
  YoungProcessHistory& history = *opened.value();
  Kind kind = Kind(state.range(0));
  Sink sink;
  char self[4096];
  ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) {
    state.SkipWithError("/proc/self/exe cannot be read");
    return;
  }
  const std::string program(self, size_t(n));
  const std::string env = std::string(kRole) + "=" + std::to_string(sink.port());
  std::vector<pid_t> children;
  uint64_t starts = 0;
  auto firstRounds = history.rounds();
  auto firstLooks = history.looks();
  auto firstReadings = history.tableReadings();
  auto firstTime = history.threadTime();
  auto began = std::chrono::steady_clock::now();
  for (auto _ : state) {
    // One second of starts, evenly spread.
    auto second = std::chrono::steady_clock::now();
    for (int i = 0; i < kStartsPerSecond && kind != kNone; ++i) {
      std::this_thread::sleep_until(second + i * 1s / kStartsPerSecond);
      pid_t child = start(kind, program, env);
      if (child < 0) {
        state.SkipWithError("posix_spawn failed");
        return;
      }
      children.push_back(child);
      ++starts;
      // Reap what has ended, without waiting.
      for (auto it = children.begin(); it != children.end();) {
        it = waitpid(*it, nullptr, WNOHANG) == *it ? children.erase(it) : it + 1;
      }
    }
    std::this_thread::sleep_until(second + 1s);
  }
  auto wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
  auto cpu = std::chrono::duration<double>(history.threadTime() - firstTime).count();
  state.counters["cpu_%"] = 100.0 * cpu / wall;
  state.counters["rounds/s"] = double(history.rounds() - firstRounds) / wall;
  state.counters["looks/s"] = double(history.looks() - firstLooks) / wall;
  state.counters["readings/s"] = double(history.tableReadings() - firstReadings) / wall;
  for (pid_t child : children) {
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
  }
}
BENCHMARK(BM_YoungProcessWatching)
    ->ArgName("kind")
    ->Arg(kNone)
    ->Arg(kEndsAtOnce)
    ->Arg(kOutlivesYouth)
    ->Arg(kConnects)
    ->Iterations(4)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
}  // namespace fm
