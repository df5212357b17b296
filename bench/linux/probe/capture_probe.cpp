// The Linux capture alone, as the program runs it (the Monitor, the three
// capture tasks and a sample every second), for measuring beside other
// monitors. Runs until SIGINT or SIGTERM, then prints what it counted.
#include <arpa/inet.h>
#include <linux/filter.h>
#include <linux/if_ether.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include <bpf/bpf.h>

#include <string>

#include "../program_runs.h"
#include "platform/linux/linux_capture.h"

namespace {

volatile sig_atomic_t stopRequested = 0;
extern "C" void onStop(int) { stopRequested = 1; }

// The newest BPF program's id: the kernel numbers programs as they load,
// so those the capture loads afterwards are numbered above it.
uint32_t newestProgram() {
  uint32_t id = 0;
  while (bpf_prog_get_next_id(id, &id) == 0) {
  }
  return id;
}

// The runs and their time so far, as the kernel timed them, of every BPF
// program loaded after `after`: the capture's filter and the programs
// that watch connections (nothing else here loads programs meanwhile).
void printProgramRunTimes(uint32_t after) {
  fm::bench::forEachProgramAfter(after, [](const bpf_prog_info& info) {
    if (info.name[0] == 0) return;
    std::printf("program %s %llu runs %llu ns\n", info.name, (unsigned long long)info.run_cnt,
                (unsigned long long)info.run_time_ns);
  });
}

// A socket on every interface's packets with a filter that does nothing
// (returns 0: nothing is queued): the kernel times its runs as it times
// ours, so its time a run is what the timing itself costs on this machine.
// -1 where it cannot be made; the probe measures without it then.
int attachTimingFloor() {
  const bpf_insn nothing[] = {
      {BPF_ALU64 | BPF_MOV | BPF_K, 0, 0, 0, 0},  // r0 = 0
      {BPF_JMP | BPF_EXIT, 0, 0, 0, 0},
  };
  LIBBPF_OPTS(bpf_prog_load_opts, options);
  int program = bpf_prog_load(BPF_PROG_TYPE_SOCKET_FILTER, "timing_floor", "GPL", nothing, 2,
                              &options);
  if (program < 0) return -1;
  int tap = socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, htons(ETH_P_ALL));
  if (tap < 0 || setsockopt(tap, SOL_SOCKET, SO_ATTACH_BPF, &program, sizeof program) != 0) {
    if (tap >= 0) close(tap);
    tap = -1;
  }
  close(program);  // the socket holds it
  return tap;
}

}  // namespace

int main() {
  char folder[] = "/tmp/fm-probe-XXXXXX";
  if (!mkdtemp(folder)) return 1;
  fm::SystemClock clock;
  auto monitor = fm::Monitor::newMonitor(std::string(folder) + "/history", clock);
  // FM_RING=1: every packet's headers through the ring, as where the
  // kernel cannot count.
  fm::CaptureSettings settings;
  const char* ring = std::getenv("FM_RING");
  settings.kernelCounting = !(ring && std::string(ring) == "1");
  // The kernel times the BPF programs while this is open.
  int stats = bpf_enable_stats(BPF_STATS_RUN_TIME);
  const uint32_t before = newestProgram();
  int floor = attachTimingFloor();
  auto capture = fm::startLinuxCapture(*monitor, settings);
  if (!capture) {
    std::fprintf(stderr, "%s\n", capture.text().c_str());
    return 1;
  }
  signal(SIGINT, onStop);
  signal(SIGTERM, onStop);
  auto started = std::chrono::steady_clock::now();
  std::printf("ready\n");
  std::fflush(stdout);
  while (!stopRequested) {
    std::this_thread::sleep_for(std::chrono::seconds(1));
    monitor->sample();
  }
  auto stopping = std::chrono::steady_clock::now();
  capture.value()->stop();
  auto stopped = std::chrono::steady_clock::now();
  double seconds = std::chrono::duration<double>(stopped - started).count();
  fm::Monitor::Fields f = monitor->locked([](fm::Monitor::Fields& x) { return x; });
  uint64_t drains = capture.value()->drains();
  std::printf("frames %llu\ndrops %llu\nbytes %llu\nprocesses %zu\n",
              (unsigned long long)capture.value()->frames(),
              (unsigned long long)capture.value()->drops(),
              (unsigned long long)(f.total.Up + f.total.Down), f.processes.size());
  std::printf("drains %llu in %.1f s (%.1f a second)\n", (unsigned long long)drains, seconds,
              double(drains) / seconds);
  printProgramRunTimes(before);
  if (stats >= 0) close(stats);
  if (floor >= 0) close(floor);
  std::printf("kernel %llu\n", (unsigned long long)capture.value()->kernelPackets());
  std::printf("stop %.1f ms\n",
              std::chrono::duration<double, std::milli>(stopped - stopping).count());
  std::error_code ignored;  // a left-over scratch folder harms nothing
  std::filesystem::remove_all(folder, ignored);
  return 0;
}
