// The single object that holds the current day's traffic accounting.
#pragma once

#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "annotated_mutex.h"
#include "clock.h"
#include "day_names.h"
#include "held_packets.h"
#include "seed_index.h"
#include "records.h"
#include "result.h"
#include "state.h"

namespace fm {

// One captured packet as the accounting sees it.
struct CapturedPacket {
  uint64_t bytes = 0;
  bool outbound = false;
  Tuple tuple;
};

class Monitor {
 public:
  // Everything guarded by mu.
  struct Fields {
    ProcessTable processes;
    FlowTable flows;
    SeedTable seeds;
    std::string day;
    double seconds = 0;
    Bytes total;
    Bytes previous;
    std::vector<Point> history;
    std::string status;
    std::vector<std::string> errors;
    Instant started;
    Instant tick;
    bool active = false;
  };

  static constexpr size_t kMaxErrors = 8;
  static constexpr size_t kMaxHistory = 120;

  // Makes the Monitor for the day files in dir and restores today's file.
  // The clock must outlive the Monitor.
  static std::unique_ptr<Monitor> newMonitor(std::string dir, Clock& clock);

  // Counts one captured packet (the whole IP packet's length).
  void record(uint64_t bytes, bool outbound, const Tuple& tuple) EXCLUDES(mu);
  // Counts a batch of packets under one lock and one clock reading.
  void record(std::span<const CapturedPacket> packets) EXCLUDES(mu);
  // From now on a packet that no table explains, of a connection not met
  // before, waits briefly for its owner instead of being counted as
  // unattributed at once (see HeldPackets). For captures whose connection
  // events can come after the connection's first packets.
  void holdUnownedPackets() EXCLUDES(mu);
  // Counts every waiting packet now, under the owner known by now.
  void releaseHeld() EXCLUDES(mu);
  // The once-a-second sample: rates, history, monitored seconds, flow expiry.
  void sample() EXCLUDES(mu);
  State snapshot() EXCLUDES(mu);
  // The same without the records' peers (each Peers empty): for a caller
  // that judges totals every second, at a fraction of the copying.
  State snapshotWithoutPeers() EXCLUDES(mu);
  // The Day a snapshot would have, without copying the figures.
  std::string day() EXCLUDES(mu) {
    MutexLock lock(mu);
    return fields_.day;
  }
  // The caller holds mu.
  State snapshotLocked() REQUIRES(mu);
  // Writes a fresh snapshot as the current day's file.
  Status save() EXCLUDES(mu);
  // Writes the given state as the file of its day; takes no lock.
  Status writeState(const State& state) const;
  // Starts a new day when the local date has changed.
  void rollover() EXCLUDES(mu);
  void error(std::string_view message) EXCLUDES(mu);
  void setStatus(std::string_view text) EXCLUDES(mu);

  // Names read from the traffic. An address's latest name (a DNS answer);
  // a connection's own name (a TLS or QUIC hello), which names the pair of
  // the process its packets are counted under and the remote address, and
  // the address too. Report a connection's name after recording the packet
  // that carried it. Names that are not host names are dropped.
  void nameAddress(const IpAddress& remote, std::string_view name) EXCLUDES(mu);
  void nameConnection(const Tuple& tuple, std::string_view name) EXCLUDES(mu);
  struct DayNamesCopy {
    std::string day;
    DayNames names;
  };
  DayNamesCopy names() EXCLUDES(mu);
  // Writes the names as the names file of their day; nothing when there
  // are none. Takes no lock.
  Status writeNames(const DayNamesCopy& names) const;

  // Short updates made by the capture side.
  void replaceSeeds(SeedTable seeds) EXCLUDES(mu);
  void flowEstablished(const Tuple& tuple, Identity owner) EXCLUDES(mu);
  void flowDeleted(const Tuple& tuple, uint32_t pid) EXCLUDES(mu);
  // The flows table holds the connection with that process as its owner.
  bool flowOwnedBy(const Tuple& tuple, uint32_t pid) EXCLUDES(mu);
  void captureStarted() EXCLUDES(mu);  // active true, tick now
  void captureBroken() EXCLUDES(mu);   // active false

  const std::string& dir() const { return dir_; }
  Clock& clock() const { return clock_; }

