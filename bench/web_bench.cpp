// The web service under the dashboard's load: one large "api/state" answer;
// many clients polling while packets are being counted, and the page's own
// "api/state" meanwhile; the page while clients without the token flood the
// port; and what a refusal costs beside the cheapest answer.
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
#include "web/request_handler.h"
#include "web/router.h"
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

// How long the load runs while packets are counted.
constexpr std::chrono::seconds kLoaded{60};

// A client on one kept-alive connection asking for "api/state" at a steady
// rhythm, timing each answer from request to last byte: the page, every
// 2 s as the dashboard polls, or a more eager client; or one that opens a
// fresh connection for every request (timed from the connect).
class PageProbe {
 public:
  PageProbe(std::string name, std::string address, std::string target,
            std::chrono::milliseconds interval, bool fresh = false)
      : name_(std::move(name)),
        address_(std::move(address)),
        target_(std::move(target)),
        interval_(interval),
        fresh_(fresh) {}
  ~PageProbe() { stop(); }

  // The first answer comes before any load starts, as the page was open.
  bool start() {
    client_ = std::make_unique<test::HttpClient>(address_, std::chrono::seconds(10));
    auto first = client_->get(target_);
    if (!first.ok() || first.value().status != 200) return false;
    thread_ = std::thread([this] { run(); });
    return true;
  }
  void stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  // "page (every 2 s): median 1.2 ms, 90% 2.0 ms, max 5.1 ms over 30 requests, 0 lost"
  std::string summary() const {
    std::vector<double> sorted = millis_;
    std::sort(sorted.begin(), sorted.end());
    auto at = [&](double q) {
      return sorted.empty() ? 0 : sorted[size_t(q * double(sorted.size() - 1))];
    };
    char line[240];
    std::snprintf(line, sizeof line,
                  "%s: api/state median %.1f ms, 90%% %.1f ms, max %.1f ms over %zu requests, "
                  "%llu lost",
                  name_.c_str(), at(0.5), at(0.9), sorted.empty() ? 0 : sorted.back(),
                  sorted.size() + lost_, (unsigned long long)lost_);
    return line;
  }
  double median() const {
    std::vector<double> sorted = millis_;
    std::sort(sorted.begin(), sorted.end());
    return sorted.empty() ? 0 : sorted[sorted.size() / 2];
  }
  uint64_t lost() const { return lost_; }

 private:
  void run() {
    auto next = Steady::now();
    while (!stop_) {
      next += interval_;
      std::this_thread::sleep_until(next);
      if (fresh_) client_->disconnect();
      auto begin = Steady::now();
      auto a = client_->get(target_);
      double ms = std::chrono::duration<double, std::milli>(Steady::now() - begin).count();
      // A failed or refused request is lost: the page would show its
      // connection error.
      if (a.ok() && a.value().status == 200) {
        millis_.push_back(ms);
      } else {
        ++lost_;
      }
    }
  }

  const std::string name_;
  const std::string address_;
  const std::string target_;
  const std::chrono::milliseconds interval_;
  const bool fresh_;
  std::unique_ptr<test::HttpClient> client_;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::vector<double> millis_;  // the probe's thread until stop()
  uint64_t lost_ = 0;
};

// 1,000 flows of 50 programs, known to the Monitor.
std::vector<Tuple> knownFlows(Monitor& monitor) {
  std::vector<Tuple> flows;
  for (uint32_t i = 0; i < 1000; ++i) {
    flows.push_back(connection(i));
    monitor.flowEstablished(flows.back(),
                            Identity{"p" + std::to_string(i % 50), 100 + i % 50,
                                     "app" + std::to_string(i % 50) + ".exe",
                                     "C:\\Apps\\app" + std::to_string(i % 50) + ".exe"});
  }
  return flows;
}

