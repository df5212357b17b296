/*
 * Drives the live capture against a fake WinDivert library and checks which library calls it
 * makes, which process the bytes are counted for and how the capture ends. A test builds a Rig,
 * arranges the fake, starts the capture, pushes flow events and packets into the two channels and
 * reads the results back from the Monitor. The capture's readers run on their own threads, so
 * tests call waitIdle on a channel before looking at what its items led to. Missing procedures,
 * closing behaviour, the reseed period and the stop deadline have to be arranged before the start.
 */
#include "platform/logic/live_capture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <thread>

#include "fakes/fake_divert.h"
#include "fakes/fake_process_queries.h"
#include "platform/logic/process_identity.h"
#include "support/manual_clock.h"
#include "support/temp_folder.h"

namespace fm {
namespace {

using test::FakeDivert;
using Closing = FakeDivert::Closing;

// The path the load call is expected to log. The start asks for the program's own path first and
// then loads by this full path, not by the bare file name.
constexpr const char* kDllPath = "C:\\Program Files\\FlowMeridian\\WinDivert.dll";
constexpr uint64_t kCreated = 133801632000000000ULL;

// Builds the flow table's key for a TCP connection (protocol 6). The local end comes first
// whatever the direction of a packet, so both directions of a connection share one key.
Tuple tcp(const char* local, uint16_t lp, const char* remote, uint16_t rp) {
  return Tuple{IpAddress::parse(local), IpAddress::parse(remote), lp, rp, 6};
}

// The whole log of a successful start, in order. Failed starts are compared with its first
// entries, so positions matter: entry 10 opens the flow handle, 14 is the seed and 15 opens the
// packet handle. Flow events can therefore already queue up while the seed runs. A lookup is
// logged even when the procedure is missing, which is why this one list also fits libraries
// without WinDivertShutdown or WinDivertRecvEx. 33554432 is 32 << 20.
const std::vector<std::string> kStartCalls = {"exe path",
                                              std::string("load ") + kDllPath,
                                              "lookup WinDivertRecv",
                                              "lookup WinDivertClose",
                                              "lookup WinDivertHelperFormatIPv6Address",
                                              "lookup WinDivertSetParam",
                                              "lookup WinDivertOpen",
                                              "lookup WinDivertShutdown",
                                              "lookup WinDivertRecvEx",
                                              "open true 2 0 5",
                                              "set flow 0 16384",
                                              "set flow 2 33554432",
                                              "set flow 1 2000",
                                              "seed",
                                              "open !loopback 0 0 5",
                                              "set network 0 16384",
                                              "set network 2 33554432",
                                              "set network 1 2000"};

// Both handles are shut down before either is closed, so that no receive is still waiting when the
// close comes, and the library is unloaded last because the earlier calls run inside it.
const std::vector<std::string> kStopCalls = {"shutdown network 3", "shutdown flow 3",
                                             "close network", "close flow", "unload"};
// A library before 2.1, without WinDivertShutdown.
const std::vector<std::string> kStopCallsWithoutShutdown = {"close network", "close flow",
                                                            "unload"};

// Returns the first n entries. The min keeps the end iterator inside the vector: an n beyond the
// size gives the whole list instead of undefined behaviour.
std::vector<std::string> prefix(const std::vector<std::string>& v, size_t n) {
  return std::vector<std::string>(v.begin(), v.begin() + std::min(n, v.size()));
}

// Takes the first list by value, so appending changes a copy and the shared constants stay as they
// are.
std::vector<std::string> joined(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// A Monitor, the replacement library and prepared processes; the capture
// started on them is stopped at the end whatever the test did. The clock
// stands still unless a test moves it, so packets wait for their owner
// until a test lets a second pass.
class Rig {
 public:
  // Process ids 100 and 200 are the owners that the flow events name. They differ in creation
  // value and path, so a test can tell a byte or a table entry given to the wrong one of them.
  Rig() {
    processes.add(100, {kCreated, "C:\\Apps\\browser.exe"});
    processes.add(200, {kCreated + 1, "C:\\Apps\\mail.exe"});
  }
  ~Rig() {
    // Runs before any member is destroyed, which matters because the capture's callbacks use this
    // object. The stop is empty when the start failed or the test has already stopped.
    if (stop) (void)stop();
    // A close left hanging by the test still holds the library.
    divert.releaseCloses();
    // A stop that timed out leaves the unload to happen later, on another thread. Waiting for it
    // here keeps that thread from using the fake after it is gone.
    EXPECT_TRUE(divert.waitUnloaded());
  }

  Result<StopCapture> start() {
    // The period and the deadline are handed over at this point, so a test that wants other values
    // sets them before starting.
    CaptureServices services{divert, identify, [this] { seedOnce(); }, reseedPeriod, stopDeadline};
    return startCapture(*monitor, services);
  }
  // Starts and keeps the stop.
  bool started() {
    Result<StopCapture> r = start();
    EXPECT_TRUE(r) << r.text();
    // Kept only on success. After a failed start the member remains empty and the destructor has
    // nothing to stop.
    if (r) stop = r.value();
    return r.ok();
  }
  // Needs a capture that was started and not yet stopped through this object. Clearing the member
  // afterwards tells the destructor that the work is done.
  Status stopNow() {
    Status s = stop();
    stop = nullptr;
    return s;
  }
  // The stop on a thread of its own: nothing when it has not returned after
  // a bound far beyond any deadline (the closes are then let go so that it
  // can return).
  std::optional<Status> stopBounded() {
    StopCapture s = std::move(stop);
    // A moved-from function object has an unspecified state, so it is emptied explicitly; the
    // destructor tests it.
    stop = nullptr;
    auto result = std::make_shared<std::promise<Status>>();
    std::future<Status> returned = result->get_future();
    // The thread holds its own copies of the stop and of the shared promise, so neither depends on
    // this function's locals while the stop runs.
    std::thread stopper([s, result] { result->set_value(s()); });
    // Twenty seconds is ten times the default stop deadline of two, so running out means that the
    // stop is stuck and not merely slow.
    bool inTime = returned.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
    if (!inTime) divert.releaseCloses();
    // The join is needed on both paths, since destroying a joinable std::thread ends the program.
    // After a timeout it can finish only because the closes were released just before.
    stopper.join();
    if (!inTime) return std::nullopt;
    return returned.get();
  }

  // Runs f on the Monitor's fields through locked. The auto return type drops references, so what
  // comes back is a copy and the test can examine it while the readers go on changing the
  // original.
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
  Bytes total() {
    return fields([](Monitor::Fields& f) { return f.total; });
  }
  Process process(const std::string& key) {
    return fields([&](Monitor::Fields& f) {
      auto it = f.processes.find(key);
      // A key without a row gives a default Process. Tests can therefore compare the unknown
      // process with an empty Bytes before anything has been counted for it.
      return it == f.processes.end() ? Process{} : it->second;
    });
  }
  Bytes counted(const std::string& key) {
    Process p = process(key);
    return Bytes{p.Up, p.Down};
  }
  std::string keyOf(uint32_t pid) { return fm::identify(processes, pid).Key; }

  // The seeding callback given to the capture. It logs before calling the hook, so a hook that
  // blocks still leaves its "seed" line in the log, and it passes the running number of the call:
  // 1 is the call made by the start itself, later ones come from the periodic rounds.
  void seedOnce() {
    divert.log("seed");
    ++seeded;
    if (seedHook) seedHook(seeded);
  }

  test::TempFolder folder;
  test::ManualClock clock{2025, 3, 1, 12, 0, 0};
  // Built from folder and clock, which must stay declared above it: members are initialised in
  // declaration order and destroyed in reverse, so both outlive the Monitor.
  std::unique_ptr<Monitor> monitor = Monitor::newMonitor(folder.path(), clock);
  FakeDivert divert;
  test::FakeProcessQueries processes;
  // Captures this, as the seeding callback does, so a Rig must stay where it was built and must
  // not be copied or moved while a capture runs.
  IdentifyFn identify = [this](uint32_t pid) { return fm::identify(processes, pid); };
  // Atomic because the periodic rounds raise it away from the test's thread, which reads it.
  std::atomic<int> seeded{0};
  std::function<void(int)> seedHook;
  // Long enough that no second seed turns up in the logs that are compared entry by entry. Only
  // the test about a seeding call in progress shortens it.
  std::chrono::steady_clock::duration reseedPeriod = std::chrono::hours(1);
  // How long a stop may wait before it reports kStopTimedOut. The tests with hanging closes
  // shorten it, the one that holds a seeding round lengthens it.
  std::chrono::steady_clock::duration stopDeadline = std::chrono::seconds(2);
  StopCapture stop;
};

void add(Bytes& b, size_t size, bool outbound) { (outbound ? b.Up : b.Down) += size; }

// The library itself, without the program: the few receive endings the
// capture cannot show on its own.
TEST(DivertDouble, ReceivesEndAsTheDriverDocuments) {
  FakeDivert d;
  LibraryLoader::Module m = d.load("WinDivert.dll");
  // The procedures are fetched by name and cast, the way a program binds a library at run time, so
  // the calls below go through the same entry points the capture uses.
  auto open = reinterpret_cast<divert::OpenFn>(d.procedure(m, "WinDivertOpen"));
  auto recv = reinterpret_cast<divert::RecvFn>(d.procedure(m, "WinDivertRecv"));
  auto recvEx = reinterpret_cast<divert::RecvExFn>(d.procedure(m, "WinDivertRecvEx"));
  auto set = reinterpret_cast<divert::SetParamFn>(d.procedure(m, "WinDivertSetParam"));
  auto shutdown = reinterpret_cast<divert::ShutdownFn>(d.procedure(m, "WinDivertShutdown"));
  auto close = reinterpret_cast<divert::CloseFn>(d.procedure(m, "WinDivertClose"));
  divert::Handle h = open("true", 0, 0, 5);
  std::vector<uint8_t> buffer(70000);
  // Room for 255 address records of 80 bytes each; the batch calls below limit a batch by the byte
  // count they pass in.
  std::vector<uint8_t> addresses(255 * 80);
  uint32_t length = 0, addressBytes = 0;

  // The driver's default queue, raised to its largest and no further.
  EXPECT_EQ(d.network.queueLengthLimit(), 4096u);
  // 4u << 20 is 4194304 bytes. The next calls raise parameter 0 to 16384 entries and parameter 2
  // to 32 << 20 bytes; one more of either fails with 87, and the limits checked afterwards show
  // that a refused call leaves the earlier value in place.
  EXPECT_EQ(d.network.queueSizeLimit(), 4u << 20);
  EXPECT_TRUE(set(h, 0, 16384));
  EXPECT_FALSE(set(h, 0, 16385));
  EXPECT_EQ(d.lastError(), 87u);
  EXPECT_TRUE(set(h, 2, 32u << 20));
  EXPECT_FALSE(set(h, 2, (32u << 20) + 1));
  EXPECT_EQ(d.network.queueLengthLimit(), 16384u);
  EXPECT_EQ(d.network.queueSizeLimit(), 32u << 20);

  // A batch: as many as the records' room allows, packed without gaps; a
  // first packet longer than the buffer is cut into it and fails with 122.
  for (size_t size : {100, 200, 300}) {
    d.network.push(
        FakeDivert::packet(test::ipv4Packet("10.0.0.1", "10.0.0.2", 17, 1, 2, size), true));
  }
  // Two records' room for three queued packets: the call takes the first two, 100 + 200 = 300
  // bytes with 2 * 80 = 160 bytes of records, and leaves the third for the next call.
  addressBytes = 2 * 80;
  ASSERT_TRUE(recvEx(h, buffer.data(), uint32_t(buffer.size()), &length, 0, addresses.data(),
                     &addressBytes, nullptr));
  EXPECT_EQ(length, 300u);
  EXPECT_EQ(addressBytes, 160u);
  // 0x45 is the first byte of an IPv4 header without options (version 4, five 32-bit words), so
  // finding it at offset 100 proves that there is no padding after the 100-byte packet.
  EXPECT_EQ(buffer[100], 0x45);  // the second packet starts right after the first
  addressBytes = uint32_t(addresses.size());
  // The remaining packet has 300 bytes and the buffer is said to have 120. The call fails, yet it
  // reports 120 bytes and one 80-byte record, which is what lets a reader count a truncated
  // packet.
  EXPECT_FALSE(recvEx(h, buffer.data(), 120, &length, 0, addresses.data(), &addressBytes, nullptr));
  EXPECT_EQ(d.lastError(), 122u);
  EXPECT_EQ(length, 120u);
  EXPECT_EQ(addressBytes, 80u);

  // Shut down: what is queued still comes, then 232, at once.
  d.network.push(FakeDivert::packet(test::ipv4Packet("10.0.0.1", "10.0.0.2", 6, 1, 2, 60), true));
  EXPECT_TRUE(shutdown(h, 3));
  // A push after the shutdown is refused, so exactly one packet is left to receive before the 232.
  EXPECT_FALSE(d.network.push(
      FakeDivert::packet(test::ipv4Packet("10.0.0.1", "10.0.0.2", 6, 1, 2, 60), true)));
  ASSERT_TRUE(recv(h, buffer.data(), 40 + 65535, &length, addresses.data()));
  EXPECT_EQ(length, 60u);
  EXPECT_FALSE(recv(h, buffer.data(), 40 + 65535, &length, addresses.data()));
  EXPECT_EQ(d.lastError(), 232u);

  // Closed from another thread: the receive waiting there fails with 995,
  // a later one with 6.
  divert::Handle flows = open("true", 2, 0, 5);
  // Starts at 0, which none of the checked codes equals, so a receive that wrongly succeeds is
  // noticed. The code is read on the receiving thread because Windows keeps the last error per
  // thread.
  std::atomic<uint32_t> waitingEnded{0};
  std::thread receiver([&] {
    uint32_t n = 0;
    std::array<uint8_t, 80> address;
    if (!recv(flows, nullptr, 0, &n, address.data())) waitingEnded = d.lastError();
  });
  // The receive has to be waiting before the close. If the close came first, the receive would
  // find the handle gone and fail with 6 instead of 995.
  ASSERT_TRUE(d.flows.waitIdle());
  EXPECT_TRUE(close(flows));
  receiver.join();
  EXPECT_EQ(waitingEnded, 995u);
  std::array<uint8_t, 80> address;
  EXPECT_FALSE(recv(flows, nullptr, 0, &length, address.data()));
  EXPECT_EQ(d.lastError(), 6u);

  EXPECT_TRUE(close(h));
  EXPECT_TRUE(d.unload(m).ok());
}

// Compares the full call log for libraries with and without the two optional procedures. Without
// WinDivertShutdown the stop has to end the readers by closing under them, and their receives may
// then fail with 995 or with 6; both must count as a normal end while stopping.
TEST(LiveCapture, StartsInOrderAndStopsInOrder) {
  struct Case {
    const char* what;
    std::set<std::string> missing;
    uint32_t abortCode;  // what a receive fails with when its handle is closed
    std::vector<std::string> stopCalls;
  };
  const Case cases[] = {
      {"2.2", {}, 995, kStopCalls},
      {"without WinDivertRecvEx", {"WinDivertRecvEx"}, 995, kStopCalls},
      {"2.0, receives aborted",
       {"WinDivertShutdown", "WinDivertRecvEx"},
       995,
       kStopCallsWithoutShutdown},
      {"2.0, receives find the handle gone",
       {"WinDivertShutdown", "WinDivertRecvEx"},
       6,
       kStopCallsWithoutShutdown},
      {"without WinDivertShutdown", {"WinDivertShutdown"}, 995, kStopCallsWithoutShutdown},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Rig rig;
    rig.divert.missing = c.missing;
    rig.divert.flows.setAbortCode(c.abortCode);
    rig.divert.network.setAbortCode(c.abortCode);
    // Set by hand because the status before a start belongs to the caller; the check after the
    // start then shows that the capture itself moved it on to capturing.
    rig.monitor->setStatus(kStatusStarting);
    ASSERT_TRUE(rig.started());
    EXPECT_TRUE(rig.active());
    EXPECT_EQ(rig.status(), kStatusCapturing);
    EXPECT_EQ(rig.divert.calls(), kStartCalls);
    for (FakeDivert::Channel* h : {&rig.divert.flows, &rig.divert.network}) {
      EXPECT_EQ(h->queueLengthLimit(), 16384u) << h->name();
      EXPECT_EQ(h->queueSizeLimit(), 32u << 20) << h->name();
      EXPECT_EQ(h->queueTimeLimit(), 2000u) << h->name();
    }

    // Both readers wait in a receive when the stop comes.
    ASSERT_TRUE(rig.divert.flows.waitIdle());
    ASSERT_TRUE(rig.divert.network.waitIdle());
    EXPECT_TRUE(rig.stopNow().ok());
    EXPECT_EQ(rig.divert.calls(), joined(kStartCalls, c.stopCalls));
    // Both readers ended quietly: no error line; status and active unchanged.
    EXPECT_TRUE(rig.errors().empty());
    EXPECT_EQ(rig.status(), kStatusCapturing);
    EXPECT_TRUE(rig.active());
    EXPECT_FALSE(rig.divert.loaded());
  }
}

// Makes each stage of the start fail in turn and checks that exactly what was taken so far is
// given back, newest first. The flow handle is entry 10 of kStartCalls, so its refusal leaves ten
// start calls and one unload. The packet handle is entry 15, after the seed, so its refusal leaves
// one seed and also has the flow handle to close.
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
       10,
       {"unload"},
       0},
      {"packet handle refused",
       [](FakeDivert& d) { d.openNetworkFailure = 1275; },
       "打开数据包监听失败：winapi error #1275",
       15,
       {"close flow", "unload"},
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Rig rig;
    rig.monitor->setStatus(kStatusStarting);
    c.arrange(rig.divert);
    // Calls start and not started, since the latter would record a test failure for the error that
    // is wanted here.
    Result<StopCapture> r = rig.start();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.text(), c.error);
    EXPECT_EQ(rig.divert.calls(), joined(prefix(kStartCalls, c.startCalls), c.afterwards));
    EXPECT_EQ(rig.seeded, c.seeds);
    EXPECT_FALSE(rig.active());
    EXPECT_FALSE(rig.divert.loaded());
    EXPECT_EQ(rig.status(), kStatusStarting);  // the caller reports the failure
    EXPECT_TRUE(rig.errors().empty());
  }
}

