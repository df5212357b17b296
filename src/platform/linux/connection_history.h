// Which process last used a connection, for connections whose socket is
// gone before the tables could be asked: one that lived a few milliseconds
// (a name lookup), or a TCP one left in time-wait without an owner.
#pragma once

#include <cstdint>

#include "core/records.h"

namespace fm {

class ConnectionHistory {
 public:
  virtual ~ConnectionHistory() = default;
  // The id of the process that lately closed (TCP) or sent from (UDP) the
  // socket this connection's packets are for: the connection's own, else
  // one bound to its local end. 0 when none is known.
  virtual uint32_t lastUserOf(const Tuple& tuple) = 0;
};

}  // namespace fm
