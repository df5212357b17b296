#include "dns_message.h"

#include <cstring>

#include "byte_reader.h"
#include "host_name.h"

namespace fm {
namespace {

constexpr size_t kHeader = 12;
constexpr uint16_t kTypeA = 1;
constexpr uint16_t kTypeCname = 5;
constexpr uint16_t kTypeAaaa = 28;
constexpr uint16_t kClassIn = 1;


// Reads the name at pos, leaving pos after it (after the first pointer, if
// any). Each pointer must point before the labels it ends, so the walk
// always moves back and ends; the wire form is at most 255 bytes.
bool readName(const uint8_t* message, size_t length, size_t& pos, DnsName& out) {
  out.length = 0;
  size_t at = pos;
  size_t segment = pos;  // where the labels being read started
  bool jumped = false;
  while (true) {
    if (at >= length) return false;
    const uint8_t b = message[at];
    if (b == 0) {
      if (size_t(out.length) + 1 > DnsName::kMaxWire) return false;
      out.wire[out.length++] = 0;
      if (!jumped) pos = at + 1;
      return true;
    }
    if ((b & 0xc0) == 0xc0) {
      if (at + 1 >= length) return false;
      const size_t target = size_t(b & 0x3f) << 8 | message[at + 1];
      if (target >= segment) return false;
      if (!jumped) pos = at + 2;
      jumped = true;
      segment = at = target;
      continue;
    }
    if (b > 63) return false;  // the extended and reserved label types
    if (at + 1 + b > length || size_t(out.length) + 1 + b + 1 > DnsName::kMaxWire) return false;
    out.wire[out.length++] = b;
    for (size_t i = 0; i < b; ++i) {
      uint8_t c = message[at + 1 + i];
      if (c >= 'A' && c <= 'Z') c = uint8_t(c - 'A' + 'a');
      out.wire[out.length++] = c;
    }
    at += 1 + b;
  }
}

struct Header {
  uint16_t id, flags, questions, answers;
};

bool readHeader(const uint8_t* message, size_t length, Header& h) {
  if (length < kHeader) return false;
  h = {be16(message), be16(message + 2), be16(message + 4), be16(message + 6)};
  return true;
}

bool isResponse(uint16_t flags) { return flags & 0x8000; }
uint16_t opcode(uint16_t flags) { return (flags >> 11) & 0x0f; }
uint16_t rcode(uint16_t flags) { return flags & 0x0f; }

// The question section's one entry; pos ends after it.
bool readQuestion(const uint8_t* message, size_t length, size_t& pos, DnsName& name) {
  if (!readName(message, length, pos, name)) return false;
  if (length - pos < 4) return false;
  pos += 4;  // type and class
  return true;
}

struct Record {
  size_t owner;  // offset of the owner name
  uint16_t type;
  size_t data;  // offset of the record data
  uint16_t dataLength;
};

}  // namespace

bool DnsName::operator==(const DnsName& o) const {
  return length == o.length && std::memcmp(wire.data(), o.wire.data(), length) == 0;
}

std::optional<DnsQuery> readDnsQuery(const uint8_t* message, size_t length) {
  Header h;
  if (!readHeader(message, length, h) || isResponse(h.flags) || opcode(h.flags) != 0 ||
      h.questions != 1) {
    return std::nullopt;
  }
  DnsQuery q;
  q.id = h.id;
  size_t pos = kHeader;
  if (!readQuestion(message, length, pos, q.name)) return std::nullopt;
  return q;
}

std::optional<DnsAnswer> readDnsAnswer(const uint8_t* message, size_t length) {
  Header h;
  if (!readHeader(message, length, h) || !isResponse(h.flags) || opcode(h.flags) != 0 ||
      rcode(h.flags) != 0 || h.questions != 1) {
    return std::nullopt;
  }
  DnsAnswer answer;
  answer.id = h.id;
  size_t pos = kHeader;
  if (!readQuestion(message, length, pos, answer.asked)) return std::nullopt;

  // The records of the answer section, as far as the message holds them.
  Record records[DnsAnswer::kMaxRecords];
  size_t count = 0;
  DnsName scratch;
  for (size_t i = 0; i < h.answers && count < DnsAnswer::kMaxRecords; ++i) {
    const size_t owner = pos;
    if (!readName(message, length, pos, scratch) || length - pos < 10) break;
    const uint16_t type = be16(message + pos);
    const uint16_t recordClass = be16(message + pos + 2);
    const uint16_t dataLength = be16(message + pos + 8);
    pos += 10;
    if (length - pos < dataLength) break;
    if (recordClass == kClassIn) records[count++] = {owner, type, pos, dataLength};
    pos += dataLength;
  }

  // The asked name and the names its CNAME records lead to, in any order of
  // the records; a chain that comes back on itself ends there.
  DnsName chain[DnsAnswer::kMaxChain + 1];
  chain[0] = answer.asked;
  size_t names = 1;
  while (names <= DnsAnswer::kMaxChain) {
    bool extended = false;
    for (size_t i = 0; i < count && !extended; ++i) {
      if (records[i].type != kTypeCname) continue;
      size_t at = records[i].owner;
      if (!readName(message, length, at, scratch) || !(scratch == chain[names - 1])) continue;
      at = records[i].data;
      DnsName target;
      if (!readName(message, length, at, target) || at > records[i].data + records[i].dataLength) {
        continue;
      }
      bool repeated = false;
      for (size_t k = 0; k < names; ++k) repeated = repeated || chain[k] == target;
      if (repeated) break;
      chain[names++] = target;
      extended = true;
    }
    if (!extended) break;
  }

  for (size_t i = 0; i < count && answer.addresses.size() < DnsAnswer::kMaxAddresses; ++i) {
    const Record& r = records[i];
    const bool v4 = r.type == kTypeA && r.dataLength == 4;
    const bool v6 = r.type == kTypeAaaa && r.dataLength == 16;
    if (!v4 && !v6) continue;
    size_t at = r.owner;
    if (!readName(message, length, at, scratch)) continue;
    for (size_t k = 0; k < names; ++k) {
      if (chain[k] == scratch) {
        answer.addresses.push_back(v4 ? IpAddress::v4(message + r.data)
                                      : IpAddress::v6(message + r.data));
        break;
      }
    }
  }
  return answer;
}

std::optional<std::string> dnsNameText(const DnsName& name) {
  std::string text;
  size_t at = 0;
  while (at < name.length && name.wire[at] != 0) {
    const size_t label = name.wire[at];
    if (at + 1 + label > name.length) return std::nullopt;
    if (!text.empty()) text += '.';
    for (size_t i = 0; i < label; ++i) {
      const char c = char(name.wire[at + 1 + i]);
      if (c == '.') return std::nullopt;  // a dot inside a label would make another name
      text += c;
    }
    at += 1 + label;
  }
  std::string host = hostName(text);
  if (host.empty()) return std::nullopt;
  return host;
}

}  // namespace fm
