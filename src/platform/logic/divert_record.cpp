/*
 * Builds a FlowEvent from fixed offsets in an address record, taking both addresses through the
 * library's text form, and separately works out a packet's length from its IP header.
 */
#include "platform/logic/divert_record.h"

#include <string_view>

namespace fm {

namespace {

uint16_t littleEndian16(const uint8_t* p) { return uint16_t(p[0] | p[1] << 8); }

uint32_t littleEndian32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

}  // namespace

IpAddress divertAddress(divert::FormatIPv6AddressFn format, const uint8_t* field) {
  char text[divert::kAddressTextSize];
  if (!format(field, text, sizeof text)) return IpAddress();
  size_t n = 0;
  while (n < sizeof text && text[n] != '\0') ++n;
  // Parsing turns the mapped form ::ffff:a.b.c.d into IPv4, as packets have it.
  return IpAddress::parse(std::string_view(text, n));
}

FlowEvent decodeFlowEvent(divert::FormatIPv6AddressFn format, const uint8_t* record) {
  FlowEvent e;
  e.event = record[divert::kEventAt];
  e.pid = littleEndian32(&record[divert::kProcessIdAt]);
  e.tuple.Local = divertAddress(format, &record[divert::kLocalAddrAt]);
  e.tuple.Remote = divertAddress(format, &record[divert::kRemoteAddrAt]);
  e.tuple.LP = littleEndian16(&record[divert::kLocalPortAt]);
  e.tuple.RP = littleEndian16(&record[divert::kRemotePortAt]);
  e.tuple.Proto = record[divert::kProtocolAt];
  return e;
}

size_t ipPacketLength(const uint8_t* data, size_t length) {
  if (length < 1) return 0;
  size_t n = 0;
  switch (data[0] >> 4) {
    case 4:
      if (length < 20) return 0;
      // The IPv4 total length counts the header too, so a value under 20 is refused; bytes 0x05
      // 0xdc give 1500.
      n = size_t(data[2]) << 8 | data[3];
      if (n < 20) return 0;
      break;
    case 6:
      if (length < 40) return 0;
      // The IPv6 length field leaves out the fixed 40-byte header: a field of 20 gives 60.
      n = 40 + (size_t(data[4]) << 8 | data[5]);
      break;
    default:
      return 0;
  }
  // A packet reaching past the given bytes also yields 0, on which the batch reader takes all that
  // is left.
  return n <= length ? n : 0;
}

}  // namespace fm
