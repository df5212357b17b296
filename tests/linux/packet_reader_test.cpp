#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>

#include <chrono>
#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <string>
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
  // One frame, counted as a dispatch of it alone would count it.
  void feed(uint8_t flags, uint32_t wire = 60) {
    std::vector<uint8_t> f = sll2(0x0800, 1, 4, ipv4Tcp(flags));
    counter->frame(f.data(), uint32_t(f.size()), wire);
    counter->commit();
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

// An SLL2 frame of an IPv4 packet between a local and a remote end: TCP
// (with the given flags), UDP or ICMP (which has no ports); with options
// (words 32-bit words of header) or as a fragment (offset in 8 bytes).
std::vector<uint8_t> ipv4Frame(bool sent, uint8_t proto, const char* local, uint16_t lp,
                               const char* remote, uint16_t rp, uint8_t flags = 0x10,
                               size_t words = 5, uint16_t fragment = 0) {
  const size_t header = 4 * words;
  std::vector<uint8_t> p(header + (proto == 6 ? 20 : 8));
  p[0] = uint8_t(0x40 | words);
  p[6] = uint8_t(fragment >> 8);
  p[7] = uint8_t(fragment);
  p[9] = proto;
  in_addr l{}, r{};
  inet_pton(AF_INET, local, &l);
  inet_pton(AF_INET, remote, &r);
  std::memcpy(&p[sent ? 12 : 16], &l, 4);
  std::memcpy(&p[sent ? 16 : 12], &r, 4);
  uint16_t sport = sent ? lp : rp, dport = sent ? rp : lp;
  if (proto == 6 || proto == 17) {
    p[header] = uint8_t(sport >> 8);
    p[header + 1] = uint8_t(sport);
    p[header + 2] = uint8_t(dport >> 8);
    p[header + 3] = uint8_t(dport);
  }
  if (proto == 6) {
    p[header + 12] = 0x50;
    p[header + 13] = flags;
  }
  return sll2(0x0800, 1, sent ? 4 : 0, p);
}

// The same for IPv6 (no extension headers).
std::vector<uint8_t> ipv6Frame(bool sent, uint8_t proto, const char* local, uint16_t lp,
                               const char* remote, uint16_t rp) {
  std::vector<uint8_t> p(40 + 8);
  p[0] = 0x60;
  p[6] = proto;
  in6_addr l{}, r{};
  inet_pton(AF_INET6, local, &l);
  inet_pton(AF_INET6, remote, &r);
  std::memcpy(&p[sent ? 8 : 24], &l, 16);
  std::memcpy(&p[sent ? 24 : 8], &r, 16);
  uint16_t sport = sent ? lp : rp, dport = sent ? rp : lp;
  p[40] = uint8_t(sport >> 8);
  p[41] = uint8_t(sport);
  p[42] = uint8_t(dport >> 8);
  p[43] = uint8_t(dport);
  return sll2(0x86DD, 1, sent ? 4 : 0, p);
}

struct Frame {
  std::vector<uint8_t> bytes;
  uint32_t wire;
};

// Every process record with its totals and peers, for comparing two days.
using Counts = std::map<std::string, std::pair<Bytes, std::map<std::string, Bytes>>>;

Counts counts(const Monitor::Fields& f) {
  Counts out;
  for (const auto& [key, p] : f.processes) {
    auto& entry = out[key];
    entry.first = Bytes{p.Up, p.Down};
    for (const auto& [peer, b] : p.Peers) entry.second[std::string(peer)] = b;
  }
  return out;
}

// Packets of many connections in runs of one connection, both directions
// mixed: datagrams of one socket to 150 peers (more than a record keeps
// apart), two seeded TCP connections with opening segments, packets with
// IP options and later fragments of one of them, ICMP, IPv6, and 1500
// connections of no known owner (more than a batch holds). Counted in
// batches, each connection's packets one entry per direction and most of
// them without a parse, they give each process and peer exactly what they
// give counted one at a time, in the same order of first appearance (which
// decides the peers past the hundredth).
TEST(PacketBatches, CountExactlyWhatPacketsOneByOneCount) {
  test::MonitorFixture batched, oneByOne;
  for (test::MonitorFixture* m : {&batched, &oneByOne}) {
    m->seed(udpSocket(ip("0.0.0.0"), 5353), test::owner("2:2", 2, "dns"));
    m->seed(udpSocket(ip("::"), 5353), test::owner("2:2", 2, "dns"));
    m->seed(tcp(ip("192.0.2.5"), 40000, ip("198.51.100.1"), 443), test::owner("1:1", 1, "web"));
    m->seed(tcp(ip("192.0.2.5"), 40001, ip("198.51.100.1"), 443), test::owner("3:3", 3, "mail"));
  }
  std::mt19937 random(7);
  auto pick = [&random](uint32_t n) { return uint32_t(random() % n); };
  std::vector<Frame> frames;
  uint32_t connection = 0;
  for (int i = 0; i < 6000; ++i) {
    if (pick(10) < 3) connection = pick(2) == 0 ? pick(153) : 153 + pick(1500);
    bool sent = pick(2) == 0;
    uint32_t wire = 20 + 40 + pick(1460);
    if (connection < 150) {
      std::string peer = "203.0.113." + std::to_string(connection);
      frames.push_back({ipv4Frame(sent, 17, "192.0.2.5", 5353, peer.c_str(), 53), wire});
    } else if (connection < 152) {
      uint8_t flags = pick(50) == 0 ? 0x02 : 0x10;
      uint32_t odd = pick(20);
      size_t words = odd == 0 ? 6 : 5;
      // A later fragment, or the first of several.
      uint16_t fragment = odd == 1 ? 185 : odd == 2 ? 0x2000 : 0;
      frames.push_back({ipv4Frame(sent, 6, "192.0.2.5", uint16_t(40000 + connection - 150),
                                  "198.51.100.1", 443, flags, words, fragment),
                        wire});
    } else if (connection == 152) {
      if (pick(2) == 0) {
        frames.push_back({ipv4Frame(sent, 1, "192.0.2.5", 0, "198.51.100.9", 0), wire});
      } else {
        frames.push_back({ipv6Frame(sent, 17, "2001:db8::5", 5353, "2001:db8::53", 53), wire});
      }
    } else {
      uint16_t port = uint16_t(50000 + connection - 153);
      frames.push_back({ipv4Frame(sent, 6, "192.0.2.5", port, "198.51.100.77", 80), wire});
    }
  }
  PacketCounter inBatches(*batched.monitor, kLinkSll2, nullptr);
  PacketCounter single(*oneByOne.monitor, kLinkSll2, nullptr);
  uint64_t sentBytes = 0, receivedBytes = 0;
  for (const Frame& f : frames) {
    inBatches.frame(f.bytes.data(), uint32_t(f.bytes.size()), f.wire);
    single.frame(f.bytes.data(), uint32_t(f.bytes.size()), f.wire);
    single.commit();
    (f.bytes[10] == 4 ? sentBytes : receivedBytes) += f.wire - 20;
  }
  inBatches.commit();

  Monitor::Fields got = batched.fields(), want = oneByOne.fields();
  EXPECT_EQ(got.total.Up, sentBytes);
  EXPECT_EQ(got.total.Down, receivedBytes);
  EXPECT_EQ(want.total.Up, sentBytes);
  ASSERT_EQ(got.processes.at("2:2").Peers.count(kPeerOverflow), 1u);
  EXPECT_EQ(got.processes.at("2:2").Peers.size(), kMaxPeers + 1);
  EXPECT_TRUE(counts(got) == counts(want));
  EXPECT_EQ(inBatches.framesSeen(), frames.size());
}

// Packets whose bytes up to the ports equal those of a packet counted just
// before, but that parse otherwise: IP options (the ports come later), a
// later fragment (no ports at all), another version. Each is counted as
// its own parse says, never through the key of the packet before it.
TEST(PacketBatches, HeadersThatOnlyLookAlikeKeepTheirOwnKeys) {
  // The packet made one of 192.0.2.5:lp -> 198.51.100.1:443 with a word of
  // options that repeats its ports: up to byte 24 it reads as it did.
  auto withOptions = [](std::vector<uint8_t> f, uint16_t lp) {
    std::vector<uint8_t> ports(f.begin() + 20 + 20, f.begin() + 20 + 24);
    f[20] = 0x46;
    f.insert(f.begin() + 20 + 20, ports.begin(), ports.end());
    f[20 + 24] = uint8_t(lp >> 8);
    f[20 + 25] = uint8_t(lp);
    return f;
  };
  std::vector<uint8_t> plain = ipv4Frame(true, 6, "192.0.2.5", 40000, "198.51.100.1", 443);
  std::vector<uint8_t> options = withOptions(plain, 40001);
  std::vector<uint8_t> later =
      ipv4Frame(true, 6, "192.0.2.5", 40000, "198.51.100.1", 443, 0x10, 5, 185);
  std::vector<uint8_t> version = plain;
  version[20] = 0x55;  // neither 4 nor 6: unattributed, whatever follows
  struct {
    const char* what;
    std::vector<std::vector<uint8_t>> frames;
  } cases[] = {
      {"options after a plain one", {plain, options, plain, options}},
      {"a plain one after options", {options, plain, options, plain}},
      {"a later fragment after a plain one", {plain, later, plain, later}},
      {"another version after a plain one", {plain, version, plain}},
  };
  for (const auto& c : cases) {
    test::MonitorFixture batched, oneByOne;
    for (test::MonitorFixture* m : {&batched, &oneByOne}) {
      m->seed(tcp(ip("192.0.2.5"), 40000, ip("198.51.100.1"), 443), test::owner("1:1", 1, "web"));
      m->seed(tcp(ip("192.0.2.5"), 40001, ip("198.51.100.1"), 443), test::owner("3:3", 3, "mail"));
    }
    PacketCounter inBatches(*batched.monitor, kLinkSll2, nullptr);
    PacketCounter single(*oneByOne.monitor, kLinkSll2, nullptr);
    for (const std::vector<uint8_t>& f : c.frames) {
      inBatches.frame(f.data(), uint32_t(f.size()), 100);
      single.frame(f.data(), uint32_t(f.size()), 100);
      single.commit();
    }
    inBatches.commit();
    EXPECT_TRUE(counts(batched.fields()) == counts(oneByOne.fields())) << c.what;
    EXPECT_EQ(batched.fields().total.Up, 80u * c.frames.size()) << c.what;
  }
  // What one at a time gives, as the parse says.
  test::MonitorFixture m;
  m.seed(tcp(ip("192.0.2.5"), 40001, ip("198.51.100.1"), 443), test::owner("3:3", 3, "mail"));
  PacketCounter counter(*m.monitor, kLinkSll2, nullptr);
  counter.frame(plain.data(), uint32_t(plain.size()), 100);
  counter.frame(options.data(), uint32_t(options.size()), 100);
  counter.commit();
  EXPECT_EQ(m.process("3:3").Up, 80u);
  EXPECT_EQ(m.process("unknown").Up, 80u);
}

// Frames cut short anywhere, each in a buffer of exactly its bytes (so that
// the sanitizers see a read past it), twice in a row so that the second
// meets the first one's header: every one is counted by its wire length,
// under the key its captured bytes allow.
TEST(PacketBatches, CutFramesAreReadWithinTheirBytes) {
  test::MonitorFixture m;
  PacketCounter counter(*m.monitor, kLinkSll2, nullptr);
  std::vector<uint8_t> whole = ipv4Frame(true, 6, "192.0.2.5", 40000, "198.51.100.1", 443);
  uint64_t sent = 0;
  for (size_t cut = 0; cut <= whole.size(); ++cut) {
    for (int again = 0; again < 2; ++again) {
      auto frame = std::make_unique<uint8_t[]>(cut);
      std::memcpy(frame.get(), whole.data(), cut);
      counter.frame(frame.get(), uint32_t(cut), 100);
      if (cut >= 20) sent += 80;  // the link header whole: counted
    }
  }
  counter.commit();
  EXPECT_EQ(m.fields().total.Up, sent);
  EXPECT_EQ(counter.framesSeen(), 2 * (whole.size() + 1));
}

// A run of one connection's packets is counted at once without asking
// again, until one of them opens the connection anew: that one is asked
// about, and the packets after it wait for the answer with it, to be
// counted under the new owner.
TEST_F(WaitingPackets, AnOpeningSegmentInARunMakesTheRestOfTheRunWait) {
  feed(0x10);
  requests->answer(questions());
  counter->takeAnswers();
  ASSERT_EQ(counted(), 40u);  // unattributed so far: no table names the owner
  auto frameOf = [](uint8_t flags) { return sll2(0x0800, 1, 4, ipv4Tcp(flags)); };
  for (uint8_t flags : {0x10, 0x10, 0x02, 0x10, 0x10}) {
    std::vector<uint8_t> f = frameOf(flags);
    counter->frame(f.data(), uint32_t(f.size()), 100);
  }
  counter->commit();
  EXPECT_EQ(counted(), 40u + 2 * 80u);  // the two before the opening segment
  std::vector<Tuple> q = questions();
  ASSERT_EQ(q.size(), 1u);
  m.monitor->flowEstablished(conn, test::owner("5:5", 5, "ssh"));
  requests->answer(q);
  counter->takeAnswers();
  EXPECT_EQ(m.process("5:5").Up, 3 * 80u);
}

TEST(SettledFlows, FindsEveryConnectionThroughCollisionsAndForgetting) {
  using Time = SettledFlows::Time;
  const Time t0 = Time() + std::chrono::hours(1);
  SettledFlows settled;
  auto key = [](int i) {
    return tcp(ip("192.0.2.5"), uint16_t(1000 + i), ip("198.51.100.1"), 443);
  };
  // Hashes that share their low bits in long runs: the worst of probing.
  auto hashOf = [](int i) { return uint64_t(i % 3) << 32 | uint64_t(i % 3); };
  for (int i = 0; i < 500; ++i) settled.set(key(i), hashOf(i), t0 + std::chrono::seconds(i % 2));
  EXPECT_EQ(settled.size(), 500u);
  settled.set(key(7), hashOf(7), t0 + std::chrono::seconds(5));  // a new time, not a new entry
  EXPECT_EQ(settled.size(), 500u);
  EXPECT_EQ(settled.find(key(500), hashOf(500)), nullptr);
  EXPECT_EQ(settled.find(key(7), hashOf(8)), nullptr);  // the hash is part of the key

  settled.forget(t0);  // the even ones, settled at t0; 7 was settled anew
  EXPECT_EQ(settled.size(), 250u);
  for (int i = 0; i < 500; ++i) {
    const Time* when = settled.find(key(i), hashOf(i));
    if (i % 2 == 0) {
      EXPECT_EQ(when, nullptr) << i;
    } else {
      ASSERT_NE(when, nullptr) << i;
      EXPECT_EQ(*when, t0 + std::chrono::seconds(i == 7 ? 5 : 1)) << i;
    }
  }
  settled.forget(t0 + std::chrono::seconds(5));
  EXPECT_EQ(settled.size(), 0u);
  EXPECT_EQ(settled.find(key(7), hashOf(7)), nullptr);
  // With the connection keys' own hash, after emptying.
  for (int i = 0; i < 100; ++i) settled.set(key(i), TupleHash{}(key(i)), t0);
  for (int i = 0; i < 100; ++i) EXPECT_NE(settled.find(key(i), TupleHash{}(key(i))), nullptr) << i;
}

// The next drain is due a drain period after the last one, sooner when the
// ring, filling as fast as it did, would be more than half full by then;
// what it fills counts the rest of the blocks the kernel hands over part
// full, one per block timeout.
TEST(DrainTimer, DrainsSoonerOnlyWhenTheRingWouldBeHalfFull) {
  using std::chrono::microseconds;
  using std::chrono::milliseconds;
  const uint64_t half = kRingBytes / 2;
  auto partFull = [](milliseconds span) { return (span / kBlockTimeout + 1) * kRingBlockBytes; };
  const milliseconds period = milliseconds(50), brief = milliseconds(10);
  struct {
    const char* what;
    microseconds span;
    uint64_t filled;
    microseconds due;
  } cases[] = {
      {"nothing came", period, 0, period},
      {"a tenth of the way", period, half / 10, period},
      {"just half", period, half - partFull(period), period},
      {"the whole ring in a period", period, 2 * half - partFull(period), period / 2},
      {"half in 10 ms", brief, half - partFull(brief), brief},
      {"after a pause", milliseconds(500), half / 2, period},
      {"no span to go by", milliseconds(0), half, period},
      {"never a busy loop", period, 1000 * half, milliseconds(1)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(nextDrainIn(c.span, c.filled).count(), c.due.count()) << c.what;
  }
}

}  // namespace
}  // namespace fm
