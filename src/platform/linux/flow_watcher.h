// Connection events for the Monitor's flows: the kernel gives none with a
// process id, so the socket tables are compared from one look to the next,
// and single connections are looked up when the packet reader meets them.
#pragma once

#include <chrono>
#include <unordered_map>

#include "core/monitor.h"
#include "platform/linux/connection_history.h"
#include "platform/linux/socket_owners.h"
#include "platform/linux/socket_tables.h"
#include "platform/logic/seed_builder.h"

namespace fm {

class FlowWatcher {
 public:
  // A connection that was matched to a listener or to an unconnected UDP
  // socket has no row of its own that could vanish: it is reported closed
  // this long after it was met, and packets keep it alive in the Monitor.
  static constexpr std::chrono::seconds kBorrowedLife{10};

  // history, where given, answers for connections whose socket is gone.
  FlowWatcher(Monitor& monitor, SocketTables& tables, SocketOwners& owners, IdentifyFn identify,
              ConnectionHistory* history = nullptr)
      : monitor_(monitor),
        tables_(tables),
        owners_(owners),
        identify_(std::move(identify)),
        history_(history) {}

  // One look at every socket: each connection not seen before (or now held
  // by another socket) is established with its owner, each one whose socket
  // is gone is deleted. Fails when a table cannot be read.
  Status poll();
  // Finds and establishes the owner of one connection met in the packets:
  // through its socket, or, when that is gone (or left in time-wait), the
  // process that last used it. The latter is reported closed at the next
  // look, as its socket is.
  void resolve(const Tuple& tuple);

  size_t knownCount() const { return known_.size(); }

 private:
  struct Known {
    uint64_t inode = 0;
    uint32_t pid = 0;
    MonoTime expires = MonoTime::max();
  };

  void establish(const Tuple& tuple, const Known& known, const Identity* owner);
  // The connection's last user, where the history names one still running;
  // false when it names none (or one that has ended).
  bool establishFromHistory(const Tuple& tuple, uint64_t inode);
  // id, or the run the history describes where /proc no longer knows it.
  static Identity nameOfRun(Identity id, const ConnectionUser& user);
  static bool isConnection(const SocketRow& row);

  Monitor& monitor_;
  SocketTables& tables_;
  SocketOwners& owners_;
  IdentifyFn identify_;
  ConnectionHistory* const history_;
  std::unordered_map<Tuple, Known, TupleHash> known_;
  std::vector<SocketRow> rows_;  // reused from look to look
};

}  // namespace fm
