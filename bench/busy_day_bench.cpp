// A busy day, as a build or CI machine makes one: 20,000 process records of
// 10 peers each, restored from its file as at a restart. The save (snapshot,
// encode, durable write), how long it keeps packet counting waiting, and the
// "api/state" answer.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "core/day_file.h"
#include "core/file_io.h"
#include "core/monitor.h"
#include "scratch_folder.h"
#include "core/quit_queue.h"
#include "support/http_client.h"
#include "web/web_service.h"

namespace fm {
namespace {

using Steady = std::chrono::steady_clock;

constexpr uint32_t kProcesses = 20000;
constexpr uint32_t kPeersEach = 10;

double msSince(Steady::time_point start) {
  return std::chrono::duration<double, std::milli>(Steady::now() - start).count();
}

struct Spread {
  double median = 0;
  double max = 0;
};

Spread spreadOf(std::vector<double> values) {
  if (values.empty()) return {};
  std::sort(values.begin(), values.end());
  return {values[values.size() / 2], values.back()};
}


const char* const kPrograms[] = {"cl.exe",    "link.exe",   "git.exe",    "node.exe",
                                 "cmake.exe", "ninja.exe",  "python.exe", "msbuild.exe",
                                 "curl.exe",  "conhost.exe"};

// What the accounting holds for that day: short-lived tool processes, each
// talking to a few servers over IPv4 and IPv6, with the full history.
void fillBusyDay(Monitor& monitor) {
  monitor.locked([](Monitor::Fields& f) {
    for (uint32_t p = 0; p < kProcesses; ++p) {
      const uint32_t pid = 4000 + p * 4;
      const std::string program = kPrograms[p % std::size(kPrograms)];
      Process proc;
      proc.Key = std::to_string(pid) + ":1338016" + std::to_string(32000000000ull + p * 7919ull);
      proc.PID = pid;
      proc.Name = program;
      proc.Path = "C:\\Users\\builder\\AppData\\Local\\作业\\job-" + std::to_string(p / 50) +
                  "\\tools\\" + program;
      proc.Up = 1000ull * p + 4711;
      proc.Down = 250000ull * p + 99;
      proc.UpRate = p % 3 == 0 ? 0 : 1234.5 + p;
      proc.DownRate = p % 5 == 0 ? 0 : 987654.321 / (p + 1);
      proc.Last = "2025-01-04T" + std::to_string(10 + p % 10) + ":" + std::to_string(10 + p % 50) +
                  ":07+08:00";
      for (uint32_t n = 0; n < kPeersEach; ++n) {
        const uint32_t s = p * kPeersEach + n;
        std::string peer =
            n < 7 ? std::to_string(13 + s % 200) + "." + std::to_string((s >> 8) % 256) + "." +
                        std::to_string((s >> 3) % 256) + "." + std::to_string(s % 256)
                  : "2606:4700:" + std::to_string(s % 9000) + "::" + std::to_string(n + 1);
        proc.Peers[peer] = Bytes{1500ull * (s % 997), 64000ull * (s % 331)};
      }
      f.total.Up += proc.Up;
      f.total.Down += proc.Down;
      f.processes[proc.Key] = std::move(proc);
    }
    for (int i = 0; i < int(Monitor::kMaxHistory); ++i)
      f.history.push_back(Point{"10:00:00", 1e6 + i, 2.5e6 - i});
    f.seconds = 36000;
  });
}

// The busy day as the running program holds it: restarted on the day's
// file (by far the most records that one start can find).
std::unique_ptr<Monitor> busyDayMonitor(const std::filesystem::path& folder, Clock& clock) {
  {
    auto first = Monitor::newMonitor(folder.string(), clock);
    fillBusyDay(*first);
    if (!first->save()) return nullptr;
  }
  auto monitor = Monitor::newMonitor(folder.string(), clock);
  if (monitor->snapshot().Processes.size() < kProcesses) return nullptr;
  return monitor;
}

// The capture as the lock sees it: packets counted one after another on a
// thread of their own. Each record() call is timed; the longest one that
// overlaps a save is the time the save kept the lock, plus a wake-up.
class RecordProbe {
 public:
  explicit RecordProbe(Monitor& monitor) : monitor_(monitor) {
    tuple_.Local = IpAddress::v4(192, 168, 1, 10);
    tuple_.LP = 50000;
    tuple_.Remote = IpAddress::v4(13, 0, 0, 0);
    tuple_.RP = 443;
    tuple_.Proto = 6;
    // Owned by a record of the day, so that its packets land there.
    monitor_.flowEstablished(tuple_,
                             Identity{"4000:133801632000000000", 4000, "cl.exe", "C:\\cl.exe"});
    thread_ = std::thread([this] { run(); });
  }
  ~RecordProbe() {
    stop_ = true;
    thread_.join();
  }

