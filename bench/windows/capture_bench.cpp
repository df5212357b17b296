// The Windows capture against the driver double, in-process, on the Windows
// build (run under Wine): how many packets the packet reader takes through
// parse and record, one a call and in batches; how much of the traffic stays
// unattributed when every connection's event comes after its first packets;
// and how long a stop takes when the library's close never returns.
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <cstdlib>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/monitor.h"
#include "fakes/fake_divert.h"
#include "platform/logic/live_capture.h"

namespace fm {
namespace {

using Steady = std::chrono::steady_clock;
using test::FakeDivert;

std::string scratchFolder() {
  return (std::filesystem::temp_directory_path() / "fm-bench-unused").string();
}

Identity ownerOf(uint32_t pid) {
  return Identity{std::to_string(pid) + ":133801632000000000", pid,
                  "app" + std::to_string(pid) + ".exe",
                  "C:\\Program Files\\App\\app" + std::to_string(pid) + ".exe"};
}

std::string address(const char* prefix, uint32_t i) {
  return prefix + std::to_string((i >> 8) & 0xff) + "." + std::to_string(i & 0xff);
}

// A started capture over the double; stopped at the end.
struct Rig {
  Rig(std::set<std::string> lacking, size_t batchCap,
      FakeDivert::Closing closing = FakeDivert::Closing::AtOnce) {
    divert.missing = std::move(lacking);
    divert.network.setBatchCap(batchCap);
    divert.network.setClosing(closing);
    divert.flows.setClosing(closing);
    CaptureServices services{divert, [](uint32_t pid) { return ownerOf(pid); }, [] {},
                             std::chrono::hours(1)};
    Result<StopCapture> started = startCapture(*monitor, services);
    if (!started) {
      std::fprintf(stderr, "start failed: %s\n", started.text().c_str());
      std::exit(1);
    }
    stop = started.value();
  }
  ~Rig() {
    if (stop) (void)stop();
  }
  Bytes of(const std::string& key) {
    return monitor->locked([&](Monitor::Fields& f) {
      auto it = f.processes.find(key);
      return it == f.processes.end() ? Bytes{} : Bytes{it->second.Up, it->second.Down};
    });
  }
  Bytes total() {
    return monitor->locked([](Monitor::Fields& f) { return f.total; });
  }

