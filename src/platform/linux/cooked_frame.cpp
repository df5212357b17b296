/*
 * Finds the IP packet behind a captured link header by fixed offsets, and reads on into the IP and
 * TCP headers to spot an opening segment. Both functions keep no state and compare the captured
 * length before reading a header. The packet handed back points into the caller's frame, so it is
 * valid only as long as that buffer.
 */
#include "platform/linux/cooked_frame.h"

namespace fm {

namespace {

constexpr uint16_t kEtherIPv4 = 0x0800;
constexpr uint16_t kEtherIPv6 = 0x86DD;
constexpr uint16_t kHardwareLoopback = 772;  // ARPHRD_LOOPBACK
constexpr uint8_t kToOtherHost = 3;          // PACKET_OTHERHOST
constexpr uint8_t kOutgoing = 4;             // PACKET_OUTGOING

uint16_t be16(const uint8_t* p) { return uint16_t(p[0] << 8 | p[1]); }

}  // namespace

std::optional<CookedPacket> decodeCooked(int linkType, const uint8_t* frame, uint32_t caplen,
                                         uint32_t wireLength) {
  size_t header;
  uint16_t protocol, hardware;
  uint8_t packetType;
  if (linkType == kLinkSll2) {
    header = 20;
    if (caplen < header) return std::nullopt;
    protocol = be16(frame);
    hardware = be16(frame + 8);
    packetType = frame[10];
  } else if (linkType == kLinkSll) {
    header = 16;
    if (caplen < header) return std::nullopt;
    // This header's type field is 16 bits wide; the values compared below fit its low byte.
    packetType = uint8_t(be16(frame));
    hardware = be16(frame + 2);
    protocol = be16(frame + 14);
  } else {
    return std::nullopt;
  }
  if (protocol != kEtherIPv4 && protocol != kEtherIPv6) return std::nullopt;
  if (hardware == kHardwareLoopback || packetType == kToOtherHost) return std::nullopt;
  // A shorter wire length would wrap around in the subtraction below.
  if (wireLength < header) return std::nullopt;
  CookedPacket p;
  p.ip = frame + header;
  p.captured = caplen - header;
  p.length = wireLength - header;
  p.outbound = packetType == kOutgoing;
  return p;
}

bool opensTcpConnection(const uint8_t* ip, size_t captured) {
  if (captured < 20) return false;
  size_t offset;
  if ((ip[0] >> 4) == 4) {
    // A later fragment (offset not 0) carries no TCP header, so its bytes must not be read as
    // flags.
    if (ip[9] != 6 || (be16(ip + 6) & 0x1FFF) != 0) return false;
    // The length counts 4-byte words: 0x45 gives 5 * 4 = 20.
    offset = size_t(ip[0] & 0x0F) * 4;
  } else if ((ip[0] >> 4) == 6) {
    if (captured < 40 || ip[6] != 6) return false;
    offset = 40;
  } else {
    return false;
  }
  if (offset < 20 || captured < offset + 14) return false;
  uint8_t flags = ip[offset + 13];
  // SYN alone (0x02) passes; the answering SYN with ACK (0x12) does not.
  return (flags & 0x02) != 0 && (flags & 0x10) == 0;
}

}  // namespace fm
