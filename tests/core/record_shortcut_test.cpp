// The per-packet shortcuts against what they stand in for: the peer entry a
// packet is added to, and a flow's Last, which expiry reads.
#include <gtest/gtest.h>

#include <string>

#include "support/monitor_fixture.h"

namespace fm::test {
namespace {

using namespace std::chrono_literals;

// A system-like clock pair: the coarse reading lags the precise one by a
// few milliseconds, as the kernel's coarse clocks do between ticks.
class LaggingClock final : public Clock {
 public:
  LaggingClock() {
    now_.wall = WallTime(std::chrono::seconds(1736000000));
    now_.mono = MonoTime(std::chrono::hours(1000));
  }
  Instant now() override { return now_; }
  Instant coarseNow() override { return Instant{now_.wall - lag_, now_.mono - lag_}; }
  CivilTime local(WallTime t) override { return civilFromUnix(unixSeconds(t), 0); }
  void advance(std::chrono::nanoseconds d) {
    now_.wall += std::chrono::duration_cast<WallTime::duration>(d);
    now_.mono += std::chrono::duration_cast<MonoTime::duration>(d);
  }

 private:
  static constexpr std::chrono::milliseconds lag_{3};
  Instant now_;
};

TEST(RecordShortcut, PeerEntriesThatMoveAsTheTableGrowsStillGetTheirBytes) {
  MonitorFixture m;
  const Identity app = owner("9:1", 9, "app");
  // One process, one connection per remote: each new remote may move the
  // entries the earlier connections' packets are added to.
  std::vector<Tuple> flows;
  for (int i = 0; i < 40; ++i) {
    flows.push_back(tcp(ip("192.0.2.5"), uint16_t(50000 + i),
                        IpAddress::v4(198, 51, 100, uint8_t(i + 1)), 443));
    m.monitor->flowEstablished(flows.back(), app);
    for (int j = 0; j <= i; ++j) m.monitor->record(uint64_t(j + 1), true, flows[size_t(j)]);
  }
  const Process p = m.process("9:1");
  ASSERT_EQ(p.Peers.size(), 40u);
  uint64_t sum = 0;
  for (int j = 0; j < 40; ++j) {
    // Connection j saw one packet of j+1 bytes on each of 40-j rounds.
    const uint64_t want = uint64_t(j + 1) * uint64_t(40 - j);
    EXPECT_EQ(p.Peers.at("198.51.100." + std::to_string(j + 1)).Up, want) << j;
    sum += want;
  }
  EXPECT_EQ(p.Up, sum);
}

TEST(RecordShortcut, AConnectionsNameFindsItsProcessAfterItsPeerEntryMoved) {
  // A hello's name comes after its batch is counted; later packets of the
  // batch, to new remotes, may have moved the peer entries the hello's went to.
  MonitorFixture m;
  const Tuple hello = tcp(ip("192.0.2.5"), 50000, ip("198.51.100.1"), 443);
  m.monitor->record(500, true, hello);
  for (int i = 0; i < 40; ++i) {
    const IpAddress remote = IpAddress::v4(203, 0, 113, uint8_t(i + 1));
    m.monitor->record(100, true, tcp(ip("192.0.2.5"), uint16_t(50001 + i), remote, 443));
  }
  m.monitor->nameConnection(hello, "one.example.test");
  bool named = false;
  const Monitor::DayNamesCopy names = m.monitor->names();
  for (const DayNames::Entry& e : names.names.entries()) {
    for (const auto& [key, name] : e.processes)
      named |= e.address == "198.51.100.1" && key == kUnknownKey && name == "one.example.test";
  }
  EXPECT_TRUE(named);
}

TEST(RecordShortcut, AFlowsLastFollowsItsPacketsAcrossManyInstants) {
  // A slot remembers the instant it last set its flow's Last in a few bits:
  // a packet an exact multiple of that range of instants later must still
  // move it.
  MonitorFixture m;
  const Tuple quiet = tcp(ip("192.0.2.5"), 50000, ip("198.51.100.1"), 443);
  const Tuple busy = tcp(ip("192.0.2.5"), 50001, ip("198.51.100.2"), 443);
  m.monitor->flowEstablished(quiet, owner("9:1", 9, "app"));
  m.monitor->record(1, true, quiet);
  for (const int instants : {65536, 65536 * 2, 1000}) {
    // Every instant a new one, each with a packet of another connection.
    for (int i = 1; i < instants; ++i) {
      m.clock.advance(1ms);
      m.monitor->record(1, true, busy);
    }
    m.clock.advance(1ms);
    m.monitor->record(1, true, quiet);
    const Monitor::Fields f = m.fields();
    ASSERT_EQ(f.flows.at(quiet).Last.mono, m.clock.now().mono) << instants;
  }
}

TEST(RecordShortcut, ALastSetByADeletionGivesWayToTheNextPacket) {
  // The deletion stamps the precise reading; a packet after it, in the same
  // coarse instant as the one before, stamps the earlier coarse reading, and
  // expiry counts from that.
  LaggingClock clock;
  TempFolder folder;
  auto monitor = Monitor::newMonitor(folder.at("history"), clock);
  monitor->captureStarted();
  const Tuple t = tcp(ip("192.0.2.5"), 50000, ip("198.51.100.1"), 443);
  const uint32_t pid = 9;
  monitor->flowEstablished(t, owner("9:1", pid, "app"));
  monitor->record(100, true, t);
  monitor->record(100, true, t);  // through the slot
  monitor->flowDeleted(t, pid);
  monitor->record(100, true, t);
  const MonoTime packet = clock.coarseNow().mono;
  EXPECT_EQ(monitor->locked([&](Monitor::Fields& f) { return f.flows.at(t).Last.mono; }), packet);

  // Five seconds after the packet, but not after the deletion: gone.
  clock.advance(5s);
  monitor->sample();
  EXPECT_EQ(monitor->locked([&](Monitor::Fields& f) { return f.flows.count(t); }), 0u);
}

TEST(RecordShortcut, AHeldPacketReleasedToAFlowKeepsItsLastExact) {
  // A connection's first packets wait for its owner; the owner's event takes
  // them, then its packets are counted through a slot, in the same instant
  // and later ones.
  MonitorFixture m;
  m.monitor->holdUnownedPackets();
  const Tuple t = tcp(ip("192.0.2.5"), 50000, ip("198.51.100.1"), 443);
  m.monitor->record(100, true, t);
  m.clock.advance(2ms);
  m.monitor->flowEstablished(t, owner("9:1", 9, "app"));
  for (int i = 0; i < 3; ++i) {
    m.monitor->record(10, false, t);
    m.monitor->record(10, false, t);
    ASSERT_EQ(m.fields().flows.at(t).Last.mono, m.clock.now().mono) << i;
    m.clock.advance(1ms);
  }
  const Process p = m.process("9:1");
  EXPECT_EQ(p.Up, 100u);
  EXPECT_EQ(p.Down, 60u);
}

}  // namespace
}  // namespace fm::test
