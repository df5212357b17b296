// The range routes over a month of busy days: 31 stored days of 500
// processes with 101 remote addresses each (about 2 MB a file) and today
// live with as much. The first "api/range" (every file read and decoded),
// the second (nothing read), "api/range/program" twice, "api/state" while a
// first range call runs, and the memory that a year of days keeps.
#include <benchmark/benchmark.h>

#include <malloc.h>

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
#include "core/monitor.h"
#include "scratch_folder.h"
#include "core/quit_queue.h"
#include "support/http_client.h"
#include "web/day_range.h"
#include "web/range_cache.h"
#include "web/web_service.h"

namespace fm {
namespace {

using Steady = std::chrono::steady_clock;

constexpr uint32_t kProcesses = 500;
constexpr int kStoredDays = 31;

double msSince(Steady::time_point start) {
  return std::chrono::duration<double, std::milli>(Steady::now() - start).count();
}

double median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}


// One day's 500 processes: 100 addresses each plus the overflow entry, the
// programs a little different from day to day.
std::vector<Process> busyProcesses(int dayIndex, uint32_t peersEach) {
  std::vector<Process> out;
  out.reserve(kProcesses);
  for (uint32_t p = 0; p < kProcesses; ++p) {
    Process proc;
    const uint32_t program = (p + uint32_t(dayIndex) * 7) % 650;
    proc.PID = 1000 + p;
    proc.Key = std::to_string(proc.PID) + ":1338016" + std::to_string(32000000000ull + dayIndex);
    proc.Name = "app" + std::to_string(program) + ".exe";
    proc.Path = "C:\\Program Files\\Vendor\\应用" + std::to_string(program) + "\\app" +
                std::to_string(program) + ".exe";
    proc.Up = 1000000ull * p + 12345 + dayIndex;
    proc.Down = 3000000ull * p + 777;
    proc.UpRate = 1234.5678 + p;
    proc.DownRate = 98765.4321 / (p + 1);
    proc.Last = "2025-01-04T10:00:00+08:00";
    for (uint32_t n = 0; n + 1 < peersEach; ++n) {
      proc.Peers["203." + std::to_string(p % 256) + "." + std::to_string(dayIndex) + "." +
                 std::to_string(n)] = {n * 1500ull, n * 9000ull};
    }
    if (peersEach) proc.Peers[kPeerOverflow] = {123456, 654321};
    out.push_back(std::move(proc));
  }
  return out;
}

State busyDay(const std::string& day, int dayIndex, uint32_t peersEach) {
  State s;
  s.Day = day;
  s.Seconds = 86000;
  s.Processes = busyProcesses(dayIndex, peersEach);
  for (const Process& p : s.Processes) {
    s.Total.Up += p.Up;
    s.Total.Down += p.Down;
  }
  s.Status = kStatusCapturing;
  s.Started = "2025-01-04T00:00:00+08:00";
  return s;
}

// A month of stored days before today in the folder, and today in the Monitor.
struct Month {
  ScratchFolder folder{"fm-range-"};
  SystemClock clock;
  std::unique_ptr<Monitor> monitor;
  std::string from, to;
  double fileMB = 0;

