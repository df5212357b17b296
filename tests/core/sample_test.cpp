/*
 * Checks what sample() derives from the bytes recorded since the last one: rates, counted seconds,
 * history points and the removal of old flows. The tests record traffic, advance the manual clock
 * and then call sample(), so the gap between ticks is known to the nanosecond. Rates need a
 * started capture, which Capturing provides.
 */
#include <gtest/gtest.h>

#include "support/monitor_fixture.h"

namespace fm::test {
namespace {

using namespace std::chrono_literals;

// Starts the capture on construction, so the first interval is measured from the fixture's start
// time.
struct Capturing : MonitorFixture {
  Capturing() { monitor->captureStarted(); }
  Tuple out = tcp(ip("192.0.2.5"), 50000, ip("198.51.100.1"), 443);
};

// A rate is the bytes divided by the whole gap: 1000 bytes in 0.5 s give 2000 per second, and 7000
// in 7 s give 1000.
TEST(Sample, RatesAndSecondsOverTheMeasuredInterval) {
  struct Case {
    std::chrono::nanoseconds gap;
    uint64_t bytes;
    double addedSeconds;
    double rate;
  } cases[] = {
      {500ms, 1000, 0.5, 2000},
      {7s, 7000, 1, 1000},  // a long pause counts one second, the rate spans it all
      {5s, 5000, 5, 1000},  // exactly five seconds still counts
      {1500ms, 3000, 1.5, 2000},
  };
  for (const auto& c : cases) {
    Capturing m;
    m.monitor->record(c.bytes, true, m.out);
    m.monitor->record(c.bytes, false, m.out);
    m.clock.advance(c.gap);
    m.monitor->sample();
    auto f = m.fields();
    EXPECT_DOUBLE_EQ(f.seconds, c.addedSeconds);
    ASSERT_EQ(f.history.size(), 1u);
    EXPECT_DOUBLE_EQ(f.history[0].Up, c.rate);
    EXPECT_DOUBLE_EQ(f.history[0].Down, c.rate);
    // The division drops the fraction, so 1500 ms gives 1. It fits gaps under ten seconds, as one
    // digit is appended.
    EXPECT_EQ(f.history[0].Time, "10:00:0" + std::to_string(int(c.gap / 1s)));
    // The total becomes the baseline, so the next sample measures just newer bytes.
    EXPECT_EQ(f.previous, f.total);
    Process p = f.processes.at("unknown");
    EXPECT_DOUBLE_EQ(p.UpRate, c.rate);
    EXPECT_EQ(p.prev, (Bytes{c.bytes, c.bytes}));
  }
}

TEST(Sample, AProcessWithoutNewTrafficDropsToZero) {
  Capturing m;
  m.monitor->record(3000, false, m.out);
  m.clock.advance(1500ms);
  m.monitor->sample();
  Process p = m.process("unknown");
  EXPECT_DOUBLE_EQ(p.DownRate, 2000);
  EXPECT_DOUBLE_EQ(p.UpRate, 0);
  m.clock.advance(1s);
  m.monitor->sample();
  EXPECT_DOUBLE_EQ(m.process("unknown").DownRate, 0);
}

TEST(Sample, InactiveCaptureOnlyMovesTheTick) {
  MonitorFixture m;
  m.monitor->record(1000, true, tcp(ip("192.0.2.5"), 1, ip("192.0.2.9"), 2));
  m.clock.advance(1s);
  m.monitor->sample();
  auto f = m.fields();
  EXPECT_EQ(f.tick.mono, m.clock.now().mono);
  EXPECT_EQ(f.seconds, 0);
  EXPECT_TRUE(f.history.empty());
  EXPECT_EQ(f.previous, Bytes{});
  EXPECT_EQ(f.processes.at("unknown").UpRate, 0);
}

TEST(Sample, NoTimeElapsedChangesNothingButTheTick) {
  Capturing m;
  m.monitor->sample();
  EXPECT_TRUE(m.fields().history.empty());
}

// The points run from 10:00:01 to 10:02:01; the 121st pushes out the first.
TEST(Sample, HistoryKeepsTheLatest120Points) {
  Capturing m;
  for (int i = 0; i < 121; ++i) {
    m.clock.advance(1s);
    m.monitor->sample();
  }
  auto f = m.fields();
  ASSERT_EQ(f.history.size(), 120u);
  EXPECT_EQ(f.history.front().Time, "10:00:02");
  EXPECT_EQ(f.history.back().Time, "10:02:01");
}

TEST(Sample, FlowExpiryIsStrict) {
  Capturing m;
  Tuple deletedAtFive = tcp(ip("192.0.2.5"), 1, ip("192.0.2.9"), 1);
  Tuple deletedJustOver = tcp(ip("192.0.2.5"), 2, ip("192.0.2.9"), 2);
  Tuple idleDay = tcp(ip("192.0.2.5"), 3, ip("192.0.2.9"), 3);
  Tuple busy = tcp(ip("192.0.2.5"), 4, ip("192.0.2.9"), 4);
  Identity id = owner("1:1", 1, "a.exe");
  m.monitor->flowEstablished(idleDay, id);
  m.monitor->flowEstablished(busy, id);
  // Sets up the ages at the first sample: deletedJustOver reaches 5 s and 1 ns and is removed,
  // while deletedAtFive at 5 s and idleDay at 24 h sit exactly on their limits and stay.
  m.clock.advance(24h - 5s - 1ns);
  m.monitor->flowEstablished(deletedJustOver, id);
  m.monitor->flowDeleted(deletedJustOver, 1);
  m.clock.advance(1ns);
  m.monitor->flowEstablished(deletedAtFive, id);
  m.monitor->flowDeleted(deletedAtFive, 1);
  // Traffic renews busy, which is as old as idleDay but must outlive it.
  m.monitor->record(1, true, busy);
  m.clock.advance(5s);  // idleDay is now exactly 24 hours old
  m.monitor->sample();
  auto f = m.fields();
  EXPECT_EQ(f.flows.count(deletedAtFive), 1u);
  EXPECT_EQ(f.flows.count(deletedJustOver), 0u);
  EXPECT_EQ(f.flows.count(idleDay), 1u);
  EXPECT_EQ(f.flows.count(busy), 1u);
  m.clock.advance(1ns);
  m.monitor->sample();
  f = m.fields();
  EXPECT_EQ(f.flows.count(idleDay), 0u);
  EXPECT_EQ(f.flows.count(deletedAtFive), 0u);
  EXPECT_EQ(f.flows.count(busy), 1u);
}

}  // namespace
}  // namespace fm::test