  // Runs f on the guarded fields with mu held; for inspection and tests.
  // f may change the tables, so every shortcut starts afresh.
  template <class F>
  decltype(auto) locked(F&& f) EXCLUDES(mu) {
    MutexLock lock(mu);
    ++generation_;
    ++seedsVersion_;
    ++flowsVersion_;
    slotEpoch_ = slotEpochOfLocked();
    copies_.clear();
    copySources_.clear();
    return f(fields_);
  }

  Monitor(std::string dir, Clock& clock);  // use newMonitor
  Monitor(const Monitor&) = delete;
  Monitor& operator=(const Monitor&) = delete;

 private:
  // The figures without the process records, and the records as shared
  // copies: only records changed since the last copy are copied under mu,
  // and the caller makes the State's own copies after unlocking.
  struct Copy {
    State head;
    std::vector<std::shared_ptr<const Process>> processes;
  };
  Copy copyLocked() REQUIRES(mu);
  static State stateOf(Copy copy, bool withPeers = true);
  // Takes over the figures of the day file for day into the (empty) day; mu
  // held. A file that exists but cannot be used is set aside and reported.
  void restoreDayLocked(const std::string& day) REQUIRES(mu);
  void appendErrorLocked(std::string message, bool dropRepeat) REQUIRES(mu);
  // Moves an unusable file of today out of the way and says where it went.
  void setAsideLocked(const std::string& path, const char* movedText, const char* failedText)
      REQUIRES(mu);
  void restoreNamesLocked(const std::string& day) REQUIRES(mu);
  // The key of the process that the tuple's packets were last counted
  // under, or empty.
  std::string countedKeyLocked(const Tuple& tuple) REQUIRES(mu);
  // Connection names whose packets were not counted yet when the name came.
  void namePendingLocked(const Instant& now) REQUIRES(mu);
  // Sets the stamp text and the bounds of its second to those of wall.
  void restampLocked(WallTime wall) REQUIRES(mu);
  // The instant for the per-packet path from one clock read: the wall
  // reading, and the monotonic one derived from it while the wall clock
  // keeps step with it (read afresh when it does not, and each second).
  Instant packetNowLocked() REQUIRES(mu);
  // The same for a reading other than the last packet's.
  [[gnu::noinline]] Instant packetNowAfreshLocked(WallTime wall) REQUIRES(mu);
  // Last of the process, rewritten only when the second changes.
  void touchLocked(Process& process, const Instant& now) REQUIRES(mu);

  Process& processLocked(const Identity& owner) REQUIRES(mu);
  size_t peerLocked(Process& process, const IpAddress& remote) REQUIRES(mu);
  // Where a packet of the tuple is counted; no process when it is to wait.
  struct Place {
    Process* process = nullptr;
    size_t peer = 0;
  };
  Place placeLocked(const Tuple& tuple, const Instant& now, bool mayWait) REQUIRES(mu);
  Place flowPlaceLocked(flow& known, const Tuple& tuple, const Instant& now) REQUIRES(mu);
  // The seeds and the wait, for a tuple not in flows; hash is the tuple's.
  Place unflowedPlaceLocked(const Tuple& tuple, uint64_t hash, const Instant& now, bool mayWait) REQUIRES(mu);
  void addLocked(const Place& place, const Bytes& bytes, const Instant& now) REQUIRES(mu);
  void countLocked(Process& process, Bytes& counted, uint64_t bytes, bool outbound, const Instant& now)
      REQUIRES(mu);
  void recordLocked(uint64_t bytes, bool outbound, const Tuple& tuple, uint64_t hash,
                    const Instant& now) REQUIRES(mu);
  // Starts loading the tuple's slot set; safe without the lock, as the
  // slots never move.
  void prefetchSlot(uint64_t hash) const {
    __builtin_prefetch(slotsAt_ + 2 * (size_t(hash) % kCountedAtSets));
  }
  // The packets that the shortcut slots do not explain.
  void recordMissLocked(uint64_t bytes, bool outbound, const Tuple& tuple, uint64_t hash,
                        const Instant& now) REQUIRES(mu);
  void countReleasedLocked(const Instant& now) REQUIRES(mu);
  void expireHeldLocked(const Instant& now) REQUIRES(mu);
  void releaseOwnedLocked(const Instant& now) REQUIRES(mu);
  std::string dayOf(const Instant& t) const;