// Clients that ask target without pause, each on its own kept-alive
// connection (opened again whenever the server closes it).
class Crowd {
 public:
  Crowd(int clients, const std::string& address, const std::string& target) {
    for (int c = 0; c < clients; ++c) {
      threads_.emplace_back([this, address, target] {
        test::HttpClient client(address, std::chrono::seconds(10));
        while (!stop_) {
          auto a = client.get(target);
          if (a.ok()) {
            ++answered_;
          } else {
            ++failed_;
          }
        }
      });
    }
  }
  ~Crowd() { stop(); }
  void stop() {
    stop_ = true;
    for (auto& t : threads_) t.join();
    threads_.clear();
  }
  uint64_t answered() const { return answered_; }
  uint64_t failed() const { return failed_; }

 private:
  std::vector<std::thread> threads_;
  std::atomic<bool> stop_{false};
  std::atomic<uint64_t> answered_{0}, failed_{0};
};

// Counts packets alone for 5 s, then while the load runs, then alone again;
// the rate under load against the mean of the two alone.
struct RecordingRates {
  double alone = 0, before = 0, after = 0, loaded = 0;
  template <class StartLoad, class StopLoad>
  void measure(Monitor& monitor, const std::vector<Tuple>& flows, StartLoad startLoad,
               StopLoad stopLoad) {
    uint64_t packets = 0;
    before = recordFor(monitor, flows, std::chrono::seconds(5), &packets);
    startLoad();
    loaded = recordFor(monitor, flows, kLoaded, &packets);
    stopLoad();
    // Measured on both sides, so that a change of the machine's load in
    // between does not pass for an effect of the clients.
    after = recordFor(monitor, flows, std::chrono::seconds(5), &packets);
    alone = (before + after) / 2;
  }
};

// The page and an eager client (5 times a second), each on its connection,
// and a page that opens a new connection each time it asks.
struct Probes {
  PageProbe page;
  PageProbe eager;
  PageProbe fresh;
  Probes(const std::string& address, const std::string& target)
      : page("page (every 2 s)", address, target, std::chrono::seconds(2)),
        eager("eager client (every 200 ms)", address, target, std::chrono::milliseconds(200)),
        fresh("page on a new connection (every 2 s)", address, target, std::chrono::seconds(2),
              true) {}
  bool start() { return page.start() && eager.start() && fresh.start(); }
  void stop() {
    page.stop();
    eager.stop();
    fresh.stop();
  }
  void count(benchmark::State& state) const {
    state.counters["page_median_ms"] = page.median();
    state.counters["page_lost"] = double(page.lost());
    state.counters["eager_median_ms"] = eager.median();
    state.counters["eager_lost"] = double(eager.lost());
    state.counters["fresh_median_ms"] = fresh.median();
    state.counters["fresh_lost"] = double(fresh.lost());
  }
  std::string summary() const {
    return page.summary() + "\n" + eager.summary() + "\n" + fresh.summary();
  }
};

// 32 clients poll "api/state" without pause while this thread counts
// packets as fast as it can, and the probes ask at their rhythm.
void BM_PollUnderLoad(benchmark::State& state) {
  SystemClock clock;
  auto monitor = Monitor::newMonitor(scratchFolder(), clock);
  std::vector<Tuple> flows = knownFlows(*monitor);
  RunningService service(*monitor);
  if (!service.ok) return state.SkipWithError("the service did not open");
  const std::string address = service.web->listenAddress();
  const std::string target = service.stateTarget();

  for (auto _ : state) {
    std::unique_ptr<Crowd> crowd;
    Probes probes(address, target);
    RecordingRates rates;
    rates.measure(
        *monitor, flows,
        [&] {
          if (!probes.start()) state.SkipWithError("a probe got no first answer");
          crowd = std::make_unique<Crowd>(32, address, target);
        },
        [&] {
          probes.stop();
          crowd->stop();
        });

    state.counters["record_alone_per_s"] = rates.alone;
    state.counters["record_polled_per_s"] = rates.loaded;
    state.counters["ratio"] = rates.loaded / rates.alone;
    state.counters["answers"] = double(crowd->answered());
    state.counters["failed"] = double(crowd->failed());
    probes.count(state);
    std::printf(
        "recording alone: %.0f packets/s (%.0f before, %.0f after); with 32 polling "
        "clients: %.0f packets/s (%.1f%%); %llu answers in %lld s, %llu failed\n%s\n",
        rates.alone, rates.before, rates.after, rates.loaded, 100.0 * rates.loaded / rates.alone,
        (unsigned long long)crowd->answered(), (long long)kLoaded.count(),
        (unsigned long long)crowd->failed(), probes.summary().c_str());
  }
}
BENCHMARK(BM_PollUnderLoad)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