// Covers the five procedures the capture can't do without; WinDivertShutdown and WinDivertRecvEx
// are optional and do not appear. The lookups stop at the first one missing, so the last two log
// lines are that lookup and the unload, with no handle opened and no seed in between.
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

// Follows one connection through established (event 1), deleted (event 2) and established again. A
// delete takes effect only when both the tuple and the process id match the entry, and it marks
// the entry instead of removing it, so that late packets can still find their owner.
TEST(LiveCapture, FlowEventsKeepTheFlowTable) {
  Rig rig;
  ASSERT_TRUE(rig.started());
  FakeDivert::Channel& events = rig.divert.flows;
  const Tuple web = tcp("192.0.2.10", 50000, "203.0.113.5", 443);
  const Identity browser = identify(rig.processes, 100);
  const Identity mail = identify(rig.processes, 200);

  events.push(FakeDivert::flowEvent(1, 100, "192.0.2.10", 50000, "203.0.113.5", 443, 6));
  ASSERT_TRUE(events.waitIdle());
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
  ASSERT_TRUE(events.waitIdle());
  // Read anew after each group of events, because flows is a copy. The size is checked before
  // operator[] is used, as that would add a missing key to the copy.
  flows = rig.flows();
  EXPECT_EQ(flows.size(), 1u);
  EXPECT_FALSE(flows[web].Deleted);
  EXPECT_NE(flows[web].Last.mono, rig.clock.now().mono);

  events.push(FakeDivert::flowEvent(2, 100, "192.0.2.10", 50000, "203.0.113.5", 443, 6));
  ASSERT_TRUE(events.waitIdle());
  flows = rig.flows();
  EXPECT_TRUE(flows[web].Deleted);
  EXPECT_EQ(flows[web].Last.mono, rig.clock.now().mono);

  // Established again: the new owner replaces the entry and it is live.
  events.push(FakeDivert::flowEvent(1, 200, "192.0.2.10", 50000, "203.0.113.5", 443, 6));
  // Loopback and IPv6 connections are stored like any other.
  events.push(FakeDivert::flowEvent(1, 100, "127.0.0.1", 8080, "127.0.0.1", 50123, 6));
  events.push(FakeDivert::flowEvent(1, 100, "2001:db8::5", 5353, "ff02::fb", 5353, 17));
  ASSERT_TRUE(events.waitIdle());
  flows = rig.flows();
  EXPECT_EQ(flows[web].ID, mail);
  EXPECT_FALSE(flows[web].Deleted);
  EXPECT_EQ(flows.count(tcp("127.0.0.1", 8080, "127.0.0.1", 50123)), 1u);
  EXPECT_EQ(flows.count(Tuple{IpAddress::parse("2001:db8::5"), IpAddress::parse("ff02::fb"), 5353,
                              5353, 17}),
            1u);
  // Three entries: the web connection, whose second owner took over the same key, the loopback one
  // and the IPv6 one.
  EXPECT_EQ(flows.size(), 3u);
  EXPECT_TRUE(rig.errors().empty());
}

