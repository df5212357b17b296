// The socket tables read from the text files /proc/net/tcp, tcp6, udp and
// udp6: used where the sock_diag interface is missing.
#pragma once

#include <string>
#include <string_view>

#include "platform/linux/socket_tables.h"

namespace fm {

// Parses one data line of such a file; false for the heading or a bad line.
bool parseProcNetLine(std::string_view line, uint8_t protocol, SocketRow& row);
// Appends the rows of a whole file's text; bad lines are skipped.
void parseProcNetTable(std::string_view text, uint8_t protocol, std::vector<SocketRow>& out);

// The socket among rows that the kernel would give the connection to, by
// the same preference: the exact connection, then a socket bound to the
// local address, then one bound to the unspecified address of the port.
std::optional<SocketRow> bestSocketFor(const std::vector<SocketRow>& rows, const Tuple& tuple);

class ProcNetTables final : public SocketTables {
 public:
  // netFolder holds the four files; /proc/thread-self/net is the network
  // namespace of the calling thread.
  explicit ProcNetTables(std::string netFolder = "/proc/thread-self/net")
      : folder_(std::move(netFolder)) {}
  Status list(TableKind kind, std::vector<SocketRow>& out) override;
  std::optional<SocketRow> find(const Tuple& tuple) override;

 private:
  std::string folder_;
};

}  // namespace fm