// 200 local clients without the token ask for "/" without pause (each
// answered 404) while the probes ask for "api/state" and packets are counted
// as fast as this thread can.
void BM_PageUnderFlood(benchmark::State& state) {
  SystemClock clock;
  auto monitor = Monitor::newMonitor(scratchFolder(), clock);
  std::vector<Tuple> flows = knownFlows(*monitor);
  RunningService service(*monitor);
  if (!service.ok) return state.SkipWithError("the service did not open");
  const std::string address = service.web->listenAddress();

  for (auto _ : state) {
    std::unique_ptr<Crowd> crowd;
    Probes probes(address, service.stateTarget());
    RecordingRates rates;
    rates.measure(
        *monitor, flows,
        [&] {
          if (!probes.start()) state.SkipWithError("a probe got no first answer");
          crowd = std::make_unique<Crowd>(200, address, "/");
        },
        [&] {
          probes.stop();
          crowd->stop();
        });
    const double seconds = double(kLoaded.count());
    probes.count(state);
    state.counters["refused_per_s"] = double(crowd->answered()) / seconds;
    state.counters["ratio"] = rates.loaded / rates.alone;
    std::printf(
        "200 clients without the token: %llu refusals answered in %.0f s (%.0f/s), %llu requests "
        "failed; recording %.0f packets/s against %.0f alone (%.1f%%)\n%s\n",
        (unsigned long long)crowd->answered(), seconds, double(crowd->answered()) / seconds,
        (unsigned long long)crowd->failed(), rates.loaded, rates.alone,
        100.0 * rates.loaded / rates.alone, probes.summary().c_str());
  }
}
BENCHMARK(BM_PageUnderFlood)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

// The handler's work for a request refused before the token check, and for
// the cheapest request that is answered (the figures of an empty day).
struct RouteContext {
  SystemClock clock;
  std::unique_ptr<Monitor> monitor = Monitor::newMonitor(scratchFolder(), clock);
  QuitQueue quit;
  HandlerContext context;
  RouteContext() {
    context.listenAddress = "127.0.0.1:50000";
    context.basePath = "/0b3052799ec0e5ff0ab5f3d6cb6f4b8bc9e3d0a4b3f5d6c7/";
    context.quit = &quit;
    context.monitor = monitor.get();
    context.dataFolder = scratchFolder();
  }
  HttpRequest request(std::string path) const {
    HttpRequest r;
    r.method = "GET";
    r.path = std::move(path);
    r.host = context.listenAddress;
    return r;
  }
};

void BM_RouteRefusedBeforeToken(benchmark::State& state) {
  RouteContext route;
  const HttpRequest request = route.request("/");
  for (auto _ : state) benchmark::DoNotOptimize(routeRequest(route.context, request));
}
BENCHMARK(BM_RouteRefusedBeforeToken);

void BM_RouteApiStateEmptyDay(benchmark::State& state) {
  RouteContext route;
  const HttpRequest request = route.request(route.context.basePath + "api/state");
  for (auto _ : state) benchmark::DoNotOptimize(routeRequest(route.context, request));
}
BENCHMARK(BM_RouteApiStateEmptyDay);

}  // namespace
}  // namespace fm
