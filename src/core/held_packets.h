// Packets of connections whose owner is not known yet. The capture driver
// hands over packets and connection events through two queues with no order
// between them, so a connection's first packets (sometimes all of a short
// one) can come before the event that names its owner. Such packets wait
// here, as counts only, until the owner is known or the wait is over.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/records.h"

namespace fm {

class HeldPackets {
 public:
  // A connection's packets wait at most this long for their owner.
  static constexpr std::chrono::seconds kMaxWait{1};
  // Held packets in all; past it the oldest connection's are let go first,
  // so that a flood of new connections cannot grow memory.
  static constexpr size_t kMaxPackets = 4096;
  // A connection whose wait ended without an owner is not held again for
  // this long: its later packets are counted at once.
  static constexpr std::chrono::seconds kRememberGivenUp{10};
  static constexpr size_t kMaxGivenUp = 16384;

  struct Held {
    Bytes bytes;
    size_t packets = 0;
    MonoTime since{};  // when its first packet was held
  };
  using Released = std::vector<std::pair<Tuple, Held>>;

  bool empty() const { return held_.empty(); }
  size_t packets() const { return packets_; }

  // Only connections that a flow event or an owner table can name wait.
  static bool mayWait(const Tuple& t) {
    return (t.Proto == 6 || t.Proto == 17) && t.Local.valid() && t.Remote.valid() &&
           (t.LP != 0 || t.RP != 0);
  }
  // The connection waited in vain lately.
  bool givenUp(const Tuple& t) const { return !givenUp_.empty() && givenUp_.count(t) != 0; }
  void markGivenUp(const Tuple& t, MonoTime now);

  // Holds one packet; connections pushed out by the bound go to out.
  void hold(const Tuple& t, uint64_t bytes, bool outbound, MonoTime now, Released& out);
  // Takes the connection's packets, if any are held.
  bool take(const Tuple& t, Held& out);
  // Takes the connections that have waited their time, oldest first.
  void takeExpired(MonoTime now, Released& out);
  void takeAll(Released& out);
  // The connections held now.
  void tuples(std::vector<Tuple>& out) const;

 private:
  void popStale();
  void forgetGivenUp(MonoTime now);

  std::unordered_map<Tuple, Held, TupleHash> held_;
  // Connections in the order they were first held; an entry whose
  // connection was taken since (or held anew) is skipped when reached.
  std::deque<std::pair<MonoTime, Tuple>> order_;
  size_t packets_ = 0;
  std::unordered_map<Tuple, MonoTime, TupleHash> givenUp_;
  std::deque<std::pair<MonoTime, Tuple>> givenUpOrder_;
};

}  // namespace fm
