// Names read by the Linux packet counter: the recordings of real DNS, TLS
// and QUIC traffic framed as the live capture hands them over, counted in
// one batch (where repeated headers take the counter's shortcut) and one
// frame a batch (where none can).
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "core/names_fixture.h"
#include "platform/linux/cooked_frame.h"
#include "platform/linux/libcrypto_packet_cipher.h"
#include "platform/linux/packet_counter.h"
#include "platform/logic/capture_names.h"
#include "support/monitor_fixture.h"

namespace fm {
namespace {

// The IP packet behind an SLL2 header, as the "any" device gives it.
std::vector<uint8_t> cooked(const test::RecordedPacket& p) {
  std::vector<uint8_t> f(20, 0);
  const bool v4 = (p.ip[0] >> 4) == 4;
  f[0] = v4 ? 0x08 : 0x86;
  f[1] = v4 ? 0x00 : 0xdd;
  f[7] = 2;                       // ifindex 2
  f[9] = 1;                       // Ethernet
  f[10] = p.outbound ? 4 : 0;     // sent by this machine, or to it
  f.insert(f.end(), p.ip.begin(), p.ip.end());
  return f;
}

// Address names, and a connection's names under the key of the process it
// was counted under.
std::set<std::string> lines(const DayNames& names) {
  std::set<std::string> out;
  for (const DayNames::Entry& e : names.entries()) {
    out.insert(e.address + " " + e.name);
    for (const auto& [key, name] : e.processes) out.insert(key + " " + e.address + " " + name);
  }
  return out;
}

std::set<std::string> countedNames(const std::vector<test::RecordedPacket>& packets,
                                   const PacketCipher* cipher, bool oneBatch) {
  test::MonitorFixture m;
  CaptureNames names(cipher, m.clock);
  PacketCounter counter(*m.monitor, kLinkSll2, nullptr, &names);
  counter.setNow(PacketCounter::Time{} + std::chrono::hours(1));
  for (const test::RecordedPacket& p : packets) {
    std::vector<uint8_t> f = cooked(p);
    counter.frame(f.data(), uint32_t(f.size()), uint32_t(f.size()));
    if (!oneBatch) counter.commit();
  }
  counter.commit();
  return lines(m.monitor->names().names);
}

TEST(PacketCounterNames, RecordedTrafficNamesItsPeersInBatchesAsOneFrameABatch) {
  Result<std::unique_ptr<PacketCipher>> cipher = makeLibcryptoPacketCipher();
  ASSERT_TRUE(cipher) << cipher.text();
  const std::string unknown = kUnknownKey;
  struct Case {
    const char* what;
    const char* recording;
    bool withCipher;
    std::set<std::string> names;
  };
  const Case cases[] = {
      {"DNS answers, UDP and TCP, A and AAAA, CNAME chains",
       "dns.pcap",
       true,
       {"192.0.2.80 alias.example.test", "192.0.2.81 many.example.test",
        "192.0.2.82 many.example.test", "2001:db8::80 alias.example.test"}},
      // The second and third segments of a hello come with the header of the
      // first: they must not take the shortcut past the names side.
      {"TLS hellos in one, two and three segments",
       "tls.pcap",
       true,
       {"192.0.2.53 two.example.test", "2001:db8::53 three.example.test",
        unknown + " 192.0.2.53 two.example.test", unknown + " 2001:db8::53 three.example.test"}},
      {"TLS hellos need no cipher",
       "tls.pcap",
       false,
       {"192.0.2.53 two.example.test", "2001:db8::53 three.example.test",
        unknown + " 192.0.2.53 two.example.test", unknown + " 2001:db8::53 three.example.test"}},
      // Both Initials of the hello across two datagrams have a header the
      // batch has met.
      {"QUIC Initials, the hello in one datagram and across two",
       "quic.pcap",
       true,
       {"192.0.2.53 quic.example.test", unknown + " 192.0.2.53 quic.example.test"}},
      {"QUIC without the cipher names nothing", "quic.pcap", false, {}},
  };
  for (const Case& c : cases) {
    const std::vector<test::RecordedPacket> packets = test::readNamesFixture(c.recording);
    ASSERT_FALSE(packets.empty()) << c.recording;
    const PacketCipher* used = c.withCipher ? cipher.value().get() : nullptr;
    EXPECT_EQ(countedNames(packets, used, true), c.names) << c.what << ", in one batch";
    EXPECT_EQ(countedNames(packets, used, false), c.names) << c.what << ", one frame a batch";
  }
}

// A socket whose last datagrams had short headers sends a new connection's
// Initial: a datagram with the same header as those, which the batch has
// met, must still reach the names side.
TEST(PacketCounterNames, AnInitialAfterShortHeadersFromTheSameSocketIsRead) {
  Result<std::unique_ptr<PacketCipher>> cipher = makeLibcryptoPacketCipher();
  ASSERT_TRUE(cipher) << cipher.text();
  std::vector<test::RecordedPacket> packets = test::readNamesFixture("quic.pcap");
  auto initial = std::find_if(packets.begin(), packets.end(), [](const test::RecordedPacket& p) {
    return p.outbound && p.ip[0] == 0x45 && p.ip[9] == 17 && p.ip.size() > 28 &&
           (p.ip[28] & 0xc0) == 0xc0;
  });
  ASSERT_NE(initial, packets.end());
  // That connection alone: the recording's other one has the same name.
  const uint16_t port = uint16_t(initial->ip[20] << 8 | initial->ip[21]);
  std::erase_if(packets, [port](const test::RecordedPacket& p) {
    const uint16_t local = p.outbound ? uint16_t(p.ip[20] << 8 | p.ip[21])
                                      : uint16_t(p.ip[22] << 8 | p.ip[23]);
    return p.ip[0] != 0x45 || local != port;
  });
  initial = packets.begin();
  ASSERT_EQ(initial->ip[28] & 0xc0, 0xc0);
  test::RecordedPacket shortHeader = *initial;
  shortHeader.ip[28] = 0x40;
  packets.insert(initial, {shortHeader, shortHeader});
  const std::string unknown = kUnknownKey;
  const std::set<std::string> want = {"192.0.2.53 quic.example.test",
                                      unknown + " 192.0.2.53 quic.example.test"};
  EXPECT_EQ(countedNames(packets, cipher.value().get(), true), want);
}

}  // namespace
}  // namespace fm
