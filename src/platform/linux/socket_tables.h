// The system's socket tables (TCP and UDP, IPv4 and IPv6) as rows that carry
// the connection key and the socket's inode, behind one small interface.
#pragma once

#include <sys/socket.h>

#include <cstdint>
#include <optional>
#include <vector>

#include "core/records.h"
#include "core/result.h"

namespace fm {

// TCP states as the kernel numbers them.
inline constexpr uint8_t kTcpEstablished = 1;
inline constexpr uint8_t kTcpSynReceived = 3;
inline constexpr uint8_t kTcpTimeWait = 6;
inline constexpr uint8_t kTcpClose = 7;
inline constexpr uint8_t kTcpListen = 10;

struct SocketRow {
  // As the kernel has it: for an unconnected UDP socket Remote is the
  // unspecified address and RP 0. IPv4-mapped addresses are already IPv4.
  Tuple tuple;
  uint64_t inode = 0;  // 0 when no process holds the socket (time-wait, orphaned)
  // The kernel's number for the socket, unique while the system runs; 0
  // where the table does not give it (the /proc files).
  uint64_t cookie = 0;
  uint8_t state = 0;
};

// One table: address family (AF_INET or AF_INET6) and protocol (6 or 17).
// AF_UNSPEC asks for both families at once: for TCP the kernel then walks
// its connection hash once instead of twice.
struct TableKind {
  int family;
  uint8_t protocol;
};

class SocketTables {
 public:
  virtual ~SocketTables() = default;
  // Appends every socket of one table to out; on failure out may hold part.
  virtual Status list(TableKind kind, std::vector<SocketRow>& out) = 0;
  // The socket the kernel would hand this connection's packets to (for TCP
  // the connection, else its listener; for UDP the best bound socket), or
  // nothing. tuple is seen from this machine's side.
  virtual std::optional<SocketRow> find(const Tuple& tuple) = 0;
};

// A table of both families read as two: IPv4, then IPv6.
inline Status listEachFamily(SocketTables& tables, uint8_t protocol, std::vector<SocketRow>& out) {
  Status v4 = tables.list({AF_INET, protocol}, out);
  if (!v4) return v4;
  return tables.list({AF_INET6, protocol}, out);
}

}  // namespace fm
