// What the test-only WinDivert.dll hands over, in the library's own forms:
// address records made from the fixture records, the 16-byte address fields,
// their text as the library prints it, and the IP packets of the script.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "divert_script.h"

namespace fm::e2e {

inline constexpr size_t kRecordSize = 80;
using AddressRecord = std::array<uint8_t, kRecordSize>;
using AddressField = std::array<uint8_t, 16>;

// Where the fields that vary sit in a record, read off the fixture records
// against their listed values (address-records.txt).
namespace record {
inline constexpr size_t kLayer = 8;  // 0 in records 0 and 1, 2 in records 2 to 5
inline constexpr size_t kEvent = 9;  // 1 in records 2, 4, 5; 2 in record 3
// Byte 10 holds the flag bits: outbound is set in records 0, 2, 3, 5 and
// clear in 1 and 4; IPv6 is set in exactly 1 and 4; sniffed in all.
inline constexpr size_t kFlags = 10;
inline constexpr uint8_t kSniffedBit = 0x01;
inline constexpr uint8_t kOutboundBit = 0x02;
inline constexpr uint8_t kIpv6Bit = 0x10;
inline constexpr size_t kPid = 32;  // 4242 is 92 10 00 00: little-endian
inline constexpr size_t kLocalAddress = 36;
inline constexpr size_t kRemoteAddress = 52;
inline constexpr size_t kLocalPort = 68;  // 50123 is cb c3
inline constexpr size_t kRemotePort = 70;
inline constexpr size_t kProtocol = 72;
}  // namespace record

// The fixture record with this index (0 to 5).
AddressRecord fixtureRecord(size_t index);

// An address text of the script in network byte order; nothing when it is
// not an IPv4 or IPv6 address.
std::optional<AddressField> parseAddressText(const char* text);

// The library's 16-byte form of an address: four little-endian 32-bit words,
// the most significant last; IPv4 as ::ffff:a.b.c.d. (192.0.2.10 is
// 0a 02 00 c0 ff ff 00 00 followed by zeros in record 2.)
AddressField libraryAddressField(const char* text);

// As the library's WinDivertHelperFormatIPv6Address prints a 16-byte field:
// a mapped IPv4 address dotted, IPv6 with its longest run of zero groups
// shortened to "::". False when the text and its end do not fit.
bool formatLibraryAddress(const uint8_t* field, char* text, size_t size);

struct FlowFields {
  uint8_t event;  // 1 established, 2 deleted
  bool outbound;
  uint32_t pid;
  const char* local;
  uint16_t lp;
  const char* remote;
  uint16_t rp;
  uint8_t proto;
};

// A flow-layer record: fixture record 2 (an established TCP flow) or 3 (its
// deletion) with the fields that vary written over.
AddressRecord flowRecord(const FlowFields& f);

// A network-layer record: fixture record 0 (IPv4) or 1 (IPv6) with the
// direction set.
AddressRecord packetRecord(bool outbound, bool ipv6);

// The whole IP packet, headers filled in so that its length, addresses,
// protocol and ports can be read from it; the rest zero.
std::vector<uint8_t> ipPacket(const ScriptedPacket& p);

}  // namespace fm::e2e
