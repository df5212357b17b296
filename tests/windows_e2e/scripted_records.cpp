#include "scripted_records.h"

#include <cstdio>
#include <cstring>
#include <string_view>

#include "divert_address_records.h"

namespace fm::e2e {

namespace {

void putLittle16(uint8_t* p, uint16_t v) {
  p[0] = uint8_t(v);
  p[1] = uint8_t(v >> 8);
}

void putLittle32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (8 * i));
}

uint32_t little32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

void putBig16(uint8_t* p, uint16_t v) {
  p[0] = uint8_t(v >> 8);
  p[1] = uint8_t(v);
}

uint32_t big32(const uint8_t* p) {
  return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | uint32_t(p[3]);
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
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9' && digits < 3; ++i, ++digits)
      value = value * 10 + unsigned(text[i] - '0');
    if (digits == 0 || value > 255) return false;
    out[part] = uint8_t(value);
  }
  return i == text.size();
}

// Hex groups separated by ':', at most one "::" standing for zero groups.
bool parseIpv6(std::string_view text, uint8_t* out) {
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
  if (gap ? heads + tails > 7 : heads != 8) return false;
  uint16_t groups[8] = {};
  for (size_t g = 0; g < heads; ++g) groups[g] = head[g];
  for (size_t g = 0; g < tails; ++g) groups[8 - tails + g] = tail[g];
  for (size_t g = 0; g < 8; ++g) putBig16(out + 2 * g, groups[g]);
  return true;
}

}  // namespace

AddressRecord fixtureRecord(size_t index) {
  AddressRecord r{};
  std::string_view all = divertAddressRecords();
  if ((index + 1) * kRecordSize <= all.size())
    std::memcpy(r.data(), all.data() + index * kRecordSize, kRecordSize);
  return r;
}

std::optional<AddressField> parseAddressText(const char* text) {
  AddressField a{};
  if (isIpv6Text(text) ? parseIpv6(text, a.data()) : parseIpv4(text, a.data())) return a;
  return std::nullopt;
}

AddressField libraryAddressField(const char* text) {
  AddressField field{};
  std::optional<AddressField> parsed = parseAddressText(text);
  if (!parsed) return field;
  AddressField bytes{};  // network order, IPv4 mapped
  if (isIpv6Text(text)) {
    bytes = *parsed;
  } else {
    bytes[10] = bytes[11] = 0xff;
    std::memcpy(bytes.data() + 12, parsed->data(), 4);
  }
  for (int w = 0; w < 4; ++w) putLittle32(field.data() + 4 * w, big32(bytes.data() + 12 - 4 * w));
  return field;
}

bool formatLibraryAddress(const uint8_t* field, char* text, size_t size) {
  uint32_t words[4];
  for (int w = 0; w < 4; ++w) words[w] = little32(field + 4 * w);
  char out[48];
  int n = 0;
  if (words[3] == 0 && words[2] == 0 && words[1] == 0xffff) {
    uint32_t v4 = words[0];
    n = std::snprintf(out, sizeof out, "%u.%u.%u.%u", v4 >> 24, v4 >> 16 & 0xff, v4 >> 8 & 0xff,
                      v4 & 0xff);
  } else {
    uint16_t groups[8];
    for (int g = 0; g < 8; ++g) {
      uint32_t word = words[3 - g / 2];
      groups[g] = uint16_t(g % 2 == 0 ? word >> 16 : word);
    }
    int runAt = -1, runLength = 1;  // only a run of two or more is shortened
    for (int g = 0; g < 8;) {
      int end = g;
      while (end < 8 && groups[end] == 0) ++end;
      if (end - g > runLength) {
        runAt = g;
        runLength = end - g;
      }
      g = end > g ? end : g + 1;
    }
    for (int g = 0; g < 8; ++g) {
      if (g == runAt) {
        n += std::snprintf(out + n, sizeof out - n, "::");
        g += runLength - 1;
        continue;
      }
      bool afterGap = runAt >= 0 && g == runAt + runLength;
      n += std::snprintf(out + n, sizeof out - n, "%s%x", g == 0 || afterGap ? "" : ":", groups[g]);
    }
  }
  if (n < 0 || size_t(n) + 1 > size) return false;
  std::memcpy(text, out, size_t(n) + 1);
  return true;
}

AddressRecord flowRecord(const FlowFields& f) {
  AddressRecord r = fixtureRecord(f.event == 2 ? 3 : 2);
  r[record::kEvent] = f.event;
  uint8_t flags = r[record::kFlags] & ~(record::kOutboundBit | record::kIpv6Bit);
  if (f.outbound) flags |= record::kOutboundBit;
  if (isIpv6Text(f.local)) flags |= record::kIpv6Bit;
  r[record::kFlags] = flags;
  putLittle32(&r[record::kPid], f.pid);
  AddressField local = libraryAddressField(f.local), remote = libraryAddressField(f.remote);
  std::memcpy(&r[record::kLocalAddress], local.data(), local.size());
  std::memcpy(&r[record::kRemoteAddress], remote.data(), remote.size());
  putLittle16(&r[record::kLocalPort], f.lp);
  putLittle16(&r[record::kRemotePort], f.rp);
  r[record::kProtocol] = f.proto;
  return r;
}

AddressRecord packetRecord(bool outbound, bool ipv6) {
  AddressRecord r = fixtureRecord(ipv6 ? 1 : 0);
  uint8_t flags = r[record::kFlags] & ~(record::kOutboundBit | record::kIpv6Bit);
  if (outbound) flags |= record::kOutboundBit;
  if (ipv6) flags |= record::kIpv6Bit;
  r[record::kFlags] = flags;
  return r;
}

std::vector<uint8_t> ipPacket(const ScriptedPacket& p) {
  std::vector<uint8_t> out(p.length);
  const bool ipv6 = isIpv6Text(p.src);
  AddressField src = parseAddressText(p.src).value_or(AddressField{});
  AddressField dst = parseAddressText(p.dst).value_or(AddressField{});
  size_t transport;
  if (!ipv6) {
    out[0] = 0x45;
    putBig16(&out[2], p.length);
    out[6] = 0x40;  // don't fragment
    out[8] = 64;
    out[9] = p.proto;
    std::memcpy(&out[12], src.data(), 4);
    std::memcpy(&out[16], dst.data(), 4);
    uint32_t sum = 0;
    for (size_t i = 0; i < 20; i += 2) sum += uint32_t(out[i]) << 8 | out[i + 1];
    while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
    putBig16(&out[10], uint16_t(~sum));
    transport = 20;
  } else {
    out[0] = 0x60;
    putBig16(&out[4], uint16_t(p.length - 40));
    out[6] = p.proto;
    out[7] = 64;
    std::memcpy(&out[8], src.data(), 16);
    std::memcpy(&out[24], dst.data(), 16);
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
      putBig16(t + 4, uint16_t(p.length - transport));
    }
  } else {
    // An echo request out, its reply in.
    t[0] = p.proto == 58 ? (p.outbound ? 128 : 129) : (p.outbound ? 8 : 0);
  }
  return out;
}

}  // namespace fm::e2e
