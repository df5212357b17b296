// The scripted WinDivert.dll hands over the library's own forms: its records
// and address fields agree with the fixture records written by the library,
// and every address and packet of the script reads back as meant.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "divert_address_records.h"
#include "divert_script.h"
#include "scripted_records.h"

namespace fm::e2e {
namespace {

TEST(ScriptedLibrary, FlowRecordsAreTheFixtureRecordsForTheirValues) {
  ASSERT_EQ(divertAddressRecords().size(), 6 * kRecordSize);
  // The values listed in address-records.txt.
  struct Case {
    size_t index;
    FlowFields fields;
  };
  const Case cases[] = {
      {2, {1, true, 4242, "192.0.2.10", 50123, "203.0.113.80", 443, 6}},
      {3, {2, true, 4242, "192.0.2.10", 50123, "203.0.113.80", 443, 6}},
      {4, {1, false, 7, "2001:db8::1", 5353, "fe80::2", 60000, 17}},
      {5, {1, true, 4, "0.0.0.0", 137, "0.0.0.0", 0, 17}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("record " + std::to_string(c.index));
    AddressRecord built = flowRecord(c.fields);
    AddressRecord want = fixtureRecord(c.index);
    // The time stamp (0-7) and the endpoint ids (16-31) stay those of the
    // record it starts from; every other byte is the library's.
    for (size_t i = 8; i < kRecordSize; ++i) {
      if (i >= 16 && i < 32) continue;
      EXPECT_EQ(built[i], want[i]) << "byte " << i;
    }
  }
}

TEST(ScriptedLibrary, PacketRecordsKeepTheFixtureFlags) {
  EXPECT_EQ(packetRecord(true, false), fixtureRecord(0));  // outbound IPv4
  EXPECT_EQ(packetRecord(false, true), fixtureRecord(1));  // inbound IPv6
  AddressRecord in4 = packetRecord(false, false), out6 = packetRecord(true, true);
  EXPECT_EQ(in4[record::kFlags] & (record::kOutboundBit | record::kIpv6Bit), 0);
  EXPECT_EQ(out6[record::kFlags] & (record::kOutboundBit | record::kIpv6Bit),
            record::kOutboundBit | record::kIpv6Bit);
}

TEST(ScriptedLibrary, FormatsTheFixtureAddressesAsTheLibraryPrintsThem) {
  struct Case {
    size_t index, at;
    const char* text;
  };
  const Case cases[] = {
      {2, record::kLocalAddress, "192.0.2.10"},  {2, record::kRemoteAddress, "203.0.113.80"},
      {4, record::kLocalAddress, "2001:db8::1"}, {4, record::kRemoteAddress, "fe80::2"},
      {5, record::kLocalAddress, "0.0.0.0"},     {5, record::kRemoteAddress, "0.0.0.0"},
  };
  for (const Case& c : cases) {
    AddressRecord r = fixtureRecord(c.index);
    char text[64];
    ASSERT_TRUE(formatLibraryAddress(&r[c.at], text, sizeof text)) << c.text;
    EXPECT_STREQ(text, c.text);
    AddressField field = libraryAddressField(c.text);
    EXPECT_TRUE(std::equal(field.begin(), field.end(), &r[c.at])) << c.text;
  }
  // The text and its end must fit.
  AddressRecord r = fixtureRecord(2);
  char text[11];
  EXPECT_FALSE(formatLibraryAddress(&r[record::kLocalAddress], text, 10));
  EXPECT_TRUE(formatLibraryAddress(&r[record::kLocalAddress], text, 11));
}

TEST(ScriptedLibrary, TheScriptsAddressesAndPacketsReadBackAsWritten) {
  auto roundTrip = [](const char* address) {
    ASSERT_TRUE(parseAddressText(address)) << address;
    AddressField field = libraryAddressField(address);
    char text[64];
    ASSERT_TRUE(formatLibraryAddress(field.data(), text, sizeof text)) << address;
    EXPECT_STREQ(text, address);
  };
  // The length the IP header gives, which splits packed batches.
  auto checkPacket = [](const ScriptedPacket& p) {
    std::vector<uint8_t> bytes = ipPacket(p);
    ASSERT_EQ(bytes.size(), p.length);
    size_t said = isIpv6Text(p.src) ? 40 + (bytes[4] << 8 | bytes[5]) : bytes[2] << 8 | bytes[3];
    EXPECT_EQ(said, p.length) << p.src << " -> " << p.dst;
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
