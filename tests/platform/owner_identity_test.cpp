// From owner-table rows to the process records their traffic is counted in:
// the owning pid of each row, identified through the process queries, must
// be the identity, and the figures, of the record its packets land in.
#include <gtest/gtest.h>

#include <array>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "core/monitor.h"
#include "fakes/fake_owner_tables.h"
#include "fakes/fake_process_queries.h"
#include "platform/logic/connection_seeding.h"
#include "platform/logic/process_identity.h"
#include "support/manual_clock.h"
#include "support/temp_folder.h"

namespace fm {
namespace {

using test::FakeOwnerTables;
using test::FakeProcessQueries;

using Address = std::vector<uint8_t>;

Address v4(uint8_t a, uint8_t b, uint8_t c, uint8_t d) { return {a, b, c, d}; }

// Eight 16-bit groups, as written in IPv6 text.
Address v6(std::array<uint16_t, 8> groups) {
  Address out;
  for (uint16_t g : groups) {
    out.push_back(uint8_t(g >> 8));
    out.push_back(uint8_t(g));
  }
  return out;
}

// TCP states as the tables report them.
constexpr uint32_t kEstablished = 5;
constexpr uint32_t kTimeWait = 11;

// One table, its rows appended field by field in the order the system's row
// structures declare them, after a 32-bit little-endian row count. Fields
// never read carry what a real table may hold there: states, scope ids, and
// junk in the upper half of port fields, which the system leaves undefined.
class TableBytes {
 public:
  void tcp4(uint32_t state, const Address& local, uint16_t lp, const Address& remote, uint16_t rp,
            uint32_t pid) {
    size_t start = out_.size();
    u32(state);
    address(local, 4);
    port(lp);
    address(remote, 4);
    port(rp);
    u32(pid);
    finishRow(start, 24);
  }
  void udp4(const Address& local, uint16_t lp, uint32_t pid) {
    size_t start = out_.size();
    address(local, 4);
    port(lp);
    u32(pid);
    finishRow(start, 12);
  }
  void tcp6(uint32_t state, const Address& local, uint32_t scope, uint16_t lp,
            const Address& remote, uint16_t rp, uint32_t pid) {
    size_t start = out_.size();
    address(local, 16);
    u32(scope);
    port(lp);
    address(remote, 16);
    u32(scope);
    port(rp);
    u32(state);
    u32(pid);
    finishRow(start, 56);
  }
  void udp6(const Address& local, uint32_t scope, uint16_t lp, uint32_t pid) {
    size_t start = out_.size();
    address(local, 16);
    u32(scope);
    port(lp);
    u32(pid);
    finishRow(start, 28);
  }

  FakeOwnerTables::Answer answer() const {
    FakeOwnerTables::Answer a;
    a.bytes = out_;
    for (int i = 0; i < 4; ++i) a.bytes[i] = uint8_t(rows_ >> (8 * i));
    return a;
  }

 private:
  void u32(uint32_t v) {
    for (int i = 0; i < 4; ++i) out_.push_back(uint8_t(v >> (8 * i)));
  }
  void port(uint16_t p) { out_.insert(out_.end(), {uint8_t(p >> 8), uint8_t(p), 0xE7, 0x3C}); }
  void address(const Address& a, size_t size) {
    if (a.size() != size)
      ADD_FAILURE() << "a " << a.size() << "-byte address in a row of " << size
                    << "-byte addresses";
    out_.insert(out_.end(), a.begin(), a.end());
  }
  void finishRow(size_t start, size_t size) {
    EXPECT_EQ(out_.size() - start, size) << "row " << rows_;
    ++rows_;
  }

