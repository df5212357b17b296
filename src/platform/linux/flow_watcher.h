// Connection events for the Monitor's flows: the kernel gives none with a
// process id, so the socket tables are compared from one look to the next,
// and single connections are looked up when the packet reader meets them.
// Where the kernel reports the sockets it frees, the tables are read whole
// only now and then: between those reads the watcher keeps them up to date
// itself, from the connections it looks up and the reports.
#pragma once

#include <chrono>
#include <functional>
#include <unordered_map>

#include "core/monitor.h"
#include "platform/linux/connection_history.h"
#include "platform/linux/socket_ends.h"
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
  // With the kernel's reports of freed sockets, the tables are read whole
  // this often, and whenever reports were lost.
  static constexpr std::chrono::seconds kWholeRead{60};

  // The rows the watcher holds for a table, after each look (those who
  // read the table may take them instead).
  using KeptRows =
      std::function<void(TableKind kind, const SocketRow* first, const SocketRow* last)>;

  // history, where given, answers for connections whose socket is gone;
  // ends, where given, reports the sockets that are gone (tables must then
  // give each socket's kernel number).
  FlowWatcher(Monitor& monitor, SocketTables& tables, SocketOwners& owners, IdentifyFn identify,
              ConnectionHistory* history = nullptr, SocketEnds* ends = nullptr,
              KeptRows kept = nullptr)
      : monitor_(monitor),
        tables_(tables),
        owners_(owners),
        identify_(std::move(identify)),
        history_(history),
        ends_(ends),
        kept_(std::move(kept)) {}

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
  // The rows held for one table of kSeedPasses (by its place there).
  size_t rowsHeld(size_t table) const { return held_[table].size(); }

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
  // The tables into rows_: read whole when due, else as held.
  Status readTables(MonoTime now);
  // The held table a socket found alone goes to.
  static size_t tableOf(const SocketRow& row);

  Monitor& monitor_;
  SocketTables& tables_;
  SocketOwners& owners_;
  IdentifyFn identify_;
  ConnectionHistory* const history_;
  std::unordered_map<Tuple, Known, TupleHash> known_;
  std::vector<SocketRow> rows_;  // reused from look to look
  SocketEnds* const ends_;
  const KeptRows kept_;
  // With ends_, for each table of kSeedPasses: the sockets held by a
  // process as of its last whole read, with those looked up since and
  // without those reported gone, by their kernel numbers.
  std::unordered_map<uint64_t, SocketRow> held_[3];
  MonoTime nextWhole_ = MonoTime::min();
  std::vector<SocketRow> gone_;  // reused
};

}  // namespace fm
