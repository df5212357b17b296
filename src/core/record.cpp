#include "core/monitor.h"

namespace fm {

namespace {

const Identity& unattributed() {
  static const Identity id{kUnknownKey, 0, kUnknownName, kUnknownPath};
  return id;
}

bool sameInstant(const Instant& a, const Instant& b) { return a.wall == b.wall && a.mono == b.mono; }

// A seeds entry counts only when it names a single owner.
const Identity* ownedSeed(const SeedIndex& seeds, const Tuple& key) {
  const Identity* id = seeds.find(key);
  if (id == nullptr || id->Key == kAmbiguousKey) return nullptr;
  return id;
}

}  // namespace

void Monitor::restampLocked(WallTime wall) {
  // Stamps have whole seconds: format once per second, not once per packet,
  // and know the second by its bounds, which spares a division per packet.
  using namespace std::chrono;
  const int64_t second = unixSeconds(wall);
  stampFrom_ = WallTime(duration_cast<WallTime::duration>(seconds(second)));
  stampUntil_ = stampFrom_ + seconds(1);
  if (second != stampSecond_) {
    stampCache_ = stampText(clock_.local(wall));
    stampSecond_ = second;
  }
}

[[gnu::always_inline]] inline Instant Monitor::packetNowLocked() {
  const WallTime wall = clock_.coarseWall();
  // The same coarse reading as the last packet's (most packets): the same
  // instant, whose checks it passed then.
  if (wall == lastPacket_.wall) [[likely]]
    return lastPacket_;
  return packetNowAfreshLocked(wall);
}

Instant Monitor::packetNowAfreshLocked(WallTime wall) {
  using namespace std::chrono;
  Instant now;
  now.wall = wall;
  now.mono = MonoTime(duration_cast<MonoTime::duration>(now.wall.time_since_epoch()) - wallMinusMono_);
  // Before the last packet: the wall clock was set back. Far past the
  // anchor: it was set forward, or the anchor is old. Either way a real
  // reading of both, which anchors the next ones.
  if (now.mono < lastPacket_.mono || now.mono - anchorMono_ > seconds(1)) {
    now = clock_.coarseNow();
    anchorMono_ = now.mono;
    wallMinusMono_ = duration_cast<MonoTime::duration>(now.wall.time_since_epoch()) -
                     now.mono.time_since_epoch();
  }
  if (!sameInstant(now, lastPacket_)) {
    lastPacket_ = now;
    // A slot's 16 bits of serial would name two instants across a wrap.
    if (uint16_t(++packetSerial_) == 0) bumpLocked(slotsVersion_);
  }
  return now;
}

inline void Monitor::touchLocked(Process& process, const Instant& now) {
  if (now.wall < stampFrom_ || now.wall >= stampUntil_) restampLocked(now.wall);
  if (process.lastSecond == stampSecond_) return;
  process.Last = stampCache_;
  process.lastSecond = stampSecond_;
}

inline void Monitor::countLocked(Process& process, Bytes& counted, uint64_t bytes, bool outbound,
                                 const Instant& now) {
  process.copySlot = Process::kNoCopy;
  if (outbound) {
    process.Up += bytes;
    counted.Up += bytes;
    fields_.total.Up += bytes;
  } else {
    process.Down += bytes;
    counted.Down += bytes;
    fields_.total.Down += bytes;
  }
  touchLocked(process, now);
}

// Inlined into both record()s: the call and its saved registers are a fair
// share of a hit's cost.
[[gnu::always_inline]] inline void Monitor::recordLocked(uint64_t bytes, bool outbound,
                                                         const Tuple& tuple, uint64_t hash,
                                                         const Instant& now) {
  // Nearly every packet is found in the shortcut slots; only a miss searches
  // the tables.
  if (CountedAt* c = countingSlotLocked(hash, tuple)) [[likely]] {
    // The flow's Last is set once per instant (the coarse clock moves every
    // few milliseconds), not once per packet.
    if (c->instant != uint16_t(packetSerial_)) {
      c->instant = uint16_t(packetSerial_);
      if (flow* known = countedFlowLocked(*c)) known->Last = now;
    }
    countLocked(*c->process, *c->counted, bytes, outbound, now);
    return;
  }
  recordMissLocked(bytes, outbound, tuple, hash, now);
}

void Monitor::keepCountedLocked(uint64_t hash, const Tuple& tuple, flow* known, const Place& place) {
  const size_t set = size_t(hash) % kCountedAtSets;
  CountedAt* ways = &countedAt_[2 * set];
  size_t way = ways[0].recentWay ^ 1;
  for (size_t w = 0; w < 2; ++w) {
    if (ways[w].tuple == tuple) way = w;  // its own slot, even one that no longer holds
  }
  CountedAt& slot = ways[way];
  slot.tuple = tuple;
  slot.process = place.process;
  slot.counted = &place.process->Peers.atIndex(place.peer);
  slot.epoch = slotEpoch_;
  slot.instant = uint16_t(packetSerial_);  // a flow's Last was just set to the packet's instant
  countedFlows_[2 * set + way] = known;
  ways[0].recentWay = way;
}

Process& Monitor::processLocked(const Identity& owner) {
  auto p = fields_.processes.find(owner.Key);
  if (p == fields_.processes.end()) {
    Process fresh;
    fresh.Key = owner.Key;
    fresh.PID = owner.PID;
    fresh.Name = owner.Name;
    fresh.Path = owner.Path;
    p = fields_.processes.emplace(owner.Key, std::move(fresh)).first;
  }
  return p->second;
}

size_t Monitor::peerLocked(Process& process, const IpAddress& remote) {
  char text[48];
  std::string_view key = kPeerUnresolved;
  if (remote.valid()) key = std::string_view(text, remote.writeText(text));
  size_t at = process.Peers.indexOf(key);
  if (at == PeerTable::npos) {
    // The overflow entry may be the 101st: the test counts it too.
    if (process.Peers.size() >= kMaxPeers) key = kPeerOverflow;
    process.copySlot = Process::kNoCopy;
    const Bytes* first = process.Peers.empty() ? nullptr : &process.Peers.atIndex(0);
    auto entry = process.Peers.try_emplace(key).first;
    at = size_t(entry - process.Peers.begin());
    // The slots point at peer entries: a table that grew moved them.
    if (first != nullptr && first != &process.Peers.atIndex(0)) bumpLocked(slotsVersion_);
  }
  return at;
}

Monitor::Place Monitor::flowPlaceLocked(flow& known, const Tuple& tuple, const Instant& now) {
  known.Last = now;
  // Records and peer entries are never removed while the generation holds,
  // and a flow's remote address never changes, so the process and peer
  // entry found for its first packet stay the right ones.
  if (known.generation != generation_) {
    known.process = &processLocked(known.ID);
    known.peer = peerLocked(*known.process, tuple.Remote);
    known.generation = generation_;
  }
  return Place{known.process, known.peer};
}

Monitor::Place Monitor::placeLocked(const Tuple& tuple, const Instant& now, bool mayWait) {
  if (auto f = fields_.flows.find(tuple); f != fields_.flows.end()) {
    dropCountedLocked(tuple);  // its Last is set here to an instant the slot does not know
    return flowPlaceLocked(f->second, tuple, now);
  }
  return unflowedPlaceLocked(tuple, TupleHash{}(tuple), now, mayWait);
}

Monitor::Place Monitor::unflowedPlaceLocked(const Tuple& tuple, uint64_t hash, const Instant& now,
                                            bool mayWait) {
  // Built with each new table; again after a change in place through locked().
  if (seedIndexVersion_ != seedsVersion_) {
    seedIndex_.build(fields_.seeds);
    seedIndexVersion_ = seedsVersion_;
  }
  const Identity* owner = ownedSeed(seedIndex_, tuple);
  if (owner == nullptr && tuple.Proto == 17) {
    // UDP rows of the owner tables carry only the local end of a socket.
    Tuple local = tuple;
    local.Remote = IpAddress();
    local.RP = 0;
    owner = ownedSeed(seedIndex_, local);
    if (owner == nullptr) {
      local.Local = IpAddress::unspecified(tuple.Local.isV4());
      owner = ownedSeed(seedIndex_, local);
    }
  }
  if (owner == nullptr && holding_ && HeldPackets::mayWait(tuple)) {
    if (mayWait && !held_.givenUp(tuple)) return Place{};
    // Its wait is over: later packets are counted at once, through the slot.
    held_.markGivenUp(tuple, now.mono);
  }
  Process* process = &processLocked(owner ? *owner : unattributed());
  const Place place{process, peerLocked(*process, tuple.Remote)};
  keepCountedLocked(hash, tuple, nullptr, place);
  return place;
}

void Monitor::addLocked(const Place& place, const Bytes& bytes, const Instant& now) {
  Process& process = *place.process;
  Bytes& counted = process.Peers.atIndex(place.peer);
  process.copySlot = Process::kNoCopy;
  process.Up += bytes.Up;
  counted.Up += bytes.Up;
  fields_.total.Up += bytes.Up;
  process.Down += bytes.Down;
  counted.Down += bytes.Down;
  fields_.total.Down += bytes.Down;
  touchLocked(process, now);
}

void Monitor::recordMissLocked(uint64_t bytes, bool outbound, const Tuple& tuple, uint64_t hash,
                               const Instant& now) {
  Place place;
  if (auto f = fields_.flows.find(tuple); f != fields_.flows.end()) {
    place = flowPlaceLocked(f->second, tuple, now);
    keepCountedLocked(hash, tuple, &f->second, place);
  } else {
    place = unflowedPlaceLocked(tuple, hash, now, true);
    if (place.process == nullptr) {
      held_.hold(tuple, bytes, outbound, now.mono, released_);
      if (!released_.empty()) countReleasedLocked(now);
      return;
    }
  }
  countLocked(*place.process, place.process->Peers.atIndex(place.peer), bytes, outbound, now);
}

void Monitor::countReleasedLocked(const Instant& now) {
  // Counted under whatever owner is known now; unattributed if none is.
  for (const auto& [tuple, held] : released_) addLocked(placeLocked(tuple, now, false), held.bytes, now);
  released_.clear();
}

void Monitor::expireHeldLocked(const Instant& now) {
  if (held_.empty()) return;
  held_.takeExpired(now.mono, released_);
  if (!released_.empty()) countReleasedLocked(now);
}

void Monitor::record(uint64_t bytes, bool outbound, const Tuple& tuple) {
  // The slot's line is on its way while the lock is taken.
  const uint64_t hash = TupleHash{}(tuple);
  prefetchSlot(hash);
  MutexLock lock(mu);
  const Instant now = packetNowLocked();
  if (!held_.empty()) expireHeldLocked(now);
  recordLocked(bytes, outbound, tuple, hash, now);
}

void Monitor::record(std::span<const CapturedPacket> packets) {
  MutexLock lock(mu);
  Instant now = packetNowLocked();
  expireHeldLocked(now);
  // Each packet's slot is fetched while the one before is counted.
  uint64_t hash = packets.empty() ? 0 : TupleHash{}(packets[0].tuple);
  for (size_t i = 0; i < packets.size(); ++i) {
    const uint64_t next = i + 1 < packets.size() ? TupleHash{}(packets[i + 1].tuple) : 0;
    if (i + 1 < packets.size()) prefetchSlot(next);
    const CapturedPacket& p = packets[i];
    recordLocked(p.bytes, p.outbound, p.tuple, hash, now);
    hash = next;
  }
}

void Monitor::holdUnownedPackets() {
  MutexLock lock(mu);
  holding_ = true;
}

void Monitor::releaseHeld() {
  MutexLock lock(mu);
  Instant now = clock_.now();
  held_.takeAll(released_);
  countReleasedLocked(now);
}

}  // namespace fm
