/*
 * Checks that a snapshot is a complete, sorted and independent copy of what the monitor holds.
 * Tests fill a Monitor through flowEstablished and record, or write to its fields under the lock
 * with locked(), then compare the returned State with expected values, with its encoded form, or
 * with the live records. Because snapshots may reuse earlier copies, one test takes a snapshot
 * after every kind of change and compares it with the fields read directly.
 */
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <sstream>

#include "core/day_file.h"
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

// The sign covers hours and minutes together: -12600 seconds must read -03:30, not -04:30 as
// rounding the hours down would give.
TEST(Snapshot, StampUsesZForUtcAndTheSignedOffsetOtherwise) {
  struct Case {
    int offset;
    const char* stamp;
  } cases[] = {{0, "2025-01-04T10:00:00Z"},
               {-(3 * 3600 + 30 * 60), "2025-01-04T10:00:00-03:30"},
               {5 * 3600 + 45 * 60, "2025-01-04T10:00:00+05:45"}};
  for (const auto& c : cases) {
    // A folder for each case keeps files of one monitor from the next. Being declared first, it is
    // also destroyed last, after the monitor and the clock.
    TempFolder folder;
    ManualClock clock(2025, 1, 4, 10, 0, 0, c.offset);
    auto monitor = Monitor::newMonitor(folder.path(), clock);
    EXPECT_EQ(monitor->snapshot().Started, c.stamp);
  }
}

