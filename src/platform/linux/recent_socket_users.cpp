#include "platform/linux/recent_socket_users.h"

namespace fm {

namespace {

constexpr uint8_t kTcp = 6;
constexpr uint8_t kUdp = 17;

// The unspecified address of either family as the invalid one, so that a
// socket bound to 0.0.0.0 and one bound to :: meet the same lookups.
IpAddress specific(const IpAddress& a) {
  if (!a.valid()) return IpAddress();
  for (size_t i = 0; i < a.size(); ++i) {
    if (a.bytes()[i] != 0) return a;
  }
  return IpAddress();
}

Tuple keyOf(const IpAddress& local, uint16_t localPort, const IpAddress& remote,
            uint16_t remotePort, uint8_t protocol) {
  Tuple key;
  key.Local = specific(local);
  key.LP = localPort;
  key.Remote = specific(remote);
  key.RP = remotePort;
  key.Proto = protocol;
  return key;
}

}  // namespace

bool RecentSocketUsers::answersFor(const Tuple& socket) {
  if (socket.LP == 0) return false;
  if (socket.Proto == kTcp) return socket.RP != 0;
  return socket.Proto == kUdp;
}

void RecentSocketUsers::remember(const Tuple& socket, const ConnectionUser& user, Time now) {
  if (!answersFor(socket) || user.pid == 0) return;
  Tuple key = keyOf(socket.Local, socket.LP, socket.Remote, socket.RP, socket.Proto);
  auto [it, added] = uses_.try_emplace(key, Use{user, now});
  if (!added) {
    Use& use = it->second;
    bool same = use.user.pid == user.pid && use.user.run.Key == user.run.Key;
    if (same && now - use.seen < std::chrono::seconds(1) && now >= use.seen) return;
    use = Use{user, now};
  }
  writes_.emplace_back(now, key);
  forgetOld(now);
}

void RecentSocketUsers::forgetOld(Time now) {
  // Besides the uses, the writes are bounded too: a socket written once a
  // second for long takes a place per write.
  while (!writes_.empty() && (uses_.size() > kMostSockets || writes_.size() > 2 * kMostSockets ||
                              now - writes_.front().first > kRecent)) {
    const auto& [when, key] = writes_.front();
    auto it = uses_.find(key);
    if (it != uses_.end() && it->second.seen == when) uses_.erase(it);
    writes_.pop_front();
  }
}

ConnectionUser RecentSocketUsers::lastUserOf(const Tuple& tuple, Time now) const {
  const IpAddress none;
  const Tuple tries[] = {keyOf(tuple.Local, tuple.LP, tuple.Remote, tuple.RP, tuple.Proto),
                         keyOf(tuple.Local, tuple.LP, none, 0, tuple.Proto),
                         keyOf(none, tuple.LP, none, 0, tuple.Proto)};
  // TCP packets go to the connection's socket alone.
  size_t count = tuple.Proto == kTcp ? 1 : tuple.Proto == kUdp ? 3 : 0;
  for (size_t i = 0; i < count; ++i) {
    auto it = uses_.find(tries[i]);
    if (it == uses_.end() || now - it->second.seen > kRecent) continue;
    return it->second.user;
  }
  return ConnectionUser();
}

}  // namespace fm
