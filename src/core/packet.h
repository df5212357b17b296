// Turning the bytes of one captured IP packet into its connection key.
#pragma once

#include <cstddef>
#include <cstdint>

#include "records.h"

namespace fm {

struct ParsedPacket {
  Tuple tuple;
  bool ok = false;  // both addresses, protocol 6 or 17 and both ports
  // Where the TCP or UDP header starts, when ok: readers of the payload
  // need not walk the IPv6 extension headers again.
  uint16_t transport = 0;
};

// data starts at the first byte of the IP header; length is what was captured.
// Never reads outside [data, data + length).
ParsedPacket parsePacket(const uint8_t* data, size_t length, bool outbound);
// The key for a packet parsePacket did not accept; never fails.
Tuple unknownPacket(const uint8_t* data, size_t length, bool outbound);

}  // namespace fm
