#include "platform/logic/connection_seeding.h"

#include <vector>

namespace fm {

namespace {

// Byte positions within one row. UDP rows have no remote end: their Tuple
// keeps the invalid remote address and port 0.
struct RowLayout {
  size_t size;
  bool ipv6;
  uint8_t proto;
  size_t local, localPort, remote, remotePort, pid;
};

constexpr RowLayout kTcp4{24, false, 6, 4, 8, 12, 16, 20};
constexpr RowLayout kUdp4{12, false, 17, 0, 4, 0, 0, 8};
constexpr RowLayout kTcp6{56, true, 6, 0, 20, 24, 44, 52};
constexpr RowLayout kUdp6{28, true, 17, 0, 20, 0, 0, 24};

const RowLayout& layoutOf(OwnerTable table) {
  switch (table) {
    case OwnerTable::Tcp4:
      return kTcp4;
    case OwnerTable::Udp4:
      return kUdp4;
    case OwnerTable::Tcp6:
      return kTcp6;
    case OwnerTable::Udp6:
      break;
  }
  return kUdp6;
}

uint32_t littleEndian32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

// A port field holds the port in its first two bytes, high byte first.
uint16_t portAt(const uint8_t* p) { return uint16_t(p[0] << 8 | p[1]); }

// IPv6 fields that hold an IPv4-mapped address come back as IPv4.
IpAddress addressAt(const uint8_t* p, bool ipv6) {
  return ipv6 ? IpAddress::v6(p) : IpAddress::v4(p);
}

struct Pass {
  OwnerTable table;
  bool tcp;
  uint32_t family;
};

constexpr Pass kPasses[] = {
    {OwnerTable::Tcp4, true, OwnerTables::kIPv4},
    {OwnerTable::Udp4, false, OwnerTables::kIPv4},
    {OwnerTable::Tcp6, true, OwnerTables::kIPv6},
    {OwnerTable::Udp6, false, OwnerTables::kIPv6},
};

uint32_t readTable(OwnerTables& tables, const Pass& pass, uint8_t* buffer, uint32_t* size) {
  return pass.tcp ? tables.tcpTable(buffer, size, pass.family, OwnerTables::kTcpOwnerPidAll)
                  : tables.udpTable(buffer, size, pass.family, OwnerTables::kUdpOwnerPid);
}

// One pass; any failure leaves its rows out without a word.
void seedPass(OwnerTables& tables, const Pass& pass, SeedBuilder& builder) {
  uint32_t size = 0;
  if (readTable(tables, pass, nullptr, &size) != OwnerTables::kInsufficientBuffer) return;
  if (size < kMinTableSize || size > kMaxTableSize) return;
  const uint32_t wanted = size;
  std::vector<uint8_t> buffer(wanted);
  // A table that grew since the probe fails here and waits for the next round.
  if (readTable(tables, pass, buffer.data(), &size) != 0) return;
  addTableRows(pass.table, buffer.data(), wanted, builder);
}

}  // namespace

bool addTableRows(OwnerTable table, const uint8_t* data, size_t size, SeedBuilder& builder) {
  const RowLayout& row = layoutOf(table);
  if (size < 4) return false;
  uint32_t count = littleEndian32(data);
  if (count > (size - 4) / row.size) return false;
  for (uint32_t i = 0; i < count; ++i) {
    const uint8_t* r = data + 4 + size_t(i) * row.size;
    Tuple t;
    t.Local = addressAt(r + row.local, row.ipv6);
    t.LP = portAt(r + row.localPort);
    if (row.proto == 6) {
      t.Remote = addressAt(r + row.remote, row.ipv6);
      t.RP = portAt(r + row.remotePort);
    }
    t.Proto = row.proto;
    builder.add(t, littleEndian32(r + row.pid));
  }
  return true;
}

void seedConnections(Monitor& monitor, OwnerTables& tables, const IdentifyFn& identify) {
  SeedBuilder builder(identify);
  for (const Pass& pass : kPasses) seedPass(tables, pass, builder);
  monitor.replaceSeeds(builder.take());
}

}  // namespace fm
