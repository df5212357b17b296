#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "linux_test_support.h"
#include "platform/linux/cooked_frame.h"
#include "platform/linux/packet_counter.h"
#include "platform/linux/pcap_source.h"
#include "support/monitor_fixture.h"

namespace fm {
namespace {

using test::ip;
using test::tcp;
using test::udp;
using test::udpSocket;

// An SLL2 frame around an IP packet of ipLength bytes, of which the first
// ip.size() are given.
std::vector<uint8_t> sll2(uint16_t protocol, uint16_t hardware, uint8_t packetType,
                          std::vector<uint8_t> ip) {
  std::vector<uint8_t> f = {uint8_t(protocol >> 8), uint8_t(protocol), 0, 0, 0, 0, 0, 2,
                            uint8_t(hardware >> 8), uint8_t(hardware), packetType, 6};
  f.resize(20);
  f.insert(f.end(), ip.begin(), ip.end());
  return f;
}

std::vector<uint8_t> ipv4Tcp(uint8_t flags) {
  std::vector<uint8_t> p(40);
  p[0] = 0x45;
  p[9] = 6;
  uint8_t src[] = {192, 0, 2, 5}, dst[] = {198, 51, 100, 1};
  std::memcpy(&p[12], src, 4);
  std::memcpy(&p[16], dst, 4);
  p[20] = 0x9c;  // port 40000
  p[21] = 0x40;
  p[22] = 0x01;  // port 443
  p[23] = 0xbb;
  p[32] = 0x50;
  p[33] = flags;
  return p;
}

TEST(CookedFrame, TellsDirectionAndDropsWhatIsNotCounted) {
  struct {
    const char* what;
    std::vector<uint8_t> frame;
    uint32_t wire;
    bool counted;
    bool outbound;
  } cases[] = {
      {"sent", sll2(0x0800, 1, 4, ipv4Tcp(0x10)), 1520, true, true},
      {"received", sll2(0x0800, 1, 0, ipv4Tcp(0x10)), 60, true, false},
      {"broadcast received", sll2(0x0800, 1, 1, ipv4Tcp(0x10)), 60, true, false},
      {"IPv6", sll2(0x86DD, 1, 0, ipv4Tcp(0x10)), 60, true, false},
      {"loopback", sll2(0x0800, 772, 4, ipv4Tcp(0x10)), 60, false, false},
      {"another host's", sll2(0x0800, 1, 3, ipv4Tcp(0x10)), 60, false, false},
      {"ARP", sll2(0x0806, 1, 0, ipv4Tcp(0x10)), 48, false, false},
      {"cut link header", std::vector<uint8_t>(19), 60, false, false},
  };
  for (const auto& c : cases) {
    auto p = decodeCooked(kLinkSll2, c.frame.data(), uint32_t(c.frame.size()), c.wire);
    EXPECT_EQ(bool(p), c.counted) << c.what;
    if (!p) continue;
    EXPECT_EQ(p->outbound, c.outbound) << c.what;
    EXPECT_EQ(p->length, c.wire - 20u) << c.what;
    EXPECT_EQ(p->captured, c.frame.size() - 20) << c.what;
  }
  // The older cooked form: packet type first, protocol last.
  std::vector<uint8_t> sll = {0, 4, 0, 1, 0, 6, 0, 0, 0, 0, 0, 0, 0, 0, 0x08, 0x00};
  std::vector<uint8_t> ip = ipv4Tcp(0x10);
  sll.insert(sll.end(), ip.begin(), ip.end());
  auto p = decodeCooked(kLinkSll, sll.data(), uint32_t(sll.size()), 100);
  ASSERT_TRUE(p);
  EXPECT_TRUE(p->outbound);
  EXPECT_EQ(p->length, 84u);
}

TEST(CookedFrame, RecognisesTheOpeningOfATcpConnection) {
  EXPECT_TRUE(opensTcpConnection(ipv4Tcp(0x02).data(), 40));
  EXPECT_FALSE(opensTcpConnection(ipv4Tcp(0x12).data(), 40));  // SYN-ACK
  EXPECT_FALSE(opensTcpConnection(ipv4Tcp(0x10).data(), 40));
  EXPECT_FALSE(opensTcpConnection(ipv4Tcp(0x02).data(), 33));  // flags not captured
}

// The recorded frames of fixtures/replay.pcap (made by make_replay_pcap.py):
// every counted byte and where it lands.
TEST(PacketReplay, CountsTheWholeIpLengthOfEveryPacketOfThisMachine) {
  test::MonitorFixture m;
  m.seed(tcp(ip("192.0.2.10"), 40000, ip("198.51.100.7"), 443), test::owner("1:1", 1, "web"));
  m.seed(udpSocket(ip("0.0.0.0"), 5353), test::owner("2:2", 2, "dns"));
  m.seed(udpSocket(ip("::"), 5000), test::owner("3:3", 3, "v6"));
  auto source = PcapSource::openFile(test::fixture("replay.pcap"));
  ASSERT_TRUE(source.ok()) << source.text();
  EXPECT_EQ(source.value()->linkType(), kLinkSll2);
  PacketCounter counter(*m.monitor, source.value()->linkType(), nullptr);
  while (source.value()->dispatch(counter) > 0) {
  }
  EXPECT_EQ(counter.framesSeen(), 11u);

  Monitor::Fields f = m.fields();
  // 1500 + 64020 + 60 up; 52 + 100 + 84 + 120 down: the snapshot cut none of it.
  EXPECT_EQ(f.total.Up, 1500u + 64020u + 60u);
  EXPECT_EQ(f.total.Down, 52u + 100u + 84u + 120u);
  EXPECT_EQ(f.processes.at("1:1").Up, 1500u + 64020u);
  EXPECT_EQ(f.processes.at("1:1").Down, 52u);
  EXPECT_EQ(f.processes.at("1:1").Peers.at("198.51.100.7").Up, 65520u);
  EXPECT_EQ(f.processes.at("2:2").Up, 60u);
  EXPECT_EQ(f.processes.at("2:2").Peers.count("198.51.100.53"), 1u);
  EXPECT_EQ(f.processes.at("3:3").Down, 100u);
  EXPECT_EQ(f.processes.at("3:3").Peers.count("2001:db8::53"), 1u);
  // ICMP and a later fragment: unattributed, under their remote addresses.
  const Process& unknown = f.processes.at("unknown");
  EXPECT_EQ(unknown.Down, 84u + 120u);
  EXPECT_EQ(unknown.Peers.at("198.51.100.7").Down, 84u);
  EXPECT_EQ(unknown.Peers.at("198.51.100.53").Down, 120u);
  EXPECT_EQ(f.processes.size(), 4u);
}

class WaitingPackets : public ::testing::Test {
 protected:
  void SetUp() override {
    auto made = OwnerRequests::make();
    ASSERT_TRUE(made.ok());
    requests = std::move(made.value());
    counter = std::make_unique<PacketCounter>(*m.monitor, kLinkSll2, requests.get());
    counter->setNow(now);
  }
  void feed(uint8_t flags, uint32_t wire = 60) {
    std::vector<uint8_t> f = sll2(0x0800, 1, 4, ipv4Tcp(flags));
    counter->frame(f.data(), uint32_t(f.size()), wire);
  }
  uint64_t counted() { return m.fields().total.Up; }
  std::vector<Tuple> questions() {
    std::vector<Tuple> q;
    requests->takeQuestions(q);
    return q;
  }
  test::MonitorFixture m;
  std::unique_ptr<OwnerRequests> requests;
  std::unique_ptr<PacketCounter> counter;
  PacketCounter::Time now = std::chrono::steady_clock::now();
  Tuple conn = tcp(ip("192.0.2.5"), 40000, ip("198.51.100.1"), 443);
};

TEST_F(WaitingPackets, ANewConnectionsPacketsWaitForItsOwner) {
  feed(0x02);
  feed(0x10);
  EXPECT_EQ(counted(), 0u);
  std::vector<Tuple> q = questions();
  ASSERT_EQ(q.size(), 1u);  // asked once for both packets
  EXPECT_EQ(q[0], conn);
  // The flow reader learns the owner, then answers.
  m.monitor->flowEstablished(conn, test::owner("9:9", 9, "curl"));
  requests->answer(q);
  counter->takeAnswers();
  EXPECT_EQ(m.process("9:9").Up, 80u);
  // From now on its packets are counted at once.
  feed(0x10);
  EXPECT_EQ(m.process("9:9").Up, 120u);
  EXPECT_TRUE(questions().empty());
}

TEST_F(WaitingPackets, PacketsWaitAtMostASecond) {
  feed(0x10);
  counter->setNow(now + std::chrono::milliseconds(999));
  counter->expire();
  EXPECT_EQ(counted(), 0u);
  counter->setNow(now + PacketCounter::kMaxWait);
  counter->expire();
  EXPECT_EQ(m.process("unknown").Up, 40u);
}

TEST_F(WaitingPackets, AnOpeningSegmentAsksAgainAndTheStopCountsWhatWaits) {
  feed(0x10);
  requests->answer(questions());
  counter->takeAnswers();
  feed(0x02);  // a new connection on the same key
  EXPECT_EQ(questions().size(), 1u);
  EXPECT_EQ(counted(), 40u);
  counter->flush();
  EXPECT_EQ(counted(), 80u);
}

}  // namespace
}  // namespace fm
