// The per-packet, per-second and per-request costs of the accounting core.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <memory>
#include <vector>

#include "core/day_file.h"
#include "core/monitor.h"

namespace fm {
namespace {

// Only the low 24 bits of i reach the remote address, so remotes differ for every i below 2^24,
// while the local port repeats after 40,000. For example, i = 300 gives port 20300 and remote
// 10.0.1.44.
Tuple connection(uint32_t i, uint16_t remotePort = 443) {
  Tuple t;
  t.Local = IpAddress::v4(192, 168, 1, 10);
  t.LP = uint16_t(20000 + i % 40000);
  t.Remote = IpAddress::v4(10, uint8_t(i >> 16), uint8_t(i >> 8), uint8_t(i));
  t.RP = remotePort;
  t.Proto = 6;
  return t;
}

// The key depends on p alone, so flows given the same p name the same process.
Identity processIdentity(uint32_t p) {
  return Identity{std::to_string(p) + ":133801632000000000", p, "app" + std::to_string(p) + ".exe",
                  "C:\\Program Files\\App\\app" + std::to_string(p) + ".exe"};
}

// Only builds a path: no folder is made here, and no benchmark in this file calls save.
std::string scratchFolder() {
  return (std::filesystem::temp_directory_path() / "fm-bench-unused").string();
}

// 1,000 live flows over 200 processes whose peer tables are already full.
void BM_RecordHotPath(benchmark::State& state) {
  SystemClock clock;
  auto monitor = Monitor::newMonitor(scratchFolder(), clock);
  std::vector<Tuple> flows;
  for (uint32_t i = 0; i < 1000; ++i) {
    flows.push_back(connection(i));
    monitor->flowEstablished(flows.back(), processIdentity(i % 200));
  }
  // The fill below walks only the records already in processes, so one packet of each flow is
  // counted first.
  for (const Tuple& t : flows) monitor->record(1, true, t);
  // Fill every peer table to its limit, the overflow entry included.
  monitor->locked([](Monitor::Fields& f) {
    for (auto& [key, process] : f.processes) {
      for (uint32_t n = 0; process.Peers.size() < 100; ++n)
        process.Peers.try_emplace("172.16." + std::to_string(n / 256) + "." + std::to_string(n % 256));
      process.Peers.try_emplace(kPeerOverflow);
    }
  });
  size_t k = 0;
  for (auto _ : state) {
    // The flow count is even, so k's parity also fixes the flag for each flow: flow 0 is always
    // recorded with false, flow 1 with true.
    monitor->record(1500, (k & 1) != 0, flows[k % flows.size()]);
    ++k;
  }
  state.SetItemsProcessed(int64_t(state.iterations()));
}
BENCHMARK(BM_RecordHotPath);

// The same packets as the captures hand them over: batches of 64 (one ring
// drain or one batch receive), each packet of a different flow. Per packet.
void BM_RecordHotPathBatch(benchmark::State& state) {
  SystemClock clock;
  auto monitor = Monitor::newMonitor(scratchFolder(), clock);
  std::vector<CapturedPacket> packets;
  for (uint32_t i = 0; i < 1000; ++i) {
    Tuple t = connection(i);
    monitor->flowEstablished(t, processIdentity(i % 200));
    packets.push_back(CapturedPacket{1500, (i & 1) != 0, t});
  }
  monitor->record(packets);
  monitor->locked([](Monitor::Fields& f) {
    for (auto& [key, process] : f.processes) {
      for (uint32_t n = 0; process.Peers.size() < 100; ++n)
        process.Peers.try_emplace("172.16." + std::to_string(n / 256) + "." + std::to_string(n % 256));
      process.Peers.try_emplace(kPeerOverflow);
    }
  });
  constexpr size_t kBatch = 64;
  size_t k = 0;
  for (auto _ : state) {
    monitor->record(std::span<const CapturedPacket>(packets).subspan(k, kBatch));
    // Keeps k below 936, so that a full batch of 64 fits behind it in the 1,000 packets. After 896
    // comes 960 % 936 = 24, so later passes cut the batches at other offsets. This needs more
    // packets than one batch holds.
    k = (k + kBatch) % (packets.size() - kBatch);
  }
  // One iteration records 64 packets, so the multiplication makes the reported rate one of
  // packets.
  state.SetItemsProcessed(int64_t(state.iterations() * kBatch));
}
BENCHMARK(BM_RecordHotPathBatch);

// 2,000 UDP sockets bound to 0.0.0.0, ports 5000 onwards, over 100 processes.
void seedUdpSockets(Monitor& monitor) {
  SeedTable seeds;
  for (uint32_t i = 0; i < 2000; ++i) {
    // The remote address and port keep their defaults, since a bound socket has no peer yet.
    Tuple socket;
    socket.Local = IpAddress::unspecified(true);
    socket.LP = uint16_t(5000 + i);
    socket.Proto = 17;
    seeds[socket] = processIdentity(i % 100);
  }
  monitor.replaceSeeds(std::move(seeds));
}

// A UDP packet whose owner is found only through the unspecified-address seed.
void BM_RecordUdpWildcardSeed(benchmark::State& state) {
  SystemClock clock;
  auto monitor = Monitor::newMonitor(scratchFolder(), clock);
  seedUdpSockets(*monitor);
  std::vector<Tuple> packets;
  for (uint32_t i = 0; i < 2000; ++i) {
    Tuple t = connection(i % 50, 53);
    t.Proto = 17;
    // Replaces the port from connection() with that of seed i. No flow is established for these
    // tuples, so the seeds are the only source of an owner.
    t.LP = uint16_t(5000 + i);
    packets.push_back(t);
  }
  // Each tuple is seen once before timing, so the loop measures repeated packets, unlike the
  // benchmark of new tuples below.
  for (const Tuple& t : packets) monitor->record(1, true, t);
  size_t k = 0;
  for (auto _ : state) {
    monitor->record(120, true, packets[k % packets.size()]);
    ++k;
  }
  state.SetItemsProcessed(int64_t(state.iterations()));
}
BENCHMARK(BM_RecordUdpWildcardSeed);

// The same search for a tuple never seen before: every packet a new remote.
void BM_RecordUdpWildcardSeedNewTuples(benchmark::State& state) {
  SystemClock clock;
  auto monitor = Monitor::newMonitor(scratchFolder(), clock);
  seedUdpSockets(*monitor);
  uint32_t k = 0;
  for (auto _ : state) {
    Tuple t = connection(k % 50, uint16_t(1024 + (k / 50) % 60000));
    t.Proto = 17;
    t.LP = uint16_t(5000 + k % 2000);
    monitor->record(120, true, t);
    ++k;
  }
  state.SetItemsProcessed(int64_t(state.iterations()));
}
BENCHMARK(BM_RecordUdpWildcardSeedNewTuples);

// One sample with 1,000 processes and 10,000 flows.
void BM_Sample(benchmark::State& state) {
  SystemClock clock;
  auto monitor = Monitor::newMonitor(scratchFolder(), clock);
  for (uint32_t i = 0; i < 10000; ++i) monitor->flowEstablished(connection(i), processIdentity(i % 1000));
  for (uint32_t i = 0; i < 10000; ++i) monitor->record(100, true, connection(i));
  monitor->captureStarted();
  // Nothing is recorded inside the loop, so samples after the first find no new traffic.
  for (auto _ : state) monitor->sample();
}
BENCHMARK(BM_Sample)->Unit(benchmark::kMicrosecond);

// 500 processes with 101 peers each.
std::unique_ptr<Monitor> largeDay(Clock& clock) {
  auto monitor = Monitor::newMonitor(scratchFolder(), clock);
  for (uint32_t p = 0; p < 500; ++p) {
    for (uint32_t peer = 0; peer < 101; ++peer) {
      // The index runs from 0 to 50,499 without repeats. Local ports start over at 40,000, but the
      // remote address still keeps the tuples apart.
      Tuple t = connection(p * 101 + peer);
      monitor->flowEstablished(t, processIdentity(p));
      monitor->record(1000 + peer, true, t);
      monitor->record(2000 + peer, false, t);
    }
  }
  return monitor;
}

void BM_SnapshotLarge(benchmark::State& state) {
  SystemClock clock;
  auto monitor = largeDay(clock);
  // The snapshot is a temporary, so the time includes freeing it. DoNotOptimize keeps the compiler
  // from dropping the unused result.
  for (auto _ : state) benchmark::DoNotOptimize(monitor->snapshot());
}
BENCHMARK(BM_SnapshotLarge)->Unit(benchmark::kMillisecond);

void BM_EncodeLarge(benchmark::State& state) {
  SystemClock clock;
  // The monitor is destroyed at the end of this statement; the loop works on s alone.
  State s = largeDay(clock)->snapshot();
  for (auto _ : state) benchmark::DoNotOptimize(encodeState(s));
}
BENCHMARK(BM_EncodeLarge)->Unit(benchmark::kMillisecond);

// A snapshot of 500 processes with 101 peers each, encoded as the day file.
void BM_SnapshotAndEncode(benchmark::State& state) {
  SystemClock clock;
  auto monitor = largeDay(clock);
  size_t bytes = 0;
  for (auto _ : state) {
    State s = monitor->snapshot();
    Result<std::string> json = encodeState(s);
    // A failed encode does not stop the run but shows up as 0 in encoded_bytes, which reports the
    // last iteration.
    bytes = json.ok() ? json.value().size() : 0;
    benchmark::DoNotOptimize(bytes);
  }
  state.counters["encoded_bytes"] = double(bytes);
}
BENCHMARK(BM_SnapshotAndEncode)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace fm
