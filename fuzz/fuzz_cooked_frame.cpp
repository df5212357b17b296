// Frames captured on Linux's "any" device: the cooked link header, then the
// IP bytes it points at as the capture reads them.
//
// Input: one byte choosing the link type, four bytes of the length on the
// wire (little-endian), then the captured frame.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "core/packet.h"
#include "fuzz_check.h"
#include "platform/linux/cooked_frame.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 5) return 0;
  // Mostly the two cooked forms; now and then a link type the decoder refuses.
  const int linkTypes[] = {fm::kLinkSll2, fm::kLinkSll, fm::kLinkSll2, fm::kLinkSll, 1, 0};
  const int linkType = linkTypes[data[0] % 6];
  uint32_t wireLength;
  std::memcpy(&wireLength, data + 1, 4);
  // The frame ends where the input does, so any read past it is caught.
  const uint8_t* frame = data + 5;
  const uint32_t caplen = uint32_t(size - 5);

  const auto packet = fm::decodeCooked(linkType, frame, caplen, wireLength);
  FM_FUZZ_CHECK(!fm::opensTcpConnection(frame, 0));
  if (!packet) {
    (void)fm::opensTcpConnection(frame, caplen);
    return 0;
  }
  FM_FUZZ_CHECK(linkType == fm::kLinkSll || linkType == fm::kLinkSll2);
  const size_t header = linkType == fm::kLinkSll2 ? 20 : 16;
  FM_FUZZ_CHECK(packet->ip == frame + header);
  FM_FUZZ_CHECK(packet->captured + header == caplen);
  FM_FUZZ_CHECK(packet->length + header == wireLength);
  (void)fm::opensTcpConnection(packet->ip, packet->captured);
  (void)fm::parsePacket(packet->ip, packet->captured, packet->outbound);
  return 0;
}
