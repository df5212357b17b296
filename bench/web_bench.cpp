// The web service under the dashboard's load: one large "api/state" answer,
// and many clients polling while packets are being counted.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <thread>
#include <vector>

#include "core/monitor.h"
#include "core/quit_queue.h"
#include "support/http_client.h"
#include "web/web_service.h"

namespace fm {
namespace {

using Steady = std::chrono::steady_clock;

std::string scratchFolder() {
  return (std::filesystem::temp_directory_path() / "fm-bench-unused").string();
}

Status osLikeRandom(uint8_t* out, size_t count) {
  for (size_t i = 0; i < count; ++i) out[i] = uint8_t(i * 37 + 11);
  return Status();
}

// A started service over the given Monitor; closed when it goes.
struct RunningService {
  QuitQueue quit;
  std::unique_ptr<WebService> web;
  bool ok = false;

  explicit RunningService(Monitor& monitor) {
    auto opened = WebService::open(osLikeRandom);
    if (!opened.ok()) return;
    web = std::move(opened.value());
    web->start(monitor, quit, scratchFolder());
    ok = true;
  }
  ~RunningService() {
    if (web) web->close();
  }
  std::string stateTarget() const { return web->basePath() + "api/state"; }
};

// 500 processes with 100 remote addresses each plus the overflow entry.
void fillLargeDay(Monitor& monitor) {
  monitor.locked([](Monitor::Fields& f) {
    for (uint32_t p = 0; p < 500; ++p) {
      Process proc;
      proc.Key = std::to_string(1000 + p) + ":133801632000000000";
      proc.PID = 1000 + p;
      proc.Name = "app" + std::to_string(p) + ".exe";
      proc.Path = "C:\\Program Files\\Vendor\\应用" + std::to_string(p) + "\\app.exe";
      proc.Up = 1000000ull * p + 12345;
      proc.Down = 3000000ull * p + 777;
      proc.UpRate = 1234.5678 + p;
      proc.DownRate = 98765.4321 / (p + 1);
      proc.Last = "2025-01-04T10:00:00+08:00";
      for (uint32_t n = 0; n < 100; ++n) {
        proc.Peers["203.0." + std::to_string(p % 256) + "." + std::to_string(n)] = {n * 1500ull,
                                                                                    n * 9000ull};
      }
      proc.Peers[kPeerOverflow] = {123456, 654321};
      f.total.Up += proc.Up;
      f.total.Down += proc.Down;
      f.processes[proc.Key] = std::move(proc);
    }
    for (int i = 0; i < 120; ++i) f.history.push_back(Point{"10:00:00", 1e6 + i, 2.5e6 - i});
  });
}

// Request to last byte of the answer, over a kept-alive loopback connection.
void BM_ApiStateLargeState(benchmark::State& state) {
  SystemClock clock;
  auto monitor = Monitor::newMonitor(scratchFolder(), clock);
  fillLargeDay(*monitor);
  RunningService service(*monitor);
  if (!service.ok) return state.SkipWithError("the service did not open");
  test::HttpClient client(service.web->listenAddress());
  const std::string target = service.stateTarget();
  std::vector<double> seconds;
  size_t bytes = 0;
  for (auto _ : state) {
    auto start = Steady::now();
    auto answer = client.get(target);
    auto end = Steady::now();
    if (!answer.ok() || answer.value().status != 200) return state.SkipWithError("request failed");
    bytes = answer.value().body.size();
    double s = std::chrono::duration<double>(end - start).count();
    seconds.push_back(s);
    state.SetIterationTime(s);
  }
  std::sort(seconds.begin(), seconds.end());
  state.counters["median_ms"] = seconds.empty() ? 0 : seconds[seconds.size() / 2] * 1e3;
  state.counters["answer_MB"] = double(bytes) / 1e6;
}
BENCHMARK(BM_ApiStateLargeState)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(100);

Tuple connection(uint32_t i) {
  Tuple t;
  t.Local = IpAddress::v4(192, 168, 1, 10);
  t.LP = uint16_t(20000 + i);
  t.Remote = IpAddress::v4(10, 20, uint8_t(i >> 8), uint8_t(i));
  t.RP = 443;
  t.Proto = 6;
  return t;
}

// Counts packets on 1,000 flows of 50 programs for the given time; the rate.
double recordFor(Monitor& monitor, const std::vector<Tuple>& flows, std::chrono::seconds length,
                 uint64_t* packets) {
  uint64_t n = 0;
  auto start = Steady::now();
  auto end = start + length;
  while (true) {
    for (int i = 0; i < 1024; ++i, ++n) monitor.record(1500, (n & 1) != 0, flows[n % flows.size()]);
    if (Steady::now() >= end) break;
  }
  *packets = n;
  return double(n) / std::chrono::duration<double>(Steady::now() - start).count();
}

// 32 clients poll "api/state" without pause for 20 seconds while this
// thread counts packets as fast as it can.
void BM_PollUnderLoad(benchmark::State& state) {
  SystemClock clock;
  auto monitor = Monitor::newMonitor(scratchFolder(), clock);
  std::vector<Tuple> flows;
  for (uint32_t i = 0; i < 1000; ++i) {
    flows.push_back(connection(i));
    monitor->flowEstablished(flows.back(),
                             Identity{"p" + std::to_string(i % 50), 100 + i % 50,
                                      "app" + std::to_string(i % 50) + ".exe",
                                      "C:\\Apps\\app" + std::to_string(i % 50) + ".exe"});
  }
  RunningService service(*monitor);
  if (!service.ok) return state.SkipWithError("the service did not open");
  const std::string address = service.web->listenAddress();
  const std::string target = service.stateTarget();

  for (auto _ : state) {
    uint64_t packets = 0;
    double aloneBefore = recordFor(*monitor, flows, std::chrono::seconds(5), &packets);

    std::atomic<bool> stop{false};
    std::atomic<uint64_t> answered{0}, failed{0};
    std::vector<std::thread> clients;
    for (int c = 0; c < 32; ++c) {
      clients.emplace_back([&] {
        test::HttpClient client(address);
        while (!stop) {
          auto a = client.get(target);
          if (a.ok() && a.value().status == 200) {
            ++answered;
          } else {
            ++failed;
          }
        }
      });
    }
    double loaded = recordFor(*monitor, flows, std::chrono::seconds(20), &packets);
    stop = true;
    for (auto& t : clients) t.join();
    // Measured on both sides, so that a change of the machine's load in
    // between does not pass for an effect of the clients.
    double aloneAfter = recordFor(*monitor, flows, std::chrono::seconds(5), &packets);
    double alone = (aloneBefore + aloneAfter) / 2;

    state.counters["record_alone_per_s"] = alone;
    state.counters["record_polled_per_s"] = loaded;
    state.counters["ratio"] = loaded / alone;
    state.counters["answers"] = double(answered);
    state.counters["failed"] = double(failed);
    std::printf(
        "recording alone: %.0f packets/s (%.0f before, %.0f after); with 32 polling "
        "clients: %.0f packets/s (%.1f%%); %llu answers, %llu failed\n",
        alone, aloneBefore, aloneAfter, loaded, 100.0 * loaded / alone,
        (unsigned long long)answered.load(), (unsigned long long)failed.load());
  }
}
BENCHMARK(BM_PollUnderLoad)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

}  // namespace
}  // namespace fm
