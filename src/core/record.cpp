#include "core/monitor.h"

namespace fm {

namespace {

const Identity& unattributed() {
  static const Identity id{kUnknownKey, 0, kUnknownName, kUnknownPath};
  return id;
}

// A seeds entry counts only when it names a single owner.
const Identity* ownedSeed(const SeedTable& seeds, const Tuple& key) {
  auto it = seeds.find(key);
  if (it == seeds.end() || it->second.Key == kAmbiguousKey) return nullptr;
  return &it->second;
}

}  // namespace

const std::string& Monitor::stampLocked(const Instant& now) {
  // Stamps have whole seconds: format once per second, not once per packet.
  int64_t second = unixSeconds(now.wall);
  if (second != stampSecond_) {
    stampCache_ = stampText(clock_.local(now.wall));
    stampSecond_ = second;
  }
  return stampCache_;
}

void Monitor::record(uint64_t bytes, bool outbound, const Tuple& tuple) {
  std::lock_guard<std::mutex> lock(mu);
  Instant now = clock_.now();

  const Identity* owner = nullptr;
  if (auto f = fields_.flows.find(tuple); f != fields_.flows.end()) {
    f->second.Last = now;
    owner = &f->second.ID;
  } else if ((owner = ownedSeed(fields_.seeds, tuple)) == nullptr && tuple.Proto == 17) {
    // UDP rows of the owner tables carry only the local end of a socket.
    Tuple local = tuple;
    local.Remote = IpAddress();
    local.RP = 0;
    owner = ownedSeed(fields_.seeds, local);
    if (owner == nullptr) {
      local.Local = IpAddress::unspecified(tuple.Local.isV4());
      owner = ownedSeed(fields_.seeds, local);
    }
  }
  if (owner == nullptr) owner = &unattributed();

  auto p = fields_.processes.find(owner->Key);
  if (p == fields_.processes.end()) {
    Process fresh;
    fresh.Key = owner->Key;
    fresh.PID = owner->PID;
    fresh.Name = owner->Name;
    fresh.Path = owner->Path;
    p = fields_.processes.emplace(owner->Key, std::move(fresh)).first;
  }
  Process& process = p->second;

  char text[48];
  std::string_view peerKey = kPeerUnresolved;
  if (tuple.Remote.valid()) peerKey = std::string_view(text, tuple.Remote.writeText(text));
  auto peer = process.Peers.find(peerKey);
  if (peer == process.Peers.end()) {
    if (process.Peers.size() >= kMaxPeers) peerKey = kPeerOverflow;
    peer = process.Peers.try_emplace(std::string(peerKey)).first;
  }

  if (outbound) {
    process.Up += bytes;
    peer->second.Up += bytes;
    fields_.total.Up += bytes;
  } else {
    process.Down += bytes;
    peer->second.Down += bytes;
    fields_.total.Down += bytes;
  }
  process.Last = stampLocked(now);
}

}  // namespace fm