// A remote address that can't be turned into text, or whose text doesn't parse, must not lose the
// event. The connection is kept with a default IpAddress in place of the remote one, while the
// local address, the ports and the protocol stay as reported.
TEST(LiveCapture, UnformattableAddressIsTheInvalidAddress) {
  Rig rig;
  // The answers are keyed by the raw address field the capture passes to the formatting procedure;
  // nullopt makes that call fail. They are set before the start so that the reader's thread finds
  // them complete.
  rig.divert.formatAnswers[FakeDivert::field(IpAddress::parse("198.51.100.1"))] = std::nullopt;
  rig.divert.formatAnswers[FakeDivert::field(IpAddress::parse("198.51.100.2"))] = "not an address";
  // Text filling the whole buffer without a NUL is taken whole (and fails).
  rig.divert.formatAnswers[FakeDivert::field(IpAddress::parse("198.51.100.3"))] =
      std::string(80, '1');
  ASSERT_TRUE(rig.started());
  for (const char* remote : {"198.51.100.1", "198.51.100.2", "198.51.100.3"}) {
    rig.divert.flows.push(FakeDivert::flowEvent(1, 100, "192.0.2.10", 40000, remote, 80, 6));
    ASSERT_TRUE(rig.divert.flows.waitIdle());
    Tuple t{IpAddress::parse("192.0.2.10"), IpAddress(), 40000, 80, 6};
    EXPECT_EQ(rig.flows().count(t), 1u) << remote;
  }
}

