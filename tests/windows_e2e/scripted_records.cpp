/*
 * Turns the script's text addresses, connections and packets into the binary forms the library
 * hands over. scriptAddress chooses a parser by the kind of text, and both the flow records and
 * the IP packets take their addresses from it. The functions share no state, so they can be called
 * in any order.
 */
#include "scripted_records.h"

#include <cstring>
#include <string_view>

namespace fm::e2e {

namespace {

// Network byte order: 443 is 0x01BB and is stored as 01 BB.
void putBig16(uint8_t* p, uint16_t v) {
  p[0] = uint8_t(v >> 8);
  p[1] = uint8_t(v);
}

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool parseIpv4(std::string_view text, uint8_t* out) {
  int part = 0;
  size_t i = 0;
  for (; part < 4; ++part) {
    if (part > 0) {
      if (i >= text.size() || text[i] != '.') return false;
      ++i;
    }
    unsigned value = 0;
    size_t digits = 0;
    // Stops after three digits, so in "1234.0.0.1" the 4 is met where a dot is required and the
    // text is refused.
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9' && digits < 3; ++i, ++digits)
      value = value * 10 + unsigned(text[i] - '0');
    if (digits == 0 || value > 255) return false;
    out[part] = uint8_t(value);
  }
  return i == text.size();
}

// Hex groups separated by ':', at most one "::" standing for zero groups.
bool parseIpv6(std::string_view text, uint8_t* out) {
  // Groups before the "::" go to head, those after it to tail, as their final places are known
  // only once all are counted.
  uint16_t head[8], tail[8];
  size_t heads = 0, tails = 0;
  bool gap = false;
  size_t i = 0;
  if (text.substr(0, 2) == "::") {
    gap = true;
    i = 2;
  }
  while (i < text.size()) {
    unsigned value = 0;
    size_t digits = 0;
    for (; i < text.size() && hexDigit(text[i]) >= 0 && digits < 4; ++i, ++digits)
      value = value * 16 + unsigned(hexDigit(text[i]));
    // Refusing a ninth group here also keeps the writes within the two arrays.
    if (digits == 0 || heads + tails == 8) return false;
    (gap ? tail[tails++] : head[heads++]) = uint16_t(value);
    if (i == text.size()) break;
    if (text[i] != ':') return false;
    ++i;
    if (i < text.size() && text[i] == ':') {
      if (gap) return false;
      gap = true;
      ++i;
    } else if (i == text.size()) {
      return false;  // a single ':' at the end
    }
  }
  // A "::" must stand for at least one group, so at most seven may be written beside it; without
  // one, exactly eight.
  if (gap ? heads + tails > 7 : heads != 8) return false;
  uint16_t groups[8] = {};
  for (size_t g = 0; g < heads; ++g) groups[g] = head[g];
  // Tail groups are aligned to the end: "2001:db8::1" fills groups 0 and 1 from head and group 7
  // from tail, leaving 2 to 6 zero.
  for (size_t g = 0; g < tails; ++g) groups[8 - tails + g] = tail[g];
  for (size_t g = 0; g < 8; ++g) putBig16(out + 2 * g, groups[g]);
  return true;
}

}  // namespace

IpAddress scriptAddress(const char* text) {
  uint8_t bytes[16] = {};
  if (isIpv6Text(text)) return parseIpv6(text, bytes) ? IpAddress::v6(bytes) : IpAddress();
  return parseIpv4(text, bytes) ? IpAddress::v4(bytes) : IpAddress();
}

test::DivertRecord connectionFlowRecord(const ScriptedConnection& c, uint8_t event, uint32_t pid) {
  return test::flowRecord(event, pid, scriptAddress(c.local), c.lp, scriptAddress(c.remote), c.rp,
                          c.proto, c.openedHere);
}

std::vector<uint8_t> ipPacket(const ScriptedPacket& p) {
  // Zero-filled, so only non-zero fields are set below. The length must cover the IP header and
  // the transport fields written after it.
  std::vector<uint8_t> out(p.length);
  const bool ipv6 = isIpv6Text(p.src);
  const IpAddress src = scriptAddress(p.src), dst = scriptAddress(p.dst);
  size_t transport;
  if (!ipv6) {
    // Version 4 and a header of five 32-bit words, 20 bytes.
    out[0] = 0x45;
    putBig16(&out[2], p.length);
    out[6] = 0x40;  // don't fragment
    out[8] = 64;
    out[9] = p.proto;
    std::memcpy(&out[12], src.bytes(), 4);
    std::memcpy(&out[16], dst.bytes(), 4);
    // The header checksum, summed while its own field is still zero. Folding may take two rounds:
    // 0x2fffe becomes 0x10000, then 1.
    uint32_t sum = 0;
    for (size_t i = 0; i < 20; i += 2) sum += uint32_t(out[i]) << 8 | out[i + 1];
    while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
    putBig16(&out[10], uint16_t(~sum));
    transport = 20;
  } else {
    out[0] = 0x60;
    // IPv6 counts only what follows its 40-byte header: a 100-byte packet says 60.
    putBig16(&out[4], uint16_t(p.length - 40));
    out[6] = p.proto;
    out[7] = 64;
    std::memcpy(&out[8], src.bytes(), 16);
    std::memcpy(&out[24], dst.bytes(), 16);
    transport = 40;
  }
  uint8_t* t = &out[transport];
  if (p.proto == 6 || p.proto == 17) {
    putBig16(t, p.sport);
    putBig16(t + 2, p.dport);
    if (p.proto == 6) {
      t[12] = 0x50;  // a 20-byte header
      t[13] = 0x10;  // ACK
    } else {
      // The UDP length covers its own header and data: 40 for a 60-byte IPv4 packet.
      putBig16(t + 4, uint16_t(p.length - transport));
    }
  } else {
    // An echo request out, its reply in.
    t[0] = p.proto == 58 ? (p.outbound ? 128 : 129) : (p.outbound ? 8 : 0);
  }
  return out;
}

}  // namespace fm::e2e
