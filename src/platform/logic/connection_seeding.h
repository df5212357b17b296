// The seeds: owners of connections and sockets learnt from the system's TCP
// and UDP endpoint tables, rebuilt whole on every call.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/monitor.h"
#include "platform/logic/seed_builder.h"

namespace fm {

// The two owner-table operations. Each fills buffer (or, with no buffer,
// only the size cell) and returns the system's result code.
class OwnerTables {
 public:
  static constexpr uint32_t kIPv4 = 2;
  static constexpr uint32_t kIPv6 = 23;
  static constexpr uint32_t kTcpOwnerPidAll = 5;
  static constexpr uint32_t kUdpOwnerPid = 1;
  static constexpr uint32_t kInsufficientBuffer = 122;

  virtual ~OwnerTables() = default;
  virtual uint32_t tcpTable(uint8_t* buffer, uint32_t* size, uint32_t family,
                            uint32_t tableClass) = 0;
  virtual uint32_t udpTable(uint8_t* buffer, uint32_t* size, uint32_t family,
                            uint32_t tableClass) = 0;
};

// Table sizes outside these bounds are refused, not allocated.
inline constexpr uint32_t kMinTableSize = 4;
inline constexpr uint32_t kMaxTableSize = 64u << 20;

// One endpoint table as the system lays it out: a row count, then the rows.
enum class OwnerTable { Tcp4, Udp4, Tcp6, Udp6 };

// Hands each row of a complete table to builder; false (and no row added)
// when the table claims more rows than its size holds.
bool addTableRows(OwnerTable table, const uint8_t* data, size_t size, SeedBuilder& builder);

// Reads the four tables (a table that cannot be read is left out) and puts
// the new map in place of the Monitor's seeds.
void seedConnections(Monitor& monitor, OwnerTables& tables, const IdentifyFn& identify);

}  // namespace fm