  // Starts a fresh measure and returns once the probe has counted packets
  // under it, so that a save begun after this surely finds it waiting.
  bool arm() {
    longestNs_ = 0;
    const uint64_t from = calls_.load();
    const auto limit = Steady::now() + std::chrono::seconds(10);
    while (calls_.load() < from + 1000) {
      if (Steady::now() > limit) return false;
      std::this_thread::yield();
    }
    return true;
  }
  // The longest record() call since arm(), in milliseconds, once the probe
  // has counted packets after the save too (the call that waited has ended).
  double longestMs() {
    const uint64_t from = calls_.load();
    const auto limit = Steady::now() + std::chrono::seconds(10);
    while (calls_.load() < from + 1000 && Steady::now() < limit) std::this_thread::yield();
    return double(longestNs_.load()) / 1e6;
  }

 private:
  void run() {
    uint64_t n = 0;
    while (!stop_) {
      const auto start = Steady::now();
      monitor_.record(1500, (n++ & 1) != 0, tuple_);
      const int64_t ns =
          std::chrono::duration_cast<std::chrono::nanoseconds>(Steady::now() - start).count();
      if (ns > longestNs_.load(std::memory_order_relaxed)) longestNs_ = ns;
      calls_.fetch_add(1);
    }
  }

  Monitor& monitor_;
  Tuple tuple_;
  std::atomic<bool> stop_{false};
  std::atomic<uint64_t> calls_{0};
  std::atomic<int64_t> longestNs_{0};
  std::thread thread_;
};

// Monitor::save of the busy day into a folder on the temporary folder's
// disk. Manual time is the save's.
void BM_BusyDaySave(benchmark::State& state) {
  ScratchFolder folder("fm-busy-day-");
  if (!folder.ok()) return state.SkipWithError("no scratch folder");
  SystemClock clock;
  auto monitor = busyDayMonitor(folder.path, clock);
  if (!monitor) return state.SkipWithError("the busy day was not restored");
  std::vector<double> saves;
  for (auto _ : state) {
    const auto start = Steady::now();
    Status saved = monitor->save();
    const double ms = msSince(start);
    if (!saved) return state.SkipWithError(saved.text().c_str());
    saves.push_back(ms);
    state.SetIterationTime(ms / 1e3);
  }
  std::error_code ec;
  const auto bytes =
      std::filesystem::file_size(folder.path / dayFileName(monitor->snapshot().Day), ec);
  const Spread save = spreadOf(saves);
  state.counters["median_ms"] = save.median;
  state.counters["max_ms"] = save.max;
  state.counters["file_MB"] = ec ? 0 : double(bytes) / 1e6;
  std::printf("busy day save: median %.1f ms, max %.1f ms (at most 250), %.1f MB file\n",
              save.median, save.max, ec ? 0 : double(bytes) / 1e6);
}
BENCHMARK(BM_BusyDaySave)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(15);

// The same save while packets are being counted on another thread: how long
// the save keeps them waiting, which is how long it holds the lock. Measured
// apart from the save's own time, since the counting thread takes a core.
void BM_BusyDaySaveLockHeld(benchmark::State& state) {
  ScratchFolder folder("fm-busy-day-");
  if (!folder.ok()) return state.SkipWithError("no scratch folder");
  SystemClock clock;
  auto monitor = busyDayMonitor(folder.path, clock);
  if (!monitor) return state.SkipWithError("the busy day was not restored");
  RecordProbe probe(*monitor);
  std::vector<double> held;
  for (auto _ : state) {
    if (!probe.arm()) return state.SkipWithError("the record probe did not run");
    Status saved = monitor->save();
    if (!saved) return state.SkipWithError(saved.text().c_str());
    const double ms = probe.longestMs();
    held.push_back(ms);
    state.SetIterationTime(ms / 1e3);
  }
  const Spread lock = spreadOf(held);
  state.counters["median_ms"] = lock.median;
  state.counters["max_ms"] = lock.max;
  std::printf(
      "busy day save, longest record() call during it: median %.1f ms, max %.1f ms "
      "(at most 20)\n",
      lock.median, lock.max);
}
BENCHMARK(BM_BusyDaySaveLockHeld)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(15);

// Where the save's time goes, step by step as Monitor::save takes them: the
// snapshot (the copy under the lock, then the sort), the encode, the durable
// write of the text, and freeing the copy and the text.
void BM_BusyDaySaveSteps(benchmark::State& state) {
  ScratchFolder folder("fm-busy-day-");
  if (!folder.ok()) return state.SkipWithError("no scratch folder");
  SystemClock clock;
  auto monitor = busyDayMonitor(folder.path, clock);
  if (!monitor) return state.SkipWithError("the busy day was not restored");
  const std::string target = joinPath(folder.path.string(), "steps.json");
  std::vector<double> snapshots, encodes, writes, frees;
  for (auto _ : state) {
    auto start = Steady::now();
    auto s = std::make_unique<State>(monitor->snapshot());
    snapshots.push_back(msSince(start));
    start = Steady::now();
    auto json = std::make_unique<Result<std::string>>(encodeState(*s));
    encodes.push_back(msSince(start));
    if (!*json) return state.SkipWithError(json->text().c_str());
    start = Steady::now();
    Status written = replaceFileDurably(target + ".tmp", target, json->value());
    writes.push_back(msSince(start));
    if (!written) return state.SkipWithError(written.text().c_str());
    start = Steady::now();
    s.reset();
    json.reset();
    frees.push_back(msSince(start));
  }
  const double snapshot = spreadOf(snapshots).median, encode = spreadOf(encodes).median,
               write = spreadOf(writes).median, freeing = spreadOf(frees).median;
  state.counters["snapshot_ms"] = snapshot;
  state.counters["encode_ms"] = encode;
  state.counters["write_ms"] = write;
  state.counters["free_ms"] = freeing;
  std::printf(
      "busy day save steps (medians): snapshot %.1f ms, encode %.1f ms, durable write "
      "%.1f ms, freeing %.1f ms\n",
      snapshot, encode, write, freeing);
}
BENCHMARK(BM_BusyDaySaveSteps)->Unit(benchmark::kMillisecond)->Iterations(15);

Status fixedRandom(uint8_t* out, size_t count) {
  for (size_t i = 0; i < count; ++i) out[i] = uint8_t(i * 37 + 11);
  return Status();
}

// "api/state" of the busy day: request to the last byte of the answer over a
// kept-alive loopback connection.
void BM_BusyDayApiState(benchmark::State& state) {
  ScratchFolder folder("fm-busy-day-");
  if (!folder.ok()) return state.SkipWithError("no scratch folder");
  SystemClock clock;
  auto monitor = busyDayMonitor(folder.path, clock);
  if (!monitor) return state.SkipWithError("the busy day was not restored");
  QuitQueue quit;
  auto opened = WebService::open(fixedRandom);
  if (!opened.ok()) return state.SkipWithError("the service did not open");
  std::unique_ptr<WebService> web = std::move(opened.value());
  web->start(*monitor, quit, folder.path.string());
  {
    test::HttpClient client(web->listenAddress());
    const std::string target = web->basePath() + "api/state";
    std::vector<double> times;
    size_t bytes = 0;
    for (auto _ : state) {
      const auto start = Steady::now();
      auto answer = client.get(target);
      const double ms = msSince(start);
      if (!answer.ok() || answer.value().status != 200) {
        web->close();
        return state.SkipWithError("request failed");
      }
      bytes = answer.value().body.size();
      times.push_back(ms);
      state.SetIterationTime(ms / 1e3);
    }
    const Spread answer = spreadOf(times);
    state.counters["median_ms"] = answer.median;
    state.counters["max_ms"] = answer.max;
    state.counters["answer_MB"] = double(bytes) / 1e6;
    std::printf("busy day api/state: median %.1f ms, max %.1f ms (at most 300), %.1f MB\n",
                answer.median, answer.max, double(bytes) / 1e6);
  }
  web->close();
}
BENCHMARK(BM_BusyDayApiState)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(15);

}  // namespace
}  // namespace fm