  Mutex mu;
  Fields fields_ GUARDED_BY(mu);
  const std::string dir_;
  Clock& clock_;
  // Bumped whenever process records may have moved or been replaced, which
  // invalidates the process and peer shortcuts kept in flows.
  uint64_t generation_ GUARDED_BY(mu) = 1;
  // Bumped whenever the seeds change; the seeds index and the cache below
  // hold for one version only.
  uint64_t seedsVersion_ GUARDED_BY(mu) = 1;
  SeedIndex seedIndex_ GUARDED_BY(mu);  // over fields_.seeds
  uint64_t seedIndexVersion_ GUARDED_BY(mu) = 0;  // the seeds version it was built for
  // Where the packets of a tuple were counted lately, whatever the owner
  // (a flow, a seed or the unattributed record): the process and the
  // counters of its peer entry, and (in countedFlows_, beside) the flow whose
  // Last each packet moves. It spares the per-packet search of the tables.
  // Two ways per set, the one used less recently replaced. A slot holds
  // while the slot epoch it was made in holds: the epoch grows with every
  // change that may move or remove what a slot points at (records, peer
  // entries, seeds, erased flows; nodes of the tables never move otherwise).
  // One cache line per slot, and the peer's counters pointed at directly:
  // reaching them through the record would put a third dependent load
  // before the first addition.
  struct alignas(64) CountedAt {
    Tuple tuple;
    Process* process = nullptr;
    Bytes* counted = nullptr;  // the process's entry for the tuple's peer
    // 47 bits of epoch (39 of them the owners') outlast any run: it grows a few
    // times a second.
    uint64_t epoch : 47 = 0;  // 0 never holds
    // In a set's first slot: the way of the set used last (the other is
    // replaced first). Kept here, not in an array of its own, so a hit
    // touches no line but its slots'.
    uint64_t recentWay : 1 = 0;
    // The packet instant (low bits of packetSerial_) its flow's Last was
    // last set to through this slot. While the slot holds, nothing else
    // sets that Last (whatever does drops the slot), so a hit in the same
    // instant leaves the flow alone: its line is not even loaded.
    uint64_t instant : 16 = 0;
  };
  static_assert(sizeof(CountedAt) == 64);
  // The sum of the owner counters grows whenever any of them does; it makes
  // the upper bits, which say whether a slot's process still holds, and
  // slotsVersion_ is added on, which changes the lower bits too: whether
  // its peer counters and instant hold. slotsVersion_ carries into the
  // upper bits every 256 bumps, so the lower bits never name two versions.
  static constexpr unsigned kSlotsVersionBits = 8;
  uint64_t slotEpochOfLocked() const REQUIRES(mu) {
    return (((generation_ + seedsVersion_ + flowsVersion_) << kSlotsVersionBits) + slotsVersion_) &
           ((uint64_t(1) << 47) - 1);
  }
  // Bumps one of the four versions and the epoch made of them, which every
  // packet reads as it stands rather than adding it up anew.
  void bumpLocked(uint64_t& version) REQUIRES(mu) {
    ++version;
    slotEpoch_ = slotEpochOfLocked();
  }
  // Sparse on purpose: with a few thousand tuples in use, a set that three
  // of them share makes all three miss on every packet (two ways, least
  // recent replaced), and a miss costs several times a hit.
  static constexpr size_t kCountedAtSets = 8192;
  std::vector<CountedAt> countedAt_ GUARDED_BY(mu) = std::vector<CountedAt>(2 * kCountedAtSets);
  std::vector<flow*> countedFlows_ GUARDED_BY(mu) = std::vector<flow*>(2 * kCountedAtSets);
  // Where the slots are, for prefetching before the lock is taken: set once.
  const CountedAt* const slotsAt_ = countedAt_.data();
  uint64_t flowsVersion_ GUARDED_BY(mu) = 1;  // bumped when entries of flows are erased
  // Bumped for the slots' own reasons: a record's peer table grew and its
  // entries moved, or the packet instants' serial wrapped in 16 bits.
  uint64_t slotsVersion_ GUARDED_BY(mu) = 1;
  // slotEpochOfLocked() of the versions above, kept by bumpLocked.
  uint64_t slotEpoch_ GUARDED_BY(mu) = slotEpochOfLocked();
  // Counts the distinct instants packetNowLocked has given, the last one
  // being lastPacket_.
  uint64_t packetSerial_ GUARDED_BY(mu) = 0;
  Instant lastPacket_ GUARDED_BY(mu){};
  // What packetNowLocked derives from: lastPacket_.mono is always its wall
  // reading less wallMinusMono_, within a second of anchorMono_.
  MonoTime anchorMono_ GUARDED_BY(mu){};
  MonoTime::duration wallMinusMono_ GUARDED_BY(mu){};
  // The slot whose process the tuple's packets were last counted under, or
  // null; its counters and instant hold only if it is also the tuple's
  // counting slot, which a packet may take as it stands.
  CountedAt* countedAtLocked(uint64_t hash, const Tuple& tuple) REQUIRES(mu);
  CountedAt* countingSlotLocked(uint64_t hash, const Tuple& tuple) REQUIRES(mu);
  template <unsigned kShift>
  CountedAt* findCountedLocked(uint64_t hash, const Tuple& tuple) REQUIRES(mu);
  // Keeps where the tuple's packets are counted, in its own slot, else in
  // the less recent way of its set.
  void keepCountedLocked(uint64_t hash, const Tuple& tuple, flow* known, const Place& place)
      REQUIRES(mu);
  // The flow a slot's packets move the Last of, or null.
  flow* countedFlowLocked(const CountedAt& c) REQUIRES(mu) {
    return countedFlows_[size_t(&c - countedAt_.data())];
  }
  // Makes the tuple's slot no longer hold: for a change that the slot
  // would not see (a new owner, a Last set by other means).
  void dropCountedLocked(const Tuple& tuple) REQUIRES(mu) {
    if (CountedAt* c = countedAtLocked(TupleHash{}(tuple), tuple)) c->epoch = 0;
  }

