#include "platform/logic/live_capture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <thread>

#include "fakes/fake_divert.h"
#include "fakes/fake_process_queries.h"
#include "platform/logic/process_identity.h"
#include "support/manual_clock.h"
#include "support/temp_folder.h"

namespace fm {
namespace {

using test::FakeDivert;

constexpr const char* kDllPath = "C:\\Program Files\\FlowMeridian\\WinDivert.dll";
constexpr uint64_t kCreated = 133801632000000000ULL;

Tuple tcp(const char* local, uint16_t lp, const char* remote, uint16_t rp) {
  return Tuple{IpAddress::parse(local), IpAddress::parse(remote), lp, rp, 6};
}

const std::vector<std::string> kStartCalls = {"exe path",
                                              std::string("load ") + kDllPath,
                                              "lookup WinDivertRecv",
                                              "lookup WinDivertClose",
                                              "lookup WinDivertHelperFormatIPv6Address",
                                              "lookup WinDivertSetParam",
                                              "lookup WinDivertOpen",
                                              "open true 2 0 5",
                                              "seed",
                                              "open !loopback 0 0 5",
                                              "set network 0 16384",
                                              "set network 2 33554432",
                                              "set network 1 2000"};

std::vector<std::string> prefix(const std::vector<std::string>& v, size_t n) {
  return std::vector<std::string>(v.begin(), v.begin() + std::min(n, v.size()));
}

// A Monitor, the replacement library and prepared processes; the capture
// started on them is stopped at the end whatever the test did.
class Rig {
 public:
  Rig() {
    processes.add(100, {kCreated, "C:\\Apps\\browser.exe"});
    processes.add(200, {kCreated + 1, "C:\\Apps\\mail.exe"});
  }
  ~Rig() {
    if (stop) (void)stop();
  }

  Result<StopCapture> start() {
    CaptureServices services{divert, identify, [this] { seedOnce(); }, reseedPeriod};
    return startCapture(*monitor, services);
  }
  // Starts and keeps the stop.
  bool started() {
    Result<StopCapture> r = start();
    EXPECT_TRUE(r) << r.text();
    if (r) stop = r.value();
    return r.ok();
  }
  Status stopNow() {
    Status s = stop();
    stop = nullptr;
    return s;
  }

  template <class F>
  auto fields(F f) {
    return monitor->locked(f);
  }
  std::vector<std::string> errors() {
    return fields([](Monitor::Fields& f) { return f.errors; });
  }
  std::string status() {
    return fields([](Monitor::Fields& f) { return f.status; });
  }
  bool active() {
    return fields([](Monitor::Fields& f) { return f.active; });
  }
  FlowTable flows() {
    return fields([](Monitor::Fields& f) { return f.flows; });
  }
  Process process(const std::string& key) {
    return fields([&](Monitor::Fields& f) {
      auto it = f.processes.find(key);
      return it == f.processes.end() ? Process{} : it->second;
    });
  }

  void seedOnce() {
    divert.log("seed");
    ++seeded;
    if (seedHook) seedHook(seeded);
  }

