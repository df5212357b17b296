// Reading what the library hands over: the fields of an address record, and
// the packets of a batch receive, which come packed without gaps.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/records.h"
#include "platform/logic/divert_api.h"

namespace fm {

// What a flow-layer record says.
struct FlowEvent {
  uint8_t event = 0;  // divert::kEventFlowEstablished, kEventFlowDeleted or other
  uint32_t pid = 0;
  Tuple tuple;
};

// One 16-byte address field of an address record as an address; invalid
// when the library cannot format it or its text does not parse.
IpAddress divertAddress(divert::FormatIPv6AddressFn format, const uint8_t* field);

// record points at the 80 bytes of a flow-layer record.
FlowEvent decodeFlowEvent(divert::FormatIPv6AddressFn format, const uint8_t* record);

// record points at the 80 bytes of a network-layer record.
inline bool isOutbound(const uint8_t* record) {
  return (record[divert::kFlagsAt] & divert::kOutboundBit) != 0;
}

// The length of the packet at data, from its IP header, when the header is
// whole and the packet fits in length; 0 otherwise.
size_t ipPacketLength(const uint8_t* data, size_t length);

}  // namespace fm
