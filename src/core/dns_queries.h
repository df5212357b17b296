// The DNS queries this machine sent lately, so that an answer is believed
// only when it answers one of them: same connection key (the answer's
// addresses and ports mirror the query's), same ID and same question, within
// kAnswerWithin. A forged answer from elsewhere matches none.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "clock.h"
#include "dns_message.h"
#include "records.h"

namespace fm {

class DnsQueries {
 public:
  static constexpr size_t kCapacity = 1024;  // past it the oldest query is forgotten
  static constexpr auto kAnswerWithin = std::chrono::seconds(5);

  // A query sent on the connection (keyed from this machine's side).
  void sent(const Tuple& connection, const DnsQuery& query, MonoTime now);
  // True once for an answer to a query sent within kAnswerWithin; the query
  // is then forgotten, so a second answer to it is not believed.
  bool answered(const Tuple& connection, uint16_t id, const DnsName& asked, MonoTime now);
  size_t size() const { return size_; }

 private:
  struct Sent {
    Tuple connection;
    uint16_t id = 0;
    bool live = false;
    MonoTime at{};
    DnsName name;
  };
  // A ring in the order sent, grown as queries come up to kCapacity: the
  // newest at next_ - 1.
  std::vector<Sent> ring_;
  size_t next_ = 0;
  size_t size_ = 0;  // slots written so far, up to kCapacity
};

}  // namespace fm