  std::vector<uint8_t> out_ = {0, 0, 0, 0};
  uint32_t rows_ = 0;
};

Tuple tcp(const char* local, uint16_t lp, const char* remote, uint16_t rp) {
  return Tuple{IpAddress::parse(local), IpAddress::parse(remote), lp, rp, 6};
}

Tuple udp(const char* local, uint16_t lp, const char* remote, uint16_t rp) {
  return Tuple{IpAddress::parse(local), IpAddress::parse(remote), lp, rp, 17};
}

// One row of an owner table and the two packets, one each way, that it must
// claim. A UDP row names only its local end, so its packets may go to or
// come from any remote end; a row bound to 0.0.0.0 or :: also stands for
// every local address of its family.
struct Row {
  OwnerTable table;
  uint32_t state = 0;  // TCP only
  Address local = {};
  uint32_t scope = 0;  // IPv6 only
  uint16_t lp = 0;
  Address remote = {};  // TCP only
  uint16_t rp = 0;
  uint32_t pid = 0;
  Tuple sent = {}, received = {};
  uint64_t up = 0, down = 0;
};

// 2025-01-01 00:00:00 UTC and 2025-01-02 05:30:00 UTC, in 100 ns since 1601.
constexpr uint64_t kCreatedA = 133801632000000000ULL;
constexpr uint64_t kCreatedB = 133802694000000000ULL;

// What the process queries give, for the pids that can be opened.
const std::map<uint32_t, FakeProcessQueries::Process>& readableProcesses() {
  static const std::map<uint32_t, FakeProcessQueries::Process> processes = {
      {4242, {kCreatedA, "C:\\Program Files\\Mozilla Firefox\\firefox.exe"}},
      {2044, {kCreatedB, "D:\\工具\\局域网发现.exe"}},
      {1876, {kCreatedA + 1, "C:\\Windows\\System32\\svchost.exe"}},
  };
  return processes;
}

// Pids 1312, 2960 and 3100 stand for protected processes: never added to
// the query double, their open fails as an access-denied open does.
const std::vector<Row>& rows() {
  static const std::vector<Row> table = {
      {.table = OwnerTable::Tcp4,
       .state = kEstablished,
       .local = v4(192, 0, 2, 10),
       .lp = 50123,
       .remote = v4(203, 0, 113, 80),
       .rp = 443,
       .pid = 4242,
       .sent = tcp("192.0.2.10", 50123, "203.0.113.80", 443),
       .received = tcp("192.0.2.10", 50123, "203.0.113.80", 443),
       .up = 1501,
       .down = 60013},
      {.table = OwnerTable::Tcp4,
       .state = kEstablished,
       .local = v4(192, 0, 2, 10),
       .lp = 49800,
       .remote = v4(198, 51, 100, 20),
       .rp = 8443,
       .pid = 1312,
       .sent = tcp("192.0.2.10", 49800, "198.51.100.20", 8443),
       .received = tcp("192.0.2.10", 49800, "198.51.100.20", 8443),
       .up = 707,
       .down = 3109},
      {.table = OwnerTable::Tcp4,
       .state = kEstablished,
       .local = v4(192, 0, 2, 10),
       .lp = 445,
       .remote = v4(192, 0, 2, 50),
       .rp = 51000,
       .pid = 4,
       .sent = tcp("192.0.2.10", 445, "192.0.2.50", 51000),
       .received = tcp("192.0.2.10", 445, "192.0.2.50", 51000),
       .up = 1211,
       .down = 883},
      // Connections in TIME_WAIT belong to no process: pid 0.
      {.table = OwnerTable::Tcp4,
       .state = kTimeWait,
       .local = v4(192, 0, 2, 10),
       .lp = 52000,
       .remote = v4(192, 0, 2, 1),
       .rp = 80,
       .pid = 0,
       .sent = tcp("192.0.2.10", 52000, "192.0.2.1", 80),
       .received = tcp("192.0.2.10", 52000, "192.0.2.1", 80),
       .up = 41,
       .down = 53},
      {.table = OwnerTable::Udp4,
       .local = v4(0, 0, 0, 0),
       .lp = 137,
       .pid = 4,
       .sent = udp("192.0.2.10", 137, "192.0.2.255", 137),
       .received = udp("192.0.2.10", 137, "192.0.2.77", 137),
       .up = 229,
       .down = 331},
      {.table = OwnerTable::Udp4,
       .local = v4(192, 0, 2, 10),
       .lp = 5353,
       .pid = 2044,
       .sent = udp("192.0.2.10", 5353, "224.0.0.251", 5353),
       .received = udp("192.0.2.10", 5353, "192.0.2.33", 5353),
       .up = 443,
       .down = 557},
      {.table = OwnerTable::Udp4,
       .local = v4(0, 0, 0, 0),
       .lp = 4500,
       .pid = 3100,
       .sent = udp("192.0.2.10", 4500, "198.51.100.9", 4500),
       .received = udp("192.0.2.10", 4500, "203.0.113.4", 4500),
       .up = 661,
       .down = 773},
      {.table = OwnerTable::Tcp6,
       .state = kEstablished,
       .local = v6({0x2001, 0xdb8, 0, 0, 0, 0, 0, 0x10}),
       .lp = 50200,
       .remote = v6({0x2001, 0xdb8, 1, 0, 0, 0, 0, 0x80}),
       .rp = 443,
       .pid = 4242,
       .sent = tcp("2001:db8::10", 50200, "2001:db8:1::80", 443),
       .received = tcp("2001:db8::10", 50200, "2001:db8:1::80", 443),
       .up = 887,
       .down = 99991},
      // A dual-stack socket's IPv4 connection, listed in the mapped form.
      {.table = OwnerTable::Tcp6,
       .state = kEstablished,
       .local = v6({0, 0, 0, 0, 0, 0xffff, 0xc000, 0x020a}),
       .lp = 50300,
       .remote = v6({0, 0, 0, 0, 0, 0xffff, 0xcb00, 0x7109}),
       .rp = 80,
       .pid = 2960,
       .sent = tcp("192.0.2.10", 50300, "203.0.113.9", 80),
       .received = tcp("192.0.2.10", 50300, "203.0.113.9", 80),
       .up = 997,
       .down = 10007},
      {.table = OwnerTable::Tcp6,
       .state = kTimeWait,
       .local = v6({0x2001, 0xdb8, 0, 0, 0, 0, 0, 0x10}),
       .lp = 50400,
       .remote = v6({0x2001, 0xdb8, 2, 0, 0, 0, 0, 1}),
       .rp = 443,
       .pid = 0,
       .sent = tcp("2001:db8::10", 50400, "2001:db8:2::1", 443),
       .received = tcp("2001:db8::10", 50400, "2001:db8:2::1", 443),
       .up = 67,
       .down = 71},
      {.table = OwnerTable::Udp6,
       .local = v6({0, 0, 0, 0, 0, 0, 0, 0}),
       .lp = 500,
       .pid = 3100,
       .sent = udp("2001:db8::10", 500, "2001:db8:9::1", 500),
       .received = udp("2001:db8::10", 500, "2001:db8:9::2", 500),
       .up = 1103,
       .down = 1217},
      {.table = OwnerTable::Udp6,
       .local = v6({0xfe80, 0, 0, 0, 0, 0, 1, 2}),
       .scope = 12,
       .lp = 546,
       .pid = 1876,
       .sent = udp("fe80::1:2", 546, "ff02::1:2", 547),
       .received = udp("fe80::1:2", 546, "fe80::99", 547),
       .up = 1319,
       .down = 1423},
  };
  return table;
}

// The parts of a process record these tests look at.
struct Figures {
  std::string Key;
  uint32_t PID = 0;
  std::string Name;
  std::string Path;
  uint64_t Up = 0;
  uint64_t Down = 0;
  bool operator==(const Figures&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Figures& f) {
  return out << "{" << f.Key << ", pid " << f.PID << ", " << f.Name << ", \"" << f.Path << "\", up "
             << f.Up << ", down " << f.Down << "}";
}

class OwnerIdentity : public ::testing::Test {
 protected:
  test::TempFolder folder;
  test::ManualClock clock{2025, 3, 1, 12, 0, 0};
  std::unique_ptr<Monitor> monitor = Monitor::newMonitor(folder.path(), clock);
  FakeOwnerTables tables;
  FakeProcessQueries processes;
  std::map<uint32_t, int> identified;
  IdentifyFn identify = [this](uint32_t pid) {
    ++identified[pid];
    return fm::identify(processes, pid);
  };