  SystemClock clock;
  std::unique_ptr<Monitor> monitor = Monitor::newMonitor(scratchFolder(), clock);
  FakeDivert divert;
  StopCapture stop;
};

// Packets per second through the packet reader, with 1,000 live flows: a
// queue of packets is filled while the reader is held back, then timed
// from its release until the reader waits for more.
double readerRate(bool batches, size_t batchCap) {
  Rig rig(batches ? std::set<std::string>{} : std::set<std::string>{"WinDivertRecvEx"}, batchCap);
  constexpr uint32_t kFlows = 1000;
  std::vector<FakeDivert::Item> packets;
  for (uint32_t i = 0; i < kFlows; ++i) {
    std::string local = "192.0.2.10", remote = address("10.1.", i);
    uint16_t lp = uint16_t(20000 + i);
    rig.divert.flows.push(FakeDivert::flowEvent(1, 100 + i % 200, local, lp, remote, 443, 6));
    bool out = i % 2 == 0;
    packets.push_back(FakeDivert::packet(
        out ? test::ipv4Packet(local, remote, 6, lp, 443, 120)
            : test::ipv4Packet(remote, local, 6, 443, lp, 120),
        out));
  }
  rig.divert.flows.waitIdle();
  constexpr size_t kQueued = 16000;  // within the queue the capture asks for
  constexpr int kRounds = 40;
  Steady::duration spent{};
  for (int round = 0; round < kRounds; ++round) {
    rig.divert.network.pause();
    for (size_t i = 0; i < kQueued; ++i) rig.divert.network.push(packets[i % kFlows]);
    Steady::time_point start = Steady::now();
    rig.divert.network.resume();
    rig.divert.network.waitIdle();
    spent += Steady::now() - start;
  }
  uint64_t counted = rig.total().Up + rig.total().Down;
  uint64_t want = uint64_t(kQueued) * kRounds * 120;
  if (counted != want || rig.divert.network.dropped() != 0) {
    std::fprintf(stderr, "counted %llu of %llu bytes, %llu dropped\n",
                 (unsigned long long)counted, (unsigned long long)want,
                 (unsigned long long)rig.divert.network.dropped());
  }
  return double(kQueued) * kRounds / std::chrono::duration<double>(spent).count();
}

// Short connections whose FLOW_ESTABLISHED comes 0-50 ms after their first
// packets; some TCP ones see FLOW_DELETED before their last packet.
void unattributedShare() {
  Rig rig({}, 255);
  std::mt19937 random(20261221);
  std::uniform_int_distribution<int> delay(0, 50);
  constexpr uint32_t kTcp = 2000, kUdp = 2000, kWave = 100;
  uint64_t sent = 0;
  for (uint32_t i = 0; i < kTcp + kUdp; ++i) {
    FakeDivert::Connection c;
    c.pid = 100 + i % 50;
    c.local = "192.0.2.10";
    c.localPort = uint16_t(30000 + i);
    bool tcp = i < kTcp;
    c.protocol = tcp ? 6 : 17;
    c.remote = address(tcp ? "10.2." : "10.3.", i);
    c.remotePort = tcp ? 443 : 53;
    if (tcp) {
      // Handshake, a request, an answer, the close.
      c.packets = {{60, true}, {60, false}, {52, true}, {517, true}, {1400, false}, {52, true}};
      if (i % 4 == 0) c.afterDeleted = 1;
    } else {
      c.packets = {{80, true}, {200, false}};
    }
    for (const auto& p : c.packets) sent += p.size;
    c.establishedAfter = std::chrono::milliseconds(delay(random));
    rig.divert.play(c);
    // Waves of connections, as a burst of page loads would open them.
    if (i % kWave == kWave - 1) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  rig.divert.waitQuiet();
  (void)rig.stop();  // counts what still waits
  rig.stop = nullptr;
  Bytes unknown = rig.of(kUnknownKey);
  Bytes total = rig.total();
  uint64_t all = total.Up + total.Down;
  std::printf("unattributed: %llu of %llu bytes (%.3f%%) over %u TCP and %u UDP connections, "
              "events 0-50 ms after the first packets; dropped %llu packets, %llu events\n",
              (unsigned long long)(unknown.Up + unknown.Down), (unsigned long long)all,
              all ? 100.0 * double(unknown.Up + unknown.Down) / double(all) : 0.0, kTcp, kUdp,
              (unsigned long long)rig.divert.network.dropped(),
              (unsigned long long)rig.divert.flows.dropped());
  if (all != sent) std::printf("  counted %llu of %llu bytes sent\n", (unsigned long long)all,
                               (unsigned long long)sent);
}

// A stop when the library's close never returns: the time until the stop
// gives up and returns.
void hangingStop() {
  // A library before 2.1: no shutdown to wake the receivers first.
  Rig rig({"WinDivertShutdown", "WinDivertRecvEx"}, 1, FakeDivert::Closing::HangsForever);
  Steady::time_point start = Steady::now();
  Status s = rig.stop();
  double took = std::chrono::duration<double>(Steady::now() - start).count();
  rig.stop = nullptr;
  std::printf("stop with a close that never returns: returned after %.3f s (%s)\n", took,
              s.ok() ? "ok" : s.text().c_str());
  rig.divert.releaseCloses();
  rig.divert.waitUnloaded();
}

}  // namespace
}  // namespace fm

int main() {
  double single = fm::readerRate(false, 1);
  std::printf("packet reader, 1,000 live flows, one packet a call: %.0f packets/s\n", single);
  for (size_t cap : {size_t(64), size_t(255)}) {
    double batched = fm::readerRate(true, cap);
    std::printf("packet reader, 1,000 live flows, batches of %zu:     %.0f packets/s (%.2fx)\n",
                cap, batched, batched / single);
  }
  fm::unattributedShare();
  fm::hangingStop();
  return 0;
}