  bool make() {
    if (!folder.ok()) return false;
    monitor = Monitor::newMonitor(folder.path.string(), clock);
    const std::string today = monitor->snapshot().Day;
    const int64_t last = *calendarDay(today);
    for (int i = 1; i <= kStoredDays; ++i) {
      State day = busyDay(dayTextOf(last - i), i, 101);
      if (!monitor->writeState(day).ok()) return false;
    }
    std::error_code ec;
    fileMB = double(std::filesystem::file_size(
                 folder.path / dayFileName(dayTextOf(last - 1)), ec)) /
             1e6;
    monitor->locked([](Monitor::Fields& f) {
      for (Process& p : busyProcesses(0, 101)) {
        f.total.Up += p.Up;
        f.total.Down += p.Down;
        std::string key = p.Key;
        f.processes[key] = std::move(p);
      }
    });
    from = dayTextOf(last - kStoredDays);
    to = today;
    return true;
  }
  std::string rangeQuery() const { return "from=" + from + "&to=" + to; }
};

Status fixedRandom(uint8_t* out, size_t count) {
  for (size_t i = 0; i < count; ++i) out[i] = uint8_t(i * 37 + 11);
  return Status();
}

// A fresh service, and with it a fresh range cache.
struct Service {
  QuitQueue quit;
  std::unique_ptr<WebService> web;
  explicit Service(Month& month) {
    auto opened = WebService::open(fixedRandom);
    if (!opened.ok()) return;
    web = std::move(opened.value());
    web->start(*month.monitor, quit, month.folder.path.string());
  }
  ~Service() {
    if (web) web->close();
  }
  std::string target(const std::string& sub) const { return web->basePath() + sub; }
};

// Milliseconds from the request to the answer's last byte; negative on failure.
double timedGet(test::HttpClient& client, const std::string& target, size_t* bytes = nullptr) {
  const auto start = Steady::now();
  auto answer = client.get(target);
  const double ms = msSince(start);
  if (!answer.ok() || answer.value().status != 200) return -1;
  if (bytes) *bytes = answer.value().body.size();
  return ms;
}

// First and second "api/range" over the month, then one program's range
// twice; each iteration on a fresh service, so the first call reads every file.
void BM_RangeMonth(benchmark::State& state) {
  Month month;
  if (!month.make()) return state.SkipWithError("the month of day files was not written");
  std::vector<double> firsts, seconds, programFirsts, programSeconds;
  size_t rangeBytes = 0;
  const std::string range = "api/range?" + month.rangeQuery();
  const std::string program = "api/range/program?" + month.rangeQuery() +
                              "&path=C%3A%5CProgram%20Files%5CVendor%5C%E5%BA%94%E7%94%A8" +
                              "42%5Capp42.exe";
  for (auto _ : state) {
    Service service(month);
    if (!service.web) return state.SkipWithError("the service did not open");
    test::HttpClient client(service.web->listenAddress());
    const double first = timedGet(client, service.target(range), &rangeBytes);
    const double second = timedGet(client, service.target(range));
    const double programFirst = timedGet(client, service.target(program));
    const double programSecond = timedGet(client, service.target(program));
    if (first < 0 || second < 0 || programFirst < 0 || programSecond < 0) {
      return state.SkipWithError("a range request failed");
    }
    firsts.push_back(first);
    seconds.push_back(second);
    programFirsts.push_back(programFirst);
    programSeconds.push_back(programSecond);
    state.SetIterationTime(first / 1e3);
  }
  state.counters["first_ms"] = median(firsts);
  state.counters["second_ms"] = median(seconds);
  state.counters["program_first_ms"] = median(programFirsts);
  state.counters["program_second_ms"] = median(programSeconds);
  std::printf(
      "api/range over %d stored days of %.1f MB and today live (medians of %zu): first %.0f ms "
      "(at most 1500), second %.1f ms (at most 30); answer %.0f kB\n"
      "api/range/program for one program: first %.0f ms, second %.1f ms (at most 100)\n",
      kStoredDays, month.fileMB, firsts.size(), median(firsts), median(seconds),
      double(rangeBytes) / 1e3, median(programFirsts), median(programSeconds));
}
BENCHMARK(BM_RangeMonth)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

// "api/state" from a second client, polled while a first range call runs
// on a fresh service.
void BM_ApiStateDuringFirstRange(benchmark::State& state) {
  Month month;
  if (!month.make()) return state.SkipWithError("the month of day files was not written");
  const std::string range = "api/range?" + month.rangeQuery();
  std::vector<double> latencies;
  std::vector<double> rangeTimes;
  for (auto _ : state) {
    Service service(month);
    if (!service.web) return state.SkipWithError("the service did not open");
    std::atomic<bool> done{false};
    double rangeMs = -1;
    std::thread ranger([&] {
      test::HttpClient client(service.web->listenAddress());
      rangeMs = timedGet(client, service.target(range));
      done = true;
    });
    test::HttpClient page(service.web->listenAddress());
    // The range request is sent first.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // Every request sent while the range call runs counts, however long
    // its answer takes.
    while (!done) {
      const double ms = timedGet(page, service.target("api/state"));
      if (ms < 0) break;
      latencies.push_back(ms);
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ranger.join();
    if (rangeMs < 0) return state.SkipWithError("the range request failed");
    rangeTimes.push_back(rangeMs);
    state.SetIterationTime(rangeMs / 1e3);
  }
  std::vector<double> sorted = latencies;
  std::sort(sorted.begin(), sorted.end());
  const double max = sorted.empty() ? 0 : sorted.back();
  state.counters["state_median_ms"] = median(latencies);
  state.counters["state_max_ms"] = max;
  state.counters["state_answers"] = double(latencies.size());
  std::printf(
      "api/state while a first api/range runs (%.0f ms median): %zu answers, median %.1f ms "
      "(at most 50), max %.1f ms\n",
      median(rangeTimes), latencies.size(), median(latencies), max);
}
BENCHMARK(BM_ApiStateDuringFirstRange)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);

// The heap that a range cache holds for a year of days of 500 programs:
// each day decoded once into it, then measured with everything else freed.
void BM_RangeCacheYearMemory(benchmark::State& state) {
  ScratchFolder folder("fm-range-");
  if (!folder.ok()) return state.SkipWithError("no scratch folder");
  SystemClock clock;
  auto monitor = Monitor::newMonitor(folder.path.string(), clock);
  const int64_t first = *calendarDay("2024-01-01");
  // The addresses do not reach the totals kept; one each keeps the files small.
  for (int i = 0; i < 366; ++i) {
    if (!monitor->writeState(busyDay(dayTextOf(first + i), i, 1)).ok()) {
      return state.SkipWithError("a day file was not written");
    }
  }
  for (auto _ : state) {
    malloc_trim(0);
    const size_t before = mallinfo2().uordblks;
    auto cache = std::make_unique<RangeCache>();
    for (int i = 0; i < 366; ++i) cache->storedDay(folder.path.string(), dayTextOf(first + i));
    malloc_trim(0);
    const size_t after = mallinfo2().uordblks;
    const double mb = double(after - before) / (1024.0 * 1024.0);
    state.counters["heap_MiB"] = mb;
    state.counters["days"] = double(cache->daysHeld());
    state.counters["program_entries"] = double(cache->programEntriesHeld());
    std::printf(
        "range cache for 366 days of 500 programs: %.2f MiB of heap (%zu days, %zu program "
        "entries, %.0f bytes a program day)\n",
        mb, cache->daysHeld(), cache->programEntriesHeld(),
        double(after - before) / double(366 * kProcesses));
  }
}
BENCHMARK(BM_RangeCacheYearMemory)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
}  // namespace fm
