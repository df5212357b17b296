// WinDivert address records as the WinDivert double hands them out: a record
// of address-records.bin of the right kind with only the varying fields
// written over it. Where those fields lie was found by comparing the bin
// with its txt, not taken from the program, so that a misread offset or bit
// in the program cannot agree with the double.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

#include "core/ip_address.h"

namespace fm::test {

using DivertRecord = std::array<uint8_t, 80>;

// The layers as the txt numbers them.
inline constexpr uint8_t kNetworkLayer = 0;
inline constexpr uint8_t kFlowLayer = 2;

size_t fixtureRecordCount();
DivertRecord fixtureRecord(size_t index);

// The fields the double writes; the txt's names.
struct RecordValues {
  uint8_t layer = kNetworkLayer;
  uint8_t event = 0;
  bool outbound = false;
  bool ipv6 = false;
  // Network layer.
  uint32_t ifIdx = 0;
  uint32_t subIfIdx = 0;
  // Flow layer.
  uint32_t pid = 0;
  IpAddress local;
  IpAddress remote;
  uint16_t localPort = 0;
  uint16_t remotePort = 0;
  uint8_t protocol = 0;
};

// base with the values of its layer written over it; everything else (time
// stamp, identifiers, checksum bits) stays as base has it.
DivertRecord writeRecord(const RecordValues& values, DivertRecord base);

// A packet record from the bin's packet record of the same family.
DivertRecord packetRecord(bool outbound, bool ipv6);
// A flow record from the bin's record of the event (FLOW_ESTABLISHED 1,
// FLOW_DELETED 2; other values from the FLOW_ESTABLISHED one); outbound when
// the flow was opened from this side, by default since the program does not
// read the direction of a flow record.
DivertRecord flowRecord(uint8_t event, uint32_t pid, const IpAddress& local, uint16_t localPort,
                        const IpAddress& remote, uint16_t remotePort, uint8_t protocol,
                        bool outbound = true);

// The library's 16-byte form of an address: the 128-bit value as four
// little-endian 32-bit words, least significant first, which is the network
// order bytes reversed; IPv4 as ::ffff:a.b.c.d, the invalid address as ::.
std::array<uint8_t, 16> divertField(const IpAddress& a);
// The field's text as WinDivertHelperFormatIPv6Address prints it: mapped
// IPv4 dotted ("192.0.2.10"), IPv6 compressed lower case ("2001:db8::1").
std::string divertFieldText(const uint8_t* field);

}  // namespace fm::test
