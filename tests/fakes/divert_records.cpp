#include "fakes/divert_records.h"

#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "fakes/divert_fixture.h"

namespace fm::test {

namespace {

// Where the txt's values sit in the bin's records. Each was found by
// looking for the value's bytes in the records that have it and checking
// that the others differ there:
constexpr size_t kLayerAt = 8;          // 00 in records 0-1, 02 in records 2-5
constexpr size_t kEventAt = 9;          // 01 02 01 01 in records 2-5
constexpr size_t kFlagsAt = 10;         // 63 91 03 03 11 03
constexpr uint8_t kOutboundBit = 0x02;  // set in 0, 2, 3, 5 (outbound=1), clear in 1 and 4
constexpr uint8_t kIPv6Bit = 0x10;      // set in 1 and 4 (ipv6=1) only
constexpr size_t kIfIdxAt = 16;         // 07 00 00 00 and 0c 00 00 00 (ifidx 7, 12)
constexpr size_t kSubIfIdxAt = 20;      // 00 00 00 00 and 03 00 00 00
constexpr size_t kPidAt = 32;           // 92 10 00 00 = 4242, 07.., 04..
constexpr size_t kLocalAt = 36;         // 0a 02 00 c0 ff ff 00.. = ::ffff:192.0.2.10
constexpr size_t kRemoteAt = 52;        // 50 71 00 cb ff ff 00.. = ::ffff:203.0.113.80
constexpr size_t kLocalPortAt = 68;     // cb c3 = 50123, e9 14 = 5353
constexpr size_t kRemotePortAt = 70;    // bb 01 = 443, 60 ea = 60000
constexpr size_t kProtocolAt = 72;      // 06, 11

// The bin's records by kind.
constexpr size_t kPacketV4Record = 0;
constexpr size_t kPacketV6Record = 1;
constexpr size_t kEstablishedRecord = 2;
constexpr size_t kDeletedRecord = 3;

void put16(uint8_t* p, uint16_t v) {
  p[0] = uint8_t(v);
  p[1] = uint8_t(v >> 8);
}

void put32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (8 * i));
}

uint32_t get32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

void setBit(uint8_t& byte, uint8_t bit, bool on) { byte = uint8_t(on ? byte | bit : byte & ~bit); }

}  // namespace

size_t fixtureRecordCount() { return divertRecordsBin().size() / sizeof(DivertRecord); }

DivertRecord fixtureRecord(size_t index) {
  std::string_view bin = divertRecordsBin();
  if (bin.size() % sizeof(DivertRecord) != 0 || index >= fixtureRecordCount())
    throw std::out_of_range("no such record in address-records.bin");
  DivertRecord r;
  std::memcpy(r.data(), bin.data() + index * r.size(), r.size());
  return r;
}

DivertRecord writeRecord(const RecordValues& v, DivertRecord r) {
  r[kLayerAt] = v.layer;
  r[kEventAt] = v.event;
  setBit(r[kFlagsAt], kOutboundBit, v.outbound);
  setBit(r[kFlagsAt], kIPv6Bit, v.ipv6);
  if (v.layer == kFlowLayer) {
    put32(&r[kPidAt], v.pid);
    auto local = divertField(v.local);
    auto remote = divertField(v.remote);
    std::memcpy(&r[kLocalAt], local.data(), local.size());
    std::memcpy(&r[kRemoteAt], remote.data(), remote.size());
    put16(&r[kLocalPortAt], v.localPort);
    put16(&r[kRemotePortAt], v.remotePort);
    r[kProtocolAt] = v.protocol;
  } else {
    put32(&r[kIfIdxAt], v.ifIdx);
    put32(&r[kSubIfIdxAt], v.subIfIdx);
  }
  return r;
}

DivertRecord packetRecord(bool outbound, bool ipv6) {
  DivertRecord base = fixtureRecord(ipv6 ? kPacketV6Record : kPacketV4Record);
  // The base's own interface stays: the program does not look at it.
  RecordValues v;
  v.layer = kNetworkLayer;
  v.outbound = outbound;
  v.ipv6 = ipv6;
  v.ifIdx = get32(&base[kIfIdxAt]);
  v.subIfIdx = get32(&base[kSubIfIdxAt]);
  return writeRecord(v, base);
}

DivertRecord flowRecord(uint8_t event, uint32_t pid, const IpAddress& local, uint16_t localPort,
                        const IpAddress& remote, uint16_t remotePort, uint8_t protocol,
                        bool outbound) {
  RecordValues v;
  v.layer = kFlowLayer;
  v.event = event;
  v.outbound = outbound;
  v.ipv6 = (local.valid() && !local.isV4()) || (remote.valid() && !remote.isV4());
  v.pid = pid;
  v.local = local;
  v.remote = remote;
  v.localPort = localPort;
  v.remotePort = remotePort;
  v.protocol = protocol;
  return writeRecord(v, fixtureRecord(event == 2 ? kDeletedRecord : kEstablishedRecord));
}

std::array<uint8_t, 16> divertField(const IpAddress& a) {
  uint8_t net[16] = {};
  if (a.isV4()) {
    net[10] = net[11] = 0xff;
    std::memcpy(&net[12], a.bytes(), 4);
  } else if (a.valid()) {
    std::memcpy(net, a.bytes(), 16);
  }
  std::array<uint8_t, 16> f;
  for (size_t i = 0; i < 16; ++i) f[i] = net[15 - i];
  return f;
}

std::string divertFieldText(const uint8_t* field) {
  uint8_t net[16];
  for (size_t i = 0; i < 16; ++i) net[i] = field[15 - i];
  static constexpr uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  char buf[64];
  if (std::memcmp(net, kMapped, 12) == 0) {
    std::snprintf(buf, sizeof buf, "%u.%u.%u.%u", net[12], net[13], net[14], net[15]);
    return buf;
  }
  uint16_t groups[8];
  for (int i = 0; i < 8; ++i) groups[i] = uint16_t(net[2 * i] << 8 | net[2 * i + 1]);
  // The longest run of two or more zero groups (the first of equal ones)
  // becomes "::".
  int runAt = -1, runLength = 0;
  for (int i = 0; i < 8;) {
    if (groups[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && groups[j] == 0) ++j;
    if (j - i > runLength && j - i >= 2) {
      runAt = i;
      runLength = j - i;
    }
    i = j;
  }
  std::string text;
  for (int i = 0; i < 8; ++i) {
    if (i == runAt) {
      text += "::";
      i += runLength - 1;
      continue;
    }
    if (!text.empty() && text.back() != ':') text += ':';
    std::snprintf(buf, sizeof buf, "%x", groups[i]);
    text += buf;
  }
  return text;
}

}  // namespace fm::test
