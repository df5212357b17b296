// One seeding round over 10,000 sockets held by 500 processes: with the
// owner cache warm (nothing changed since the last round) and cold.
#include <arpa/inet.h>
#include <sched.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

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
    // A network namespace of its own, where only these sockets change
    // (or don't); without root the machine's own sockets are counted too.
    if (geteuid() == 0 && unshare(CLONE_NEWNET) != 0) std::abort();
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

void BM_SeedingRoundNothingChanged(benchmark::State& state) {
  holders();
  Round r;
  SocketOwners owners("/proc");
  seedConnections(*r.monitor, *r.tables, owners, r.identify);  // fills the owner cache
  size_t before = owners.tablesRead();
  for (auto _ : state) seedConnections(*r.monitor, *r.tables, owners, r.identify);
  state.counters["seeds"] = double(r.seeds());
  state.counters["tables_read"] = double(owners.tablesRead() - before);
}
BENCHMARK(BM_SeedingRoundNothingChanged)->Unit(benchmark::kMillisecond);

void BM_SeedingRoundFirst(benchmark::State& state) {
  holders();
  Round r;
  size_t tables = 0;
  for (auto _ : state) {
    SocketOwners owners("/proc");
    seedConnections(*r.monitor, *r.tables, owners, r.identify);
    tables = owners.tablesRead();
  }
  state.counters["seeds"] = double(r.seeds());
  state.counters["tables_read"] = double(tables);
}
BENCHMARK(BM_SeedingRoundFirst)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace fm
