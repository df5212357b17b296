// The capture's filters run on one packet again and again by the kernel
// itself (BPF_PROG_TEST_RUN), which times the loop as a whole: unlike the
// kernel's per-run statistics, no clock is read per run, so the figures are
// the programs' own and can be compared from one build to the next on a
// machine whose clock is slow to read. The packet arrives from the peer of
// a connection the filter already counts: what nearly every packet of a
// busy capture costs. FM_FILTER_OBJECT names another build of the object
// to time instead of the one built in (to compare with an earlier one).
// Needs root.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <bpf/bpf.h>
#include <bpf/libbpf.h>
#include <net/if.h>
#include <netinet/in.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "platform/linux/bpf_program.h"
#include "platform/linux/kernel_capture_filter.h"

namespace fm {
namespace {

constexpr int kRepeat = 100000;

std::string filterObject() {
  const char* path = std::getenv("FM_FILTER_OBJECT");
  if (!path || !*path) return std::string(helloSegmentsProgram());
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A running interface other than loopback, and its hardware address: the
// frame is addressed to it, so that the kernel takes it for one that
// arrived for this machine.
struct Interface {
  unsigned index = 0;
  uint8_t address[6] = {};
};

Interface someInterface() {
  Interface found;
  struct if_nameindex* names = if_nameindex();
  for (struct if_nameindex* n = names; n && n->if_index != 0; ++n) {
    std::ifstream in(std::string("/sys/class/net/") + n->if_name + "/address");
    std::string text;
    unsigned b[6];
    if (n->if_index == 1 || !std::getline(in, text) ||
        std::sscanf(text.c_str(), "%x:%x:%x:%x:%x:%x", &b[0], &b[1], &b[2], &b[3], &b[4],
                    &b[5]) != 6) {
      continue;
    }
    found.index = n->if_index;
    for (int i = 0; i < 6; ++i) found.address[i] = uint8_t(b[i]);
    break;
  }
  if_freenameindex(names);
  return found;
}

// An Ethernet frame with a UDP datagram of payload bytes from the peer.
std::vector<uint8_t> datagram(const Interface& to, bool v6, size_t payload) {
  std::vector<uint8_t> f(14, 0);
  std::copy(to.address, to.address + 6, f.begin());
  f[6] = 0x02;  // a locally administered sender
  f[12] = v6 ? 0x86 : 0x08;
  f[13] = v6 ? 0xdd : 0x00;
  const size_t udp = 8 + payload;
  if (v6) {
    uint8_t ip[40] = {0x60, 0, 0, 0, uint8_t(udp >> 8), uint8_t(udp), 17, 64};
    const uint8_t from[16] = {0xfd, 0, 0xf1, 0x0e, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2};
    const uint8_t here[16] = {0xfd, 0, 0xf1, 0x0e, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    std::copy(from, from + 16, ip + 8);
    std::copy(here, here + 16, ip + 24);
    f.insert(f.end(), ip, ip + 40);
  } else {
    const size_t total = 20 + udp;
    uint8_t ip[20] = {0x45, 0, uint8_t(total >> 8), uint8_t(total), 0, 0, 0x40, 0, 64, 17, 0, 0,
                      192, 0, 2, 2, 192, 0, 2, 1};
    f.insert(f.end(), ip, ip + 20);
  }
  const uint8_t ports[8] = {0x23, 0x28, 0x9c, 0x40, uint8_t(udp >> 8), uint8_t(udp), 0, 0};
  f.insert(f.end(), ports, ports + 8);
  f.insert(f.end(), payload, 'd');
  return f;
}

// Runs program on the frame, repeat times a round, and reports the
// kernel's time a run.
void timeRuns(benchmark::State& state, int program, const std::vector<uint8_t>& frame,
              unsigned ifindex) {
  __sk_buff context{};
  context.ifindex = ifindex;
  uint64_t total = 0, rounds = 0;
  for (auto _ : state) {
    LIBBPF_OPTS(bpf_test_run_opts, run, .data_in = frame.data(),
                .data_size_in = uint32_t(frame.size()), .ctx_in = &context,
                .ctx_size_in = sizeof context, .repeat = kRepeat);
    if (bpf_prog_test_run_opts(program, &run) != 0) {
      state.SkipWithError("the kernel does not run the filter on a test packet");
      return;
    }
    total += run.duration;
    ++rounds;
  }
  state.counters["ns_a_run"] = rounds ? double(total) / double(rounds) : 0;
}

void filterRuns(benchmark::State& state, const char* name, bool v6) {
  Interface here = someInterface();
  if (here.index == 0) {
    state.SkipWithError("no interface but loopback");
    return;
  }
  auto loaded = BpfProgram::load(filterObject(), name, nullptr, /*attach=*/false);
  if (!loaded) {
    state.SkipWithError(("the filter does not load: " + loaded.text()).c_str());
    return;
  }
  timeRuns(state, loaded.value()->programFd(), datagram(here, v6, 46), here.index);
}

// A filter that does nothing, through the same loop: what the loop itself
// costs a run.
void nothingRuns(benchmark::State& state) {
  Interface here = someInterface();
  const bpf_insn nothing[] = {
      {BPF_ALU64 | BPF_MOV | BPF_K, BPF_REG_0, 0, 0, 0},
      {BPF_JMP | BPF_EXIT, 0, 0, 0, 0},
  };
  int program = bpf_prog_load(BPF_PROG_TYPE_SOCKET_FILTER, "nothing", "GPL", nothing, 2, nullptr);
  if (program < 0 || here.index == 0) {
    state.SkipWithError("a socket filter cannot be loaded");
    return;
  }
  timeRuns(state, program, datagram(here, false, 46), here.index);
  close(program);
}

void BM_FilterThatDoesNothing(benchmark::State& state) { nothingRuns(state); }
void BM_RingFilterUdp4(benchmark::State& state) { filterRuns(state, "keep_bytes", false); }
void BM_CountingFilterUdp4(benchmark::State& state) { filterRuns(state, "count_bytes", false); }
void BM_CountingFilterUdp6(benchmark::State& state) { filterRuns(state, "count_bytes", true); }

BENCHMARK(BM_FilterThatDoesNothing)->Iterations(20);
BENCHMARK(BM_RingFilterUdp4)->Iterations(20);
BENCHMARK(BM_CountingFilterUdp4)->Iterations(20);
BENCHMARK(BM_CountingFilterUdp6)->Iterations(20);

}  // namespace
}  // namespace fm
