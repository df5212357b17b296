// The Linux capture alone, as the program runs it (the Monitor, the three
// capture tasks and a sample every second), for measuring beside other
// monitors. Runs until SIGINT or SIGTERM, then prints what it counted.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include <bpf/bpf.h>

#include <string>

#include "platform/linux/linux_capture.h"

namespace {

volatile sig_atomic_t stopRequested = 0;
extern "C" void onStop(int) { stopRequested = 1; }

// The capture filters' runs and their time so far, as the kernel timed
// them: every loaded program of their names (ours is the only one).
void printFilterRunTimes() {
  uint32_t id = 0;
  while (bpf_prog_get_next_id(id, &id) == 0) {
    int fd = bpf_prog_get_fd_by_id(id);
    if (fd < 0) continue;
    bpf_prog_info info{};
    uint32_t size = sizeof info;
    if (bpf_obj_get_info_by_fd(fd, &info, &size) == 0 &&
        (std::string(info.name) == "keep_bytes" || std::string(info.name) == "count_bytes")) {
      std::printf("filter %s %llu runs %llu ns\n", info.name, (unsigned long long)info.run_cnt,
                  (unsigned long long)info.run_time_ns);
    }
    close(fd);
  }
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
  printFilterRunTimes();
  if (stats >= 0) close(stats);
  std::printf("kernel %llu\n", (unsigned long long)capture.value()->kernelPackets());
  std::printf("stop %.1f ms\n",
              std::chrono::duration<double, std::milli>(stopped - stopping).count());
  std::error_code ignored;  // a left-over scratch folder harms nothing
  std::filesystem::remove_all(folder, ignored);
  return 0;
}