  void setTables(const std::vector<Row>& rows) {
    std::map<OwnerTable, TableBytes> bytes;
    for (OwnerTable t : {OwnerTable::Tcp4, OwnerTable::Udp4, OwnerTable::Tcp6, OwnerTable::Udp6})
      bytes[t];
    for (const Row& r : rows) {
      TableBytes& b = bytes[r.table];
      switch (r.table) {
        case OwnerTable::Tcp4:
          b.tcp4(r.state, r.local, r.lp, r.remote, r.rp, r.pid);
          break;
        case OwnerTable::Udp4:
          b.udp4(r.local, r.lp, r.pid);
          break;
        case OwnerTable::Tcp6:
          b.tcp6(r.state, r.local, r.scope, r.lp, r.remote, r.rp, r.pid);
          break;
        case OwnerTable::Udp6:
          b.udp6(r.local, r.scope, r.lp, r.pid);
          break;
      }
    }
    for (const auto& [table, b] : bytes) tables.set(table, b.answer());
  }

  void seed() { seedConnections(*monitor, tables, identify); }

  std::map<std::string, Figures> records() {
    std::map<std::string, Figures> out;
    for (const Process& p : monitor->snapshot().Processes)
      out[p.Key] = Figures{p.Key, p.PID, p.Name, p.Path, p.Up, p.Down};
    return out;
  }

