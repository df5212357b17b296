// Which process last used a connection, for connections whose socket is
// gone before the tables could be asked: one that lived a few milliseconds
// (a name lookup), or a TCP one left in time-wait without an owner.
#pragma once

#include <cstdint>

#include "core/records.h"

namespace fm {

// The process that lately used a connection.
struct ConnectionUser {
  uint32_t pid = 0;  // 0 when none is known
  // The run as the kernel described it then: its key and command name, no
  // path. It names the process after /proc no longer can (it has ended and
  // been reaped); an empty Key where the kernel did not describe it.
  Identity run;
};

class ConnectionHistory {
 public:
  virtual ~ConnectionHistory() = default;
  // The process that lately closed (TCP) or sent from (UDP) the socket
  // this connection's packets are for: the connection's own, else one
  // bound to its local end.
  virtual ConnectionUser lastUserOf(const Tuple& tuple) = 0;
};

}  // namespace fm