// The bytes counted are the full packet lengths, headers included: 1400 + 60 = 1460 up and 600
// down for the browser, 1500 down for the unknown process, and 1460 up with 600 + 1500 = 2100 down
// in total. Both receive procedures have to give the same numbers.
TEST(LiveCapture, PacketsAreCountedWithTheirWholeLength) {
  for (bool batches : {true, false}) {
    SCOPED_TRACE(batches ? "WinDivertRecvEx" : "WinDivertRecv");
    Rig rig;
    if (!batches) rig.divert.missing.insert("WinDivertRecvEx");
    ASSERT_TRUE(rig.started());
    rig.divert.flows.push(
        FakeDivert::flowEvent(1, 100, "192.0.2.10", 50000, "203.0.113.5", 443, 6));
    // The owner has to be in the table before the packets arrive, otherwise they would wait for it
    // and the counts could not be checked at once.
    ASSERT_TRUE(rig.divert.flows.waitIdle());

    FakeDivert::Channel& packets = rig.divert.network;
    packets.push(FakeDivert::packet(
        test::ipv4Packet("192.0.2.10", "203.0.113.5", 6, 50000, 443, 1400), true));
    packets.push(FakeDivert::packet(
        test::ipv4Packet("203.0.113.5", "192.0.2.10", 6, 443, 50000, 600), false));
    // Rejected by the parser (ICMP), still counted in full under its own key.
    packets.push(
        FakeDivert::packet(test::ipv4Packet("198.51.100.9", "192.0.2.10", 1, 0, 0, 1500), false));
    packets.push(
        FakeDivert::packet(test::ipv4Packet("192.0.2.10", "203.0.113.5", 6, 50000, 443, 60), true));
    ASSERT_TRUE(packets.waitIdle());

    // Counted at once: a packet of a known connection does not wait.
    EXPECT_EQ(rig.counted(rig.keyOf(100)), (Bytes{1460, 600}));
    EXPECT_EQ(rig.process(kUnknownKey).Down, 1500u);
    EXPECT_EQ(rig.total(), (Bytes{1460, 2100}));
    EXPECT_TRUE(rig.errors().empty());
  }
}

