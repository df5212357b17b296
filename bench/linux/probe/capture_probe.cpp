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

#include "platform/linux/linux_capture.h"

namespace {

volatile sig_atomic_t stopRequested = 0;
extern "C" void onStop(int) { stopRequested = 1; }

}  // namespace

int main() {
  char folder[] = "/tmp/fm-probe-XXXXXX";
  if (!mkdtemp(folder)) return 1;
  fm::SystemClock clock;
  auto monitor = fm::Monitor::newMonitor(std::string(folder) + "/history", clock);
  auto capture = fm::startLinuxCapture(*monitor, fm::CaptureSettings());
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
  std::printf("stop %.1f ms\n",
              std::chrono::duration<double, std::milli>(stopped - stopping).count());
  std::error_code ignored;  // a left-over scratch folder harms nothing
  std::filesystem::remove_all(folder, ignored);
  return 0;
}
