/*
 * Drives a Monitor through MonitorFixture and checks which process and peer a recorded packet is
 * charged to. The tests name owners with seeds or flowEstablished, call record with a size, a
 * direction and a tuple, and read the outcome through fields(), process() or snapshot(). Order
 * matters: bytes go to the owner known at the moment of the call and stay there when ownership
 * changes later. The clock is moved by hand, so time stamps and the day change come out exact.
 */
#include <gtest/gtest.h>

#include <map>

#include "support/monitor_fixture.h"

namespace fm::test {
namespace {

// The first argument is the process key the expectations look up, and the second is the PID later
// passed to flowDeleted.
const Identity kDns = owner("53:1", 53, "dns.exe");
const Identity kOther = owner("77:1", 77, "other.exe");

struct AttributionCase {
  const char* name;
  Tuple packet;
  std::vector<std::pair<Tuple, Identity>> seeds;
  const char* expectedKey;
};

// For UDP the rows fall back from the full tuple to the local address and port, then to the
// unspecified address of the same family. TCP has to match its full tuple. An identity keyed
// "ambiguous" counts as no match, so the search goes on, and a packet nobody claims ends under
// "unknown".
TEST(Record, AttributionFollowsTheSeedSteps) {
  IpAddress v6local = ip("2001:db8::5");
  AttributionCase cases[] = {
      {"UDP found by the unspecified local address",
       udp(ip("192.0.2.5"), 5353, ip("198.51.100.1"), 53),
       {{udpSocket(ip("0.0.0.0"), 5353), kDns}},
       "53:1"},
      {"UDP found by its specific local address",
       udp(ip("192.0.2.5"), 5353, ip("198.51.100.1"), 53),
       {{udpSocket(ip("192.0.2.5"), 5353), kDns}},
       "53:1"},
      {"IPv6 UDP bound to ::",
       udp(v6local, 5353, ip("2001:db8::1"), 53),
       {{udpSocket(ip("::"), 5353), kDns}, {udpSocket(ip("0.0.0.0"), 5353), kOther}},
       "53:1"},
      {"TCP never uses the wildcard forms",
       tcp(ip("192.0.2.5"), 5353, ip("198.51.100.1"), 53),
       {{udpSocket(ip("0.0.0.0"), 5353), kDns},
        {tcp(ip("0.0.0.0"), 5353, IpAddress(), 0), kDns}},
       "unknown"},
      {"ambiguous exact key falls through to the local-only key",
       udp(ip("192.0.2.5"), 5353, ip("198.51.100.1"), 53),
       {{udp(ip("192.0.2.5"), 5353, ip("198.51.100.1"), 53), Identity{"ambiguous", 0, "", ""}},
        {udpSocket(ip("192.0.2.5"), 5353), kDns}},
       "53:1"},
      {"exact TCP seed",
       tcp(ip("192.0.2.5"), 50000, ip("198.51.100.1"), 443),
       {{tcp(ip("192.0.2.5"), 50000, ip("198.51.100.1"), 443), kOther}},
       "77:1"},
      {"ambiguous everywhere is unattributed",
       udp(ip("192.0.2.5"), 5353, ip("198.51.100.1"), 53),
       {{udpSocket(ip("0.0.0.0"), 5353), Identity{"ambiguous", 0, "", ""}}},
       "unknown"},
      {"the wildcard of the other family does not match",
       udp(v6local, 5353, ip("2001:db8::1"), 53),
       {{udpSocket(ip("0.0.0.0"), 5353), kDns}},
       "unknown"},
  };
  for (const auto& c : cases) {
    // A new monitor for each row keeps earlier seeds and process records out of the size check
    // below.
    MonitorFixture m;
    for (const auto& [t, id] : c.seeds) m.seed(t, id);
    m.monitor->record(100, true, c.packet);
    auto f = m.fields();
    // Must be an ASSERT: with no process, begin() on the next line could not be dereferenced.
    ASSERT_EQ(f.processes.size(), 1u) << c.name;
    EXPECT_EQ(f.processes.begin()->first, c.expectedKey) << c.name;
    EXPECT_TRUE(f.flows.empty()) << c.name;  // seeds never write to flows
  }
}

// Seed and flow name different owners for the same tuple, so the key that gets the bytes shows
// which source is asked first.
TEST(Record, FlowsWinOverSeedsAndADeletedFlowStillAttributes) {
  MonitorFixture m;
  Tuple t = tcp(ip("192.0.2.5"), 50000, ip("198.51.100.1"), 443);
  m.seed(t, kOther);
  m.monitor->flowEstablished(t, kDns);
  m.monitor->flowDeleted(t, 53);
  // Moves the clock away from the time of the deletion, so the check on Last proves that record
  // refreshes a flow even when it is marked Deleted.
  m.clock.advance(std::chrono::seconds(4));
  m.monitor->record(60, false, t);
  auto f = m.fields();
  EXPECT_EQ(f.processes.count("53:1"), 1u);
  EXPECT_EQ(f.processes.count("77:1"), 0u);
  EXPECT_TRUE(f.flows.at(t).Deleted);
  EXPECT_EQ(f.flows.at(t).Last.mono, m.clock.now().mono);
  EXPECT_EQ(f.flows.at(t).ID, kDns);
}

// The sizes show where each packet went: 1 before there is an owner, 2 + 2 = 4 under the wildcard
// seed, 4 under the specific seed, and 8 + 16 = 24 for the flow before and after its deletion.
TEST(Record, NewSeedsAndFlowsTakeOverFromEarlierAttributions) {
  MonitorFixture m;
  Tuple t = udp(ip("192.0.2.5"), 5353, ip("198.51.100.1"), 53);
  m.monitor->record(1, true, t);  // no owner yet
  SeedTable seeds;
  seeds[udpSocket(ip("0.0.0.0"), 5353)] = kDns;
  m.monitor->replaceSeeds(seeds);
  m.monitor->record(2, true, t);
  // Repeats the packet under unchanged seeds, so an attribution kept from the first one would
  // already be in use when the seeds are replaced.
  m.monitor->record(2, true, t);
  seeds.clear();
  seeds[udpSocket(ip("192.0.2.5"), 5353)] = kOther;
  m.monitor->replaceSeeds(seeds);
  m.monitor->record(4, true, t);
  m.monitor->flowEstablished(t, owner("5:5", 5, "late.exe"));
  m.monitor->record(8, true, t);
  // With the seeds emptied, the last 16 bytes can reach 5:5 just through the deleted flow;
  // otherwise they would fall to "unknown".
  m.monitor->replaceSeeds(SeedTable{});
  m.monitor->flowDeleted(t, 5);
  m.monitor->record(16, true, t);  // a deleted flow still attributes
  State s = m.monitor->snapshot();
  // Keyed by process, the comparison does not depend on snapshot order and also fails on an
  // unexpected extra process.
  std::map<std::string, uint64_t> up;
  for (const auto& p : s.Processes) up[p.Key] = p.Up;
  EXPECT_EQ(up, (std::map<std::string, uint64_t>{{"unknown", 1}, {"53:1", 4}, {"77:1", 4}, {"5:5", 24}}));
}

TEST(Record, ANewOwnerOfAFlowTakesItsNextPackets) {
  MonitorFixture m;
  Tuple t = tcp(ip("192.0.2.5"), 50000, ip("198.51.100.1"), 443);
  m.monitor->flowEstablished(t, kDns);
  m.monitor->record(10, true, t);
  m.monitor->record(10, true, t);
  // The 20 bytes already counted stay with 53:1. The snapshot sorts by upload, so 20 comes before
  // 7 and the indexes below are fixed.
  m.monitor->flowEstablished(t, kOther);
  m.monitor->record(7, true, t);
  State s = m.monitor->snapshot();
  ASSERT_EQ(s.Processes.size(), 2u);
  EXPECT_EQ(s.Processes[0].Key, "53:1");
  EXPECT_EQ(s.Processes[0].Up, 20u);
  EXPECT_EQ(s.Processes[1].Key, "77:1");
  EXPECT_EQ(s.Processes[1].Up, 7u);
  EXPECT_EQ(s.Processes[1].Peers.at("198.51.100.1").Up, 7u);
}

TEST(Record, ADayChangeStartsFreshRecordsForKnownFlows) {
  MonitorFixture m;
  Tuple t = tcp(ip("192.0.2.5"), 50000, ip("198.51.100.1"), 443);
  m.monitor->flowEstablished(t, kDns);
  m.monitor->record(10, true, t);
  // Has to come before rollover: 24 hours after 10:00 on 2025-01-04 is the next calendar day.
  m.clock.advance(std::chrono::hours(24));
  m.monitor->rollover();
  m.monitor->record(3, false, t);
  State s = m.monitor->snapshot();
  ASSERT_EQ(s.Processes.size(), 1u);
  EXPECT_EQ(s.Processes[0].Up, 0u);
  EXPECT_EQ(s.Processes[0].Down, 3u);
  EXPECT_EQ(s.Processes[0].Peers.at("198.51.100.1"), (Bytes{0, 3}));
  EXPECT_EQ(s.Total, (Bytes{0, 3}));
}

TEST(Record, CountsIntoProcessPeerAndTotalByDirection) {
  MonitorFixture m;
  // This address has two zero runs of equal length, 2001:db8:0:0:1:0:0:1; the peer key must
  // shorten the first.
  Tuple t = tcp(ip("192.0.2.5"), 50000, ip("2001:db8::1:0:0:1"), 443);
  m.monitor->record(1000, true, t);
  m.monitor->record(300, false, t);
  m.monitor->record(0, false, tcp(ip("192.0.2.5"), 50001, ip("8.8.8.8"), 53));
  Process p = m.process("unknown");
  EXPECT_EQ(p.Up, 1000u);
  EXPECT_EQ(p.Down, 300u);
  EXPECT_EQ(p.Peers.at("2001:db8::1:0:0:1"), (Bytes{1000, 300}));
  EXPECT_EQ(p.Peers.at("8.8.8.8"), (Bytes{0, 0}));  // a zero-length packet still makes its entry
  EXPECT_EQ(p.Last, "2025-01-04T10:00:00+08:00");
  EXPECT_EQ(m.fields().total, (Bytes{1000, 300}));
  EXPECT_EQ(p.Name, "未归属流量");
  EXPECT_EQ(p.Path, "连接归属未识别；可能是启动前连接、分片、VPN 或短连接");
}

TEST(Record, LastFollowsTheClockEachSecond) {
  MonitorFixture m;
  Tuple t = udp(ip("192.0.2.5"), 1, ip("192.0.2.9"), 2);
  m.monitor->record(1, true, t);
  // 400 ms stays within the same second; the 600 ms further down complete exactly 1000 ms, which
  // moves Last to :01.
  m.clock.advance(std::chrono::milliseconds(400));
  m.monitor->record(1, true, t);
  EXPECT_EQ(m.process("unknown").Last, "2025-01-04T10:00:00+08:00");
  m.clock.advance(std::chrono::milliseconds(600));
  m.monitor->record(1, true, t);
  EXPECT_EQ(m.process("unknown").Last, "2025-01-04T10:00:01+08:00");
  // Last follows the wall clock backwards too; it is not held at the latest time seen.
  m.clock.shiftWall(std::chrono::hours(-1));  // a clock set back
  m.monitor->record(1, true, t);
  EXPECT_EQ(m.process("unknown").Last, "2025-01-04T09:00:01+08:00");
}

// The per-packet instant reads one clock and derives the other; a wall clock
// set back or forward must not move the monotonic reading with it.
TEST(Record, AWallClockStepMovesNeitherTheFlowsTimeNorTheStampOffTheClock) {
  MonitorFixture m;
  Tuple t = tcp(ip("192.0.2.5"), 40000, ip("198.51.100.7"), 443);
  m.monitor->flowEstablished(t, owner("9:1", 9, "app.exe"));
  // Applies one clock change, records a packet and compares both readings. The steps add up, so
  // their order is part of the expected stamps.
  auto step = [&](auto change, const char* stamp) {
    change();
    m.monitor->record(1, true, t);
    Monitor::Fields f = m.fields();
    EXPECT_EQ(f.flows.at(t).Last.mono, m.clock.now().mono) << stamp;
    EXPECT_EQ(f.processes.at("9:1").Last, stamp);
  };
  step([] {}, "2025-01-04T10:00:00+08:00");
  step([&] { m.clock.advance(std::chrono::milliseconds(300)); }, "2025-01-04T10:00:00+08:00");
  step([&] { m.clock.shiftWall(std::chrono::hours(-1)); }, "2025-01-04T09:00:00+08:00");
  // The 300 ms from before the wall shift still count: 09:00:00.3 plus 0.9 s is 09:00:01.2, hence
  // :01.
  step([&] { m.clock.advance(std::chrono::milliseconds(900)); }, "2025-01-04T09:00:01+08:00");
  step([&] { m.clock.shiftWall(std::chrono::hours(2)); }, "2025-01-04T11:00:01+08:00");
  step([&] { m.clock.advance(std::chrono::seconds(30)); }, "2025-01-04T11:00:31+08:00");
}

TEST(Record, UnreadablePacketIsUnattributedWithTheUnresolvedPeer) {
  MonitorFixture m;
  Tuple t;
  t.Proto = 255;
  m.monitor->record(10, false, t);
  EXPECT_EQ(m.process("unknown").Peers.at("无法解析"), (Bytes{0, 10}));
}

TEST(Record, PeerTableOverflowsAfterOneHundredKeys) {
  MonitorFixture m;
  auto packetTo = [](int i) {
    return tcp(ip("192.0.2.5"), 1000, IpAddress::v4(10, 0, uint8_t(i / 256), uint8_t(i % 256)), 80);
  };
  Tuple unresolved;
  m.monitor->record(1, true, unresolved);  // "无法解析" counts as an entry too
  for (int i = 0; i < 99; ++i) m.monitor->record(1, true, packetTo(i));
  EXPECT_EQ(m.process("unknown").Peers.size(), 100u);
  m.monitor->record(5, true, packetTo(100));
  m.monitor->record(7, false, packetTo(101));
  m.monitor->record(9, true, packetTo(3));
  Process p = m.process("unknown");
  EXPECT_EQ(p.Peers.size(), 101u);
  EXPECT_EQ(p.Peers.at("其他地址（超过100个）"), (Bytes{5, 7}));
  EXPECT_EQ(p.Peers.at("10.0.0.3"), (Bytes{10, 0}));
  EXPECT_EQ(p.Peers.count("10.0.0.100"), 0u);
}

TEST(Record, AProcessRecordKeepsTheIdentityItWasMadeWith) {
  MonitorFixture m;
  Tuple viaFlow = tcp(ip("192.0.2.5"), 1, ip("192.0.2.9"), 2);
  // Shares the fallback's key but has an empty Path. It creates the record first, so the fallback
  // packet adds its byte without filling in the Path.
  m.monitor->flowEstablished(viaFlow, Identity{"unknown", 0, "未归属流量", ""});
  m.monitor->record(1, true, viaFlow);
  m.monitor->record(1, true, tcp(ip("192.0.2.5"), 3, ip("192.0.2.9"), 4));  // fallback
  Process p = m.process("unknown");
  EXPECT_EQ(p.Path, "");
  EXPECT_EQ(p.Up, 2u);

  Tuple later = tcp(ip("192.0.2.5"), 5, ip("192.0.2.9"), 6);
  m.monitor->flowEstablished(later, Identity{"53:1", 53, "renamed.exe", "D:\\x"});
  m.monitor->flowEstablished(viaFlow, kDns);
  // Must be recorded before the packet of later: the first packet creates the 53:1 record and
  // fixes its name, although renamed.exe was announced earlier.
  m.monitor->record(1, true, viaFlow);
  m.monitor->record(1, true, later);
  EXPECT_EQ(m.process("53:1").Name, "dns.exe");
}

}  // namespace
}  // namespace fm::test