TEST(LiveCapture, ReportedLengthsBeyondReasonAreSkipped) {
  Rig rig;
  rig.divert.missing.insert("WinDivertRecvEx");  // lengths reported one packet at a time
  ASSERT_TRUE(rig.started());
  rig.divert.flows.push(FakeDivert::flowEvent(1, 100, "192.0.2.10", 50000, "203.0.113.5", 443, 6));
  ASSERT_TRUE(rig.divert.flows.waitIdle());
  FakeDivert::Item empty =
      FakeDivert::packet(test::ipv4Packet("192.0.2.10", "203.0.113.5", 6, 50000, 443, 100), true);
  empty.length = 0;
  FakeDivert::Item huge = empty;
  // 65576 is one more than the 40 + 65535 bytes of the largest single receive. The reader must
  // neither count the claimed length nor read that far, and it must go on to the valid 60-byte
  // packet behind it.
  huge.length = 40 + 65535 + 1;
  rig.divert.network.push(empty);
  rig.divert.network.push(huge);
  rig.divert.network.push(
      FakeDivert::packet(test::ipv4Packet("192.0.2.10", "203.0.113.5", 6, 50000, 443, 60), true));
  ASSERT_TRUE(rig.divert.network.waitIdle());
  EXPECT_EQ(rig.counted(rig.keyOf(100)), (Bytes{60, 0}));
  EXPECT_EQ(rig.total(), (Bytes{60, 0}));
  EXPECT_TRUE(rig.errors().empty());
}

// The two handles have no order between them: a connection's packets can
// come before the event that names its owner, and after the one that ends it.
TEST(LiveCaptureOrder, PacketsBeforeTheirFlowEventGoToTheirOwners) {
  for (bool batches : {true, false}) {
    SCOPED_TRACE(batches ? "WinDivertRecvEx" : "WinDivertRecv");
    Rig rig;
    if (!batches) rig.divert.missing.insert("WinDivertRecvEx");
    ASSERT_TRUE(rig.started());
    std::map<std::string, Bytes> want;
    Bytes ownerless, all;
    // A fixed seed makes every run, and both receive modes, play the same connections. The
    // unsigned arithmetic wraps without undefined behaviour, and the shift by 8 discards the low
    // bits, which repeat quickly in this kind of generator.
    uint32_t random = 12345;
    auto next = [&random](uint32_t below) {
      random = random * 1103515245u + 12345u;
      return (random >> 8) % below;
    };
    for (int i = 0; i < 310; ++i) {
      FakeDivert::Connection c;
      // The remainders and quotients of i are chosen so that address family, protocol and owner
      // vary independently; over 12 values of i each of the eight combinations occurs.
      bool v6 = i % 3 == 0;
      c.protocol = i % 2 == 0 ? 6 : 17;
      c.pid = (i / 2) % 2 == 0 ? 100 : 200;
      c.local = v6 ? "2001:db8::10" : "192.0.2.10";
      // The local port is different for each connection, so no two of them share a tuple and an
      // event can claim only the packets of its own connection.
      c.localPort = uint16_t(40000 + i);
      c.remote = (v6 ? "2001:db8:1::" : "203.0.113.") + std::to_string(1 + i % 50);
      c.remotePort = c.protocol == 6 ? 443 : 53;
      size_t n = 2 + next(5);
      for (size_t k = 0; k < n; ++k) c.packets.push_back({60 + next(1400), k % 2 == 0});
      // The event comes 0 to 50 milliseconds after the connection begins to play, so packets may
      // be received on either side of it. This is real time; the Monitor's manual clock stands
      // still and no waiting packet grows old.
      c.establishedAfter = std::chrono::milliseconds(next(51));
      if (i % 5 == 0) c.afterDeleted = 1 + i % 2;
      // The last ten have no event at all: nobody owns them.
      if (i >= 300) c.establishedAfter.reset();
      for (const auto& p : c.packets) {
        // Only the chosen branch is evaluated, so an ownerless connection adds no key to want.
        add(c.establishedAfter ? want[rig.keyOf(c.pid)] : ownerless, p.size, p.outbound);
        add(all, p.size, p.outbound);
      }
      rig.divert.play(c);
    }
    ASSERT_TRUE(rig.divert.waitQuiet());
    for (const auto& [key, bytes] : want) EXPECT_EQ(rig.counted(key), bytes) << key;
    // The ownerless still wait: the clock has not moved.
    EXPECT_EQ(rig.counted(kUnknownKey), (Bytes{}));

    EXPECT_TRUE(rig.stopNow().ok());
    // The stop counts what still waits.
    EXPECT_EQ(rig.counted(kUnknownKey), ownerless);
    EXPECT_EQ(rig.total(), all);
    for (const auto& [key, bytes] : want) EXPECT_EQ(rig.counted(key), bytes) << key;
    // With no drops on either channel, a difference in the byte counts could come only from the
    // attribution and not from a queue that ran full.
    EXPECT_EQ(rig.divert.network.dropped() + rig.divert.flows.dropped(), 0u);
    EXPECT_TRUE(rig.errors().empty());
  }
}

// Shows the two ways in which a waiting packet ends up with the unknown process: it has waited
// longer than a second when a sample is taken, or the capture stops.
TEST(LiveCaptureOrder, AnOwnerlessPacketIsUnattributedWithinASecondOrAtTheStop) {
  Rig rig;
  ASSERT_TRUE(rig.started());
  rig.divert.network.push(
      FakeDivert::packet(test::ipv4Packet("192.0.2.10", "198.51.100.7", 6, 41000, 443, 500), true));
  ASSERT_TRUE(rig.divert.network.waitIdle());
  EXPECT_EQ(rig.counted(kUnknownKey), (Bytes{}));  // it may yet learn its owner

  // The once-a-second sample after a second and a half.
  rig.clock.advance(std::chrono::milliseconds(1500));
  // The test takes the sample itself. At this point the 500-byte packet has waited 1.5 seconds by
  // the Monitor's clock, so it is given up.
  rig.monitor->sample();
  EXPECT_EQ(rig.counted(kUnknownKey), (Bytes{500, 0}));

  rig.divert.network.push(FakeDivert::packet(
      test::ipv4Packet("198.51.100.8", "192.0.2.10", 17, 53, 41001, 300), false));
  ASSERT_TRUE(rig.divert.network.waitIdle());
  // The 300-byte packet arrived after the clock was moved and the clock has stood still since, so
  // its age is zero and it still waits until the stop.
  EXPECT_EQ(rig.counted(kUnknownKey), (Bytes{500, 0}));
  EXPECT_TRUE(rig.stopNow().ok());
  EXPECT_EQ(rig.counted(kUnknownKey), (Bytes{500, 300}));
  EXPECT_EQ(rig.total(), (Bytes{500, 300}));
}

