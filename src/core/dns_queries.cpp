#include "dns_queries.h"

namespace fm {

void DnsQueries::sent(const Tuple& connection, const DnsQuery& query, MonoTime now) {
  Sent s{connection, query.id, true, now, query.name};
  if (ring_.size() < kCapacity) {
    ring_.push_back(s);
  } else {
    ring_[next_] = s;
  }
  next_ = (next_ + 1) % kCapacity;
  if (size_ < kCapacity) ++size_;
}

bool DnsQueries::answered(const Tuple& connection, uint16_t id, const DnsName& asked,
                          MonoTime now) {
  // Newest first; queries older than the window end the search, as all
  // before them are older still (times come in order, or nearly).
  for (size_t n = 0; n < size_; ++n) {
    Sent& s = ring_[(next_ + kCapacity - 1 - n) % kCapacity];
    if (now - s.at > kAnswerWithin) break;
    if (s.live && s.id == id && s.connection == connection && s.name == asked) {
      s.live = false;
      return true;
    }
  }
  return false;
}

}  // namespace fm