  test::TempFolder folder;
  test::ManualClock clock{2025, 3, 1, 12, 0, 0};
  std::unique_ptr<Monitor> monitor = Monitor::newMonitor(folder.path(), clock);
  FakeDivert divert;
  test::FakeProcessQueries processes;
  IdentifyFn identify = [this](uint32_t pid) { return fm::identify(processes, pid); };
  std::atomic<int> seeded{0};
  std::function<void(int)> seedHook;
  std::chrono::steady_clock::duration reseedPeriod = std::chrono::hours(1);
  StopCapture stop;
};

TEST(LiveCapture, StartsInOrderAndStopsInOrder) {
  Rig rig;
  rig.monitor->setStatus(kStatusStarting);
  ASSERT_TRUE(rig.started());
  EXPECT_TRUE(rig.active());
  EXPECT_EQ(rig.status(), kStatusCapturing);
  EXPECT_EQ(rig.divert.calls(), kStartCalls);

  rig.divert.flows.waitIdle();
  rig.divert.network.waitIdle();
  EXPECT_TRUE(rig.stopNow().ok());
  std::vector<std::string> want = kStartCalls;
  want.insert(want.end(), {"close network", "close flow", "unload"});
  EXPECT_EQ(rig.divert.calls(), want);
  // Both readers ended quietly: no error line; status and active unchanged.
  EXPECT_TRUE(rig.errors().empty());
  EXPECT_EQ(rig.status(), kStatusCapturing);
  EXPECT_TRUE(rig.active());
  EXPECT_FALSE(rig.divert.loaded());
}

TEST(LiveCapture, FailedStartsReleaseWhatTheyTook) {
  struct Case {
    const char* what;
    std::function<void(FakeDivert&)> arrange;
    std::string error;
    size_t startCalls;                    // how far the start got
    std::vector<std::string> afterwards;  // the release
    int seeds;
  };
  const Case cases[] = {
      {"no own path",
       [](FakeDivert& d) { d.exePathError = "The system cannot find the path."; },
       "The system cannot find the path.",
       1,
       {},
       0},
      {"library missing",
       [](FakeDivert& d) { d.loadFailure = 126; },
       std::string("加载 WinDivert.dll 失败：Failed to load ") + kDllPath +
           ": The specified module could not be found.。请先完整解压 ZIP",
       2,
       {},
       0},
      {"flow handle refused",
       [](FakeDivert& d) { d.openFlowFailure = 5; },
       "打开进程连接监听失败：Access is denied.",
       8,
       {"unload"},
       0},
      {"packet handle refused",
       [](FakeDivert& d) { d.openNetworkFailure = 1275; },
       "打开数据包监听失败：winapi error #1275",
       10,
       {"close flow", "unload"},
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Rig rig;
    rig.monitor->setStatus(kStatusStarting);
    c.arrange(rig.divert);
    Result<StopCapture> r = rig.start();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.text(), c.error);
    std::vector<std::string> want = prefix(kStartCalls, c.startCalls);
    want.insert(want.end(), c.afterwards.begin(), c.afterwards.end());
    EXPECT_EQ(rig.divert.calls(), want);
    EXPECT_EQ(rig.seeded, c.seeds);
    EXPECT_FALSE(rig.active());
    EXPECT_FALSE(rig.divert.loaded());
    EXPECT_EQ(rig.status(), kStatusStarting);  // the caller reports the failure
    EXPECT_TRUE(rig.errors().empty());
  }
}

TEST(LiveCapture, MissingProcedureFailsTheStartNamingIt) {
  for (const char* name : {"WinDivertRecv", "WinDivertClose", "WinDivertHelperFormatIPv6Address",
                           "WinDivertSetParam", "WinDivertOpen"}) {
    SCOPED_TRACE(name);
    Rig rig;
    rig.divert.missing.insert(name);
    Result<StopCapture> r = rig.start();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.text(), std::string("WinDivert.dll 中找不到函数 ") + name +
                            "：The specified procedure could not be found.。请使用 WinDivert 2.x "
                            "的 WinDivert.dll");
    std::vector<std::string> calls = rig.divert.calls();
    ASSERT_GE(calls.size(), 2u);
    EXPECT_EQ(calls[calls.size() - 2], std::string("lookup ") + name);
    EXPECT_EQ(calls.back(), "unload");
    EXPECT_EQ(rig.seeded, 0);
    EXPECT_FALSE(rig.active());
  }
}

TEST(LiveCapture, FlowEventsKeepTheFlowTable) {
  Rig rig;
  ASSERT_TRUE(rig.started());
  FakeDivert::Channel& events = rig.divert.flows;
  const Tuple web = tcp("192.0.2.10", 50000, "203.0.113.5", 443);
  const Identity browser = identify(rig.processes, 100);
  const Identity mail = identify(rig.processes, 200);

  events.push(FakeDivert::flowEvent(1, 100, "192.0.2.10", 50000, "203.0.113.5", 443, 6));
  events.waitIdle();
  FlowTable flows = rig.flows();
  ASSERT_EQ(flows.count(web), 1u);  // the mapped addresses came back as IPv4
  EXPECT_EQ(flows[web].ID, browser);
  EXPECT_FALSE(flows[web].Deleted);
  EXPECT_EQ(flows[web].Last.mono, rig.clock.now().mono);

  // Deleted with another process id, of an unknown connection, of another
  // kind: nothing changes.
  rig.clock.advance(std::chrono::seconds(3));
  events.push(FakeDivert::flowEvent(2, 200, "192.0.2.10", 50000, "203.0.113.5", 443, 6));
  events.push(FakeDivert::flowEvent(2, 100, "192.0.2.10", 50001, "203.0.113.5", 443, 6));
  events.push(FakeDivert::flowEvent(7, 100, "192.0.2.10", 50000, "203.0.113.5", 443, 6));
  events.waitIdle();
  flows = rig.flows();
  EXPECT_EQ(flows.size(), 1u);
  EXPECT_FALSE(flows[web].Deleted);
  EXPECT_NE(flows[web].Last.mono, rig.clock.now().mono);

  events.push(FakeDivert::flowEvent(2, 100, "192.0.2.10", 50000, "203.0.113.5", 443, 6));
  events.waitIdle();
  flows = rig.flows();
  EXPECT_TRUE(flows[web].Deleted);
  EXPECT_EQ(flows[web].Last.mono, rig.clock.now().mono);

  // Established again: the new owner replaces the entry and it is live.
  events.push(FakeDivert::flowEvent(1, 200, "192.0.2.10", 50000, "203.0.113.5", 443, 6));
  // Loopback and IPv6 connections are stored like any other.
  events.push(FakeDivert::flowEvent(1, 100, "127.0.0.1", 8080, "127.0.0.1", 50123, 6));
  events.push(FakeDivert::flowEvent(1, 100, "2001:db8::5", 5353, "ff02::fb", 5353, 17));
  events.waitIdle();
  flows = rig.flows();
  EXPECT_EQ(flows[web].ID, mail);
  EXPECT_FALSE(flows[web].Deleted);
  EXPECT_EQ(flows.count(tcp("127.0.0.1", 8080, "127.0.0.1", 50123)), 1u);
  EXPECT_EQ(flows.count(Tuple{IpAddress::parse("2001:db8::5"), IpAddress::parse("ff02::fb"), 5353,
                              5353, 17}),
            1u);
  EXPECT_EQ(flows.size(), 3u);
  EXPECT_TRUE(rig.errors().empty());
}

TEST(LiveCapture, UnformattableAddressIsTheInvalidAddress) {
  Rig rig;
  rig.divert.formatAnswers[FakeDivert::field(IpAddress::parse("198.51.100.1"))] = std::nullopt;
  rig.divert.formatAnswers[FakeDivert::field(IpAddress::parse("198.51.100.2"))] = "not an address";
  // Text filling the whole buffer without a NUL is taken whole (and fails).
  rig.divert.formatAnswers[FakeDivert::field(IpAddress::parse("198.51.100.3"))] =
      std::string(80, '1');
  ASSERT_TRUE(rig.started());
  for (const char* remote : {"198.51.100.1", "198.51.100.2", "198.51.100.3"}) {
    rig.divert.flows.push(FakeDivert::flowEvent(1, 100, "192.0.2.10", 40000, remote, 80, 6));
    rig.divert.flows.waitIdle();
    Tuple t{IpAddress::parse("192.0.2.10"), IpAddress(), 40000, 80, 6};
    EXPECT_EQ(rig.flows().count(t), 1u) << remote;
  }
}

TEST(LiveCapture, PacketsAreCountedWithTheirWholeLength) {
  Rig rig;
  ASSERT_TRUE(rig.started());
  rig.divert.flows.push(FakeDivert::flowEvent(1, 100, "192.0.2.10", 50000, "203.0.113.5", 443, 6));
  rig.divert.flows.waitIdle();
  const std::string browser = identify(rig.processes, 100).Key;

  FakeDivert::Channel& packets = rig.divert.network;
  packets.push(
      FakeDivert::packet(test::ipv4Packet("192.0.2.10", "203.0.113.5", 6, 50000, 443, 1400), true));
  packets.push(
      FakeDivert::packet(test::ipv4Packet("203.0.113.5", "192.0.2.10", 6, 443, 50000, 600), false));
  // Rejected by the parser (ICMP), still counted in full under its own key.
  packets.push(
      FakeDivert::packet(test::ipv4Packet("198.51.100.9", "192.0.2.10", 1, 0, 0, 1500), false));
  // Reported lengths of 0 and above the largest packet are skipped.
  FakeDivert::Item empty =
      FakeDivert::packet(test::ipv4Packet("192.0.2.10", "203.0.113.5", 6, 50000, 443, 100), true);
  empty.length = 0;
  FakeDivert::Item huge = empty;
  huge.length = divert::kMtuMax + 1;
  packets.push(empty);
  packets.push(huge);
  packets.push(
      FakeDivert::packet(test::ipv4Packet("192.0.2.10", "203.0.113.5", 6, 50000, 443, 60), true));
  packets.waitIdle();

  Process owner = rig.process(browser);
  EXPECT_EQ(owner.Up, 1460u);
  EXPECT_EQ(owner.Down, 600u);
  EXPECT_EQ(rig.process(kUnknownKey).Down, 1500u);
  Bytes total = rig.fields([](Monitor::Fields& f) { return f.total; });
  EXPECT_EQ(total, (Bytes{1460, 2100}));
  EXPECT_TRUE(rig.errors().empty());
}

TEST(LiveCapture, ReceiveFailureWhileRunningBreaksOnlyThatReader) {
  struct Case {
    bool packetReader;
    std::string error;
  };
  for (const Case& c : {Case{true, "数据包采集停止：Access is denied."},
                        Case{false, "进程连接采集停止：Access is denied."}}) {
    SCOPED_TRACE(c.error);
    Rig rig;
    ASSERT_TRUE(rig.started());
    FakeDivert::Channel& failing = c.packetReader ? rig.divert.network : rig.divert.flows;
    failing.push(FakeDivert::failure(5));
    failing.push(FakeDivert::failure(6));  // never taken: the reader does not retry
    // Wait for the reader's end: it reports before the status changes.
    for (int i = 0; i < 2000 && rig.status() != kStatusBroken; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(rig.errors(), std::vector<std::string>{c.error});
    EXPECT_EQ(rig.status(), kStatusBroken);
    EXPECT_FALSE(rig.active());

    // The other reader goes on.
    if (c.packetReader) {
      rig.divert.flows.push(FakeDivert::flowEvent(1, 100, "10.0.0.1", 1, "10.0.0.2", 2, 6));
      rig.divert.flows.waitIdle();
      EXPECT_EQ(rig.flows().size(), 1u);
    } else {
      rig.divert.network.push(
          FakeDivert::packet(test::ipv4Packet("10.0.0.1", "10.0.0.2", 17, 1, 2, 90), true));
      rig.divert.network.waitIdle();
      EXPECT_EQ(rig.process(kUnknownKey).Up, 90u);
    }
    EXPECT_TRUE(rig.stopNow().ok());
    EXPECT_EQ(rig.errors(), std::vector<std::string>{c.error});
    EXPECT_EQ(rig.status(), kStatusBroken);
  }
}

TEST(LiveCapture, StopWaitsForASeedingCallInProgress) {
  Rig rig;
  rig.reseedPeriod = std::chrono::milliseconds(5);
  std::mutex mu;
  std::condition_variable cv;
  bool entered = false, release = false;
  rig.seedHook = [&](int call) {
    if (call != 2) return;  // the first call is the start's own
    std::unique_lock<std::mutex> lock(mu);
    entered = true;
    cv.notify_all();
    cv.wait(lock, [&] { return release; });
    rig.divert.log("seed end");
  };
  ASSERT_TRUE(rig.started());
  {
    std::unique_lock<std::mutex> lock(mu);
    cv.wait(lock, [&] { return entered; });
  }
  std::atomic<bool> returned{false};
  std::thread stopper([&] {
    (void)rig.stop();
    returned = true;
  });
  // The stop can close both handles, but not return, while the round runs.
  while (!rig.divert.network.closed() || !rig.divert.flows.closed())
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(returned);
  {
    std::lock_guard<std::mutex> lock(mu);
    release = true;
  }
  cv.notify_all();
  stopper.join();
  rig.stop = nullptr;
  std::vector<std::string> calls = rig.divert.calls();
  ASSERT_GE(calls.size(), 2u);
  EXPECT_EQ(calls[calls.size() - 2], "seed end");
  EXPECT_EQ(calls.back(), "unload");
  EXPECT_TRUE(rig.errors().empty());
}

TEST(LiveCapture, StopRunsOnce) {
  Rig rig;
  ASSERT_TRUE(rig.started());
  StopCapture again = rig.stop;
  EXPECT_TRUE(rig.stopNow().ok());
  size_t calls = rig.divert.calls().size();
  EXPECT_TRUE(again().ok());
  EXPECT_EQ(rig.divert.calls().size(), calls);
}

}  // namespace
}  // namespace fm