// Each connection sends one packet, so 5000 packets wait at once where 4096 may. The first 5000 -
// 4096 = 904 are pushed out to the unknown process: 904 * 60 + (0 + 1 + ... + 903) = 462396 bytes.
TEST(LiveCaptureOrder, BeyondTheBoundTheOldestAreUnattributedAndNothingIsLost) {
  constexpr int kConnections = 5000;
  constexpr int kHeld = 4096;
  Rig rig;
  ASSERT_TRUE(rig.started());
  // Sizes vary between 60 and 1056 bytes, so giving up the wrong packets would change the sums
  // even when their number is right.
  auto sizeOf = [](int i) { return size_t(60 + i % 997); };
  uint64_t oldest = 0, newest = 0;
  for (int i = 0; i < kConnections; ++i) {
    // Asserting each push makes sure that the channel itself drops nothing: 5000 packets stay
    // below the 16384 entries and the 32 << 20 bytes set by the start.
    ASSERT_TRUE(rig.divert.network.push(FakeDivert::packet(
        test::ipv4Packet("192.0.2.10", "203.0.113.5", 6, uint16_t(1024 + i), 443, sizeOf(i)),
        true)));
    (i < kConnections - kHeld ? oldest : newest) += sizeOf(i);
  }
  ASSERT_TRUE(rig.divert.network.waitIdle());
  EXPECT_EQ(rig.counted(kUnknownKey), (Bytes{oldest, 0}));

  // Their owner comes too late for the oldest only.
  for (int i = 0; i < kConnections; ++i) {
    ASSERT_TRUE(rig.divert.flows.push(
        FakeDivert::flowEvent(1, 100, "192.0.2.10", uint16_t(1024 + i), "203.0.113.5", 443, 6)));
  }
  ASSERT_TRUE(rig.divert.flows.waitIdle());
  // Events for all 5000 connections have come, but the bytes of the oldest 904 were already
  // counted and do not move to the browser. The other 4096 were still waiting and go to it in
  // full.
  EXPECT_EQ(rig.counted(rig.keyOf(100)), (Bytes{newest, 0}));
  EXPECT_TRUE(rig.stopNow().ok());
  EXPECT_EQ(rig.counted(kUnknownKey), (Bytes{oldest, 0}));
  EXPECT_EQ(rig.total(), (Bytes{oldest + newest, 0}));
}