  std::map<std::string, int> callCounts() {
    std::map<std::string, int> out;
    for (const std::string& c : processes.calls()) ++out[c];
    return out;
  }
};

// The identity each pid of the rows must be counted under, written out in full.
Figures identityOf(uint32_t pid) {
  switch (pid) {
    case 0:
      return {"unknown", 0, "未归属流量", ""};
    case 4:
      return {"system", 4, "System", "Windows 内核 / 系统流量"};
    case 4242:
      return {"4242:133801632000000000", 4242, "firefox.exe",
              "C:\\Program Files\\Mozilla Firefox\\firefox.exe"};
    case 2044:
      return {"2044:133802694000000000", 2044, "局域网发现.exe", "D:\\工具\\局域网发现.exe"};
    case 1876:
      return {"1876:133801632000000001", 1876, "svchost.exe", "C:\\Windows\\System32\\svchost.exe"};
    case 1312:
      return {"pid:1312:unknown", 1312, "进程 1312（路径不可读取）", ""};
    case 2960:
      return {"pid:2960:unknown", 2960, "进程 2960（路径不可读取）", ""};
    case 3100:
      return {"pid:3100:unknown", 3100, "进程 3100（路径不可读取）", ""};
  }
  ADD_FAILURE() << "no identity written for pid " << pid;
  return {};
}

TEST_F(OwnerIdentity, EachRowsPacketsAreCountedUnderItsOwnersIdentity) {
  for (const auto& [pid, p] : readableProcesses()) processes.add(pid, p);
  setTables(rows());
  seed();

  std::map<std::string, Figures> want;
  Bytes total;
  for (const Row& r : rows()) {
    monitor->record(r.up, true, r.sent);
    monitor->record(r.down, false, r.received);
    Figures& w = want.try_emplace(identityOf(r.pid).Key, identityOf(r.pid)).first->second;
    w.Up += r.up;
    w.Down += r.down;
    total.Up += r.up;
    total.Down += r.down;
  }
  ASSERT_EQ(want.size(), 8u);  // every kind of owner is there, some over two tables

  EXPECT_EQ(records(), want);
  EXPECT_EQ(monitor->snapshot().Total, total);
  EXPECT_EQ(processes.openHandles(), 0);
}

TEST_F(OwnerIdentity, EachPidIsQueriedOncePerRoundAndEveryHandleClosed) {
  for (const auto& [pid, p] : readableProcesses()) processes.add(pid, p);
  setTables(rows());
  for (int round = 1; round <= 2; ++round) {
    SCOPED_TRACE(round);
    seed();
    // Pids 0 and 4 are identified without asking the system.
    EXPECT_EQ(identified, (std::map<uint32_t, int>{{0, round},
                                                   {4, round},
                                                   {1312, round},
                                                   {1876, round},
                                                   {2044, round},
                                                   {2960, round},
                                                   {3100, round},
                                                   {4242, round}}));
    std::map<std::string, int> want = {
        {"open 1312", round}, {"open 2960", round}, {"open 3100", round},  {"open 1876", round},
        {"time 1876", round}, {"path 1876", round}, {"close 1876", round}, {"open 2044", round},
        {"time 2044", round}, {"path 2044", round}, {"close 2044", round}, {"open 4242", round},
        {"time 4242", round}, {"path 4242", round}, {"close 4242", round},
    };
    EXPECT_EQ(callCounts(), want);
    EXPECT_EQ(processes.openHandles(), 0);
  }
}

// Records are kept per key, so a process first refused and later readable
// has two records: what was counted while it was refused stays under the
// placeholder, later packets go to the real identity, and the sum of the
// two is exactly what was captured.
TEST_F(OwnerIdentity, ProcessRefusedThenReadableKeepsBothRecordsWithoutLossOrDoubleCount) {
  const Tuple sent = tcp("192.0.2.10", 50500, "198.51.100.44", 443);
  const Tuple received = udp("192.0.2.10", 53535, "192.0.2.1", 53);
  const std::vector<Row> table = {
      {.table = OwnerTable::Tcp4,
       .state = kEstablished,
       .local = v4(192, 0, 2, 10),
       .lp = 50500,
       .remote = v4(198, 51, 100, 44),
       .rp = 443,
       .pid = 5120},
      {.table = OwnerTable::Udp4, .local = v4(0, 0, 0, 0), .lp = 53535, .pid = 5120},
  };
  const Figures refused{"pid:5120:unknown", 5120, "进程 5120（路径不可读取）", ""};
  const Figures readable{"5120:133802694000000000", 5120, "sync.exe",
                         "C:\\Users\\李雷\\AppData\\Local\\Sync\\sync.exe"};
  setTables(table);

  seed();
  monitor->record(1000, true, sent);
  monitor->record(2000, false, sent);
  monitor->record(300, false, received);
  Figures wantRefused = refused;
  wantRefused.Up = 1000;
  wantRefused.Down = 2300;
  EXPECT_EQ(records(), (std::map<std::string, Figures>{{refused.Key, wantRefused}}));

  processes.add(5120, {kCreatedB, readable.Path});
  seed();
  monitor->record(30, true, sent);
  monitor->record(40, false, sent);
  monitor->record(5, false, received);
  Figures wantReadable = readable;
  wantReadable.Up = 30;
  wantReadable.Down = 45;
  EXPECT_EQ(records(), (std::map<std::string, Figures>{{refused.Key, wantRefused},
                                                       {readable.Key, wantReadable}}));
  EXPECT_EQ(monitor->snapshot().Total, (Bytes{1030, 2345}));

  EXPECT_EQ(processes.calls(), (std::vector<std::string>{"open 5120", "open 5120", "time 5120",
                                                         "path 5120", "close 5120"}));
  EXPECT_EQ(processes.openHandles(), 0);
}

}  // namespace
}  // namespace fm
