// The scripted WinDivert.dll's own part: a connection's flow records are the
// library's records for its values, direction included, and every address and
// packet of the script reads back as written. The records' layout is checked
// against the library's own records in the unit suite.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <string>
#include <vector>

#include "divert_script.h"
#include "fakes/divert_records.h"
#include "scripted_records.h"

namespace fm::e2e {
namespace {

TEST(ScriptedLibrary, ConnectionFlowRecordsAreTheLibrarysRecordsForTheirValues) {
  // Connections with the values address-records.txt lists for its flow
  // records; record 4's was opened from the remote end.
  struct Case {
    size_t index;
    uint8_t event;
    ScriptedConnection connection;
  };
  const Case cases[] = {
      {2, 1, {6, true, "192.0.2.10", 50123, "203.0.113.80", 443, 4242, 0, 0, 0, false}},
      {3, 2, {6, true, "192.0.2.10", 50123, "203.0.113.80", 443, 4242, 0, 0, 0, false}},
      {4, 1, {17, false, "2001:db8::1", 5353, "fe80::2", 60000, 7, 0, 0, 0, false}},
      {5, 1, {17, true, "0.0.0.0", 137, "0.0.0.0", 0, 4, 0, 0, 0, false}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("record " + std::to_string(c.index));
    test::DivertRecord built = connectionFlowRecord(c.connection, c.event, c.connection.pid);
    test::DivertRecord want = test::fixtureRecord(c.index);
    // The time stamp (bytes 0-7) and the endpoint identifiers (16-31) stay
    // those of the record it starts from; every other byte is the library's.
    for (size_t i = 8; i < want.size(); ++i) {
      if (i >= 16 && i < 32) continue;
      EXPECT_EQ(built[i], want[i]) << "byte " << i;
    }
  }
}

TEST(ScriptedLibrary, TheScriptsAddressesAndPacketsReadBackAsWritten) {
  // As the library prints the address in its records.
  auto roundTrip = [](const char* text) {
    IpAddress address = scriptAddress(text);
    ASSERT_TRUE(address.valid()) << text;
    EXPECT_EQ(address.isV4(), !isIpv6Text(text)) << text;
    std::array<uint8_t, 16> field = test::divertField(address);
    EXPECT_EQ(test::divertFieldText(field.data()), text);
  };
  // The length, addresses, protocol and ports the headers give; the length
  // splits packed batches.
  auto checkPacket = [](const ScriptedPacket& p) {
    SCOPED_TRACE(std::string(p.src) + " -> " + p.dst);
    std::vector<uint8_t> bytes = ipPacket(p);
    ASSERT_EQ(bytes.size(), p.length);
    const bool ipv6 = isIpv6Text(p.src);
    const size_t header = ipv6 ? 40 : 20, addressLength = ipv6 ? 16 : 4;
    ASSERT_GE(bytes.size(), header + 4);
    EXPECT_EQ(bytes[0] >> 4, ipv6 ? 6 : 4);
    size_t said = ipv6 ? 40 + (bytes[4] << 8 | bytes[5]) : bytes[2] << 8 | bytes[3];
    EXPECT_EQ(said, p.length);
    EXPECT_EQ(bytes[ipv6 ? 6 : 9], p.proto);
    const uint8_t* src = &bytes[ipv6 ? 8 : 12];
    EXPECT_TRUE(std::equal(src, src + addressLength, scriptAddress(p.src).bytes()));
    EXPECT_TRUE(std::equal(src + addressLength, src + 2 * addressLength,
                           scriptAddress(p.dst).bytes()));
    if (p.proto == 6 || p.proto == 17) {
      EXPECT_EQ(bytes[header] << 8 | bytes[header + 1], p.sport);
      EXPECT_EQ(bytes[header + 2] << 8 | bytes[header + 3], p.dport);
    }
  };
  for (const ScriptedConnection& c : kConnections) {
    roundTrip(c.local);
    roundTrip(c.remote);
    PacketList list = connectionPackets(c);
    for (size_t i = 0; i < list.count; ++i) checkPacket(list.at[i]);
  }
  for (const TimedPacket& t : kUnowned) {
    roundTrip(t.packet.src);
    roundTrip(t.packet.dst);
    checkPacket(t.packet);
  }
}

}  // namespace
}  // namespace fm::e2e
