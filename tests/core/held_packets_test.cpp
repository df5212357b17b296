// Packets that come before their connection's owner is known wait for it.
#include <gtest/gtest.h>

#include <vector>

#include "core/file_io.h"
#include "support/monitor_fixture.h"

namespace fm::test {
namespace {

using std::chrono::milliseconds;

const Identity kBrowser = owner("100:1", 100, "browser.exe");
const Identity kMail = owner("200:1", 200, "mail.exe");

const Tuple kWeb = tcp(ip("192.0.2.10"), 50000, ip("203.0.113.5"), 443);
const Tuple kDns = udp(ip("192.0.2.10"), 53000, ip("198.51.100.53"), 53);

// Holding is switched on before the capture is reported as started, so tests built on this begin
// with no owner known and nothing counted. A bare MonitorFixture leaves holding off, and there an
// unowned packet is counted at once.
struct Holding : MonitorFixture {
  Holding() {
    monitor->holdUnownedPackets();
    monitor->captureStarted();
  }
  Bytes total() { return fields().total; }
  // A missing process reads as zero bytes, so {0, 0} can't tell a missing entry from one without
  // traffic; tests that care ask hasProcess().
  Bytes of(const std::string& key) {
    if (!hasProcess(key)) return Bytes{};
    Process p = process(key);
    return Bytes{p.Up, p.Down};
  }
};

TEST(HeldPackets, PacketsBeforeTheFlowEventGoToItsOwner) {
  Holding m;
  m.monitor->record(60, true, kWeb);
  m.monitor->record(1400, false, kWeb);
  // Waiting: counted nowhere yet.
  EXPECT_EQ(m.total(), (Bytes{0, 0}));
  EXPECT_FALSE(m.hasProcess(kUnknownKey));

  m.clock.advance(milliseconds(40));
  m.monitor->flowEstablished(kWeb, kBrowser);
  EXPECT_EQ(m.of("100:1"), (Bytes{60, 1400}));
  EXPECT_EQ(m.process("100:1").Peers.at("203.0.113.5"), (Bytes{60, 1400}));
  EXPECT_EQ(m.total(), (Bytes{60, 1400}));
  // Later packets go straight through the flow.
  m.monitor->record(40, true, kWeb);
  EXPECT_EQ(m.of("100:1"), (Bytes{100, 1400}));
  EXPECT_FALSE(m.hasProcess(kUnknownKey));
}

TEST(HeldPackets, ANewSeedsTableNamesTheOwnerToo) {
  Holding m;
  CapturedPacket batch[] = {{80, true, kDns}, {120, false, kDns}, {52, true, kWeb}};
  m.monitor->record(batch);
  SeedTable seeds;
  seeds[udpSocket(ip("0.0.0.0"), 53000)] = kMail;  // a UDP socket: its local end only
  m.monitor->replaceSeeds(seeds);
  EXPECT_EQ(m.of("200:1"), (Bytes{80, 120}));
  // The TCP connection has no seed and waits on.
  EXPECT_EQ(m.total(), (Bytes{80, 120}));
  m.monitor->flowEstablished(kWeb, kBrowser);
  EXPECT_EQ(m.of("100:1"), (Bytes{52, 0}));
}

// The limit is inclusive: at 999 ms sample() leaves the packet waiting, and one millisecond later,
// at exactly 1000, it books the 500 bytes as unattributed.
TEST(HeldPackets, WithoutAnOwnerTheWaitEndsAfterASecond) {
  Holding m;
  m.monitor->record(500, true, kWeb);
  m.clock.advance(milliseconds(999));
  m.monitor->sample();
  EXPECT_FALSE(m.hasProcess(kUnknownKey));
  m.clock.advance(milliseconds(1));
  m.monitor->sample();
  EXPECT_EQ(m.of(kUnknownKey), (Bytes{500, 0}));

  // The connection has waited once: its next packets are counted at once.
  m.monitor->record(70, false, kWeb);
  EXPECT_EQ(m.of(kUnknownKey), (Bytes{500, 70}));
  // A late event still wins for the packets after it.
  m.monitor->flowEstablished(kWeb, kBrowser);
  m.monitor->record(30, true, kWeb);
  EXPECT_EQ(m.of("100:1"), (Bytes{30, 0}));
  // Bytes already booked as unattributed don't move to the late owner: 500 + 30 sent and 70
  // received, of which only the 30 are the browser's.
  EXPECT_EQ(m.total(), (Bytes{530, 70}));
}

TEST(HeldPackets, ThePacketPathEndsOverdueWaitsToo) {
  Holding m;
  m.monitor->record(500, true, kWeb);
  m.clock.advance(milliseconds(1200));
  m.monitor->record(10, true, kDns);  // another connection's packet comes by
  // 500 and not 510: the web packet is 1200 ms old and is released, while the DNS packet that
  // triggered this has only begun its own wait.
  EXPECT_EQ(m.of(kUnknownKey), (Bytes{500, 0}));
}

TEST(HeldPackets, KnownConnectionsAndUnreadablePacketsNeverWait) {
  Holding m;
  m.seed(tcp(ip("192.0.2.10"), 50001, ip("203.0.113.5"), 443), kMail);
  m.monitor->flowEstablished(kWeb, kBrowser);
  Tuple unreadable;
  unreadable.Proto = 255;
  Tuple icmp{ip("192.0.2.10"), ip("198.51.100.9"), 0, 0, 1};
  CapturedPacket batch[] = {{10, true, kWeb},
                            {20, true, tcp(ip("192.0.2.10"), 50001, ip("203.0.113.5"), 443)},
                            {30, false, unreadable},
                            {40, false, icmp}};
  m.monitor->record(batch);
  EXPECT_EQ(m.of("100:1"), (Bytes{10, 0}));
  EXPECT_EQ(m.of("200:1"), (Bytes{20, 0}));
  EXPECT_EQ(m.of(kUnknownKey), (Bytes{0, 70}));
}

TEST(HeldPackets, TheBoundLetsTheOldestGoFirstAndLosesNothing) {
  Holding m;
  // One packet per connection, each with its own local port, makes the packet limit overflow by
  // exactly ten, which gives 10 * 100 = 1000 bytes.
  const size_t connections = HeldPackets::kMaxPackets + 10;
  for (size_t i = 0; i < connections; ++i) {
    m.monitor->record(100, true, tcp(ip("192.0.2.10"), uint16_t(10000 + i), ip("203.0.113.5"), 443));
  }
  // Ten connections had to go: the first ten, as unattributed.
  EXPECT_EQ(m.of(kUnknownKey), (Bytes{1000, 0}));
  // Port 10000 belongs to the first packet, already let go, so its event creates no process for
  // mail. Port 10010 is i = 10, the oldest packet still held, and its 100 bytes reach the browser.
  m.monitor->flowEstablished(tcp(ip("192.0.2.10"), 10000, ip("203.0.113.5"), 443), kMail);
  m.monitor->flowEstablished(tcp(ip("192.0.2.10"), 10010, ip("203.0.113.5"), 443), kBrowser);
  EXPECT_FALSE(m.hasProcess("200:1"));
  EXPECT_EQ(m.of("100:1"), (Bytes{100, 0}));
  m.monitor->releaseHeld();
  EXPECT_EQ(m.total(), (Bytes{100 * connections, 0}));
}

TEST(HeldPackets, AtTheChangeOfDayWaitingPacketsStayWithTheirDay) {
  MonitorFixture base;
  base.clock = ManualClock{2025, 1, 4, 23, 59, 59};
  base.open();
  base.monitor->holdUnownedPackets();
  base.monitor->captureStarted();
  base.clock.advance(milliseconds(500));
  base.monitor->record(300, true, kWeb);
  base.clock.advance(milliseconds(600));  // 2025-01-05 00:00:00.1, still waiting
  // The packet has waited 600 ms, less than the limit, so rollover() itself has to book it before
  // the old day is written; otherwise its 300 bytes would land in the new day or be missing from
  // the saved file.
  base.monitor->rollover();
  EXPECT_EQ(base.fields().day, "2025-01-05");
  EXPECT_EQ(base.fields().total, (Bytes{0, 0}));
  Result<std::string> old = readWholeFile(base.folder.at("history/2025-01-04.json"));
  ASSERT_TRUE(old) << old.text();
  EXPECT_NE(old.value().find("\"up\":300"), std::string::npos) << old.value();
}

TEST(HeldPackets, WithoutHoldingEveryPacketIsCountedAtOnce) {
  MonitorFixture m;
  m.monitor->record(60, true, kWeb);
  EXPECT_EQ(m.fields().total, (Bytes{60, 0}));
  EXPECT_TRUE(m.hasProcess(kUnknownKey));
}

}  // namespace
}  // namespace fm::test
