// What remembering connections costs every other program on the machine:
// one UDP datagram sent over loopback, without and with the programs that
// watch sends and closes attached, and the send watch's own time a run.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <bpf/bpf.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "platform/linux/kernel_connection_history.h"
#include "program_runs.h"

namespace fm {
namespace {

void sendDatagrams(benchmark::State& state) {
  int receiver = socket(AF_INET, SOCK_DGRAM, 0);
  int sender = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t n = sizeof to;
  if (bind(receiver, reinterpret_cast<sockaddr*>(&to), n) != 0 ||
      getsockname(receiver, reinterpret_cast<sockaddr*>(&to), &n) != 0) {
    state.SkipWithError("no loopback socket");
    return;
  }
  char data[64] = {};
  char sink[64];
  for (auto _ : state) {
    if (sendto(sender, data, sizeof data, 0, reinterpret_cast<sockaddr*>(&to), sizeof to) < 0) {
      state.SkipWithError("the datagram was not sent");
      break;
    }
    // Keeps the receiver's queue from filling: the kernel would drop.
    recv(receiver, sink, sizeof sink, MSG_DONTWAIT);
  }
  close(sender);
  close(receiver);
}

void BM_UdpSendUnwatched(benchmark::State& state) { sendDatagrams(state); }
BENCHMARK(BM_UdpSendUnwatched);

// The runs and their time so far, as the kernel timed them, of the newest
// program of that name.
struct ProgramRuns {
  uint64_t runs = 0, nanoseconds = 0;
};

ProgramRuns runsOf(const char* name) {
  ProgramRuns found;
  bench::forEachProgramAfter(0, [&](const bpf_prog_info& info) {
    if (std::strcmp(info.name, name) == 0) found = {info.run_cnt, info.run_time_ns};
  });
  return found;
}

// Also the watch's own time a run (udp_sending's), as the kernel's
// statistics give it while the benchmark holds them on.
void BM_UdpSendWatched(benchmark::State& state) {
  auto history = KernelConnectionHistory::open();
  if (!history || !history.value()->watchesUdp()) {
    std::string why = history ? "the UDP part cannot be loaded here" : history.text();
    state.SkipWithError(why.c_str());
    return;
  }
  int stats = bpf_enable_stats(BPF_STATS_RUN_TIME);
  ProgramRuns before = runsOf("udp_sending");
  sendDatagrams(state);
  ProgramRuns after = runsOf("udp_sending");
  if (stats >= 0) close(stats);
  if (after.runs > before.runs) {
    state.counters["watch_ns_a_run"] =
        double(after.nanoseconds - before.nanoseconds) / double(after.runs - before.runs);
  }
}
BENCHMARK(BM_UdpSendWatched);

}  // namespace
}  // namespace fm