// Checks how many packets each receive returns and that none inside a batch is skipped or given to
// the wrong process. With 60000-byte packets the receive buffer is the limit: 17 make 1020000
// bytes and an 18th would need 1080000, so the expected 17, 17, 6 hold only for a buffer between
// these sizes.
TEST(LiveCaptureBatches, EveryPacketOfABatchIsCounted) {
  struct Case {
    const char* what;
    bool recvEx;
    size_t cap;
    size_t packets;
    size_t size;  // 0: mixed sizes
    std::vector<size_t> batches;
  };
  const Case cases[] = {
      {"64 a call", true, 64, 300, 0, {64, 64, 64, 64, 44}},
      {"the library's most", true, 255, 600, 0, {255, 255, 90}},
      {"as many as fit in the buffer", true, 255, 40, 60000, {17, 17, 6}},
      {"without WinDivertRecvEx, one a call", false, 255, 50, 0, std::vector<size_t>(50, 1)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Rig rig;
    if (!c.recvEx) rig.divert.missing.insert("WinDivertRecvEx");
    rig.divert.network.setBatchCap(c.cap);
    ASSERT_TRUE(rig.started());
    rig.divert.flows.push(
        FakeDivert::flowEvent(1, 100, "192.0.2.10", 50000, "203.0.113.5", 443, 6));
    rig.divert.flows.push(
        FakeDivert::flowEvent(1, 200, "2001:db8::10", 5353, "2001:db8:1::1", 5353, 17));
    ASSERT_TRUE(rig.divert.flows.waitIdle());

    std::map<std::string, Bytes> want;
    // The packets are queued while the reader is held back, so that it finds them all at once.
    // Otherwise the batch sizes would depend on how the threads happen to run.
    rig.divert.network.pause();
    for (size_t i = 0; i < c.packets; ++i) {
      // Mixes both families and both directions within a batch: i % 3 == 1 is the IPv6 connection
      // of process 200, and every fourth packet is inbound. A wrong offset into the packed buffer
      // or a wrong address record would then show in the sums.
      bool v6 = i % 3 == 1;
      bool outbound = i % 4 != 3;
      // Mixed sizes run from 60 to 1500 bytes; i = 1 gives 97, for example.
      size_t size = c.size ? c.size : 60 + (i * 37) % 1441;
      std::vector<uint8_t> p =
          v6 ? (outbound ? test::ipv6Packet("2001:db8::10", "2001:db8:1::1", 17, 5353, 5353, size)
                         : test::ipv6Packet("2001:db8:1::1", "2001:db8::10", 17, 5353, 5353, size))
             : (outbound ? test::ipv4Packet("192.0.2.10", "203.0.113.5", 6, 50000, 443, size)
                         : test::ipv4Packet("203.0.113.5", "192.0.2.10", 6, 443, 50000, size));
      ASSERT_TRUE(rig.divert.network.push(FakeDivert::packet(std::move(p), outbound)));
      add(want[rig.keyOf(v6 ? 200 : 100)], size, outbound);
    }
    rig.divert.network.resume();
    ASSERT_TRUE(rig.divert.network.waitIdle());
    EXPECT_EQ(rig.divert.network.batches(), c.batches);
    for (const auto& [key, bytes] : want) EXPECT_EQ(rig.counted(key), bytes) << key;
    EXPECT_EQ(rig.counted(kUnknownKey), (Bytes{}));
    EXPECT_TRUE(rig.errors().empty());
  }
}

TEST(LiveCaptureStop, ShutsDownBeforeClosingAndDrainsWhatIsQueued) {
  Rig rig;
  // Closing under a waiting receive would hang: only a shutdown first gets
  // the stop through in time.
  rig.divert.flows.setClosing(Closing::HangsWhileReceiving);
  rig.divert.network.setClosing(Closing::HangsWhileReceiving);
  ASSERT_TRUE(rig.started());
  rig.divert.flows.push(FakeDivert::flowEvent(1, 100, "192.0.2.10", 50000, "203.0.113.5", 443, 6));
  ASSERT_TRUE(rig.divert.flows.waitIdle());
  ASSERT_TRUE(rig.divert.network.waitIdle());

  // The readers have fallen behind when the stop comes.
  rig.divert.flows.pause();
  rig.divert.network.pause();
  for (int i = 0; i < 3; ++i) {
    rig.divert.flows.push(
        FakeDivert::flowEvent(1, 200, "192.0.2.10", uint16_t(51000 + i), "203.0.113.6", 443, 6));
  }
  for (int i = 0; i < 20; ++i) {
    rig.divert.network.push(FakeDivert::packet(
        test::ipv4Packet("192.0.2.10", "203.0.113.5", 6, 50000, 443, 100), true));
  }
  // The bounded stop is used because a close under a waiting receive would hang here. An empty
  // result means that the stop did not return in time and needed the closes released.
  std::optional<Status> stopped = rig.stopBounded();
  ASSERT_TRUE(stopped);
  EXPECT_TRUE(stopped->ok()) << stopped->text();
  EXPECT_EQ(rig.divert.calls(), joined(kStartCalls, kStopCalls));
  // The 20 queued packets of 100 bytes all arrive although they were still unread when the stop
  // began, and so do the three flow events checked below.
  EXPECT_EQ(rig.counted(rig.keyOf(100)), (Bytes{2000, 0}));
  FlowTable flows = rig.flows();
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(flows.count(tcp("192.0.2.10", uint16_t(51000 + i), "203.0.113.6", 443)), 1u);
  EXPECT_TRUE(rig.errors().empty());
  EXPECT_FALSE(rig.divert.loaded());
}

// When a close doesn't return, the stop gives up after its deadline and reports so, yet it still
// counts the waiting packet. The library stays loaded until the closes come back; the remaining
// calls, up to the unload, then follow in the usual order without the caller.
TEST(LiveCaptureStop, ReturnsInTimeWhenACloseHangs) {
  struct Case {
    const char* what;
    std::set<std::string> missing;
    Closing closing;
    std::vector<std::string> stopCalls;  // by the time the library is let go
  };
  const Case cases[] = {
      {"while receiving, without WinDivertShutdown",
       {"WinDivertShutdown"},
       Closing::HangsWhileReceiving,
       kStopCallsWithoutShutdown},
      {"forever", {}, Closing::HangsForever, kStopCalls},
      {"forever, without WinDivertShutdown",
       {"WinDivertShutdown"},
       Closing::HangsForever,
       kStopCallsWithoutShutdown},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Rig rig;
    // Keeps the test short. It stays far below the 20 seconds of stopBounded, so a stop that keeps
    // its deadline is told apart from one that waits for the close.
    rig.stopDeadline = std::chrono::milliseconds(300);
    rig.divert.missing = c.missing;
    rig.divert.flows.setClosing(c.closing);
    rig.divert.network.setClosing(c.closing);
    ASSERT_TRUE(rig.started());
    // A packet that waits for its owner is counted even so.
    rig.divert.network.push(FakeDivert::packet(
        test::ipv4Packet("192.0.2.10", "198.51.100.7", 6, 41000, 443, 500), true));
    ASSERT_TRUE(rig.divert.network.waitIdle());
    ASSERT_TRUE(rig.divert.flows.waitIdle());

    std::optional<Status> stopped = rig.stopBounded();
    ASSERT_TRUE(stopped) << "the stop waited for the close";
    EXPECT_EQ(stopped->text(), kStopTimedOut);
    EXPECT_EQ(rig.counted(kUnknownKey), (Bytes{500, 0}));
    EXPECT_TRUE(rig.divert.loaded());  // the hanging call may still return into it

    rig.divert.releaseCloses();
    // The unload happens after the stop has returned, so the log is complete only once this wait
    // is over.
    ASSERT_TRUE(rig.divert.waitUnloaded());
    EXPECT_EQ(rig.divert.calls(), joined(kStartCalls, c.stopCalls));
    EXPECT_TRUE(rig.errors().empty());
  }
}

// Holds the second seeding round open, stops the capture and checks that the stop finishes only
// after the round does. The deadline of ten seconds must outlast the hold, as the stop would
// otherwise return with a timeout.
TEST(LiveCaptureStop, StopWaitsForASeedingCallInProgress) {
  Rig rig;
  rig.reseedPeriod = std::chrono::milliseconds(5);
  rig.stopDeadline = std::chrono::seconds(10);  // far beyond the round held below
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
    // The predicate covers the case in which the round entered the hook before this wait began,
    // when the notification would already have passed.
    cv.wait(lock, [&] { return entered; });
  }
  std::atomic<bool> returned{false};
  Status stopped;
  // From here to the join the checks are EXPECT and not ASSERT: an early return would destroy a
  // joinable thread, which ends the program, and would leave the seeding round held.
  std::thread stopper([&] {
    stopped = rig.stop();
    returned = true;
  });
  // The readers end and both handles close, but the stop does not return,
  // while the round runs.
  auto bound = std::chrono::steady_clock::now() + FakeDivert::kWait;
  while ((!rig.divert.network.closed() || !rig.divert.flows.closed()) &&
         std::chrono::steady_clock::now() < bound)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_TRUE(rig.divert.network.closed() && rig.divert.flows.closed());
  // Gives a stop that wrongly ignores the round time to return and set the flag; both handles are
  // already closed by now, so the round is all it waits for.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(returned);
  {
    std::lock_guard<std::mutex> lock(mu);
    release = true;
  }
  cv.notify_all();
  stopper.join();
  // The stop was called directly and not through stopNow, so it is cleared here to keep the
  // destructor from calling it again. The join before it makes stopped readable without a lock.
  rig.stop = nullptr;
  EXPECT_TRUE(stopped.ok()) << stopped.text();
  std::vector<std::string> calls = rig.divert.calls();
  ASSERT_GE(calls.size(), 2u);
  // The round's last line directly before the unload shows that the library is let go only after
  // seeding has ended.
  EXPECT_EQ(calls[calls.size() - 2], "seed end");
  EXPECT_EQ(calls.back(), "unload");
  EXPECT_TRUE(rig.errors().empty());
}

TEST(LiveCaptureStop, StopRunsOnce) {
  Rig rig;
  ASSERT_TRUE(rig.started());
  // A copy refers to the same running capture as the original. Calling it after the first stop
  // must succeed and add nothing to the call log, so no handle is closed twice and the library is
  // not unloaded twice.
  StopCapture again = rig.stop;
  EXPECT_TRUE(rig.stopNow().ok());
  size_t calls = rig.divert.calls().size();
  EXPECT_TRUE(again().ok());
  EXPECT_EQ(rig.divert.calls().size(), calls);
}

