// The link header of packets captured on Linux's "any" device: the cooked
// forms SLL2 (20 bytes) and the older SLL (16 bytes), which carry the
// packet's direction and the kind of interface it went through.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

namespace fm {

inline constexpr int kLinkSll = 113;   // DLT_LINUX_SLL
inline constexpr int kLinkSll2 = 276;  // DLT_LINUX_SLL2

struct CookedPacket {
  const uint8_t* ip;  // first byte of the IP header
  size_t captured;    // bytes of the IP packet that were captured
  uint64_t length;    // the whole IP packet's length on the wire
  bool outbound;
};

// The IP packet inside one captured frame, or nothing for what is not
// counted: loopback interfaces, packets meant for another host, other
// protocols than IPv4 and IPv6, frames shorter than their link header.
// caplen is what was captured, wireLength the frame's length on the wire.
std::optional<CookedPacket> decodeCooked(int linkType, const uint8_t* frame, uint32_t caplen,
                                         uint32_t wireLength);

// A TCP segment that opens a connection (SYN without ACK), read from the
// captured IP bytes when its header follows the IP header directly.
bool opensTcpConnection(const uint8_t* ip, size_t captured);

}  // namespace fm
