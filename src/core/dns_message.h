// DNS messages as this machine's resolvers send and receive them: the
// question of a query, and the addresses an answer gives for the asked name
// (following CNAME records). Reads only the message's bytes; compression
// pointers must point backwards, so no name can loop.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "ip_address.h"

namespace fm {

// A name in wire form (length-prefixed labels ending in the root's zero),
// letters in lower case so that equal names have equal bytes.
struct DnsName {
  static constexpr size_t kMaxWire = 255;
  // Only the first length bytes mean anything: left unset, the chains of
  // names a message is read into cost no clearing.
  std::array<uint8_t, kMaxWire> wire;
  uint8_t length = 0;
  bool operator==(const DnsName& o) const;
};

struct DnsQuery {
  uint16_t id = 0;
  DnsName name;
};

struct DnsAnswer {
  static constexpr size_t kMaxAddresses = 32;
  static constexpr size_t kMaxRecords = 64;  // records of the answer section looked at
  static constexpr size_t kMaxChain = 16;    // CNAME steps followed
  uint16_t id = 0;
  DnsName asked;
  // The A and AAAA records of the answer section that belong to the asked
  // name or to a name its CNAME chain leads to; at most kMaxAddresses.
  std::vector<IpAddress> addresses;
};

// A standard query with one question; nothing for anything else.
std::optional<DnsQuery> readDnsQuery(const uint8_t* message, size_t length);
// A successful standard response with one question. The records it holds
// are read up to the message's end even when its counts promise more.
std::optional<DnsAnswer> readDnsAnswer(const uint8_t* message, size_t length);
// The name as dotted text when it is a valid host name (see hostName);
// labels holding anything but letters, digits and hyphens make it invalid.
std::optional<std::string> dnsNameText(const DnsName& name);

}  // namespace fm
