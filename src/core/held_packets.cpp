/*
 * Counts packets per connection until the owner is found, the wait ends or the total passes its
 * bound. A map holds the counts and a deque the order of first holding. take erases from the map
 * alone, so popStale must clear outdated entries before the front of the deque is used. packets_
 * is the sum over the map, so whatever leaves the map is subtracted from it. Given-up marks use a
 * second map and deque in the same way.
 */
#include "core/held_packets.h"

namespace fm {

void HeldPackets::popStale() {
  while (!order_.empty()) {
    auto it = held_.find(order_.front().second);
    if (it != held_.end() && it->second.since == order_.front().first) return;
    order_.pop_front();
  }
}

void HeldPackets::hold(const Tuple& t, uint64_t bytes, bool outbound, MonoTime now,
                       Released& out) {
  auto [it, fresh] = held_.try_emplace(t);
  Held& h = it->second;
  if (fresh) {
    h.since = now;
    order_.emplace_back(now, t);
  }
  (outbound ? h.bytes.Up : h.bytes.Down) += bytes;
  ++h.packets;
  ++packets_;
  // At 4097 packets the oldest connection goes with its whole count, and that may be the one just
  // held.
  while (packets_ > kMaxPackets) {
    popStale();
    auto oldest = held_.find(order_.front().second);
    packets_ -= oldest->second.packets;
    out.emplace_back(oldest->first, oldest->second);
    held_.erase(oldest);
    order_.pop_front();
  }
}

bool HeldPackets::take(const Tuple& t, Held& out) {
  auto it = held_.find(t);
  if (it == held_.end()) return false;
  out = it->second;
  packets_ -= out.packets;
  held_.erase(it);
  return true;
}

void HeldPackets::takeExpired(MonoTime now, Released& out) {
  forgetGivenUp(now);
  while (true) {
    popStale();
    // The front has waited longest, so the first one still within its time ends the search.
    if (order_.empty() || now - order_.front().first < kMaxWait) return;
    auto it = held_.find(order_.front().second);
    packets_ -= it->second.packets;
    out.emplace_back(it->first, it->second);
    held_.erase(it);
    order_.pop_front();
  }
}

void HeldPackets::takeAll(Released& out) {
  popStale();
  for (const auto& [since, t] : order_) {
    auto it = held_.find(t);
    if (it == held_.end() || it->second.since != since) continue;
    out.emplace_back(it->first, it->second);
  }
  held_.clear();
  order_.clear();
  packets_ = 0;
}

void HeldPackets::tuples(std::vector<Tuple>& out) const {
  for (const auto& [t, h] : held_) out.push_back(t);
}

void HeldPackets::markGivenUp(const Tuple& t, MonoTime now) {
  // Marking again replaces the time, so the earlier queue entry no longer matches and cannot erase
  // the newer mark.
  givenUp_[t] = now;
  givenUpOrder_.emplace_back(now, t);
  while (givenUp_.size() > kMaxGivenUp) {
    auto it = givenUp_.find(givenUpOrder_.front().second);
    if (it != givenUp_.end() && it->second == givenUpOrder_.front().first) givenUp_.erase(it);
    givenUpOrder_.pop_front();
  }
}

void HeldPackets::forgetGivenUp(MonoTime now) {
  while (!givenUpOrder_.empty() && now - givenUpOrder_.front().first >= kRememberGivenUp) {
    auto it = givenUp_.find(givenUpOrder_.front().second);
    if (it != givenUp_.end() && it->second == givenUpOrder_.front().first) givenUp_.erase(it);
    givenUpOrder_.pop_front();
  }
}

}  // namespace fm
