#include <gtest/gtest.h>

#include "support/monitor_fixture.h"

namespace fm::test {
namespace {

TEST(Snapshot, EmptyMonitorGivesEmptyListsAndTheStartStamp) {
  MonitorFixture m;
  State s = m.monitor->snapshot();
  EXPECT_TRUE(s.Processes.empty());
  EXPECT_TRUE(s.History.empty());
  EXPECT_TRUE(s.Errors.empty());
  EXPECT_EQ(s.Started, "2025-01-04T10:00:00+08:00");
  EXPECT_EQ(s.Day, "2025-01-04");
  EXPECT_EQ(s.Status, "正在初始化采集");
  EXPECT_FALSE(s.Active);
}

TEST(Snapshot, StampUsesZForUtcAndTheSignedOffsetOtherwise) {
  struct Case {
    int offset;
    const char* stamp;
  } cases[] = {{0, "2025-01-04T10:00:00Z"},
               {-(3 * 3600 + 30 * 60), "2025-01-04T10:00:00-03:30"},
               {5 * 3600 + 45 * 60, "2025-01-04T10:00:00+05:45"}};
  for (const auto& c : cases) {
    TempFolder folder;
    ManualClock clock(2025, 1, 4, 10, 0, 0, c.offset);
    auto monitor = Monitor::newMonitor(folder.path(), clock);
    EXPECT_EQ(monitor->snapshot().Started, c.stamp);
  }
}

TEST(Snapshot, ProcessesComeSortedByUploadAlone) {
  MonitorFixture m;
  struct {
    const char* key;
    uint64_t up, down;
  } traffic[] = {{"a", 500, 1}, {"b", 0, 99999}, {"c", 9000, 0}};
  int port = 1;
  for (const auto& t : traffic) {
    Tuple tuple = tcp(ip("192.0.2.5"), uint16_t(port), ip("192.0.2.9"), uint16_t(port));
    ++port;
    m.monitor->flowEstablished(tuple, owner(t.key, 1, t.key));
    m.monitor->record(t.up, true, tuple);
    m.monitor->record(t.down, false, tuple);
  }
  State s = m.monitor->snapshot();
  ASSERT_EQ(s.Processes.size(), 3u);
  EXPECT_EQ(s.Processes[0].Up, 9000u);
  EXPECT_EQ(s.Processes[1].Up, 500u);
  EXPECT_EQ(s.Processes[2].Up, 0u);
  // The variant for callers that already hold the lock sorts alike.
  // locked() holds the lock while the lambda runs; the analysis checks a
  // lambda on its own and cannot see that.
  State locked = m.monitor->locked(
      [&](Monitor::Fields&) NO_THREAD_SAFETY_ANALYSIS { return m.monitor->snapshotLocked(); });
  EXPECT_EQ(locked.Processes[0].Key, "c");
  EXPECT_EQ(locked.Processes[2].Key, "b");
}

TEST(Snapshot, IsADeepCopyBothWays) {
  MonitorFixture m;
  Tuple t = tcp(ip("192.0.2.5"), 1, ip("192.0.2.9"), 2);
  m.monitor->record(10, true, t);
  m.monitor->error("first");
  State s = m.monitor->snapshot();
  m.monitor->record(5, true, t);
  m.monitor->record(5, true, tcp(ip("192.0.2.5"), 1, ip("192.0.2.10"), 2));
  m.monitor->error("second");
  EXPECT_EQ(s.Processes[0].Up, 10u);
  EXPECT_EQ(s.Processes[0].Peers.size(), 1u);
  EXPECT_EQ(s.Processes[0].Peers.at("192.0.2.9").Up, 10u);
  EXPECT_EQ(s.Errors, std::vector<std::string>{"first"});
  EXPECT_EQ(s.Total.Up, 10u);

  s.Processes[0].Peers.clear();
  s.Processes[0].Up = 0;
  s.Errors.clear();
  Process p = m.process("unknown");
  EXPECT_EQ(p.Up, 20u);
  EXPECT_EQ(p.Peers.size(), 2u);
  EXPECT_EQ(m.fields().errors.size(), 2u);
}

TEST(Snapshot, AProcessWithoutPeersKeepsAnEmptyTable) {
  MonitorFixture m;
  m.monitor->locked([](Monitor::Fields& f) {
    Process p;
    p.Key = "k";
    f.processes.emplace("k", p);
  });
  State s = m.monitor->snapshot();
  ASSERT_EQ(s.Processes.size(), 1u);
  EXPECT_TRUE(s.Processes[0].Peers.empty());
}

}  // namespace
}  // namespace fm::test