TEST(Snapshot, ProcessesComeSortedByUploadAlone) {
  MonitorFixture m;
  struct {
    // Process b has by far the most download but no upload, so it would come first if download
    // counted in the order; it has to come last.
    const char* key;
    uint64_t up, down;
  } traffic[] = {{"a", 500, 1}, {"b", 0, 99999}, {"c", 9000, 0}};
  int port = 1;
  for (const auto& t : traffic) {
    // The changing port gives each process a tuple of its own, so no flow is taken over by the
    // next owner.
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

TEST(Snapshot, WithoutPeersIsTheSnapshotWithEveryPeerTableEmpty) {
  MonitorFixture m;
  struct {
    const char* key;
    uint64_t up, down;
  } traffic[] = {{"a", 500, 1}, {"b", 0, 99999}, {"c", 9000, 0}, {"a", 7, 7}};
  int port = 1;
  for (const auto& t : traffic) {
    Tuple tuple = tcp(ip("192.0.2.5"), uint16_t(port), ip(("192.0.2." + std::to_string(port)).c_str()), 443);
    ++port;
    m.monitor->flowEstablished(tuple, owner(t.key, 1, t.key));
    m.monitor->record(t.up, true, tuple);
    m.monitor->record(t.down, false, tuple);
  }
  m.monitor->sample();
  // Gives the error list an entry, so a variant that dropped errors would not compare equal.
  m.monitor->error("kept");
  State full = m.monitor->snapshot();
  State totals = m.monitor->snapshotWithoutPeers();
  ASSERT_EQ(full.Processes.size(), 3u);
  EXPECT_EQ(full.Processes[1].Key, "a");
  EXPECT_EQ(full.Processes[1].Peers.size(), 2u);  // it talked to two peers
  // Once the peers are cleared, the encoded states must match byte for byte, which covers every
  // encoded field without naming it. The clock stands still between the two snapshots.
  for (Process& p : full.Processes) p.Peers.clear();
  auto a = encodeState(full), b = encodeState(totals);
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_EQ(a.value(), b.value());
}

// First the monitor changes and the snapshot must not; then the snapshot is emptied and the
// monitor must keep 10 + 5 + 5 = 20 bytes, two peers and both errors.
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

// Every written-out field of every record, keyed and in a fixed order.
std::map<std::string, std::string> byKey(const std::vector<Process>& processes) {
  std::map<std::string, std::string> out;
  for (const Process& p : processes) {
    std::ostringstream text;
    text << p.PID << '|' << p.Name << '|' << p.Path << '|' << p.Up << '|' << p.Down << '|'
         << p.UpRate << '|' << p.DownRate << '|' << p.Last;
    std::map<std::string, std::pair<uint64_t, uint64_t>> peers;
    // Copied into an ordered map so that equal peer tables give equal text, whatever order Peers
    // iterates in.
    for (const auto& [peer, bytes] : p.Peers) peers[peer] = {bytes.Up, bytes.Down};
    for (const auto& [peer, bytes] : peers) text << '|' << peer << '=' << bytes.first << '/' << bytes.second;
    // The result does not depend on the order of processes, but a second process with the same key
    // would replace the first.
    out[p.Key] = text.str();
  }
  return out;
}

// Reads the live records under the monitor's lock instead of through a snapshot, so an outdated
// copy cannot appear on both sides of a comparison.
std::map<std::string, std::string> heldNow(MonitorFixture& m) {
  return m.monitor->locked([](Monitor::Fields& f) {
    std::vector<Process> all;
    for (const auto& entry : f.processes) all.push_back(entry.second);
    return byKey(all);
  });
}

// Snapshots reuse their copies of records that did not change; each kind of
// change must still reach the next one.
TEST(Snapshot, ASecondSnapshotSeesEveryChangeSinceTheFirst) {
  MonitorFixture m;
  Tuple a = tcp(ip("192.0.2.5"), 1, ip("192.0.2.9"), 2);
  Tuple b = tcp(ip("192.0.2.5"), 3, ip("192.0.2.9"), 4);
  m.monitor->flowEstablished(a, owner("a", 10, "a.exe"));
  m.monitor->flowEstablished(b, owner("b", 11, "b.exe"));
  m.monitor->record(100, true, a);
  m.monitor->record(100, true, b);
  // The result is dropped on purpose: this call makes the copies that the next snapshot could
  // wrongly reuse.
  m.monitor->snapshot();

  // The changes run in this order on the same monitor and build on each other; once "a" has been
  // replaced by "c", a later entry cannot look up "a" in the fields.
  struct Change {
    const char* what;
    std::function<void()> make;
  } changes[] = {
      {"bytes to a known peer", [&] { m.monitor->record(7, false, a); }},
      {"a new peer", [&] { m.monitor->record(7, true, tcp(ip("192.0.2.5"), 1, ip("192.0.2.77"), 2)); }},
      {"a later second", [&] {
         m.clock.advance(std::chrono::seconds(3));
         m.monitor->record(1, true, b);
       }},
      {"the sample's rates", [&] {
         m.clock.advance(std::chrono::seconds(1));
         m.monitor->sample();
       }},
      {"rates back to zero", [&] {
         m.clock.advance(std::chrono::seconds(1));
         m.monitor->sample();
       }},
      {"a new name, same figures", [&] {
         // Bypasses record and leaves the byte counts alone, so a reuse check based on figures
         // would miss it.
         m.monitor->locked([](Monitor::Fields& f) { f.processes.at("a").Name = "renamed.exe"; });
       }},
      {"a record in place of another, with its slot", [&] {
         m.monitor->locked([](Monitor::Fields& f) {
           // Copied before the erase, which ends the original's life. Apart from Key and Up, the
           // new record is identical to the old one.
           Process copy = f.processes.at("a");
           copy.Key = "c";
           copy.Up += 1;
           f.processes.erase("a");
           f.processes.emplace("c", copy);
         });
       }},
      {"a peer's bytes alone", [&] {
         // The process totals stay as they were, so the difference shows in the peer table alone.
         m.monitor->locked([](Monitor::Fields& f) { f.processes.at("b").Peers.at("192.0.2.9").Down = 5; });
       }},
      {"the day's end", [&] {
         m.clock.advance(std::chrono::hours(24));
         m.monitor->rollover();
         // Gives the new day a record; without it, two empty maps could compare equal.
         m.monitor->record(9, true, a);
       }},
  };
  for (const auto& change : changes) {
    // Also serves as the earlier snapshot for the next change in the list.
    change.make();
    EXPECT_EQ(byKey(m.monitor->snapshot().Processes), heldNow(m)) << change.what;
  }
}

TEST(Snapshot, AProcessWithoutPeersKeepsAnEmptyTable) {
  MonitorFixture m;
  // Put in by hand, because record makes a peer entry even for a packet of zero length.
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