  // Packets waiting for their connection's owner; used only once enabled.
  HeldPackets held_ GUARDED_BY(mu);
  bool holding_ GUARDED_BY(mu) = false;
  HeldPackets::Released released_ GUARDED_BY(mu);  // scratch for released packets
  // The record copies of the last copyLocked, by each record's copySlot,
  // and the record each was made from (a slot is checked, not trusted).
  std::vector<std::shared_ptr<const Process>> copies_ GUARDED_BY(mu);
  std::vector<const Process*> copySources_ GUARDED_BY(mu);
  DayNames names_ GUARDED_BY(mu);
  struct PendingName {
    Tuple tuple;
    std::string name;
    MonoTime since;
  };
  static constexpr size_t kMaxPendingNames = 1024;
  std::vector<PendingName> pendingNames_ GUARDED_BY(mu);
  // Stamp text cache for the per-packet path: texts have whole seconds.
  // stampCache_ is the text of second stampSecond_, which spans
  // [stampFrom_, stampUntil_) on the wall clock; empty at first.
  int64_t stampSecond_ GUARDED_BY(mu) = INT64_MIN;
  std::string stampCache_ GUARDED_BY(mu);
  WallTime stampFrom_ GUARDED_BY(mu) = WallTime::max();
  WallTime stampUntil_ GUARDED_BY(mu) = WallTime::min();
};

// Inline: every packet looks here first.
template <unsigned kShift>
inline Monitor::CountedAt* Monitor::findCountedLocked(uint64_t hash, const Tuple& tuple) {
  const size_t set = size_t(hash) % kCountedAtSets;
  const uint64_t epoch = slotEpoch_ >> kShift;
  CountedAt* ways = &countedAt_[2 * set];
  for (size_t way = 0; way < 2; ++way) {
    CountedAt& c = ways[way];
    if (c.epoch >> kShift == epoch && c.tuple == tuple) {
      // Stored only on a change, for the same reason as a flow's Last.
      if (ways[0].recentWay != way) ways[0].recentWay = way;
      return &c;
    }
  }
  return nullptr;
}

inline Monitor::CountedAt* Monitor::countedAtLocked(uint64_t hash, const Tuple& tuple) {
  return findCountedLocked<kSlotsVersionBits>(hash, tuple);
}

inline Monitor::CountedAt* Monitor::countingSlotLocked(uint64_t hash, const Tuple& tuple) {
  return findCountedLocked<0>(hash, tuple);
}

}  // namespace fm
