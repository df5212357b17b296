#include "packet.h"

namespace fm {
namespace {

constexpr size_t kIpv4MinHeader = 20;
constexpr size_t kIpv6Header = 40;
constexpr int kMaxExtensionHeaders = 8;
constexpr uint8_t kTcp = 6;
constexpr uint8_t kUdp = 17;

enum ExtensionType : uint8_t {
  kHopByHop = 0,
  kRouting = 43,
  kFragment = 44,
  kAuthentication = 51,
  kDestinationOptions = 60,
};

uint16_t readBe16(const uint8_t* p) { return uint16_t(p[0] << 8 | p[1]); }

IpAddress address(const uint8_t* bytes, bool ipv6) {
  return ipv6 ? IpAddress::v6(bytes) : IpAddress::v4(bytes);
}

// Walks the IPv6 extension headers starting with type at offset, leaving the first header that
// is not skipped in type and offset. False when a header is cut short, reaches past the captured
// bytes or is a fragment other than the first. Keeps offset <= length.
bool skipExtensionHeaders(const uint8_t* data, size_t length, uint8_t& type, size_t& offset) {
  // The count bounds the walk: a chain of headers naming each other ends here too.
  for (int skipped = 0; skipped < kMaxExtensionHeaders; ++skipped) {
    const size_t remaining = length - offset;
    const uint8_t* header = data + offset;
    size_t size;
    switch (type) {
      case kHopByHop:
      case kRouting:
      case kDestinationOptions:
        if (remaining < 2) return false;
        size = (size_t(header[1]) + 1) * 8;
        break;
      case kAuthentication:
        if (remaining < 2) return false;
        size = (size_t(header[1]) + 2) * 4;
        break;
      case kFragment:
        if (remaining < 8) return false;
        if (readBe16(header + 2) & 0xfff8) return false;  // a later fragment has no ports
        size = 8;
        break;
      default:
        return true;
    }
    if (size > remaining) return false;
    type = header[0];
    offset += size;
  }
  return true;
}

}  // namespace

ParsedPacket parsePacket(const uint8_t* data, size_t length, bool outbound) {
  if (length < kIpv4MinHeader) return {};
  const uint8_t* source;
  const uint8_t* destination;
  bool ipv6;
  uint8_t protocol;
  size_t transport;  // offset of the transport header, never beyond length
  switch (data[0] >> 4) {
    case 4:
      transport = size_t(data[0] & 0x0f) * 4;
      if (transport < kIpv4MinHeader || transport > length) return {};
      source = data + 12;
      destination = data + 16;
      ipv6 = false;
      protocol = data[9];
      break;
    case 6:
      if (length < kIpv6Header) return {};
      source = data + 8;
      destination = data + 24;
      ipv6 = true;
      protocol = data[6];
      transport = kIpv6Header;
      if (!skipExtensionHeaders(data, length, protocol, transport)) return {};
      break;
    default:
      return {};
  }
  // The key seen from this machine's side, made in one go: the addresses are then built in
  // place; assigning them afterwards copies each through memory, which more than doubled the
  // time of an IPv4 parse.
  auto key = [&](uint16_t sourcePort, uint16_t destinationPort, bool ok) {
    return ParsedPacket{Tuple{address(outbound ? source : destination, ipv6),
                              address(outbound ? destination : source, ipv6),
                              outbound ? sourcePort : destinationPort,
                              outbound ? destinationPort : sourcePort, protocol},
                        ok, ok ? uint16_t(transport) : uint16_t(0)};
  };
  // An IPv4 fragment other than the first carries no transport header; its flags do not matter.
  if (!ipv6 && (readBe16(data + 6) & 0x1fff)) return key(0, 0, false);
  if ((protocol == kTcp || protocol == kUdp) && length - transport >= 4) {
    return key(readBe16(data + transport), readBe16(data + transport + 2), true);
  }
  return key(0, 0, false);
}

Tuple unknownPacket(const uint8_t* data, size_t length, bool outbound) {
  Tuple tuple = parsePacket(data, length, outbound).tuple;
  if (!tuple.Local.valid()) {
    // The IP header was not readable: one fixed key for all such packets.
    tuple = Tuple{};
    tuple.Proto = 255;
  }
  tuple.LP = 0;
  tuple.RP = 0;
  return tuple;
}

}  // namespace fm
