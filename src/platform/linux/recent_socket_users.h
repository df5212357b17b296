// The processes seen lately holding each socket, by the socket's connection
// or local end, bounded in count and in age: what answers for a socket that
// is gone when its first packets are read.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <unordered_map>
#include <utility>

#include "core/records.h"
#include "platform/linux/connection_history.h"

namespace fm {

class RecentSocketUsers {
 public:
  using Time = std::chrono::steady_clock::time_point;
  // Uses older than this are not answered: the connection key may have
  // been taken by another process since.
  static constexpr std::chrono::seconds kRecent{10};
  // The oldest uses make room beyond this many sockets.
  static constexpr size_t kMostSockets = 8192;

  // Whether packets can be matched to the socket as the tables describe it
  // (seen from this machine's side): a TCP connection, or a bound UDP
  // socket, connected or not. A listener, or a socket not bound yet, names
  // no packets of its own.
  static bool answersFor(const Tuple& socket);

  // user was seen holding the socket at now. A use of the same run less
  // than a second old is left as it is.
  void remember(const Tuple& socket, const ConnectionUser& user, Time now);

  // The process that lately held the socket the tuple's packets are for:
  // the connection's own, else (UDP) one bound to its local address and
  // port, else one bound to the port on every address.
  ConnectionUser lastUserOf(const Tuple& tuple, Time now) const;

  size_t size() const { return uses_.size(); }

 private:
  struct Use {
    ConnectionUser user;
    Time seen;
  };
  void forgetOld(Time now);

  std::unordered_map<Tuple, Use, TupleHash> uses_;
  // Each write in time order; a write overtaken by a later one of the same
  // socket is skipped when it comes to the front.
  std::deque<std::pair<Time, Tuple>> writes_;
};

}  // namespace fm
