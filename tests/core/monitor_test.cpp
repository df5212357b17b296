/*
 * Checks the state a Monitor exposes after single calls. Each test builds its own MonitorFixture,
 * which holds the monitor, a clock moved by hand and a folder, then calls the monitor and reads a
 * snapshot through fields(). A snapshot does not follow later calls, so tests take a new one after
 * each change.
 */
#include "core/monitor.h"

#include <gtest/gtest.h>

#include "support/monitor_fixture.h"

namespace fm::test {
namespace {

TEST(Monitor, StartsEmptyWithoutAFileForToday) {
  MonitorFixture m;
  auto f = m.fields();
  EXPECT_EQ(f.status, "正在初始化采集");
  EXPECT_EQ(f.day, "2025-01-04");
  EXPECT_TRUE(f.processes.empty());
  EXPECT_TRUE(f.flows.empty());
  EXPECT_TRUE(f.seeds.empty());
  EXPECT_TRUE(f.history.empty());
  EXPECT_TRUE(f.errors.empty());
  EXPECT_EQ(f.seconds, 0);
  EXPECT_EQ(f.total, Bytes{});
  EXPECT_EQ(f.previous, Bytes{});
  EXPECT_FALSE(f.active);
  EXPECT_EQ(f.started.mono, f.tick.mono);
  EXPECT_EQ(f.started.wall, f.tick.wall);
  EXPECT_FALSE(m.folder.exists("history"));  // creation writes nothing
}

TEST(Monitor, ErrorDropsOnlyARepeatOfTheLastEntry) {
  MonitorFixture m;
  for (const char* e : {"A", "A", "B", "A"}) m.monitor->error(e);
  EXPECT_EQ(m.fields().errors, (std::vector<std::string>{"A", "B", "A"}));
}

TEST(Monitor, ErrorKeepsTheLatestEight) {
  MonitorFixture m;
  for (int i = 1; i <= 9; ++i) m.monitor->error("message " + std::to_string(i));
  std::vector<std::string> expected;
  for (int i = 2; i <= 9; ++i) expected.push_back("message " + std::to_string(i));
  EXPECT_EQ(m.fields().errors, expected);
}

// The clock moves before captureStarted, so the three seconds between tick and started show that
// the call itself renews tick.
TEST(Monitor, CaptureStartSetsActiveAndTickAndStatusIsReplaced) {
  MonitorFixture m;
  m.clock.advance(std::chrono::seconds(3));
  m.monitor->captureStarted();
  m.monitor->setStatus(kStatusCapturing);
  auto f = m.fields();
  EXPECT_TRUE(f.active);
  EXPECT_EQ(f.tick.mono - f.started.mono, std::chrono::seconds(3));
  EXPECT_EQ(f.status, kStatusCapturing);
  m.monitor->captureBroken();
  EXPECT_FALSE(m.fields().active);
}

// Flows are looked up by their tuple, but a deletion counts only when its process id matches the
// stored owner's. The flow then stays in the table, marked Deleted and stamped with the current
// time.
TEST(Monitor, FlowEventsKeepTheFlowTable) {
  MonitorFixture m;
  Tuple t = tcp(ip("192.0.2.5"), 50000, ip("198.51.100.1"), 443);
  m.monitor->flowEstablished(t, owner("10:1", 10, "a.exe"));
  m.monitor->flowDeleted(t, 11);  // another process id: the flow stays live
  EXPECT_FALSE(m.fields().flows.at(t).Deleted);
  m.clock.advance(std::chrono::seconds(1));
  m.monitor->flowDeleted(t, 10);
  auto f = m.fields().flows.at(t);
  EXPECT_TRUE(f.Deleted);
  EXPECT_EQ(f.Last.mono, m.clock.now().mono);
  m.monitor->flowEstablished(t, owner("12:1", 12, "b.exe"));  // replaces, clears Deleted
  f = m.fields().flows.at(t);
  EXPECT_FALSE(f.Deleted);
  EXPECT_EQ(f.ID.Key, "12:1");
  // Deleting a tuple that was never established must not create an entry.
  m.monitor->flowDeleted(tcp(ip("192.0.2.5"), 1, ip("198.51.100.1"), 2), 12);
  EXPECT_EQ(m.fields().flows.size(), 1u);
}

}  // namespace
}  // namespace fm::test
