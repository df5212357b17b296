// One seeding round over 10,000 sockets held by 500 processes: with the
// owner cache warm (nothing changed since the last round) and cold, the
// cold one with the kernel's pass over the file tables and through /proc
// alone. As root the run has network and pid namespaces of its own, so that
// these are all the sockets and processes there are; without root the
// machine's own are searched too.
#include <arpa/inet.h>
#include <sched.h>
#include <benchmark/benchmark.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "platform/linux/kernel_file_tables.h"
#include "platform/linux/proc_identity.h"
#include "platform/linux/seed_connections.h"
#include "platform/linux/sock_diag_tables.h"

namespace fm {
namespace {

constexpr int kProcesses = 500;
constexpr int kSocketsEach = 20;

// The processes and their sockets live for the whole benchmark run.
class SocketHolders {
 public:
  SocketHolders() {
    int ready[2];
    if (pipe(release_) != 0 || pipe(ready) != 0) std::abort();
    for (int i = 0; i < kProcesses; ++i) {
      pid_t pid = fork();
      if (pid < 0) std::abort();
      if (pid == 0) {
        close(release_[1]);
        close(ready[0]);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_ANY);
        for (int s = 0; s < kSocketsEach; ++s) {
          int fd = socket(AF_INET, SOCK_DGRAM, 0);
          if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) _exit(1);
        }
        char b = 1;
        if (write(ready[1], &b, 1) != 1) _exit(1);
        while (read(release_[0], &b, 1) > 0) {
        }
        _exit(0);
      }
      children_.push_back(pid);
    }
    close(ready[1]);
    for (int i = 0; i < kProcesses; ++i) {
      char b;
      if (read(ready[0], &b, 1) != 1) std::abort();
    }
    close(ready[0]);
    close(release_[0]);
  }
  ~SocketHolders() {
    close(release_[1]);
    for (pid_t pid : children_) waitpid(pid, nullptr, 0);
  }

 private:
  int release_[2];
  std::vector<pid_t> children_;
};

SocketHolders& holders() {
  static SocketHolders h;
  return h;
}

// Never created: no day file is written here.
std::string scratchFolder() { return "/tmp/fm-bench-unused"; }

struct Round {
  SystemClock clock;
  // The day file is never written: no tick runs here.
  std::unique_ptr<Monitor> monitor = Monitor::newMonitor(scratchFolder() + "/history", clock);
  std::unique_ptr<SockDiagTables> tables = std::move(SockDiagTables::open().value());
  IdentifyFn identify = [](uint32_t pid) { return identifyProcess("/proc", pid); };
  size_t seeds() {
    return monitor->locked([](Monitor::Fields& f) { return f.seeds.size(); });
  }
};

// The owner search as the capture makes it.
std::unique_ptr<SocketOwners> liveOwners() {
  auto pass = KernelFileTables::open();
  if (!pass) return std::make_unique<SocketOwners>("/proc");
  return std::make_unique<SocketOwners>("/proc", std::move(pass.value()));
}

void BM_SeedingRoundNothingChanged(benchmark::State& state) {
  holders();
  Round r;
  std::unique_ptr<SocketOwners> owners = liveOwners();
  seedConnections(*r.monitor, *r.tables, *owners, r.identify);  // fills the owner cache
  size_t before = owners->tablesRead();
  for (auto _ : state) seedConnections(*r.monitor, *r.tables, *owners, r.identify);
  state.counters["seeds"] = double(r.seeds());
  state.counters["tables_read"] = double(owners->tablesRead() - before);
}
BENCHMARK(BM_SeedingRoundNothingChanged)->Unit(benchmark::kMillisecond);

void firstRound(benchmark::State& state, bool kernelPass) {
  holders();
  Round r;
  size_t tables = 0;
  size_t passes = 0;
  for (auto _ : state) {
    state.PauseTiming();
    std::unique_ptr<SocketOwners> owners =
        kernelPass ? liveOwners() : std::make_unique<SocketOwners>("/proc");
    state.ResumeTiming();
    seedConnections(*r.monitor, *r.tables, *owners, r.identify);
    tables = owners->tablesRead();
    passes = owners->passesMade();
  }
  state.counters["seeds"] = double(r.seeds());
  state.counters["tables_read"] = double(tables);
  state.counters["passes"] = double(passes);
}

void BM_SeedingRoundFirst(benchmark::State& state) { firstRound(state, true); }
BENCHMARK(BM_SeedingRoundFirst)->Unit(benchmark::kMillisecond);

void BM_SeedingRoundFirstProcOnly(benchmark::State& state) { firstRound(state, false); }
BENCHMARK(BM_SeedingRoundFirstProcOnly)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace fm

int main(int argc, char** argv) {
  if (geteuid() == 0) {
    if (unshare(CLONE_NEWNET | CLONE_NEWPID | CLONE_NEWNS) != 0) return 1;
    pid_t run = fork();  // the first process of the new pid namespace
    if (run < 0) return 1;
    if (run > 0) {
      int status = 0;
      if (waitpid(run, &status, 0) != run) return 1;
      return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
    }
    // A /proc of that namespace, seen by this process alone.
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount("proc", "/proc", "proc", 0, nullptr) != 0) {
      return 1;
    }
    // Loopback, which a new network namespace starts without.
    int s = socket(AF_INET, SOCK_DGRAM, 0);
    ifreq lo{};
    std::strcpy(lo.ifr_name, "lo");
    if (s < 0 || ioctl(s, SIOCGIFFLAGS, &lo) != 0) return 1;
    lo.ifr_flags = short(lo.ifr_flags | IFF_UP);
    if (ioctl(s, SIOCSIFFLAGS, &lo) != 0) return 1;
    close(s);
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