// A receive that fails because the packet didn't fit still reports the part that did. The
// 1500-byte packet is cut to 600, so 600 bytes are counted down, and the 100 bytes up of the next
// packet show that the reader did not end.
TEST(LiveCaptureReceive, ATruncatedPacketIsCountedAndTheReaderGoesOn) {
  for (bool batches : {true, false}) {
    SCOPED_TRACE(batches ? "WinDivertRecvEx" : "WinDivertRecv");
    Rig rig;
    if (!batches) rig.divert.missing.insert("WinDivertRecvEx");
    ASSERT_TRUE(rig.started());
    rig.divert.flows.push(
        FakeDivert::flowEvent(1, 100, "192.0.2.10", 50000, "203.0.113.5", 443, 6));
    ASSERT_TRUE(rig.divert.flows.waitIdle());
    rig.divert.network.push(FakeDivert::truncated(
        test::ipv4Packet("203.0.113.5", "192.0.2.10", 6, 443, 50000, 1500), false, 600));
    rig.divert.network.push(FakeDivert::packet(
        test::ipv4Packet("192.0.2.10", "203.0.113.5", 6, 50000, 443, 100), true));
    ASSERT_TRUE(rig.divert.network.waitIdle());
    EXPECT_EQ(rig.counted(rig.keyOf(100)), (Bytes{100, 600}));
    EXPECT_TRUE(rig.errors().empty());
    EXPECT_EQ(rig.status(), kStatusCapturing);
    EXPECT_TRUE(rig.active());
  }
}

// The same codes that end a reader quietly during a stop (232, 995 and 6) are errors when nobody
// asked for one. The failing reader adds one error line, and the capture becomes broken and
// inactive while the other reader keeps working until the stop.
TEST(LiveCaptureReceive, AFailureWhileRunningBreaksOnlyThatReader) {
  struct Case {
    bool packetReader;
    bool batches;
    uint32_t code;
    std::string error;
  };
  const Case cases[] = {
      {true, true, 5, "数据包采集停止：Access is denied."},
      {true, false, 5, "数据包采集停止：Access is denied."},
      // Shut down or closed by someone else while the capture runs.
      {true, true, 232, "数据包采集停止：The pipe is being closed."},
      {true, false, 6, "数据包采集停止：The handle is invalid."},
      {false, true, 5, "进程连接采集停止：Access is denied."},
      {false, true, 995,
       "进程连接采集停止：The I/O operation has been aborted because of either a thread exit or "
       "an application request."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error + (c.batches ? " (batches)" : ""));
    Rig rig;
    if (!c.batches) rig.divert.missing.insert("WinDivertRecvEx");
    ASSERT_TRUE(rig.started());
    FakeDivert::Channel& failing = c.packetReader ? rig.divert.network : rig.divert.flows;
    failing.push(FakeDivert::failure(c.code));
    failing.push(FakeDivert::failure(6));  // never taken: the reader does not retry
    // Wait for the reader's end: it reports before the status changes.
    for (int i = 0; i < 4000 && rig.status() != kStatusBroken; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(rig.errors(), std::vector<std::string>{c.error});
    EXPECT_EQ(rig.status(), kStatusBroken);
    EXPECT_FALSE(rig.active());

    // The other reader goes on.
    if (c.packetReader) {
      rig.divert.flows.push(FakeDivert::flowEvent(1, 100, "10.0.0.1", 1, "10.0.0.2", 2, 6));
      ASSERT_TRUE(rig.divert.flows.waitIdle());
      EXPECT_EQ(rig.flows().size(), 1u);
    } else {
      rig.divert.network.push(
          FakeDivert::packet(test::ipv4Packet("10.0.0.1", "10.0.0.2", 17, 1, 2, 90), true));
      ASSERT_TRUE(rig.divert.network.waitIdle());
      EXPECT_TRUE(rig.stopNow().ok());  // counts the packet waiting for its owner
      EXPECT_EQ(rig.process(kUnknownKey).Up, 90u);
    }
    // Already empty after the flow reader cases, which had to stop earlier to have the waiting
    // packet counted. The stop succeeds even with one reader gone, and it neither adds an error
    // nor changes the broken status.
    if (rig.stop) {
      EXPECT_TRUE(rig.stopNow().ok());
    }
    EXPECT_EQ(rig.errors(), std::vector<std::string>{c.error});
    EXPECT_EQ(rig.status(), kStatusBroken);
  }
}

// Pushes 20 items at a channel whose reader is held back. With 8 entries, 8 are kept and 12
// dropped; with 1000 bytes, ten 100-byte packets fit; with 2 flow events, the table ends with
// those two and the one stored before.
TEST(LiveCaptureQueues, AFullQueueDropsSilently) {
  struct Case {
    const char* what;
    bool flowHandle;
    uint64_t length, bytes;  // the queue's limits
    size_t kept;
  };
  const Case cases[] = {
      {"packets, by count", false, 8, 32u << 20, 8},
      {"packets, by size", false, 16384, 1000, 10},
      {"flow events, by count", true, 2, 32u << 20, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Rig rig;
    ASSERT_TRUE(rig.started());
    rig.divert.flows.push(
        FakeDivert::flowEvent(1, 100, "192.0.2.10", 50000, "203.0.113.5", 443, 6));
    ASSERT_TRUE(rig.divert.flows.waitIdle());
    FakeDivert::Channel& full = c.flowHandle ? rig.divert.flows : rig.divert.network;
    // Set after the start, because the start writes its own limits to both handles and would
    // replace these.
    full.setQueueLimits(c.length, c.bytes);
    full.pause();  // the reader falls behind
    for (int i = 0; i < 20; ++i) {
      full.push(c.flowHandle
                    ? FakeDivert::flowEvent(1, 200, "192.0.2.10", uint16_t(51000 + i),
                                            "203.0.113.6", 443, 6)
                    : FakeDivert::packet(
                          test::ipv4Packet("192.0.2.10", "203.0.113.5", 6, 50000, 443, 100), true));
    }
    EXPECT_EQ(full.dropped(), 20 - c.kept);
    full.resume();
    ASSERT_TRUE(full.waitIdle());
    if (c.flowHandle) {
      EXPECT_EQ(rig.flows().size(), 1 + c.kept);
    } else {
      EXPECT_EQ(rig.counted(rig.keyOf(100)), (Bytes{100 * c.kept, 0}));
    }
    // Nobody is told, the program included.
    EXPECT_TRUE(rig.errors().empty());
    EXPECT_EQ(rig.status(), kStatusCapturing);
    EXPECT_TRUE(rig.active());
  }
}

}  // namespace
}  // namespace fm
