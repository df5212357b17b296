// Random runs of packets, flow events, seed tables, samples and time, each
// checked against a plain reading of the counting rules: a table search per
// packet, nothing remembered between packets. Whatever the Monitor keeps to
// go faster must give the same figures.
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>
#include <vector>

#include "support/monitor_fixture.h"

namespace fm::test {
namespace {

// A deleted flow stays in the table and still owns its packets until a sample expires it; its age
// is counted from last, which both packets and a matching deletion move.
struct ModelFlow {
  Identity id;
  MonoTime last;
  bool deleted = false;
};

struct ModelProcess {
  Identity id;
  uint64_t up = 0, down = 0;
  std::map<std::string, Bytes> peers;
  std::string last;
};

// The rules, read directly.
struct Model {
  std::map<std::string, ModelFlow> flows;  // by tuple text
  std::map<std::string, Identity> seeds;
  std::map<std::string, ModelProcess> processes;
  Bytes total;
};

// The two address kinds end the key so that addresses which print alike but differ in kind stay
// separate entries.
std::string keyOf(const Tuple& t) {
  return t.Local.text() + "|" + std::to_string(t.LP) + "|" + t.Remote.text() + "|" +
         std::to_string(t.RP) + "|" + std::to_string(t.Proto) + "|" +
         std::to_string(int(t.Local.kind())) + std::to_string(int(t.Remote.kind()));
}

// An ambiguous seed counts as no seed, so the caller goes on to its next, wider key. The pointer
// is into m.seeds and is good until that map is changed.
const Identity* ownedSeed(const Model& m, const Tuple& t) {
  auto it = m.seeds.find(keyOf(t));
  if (it == m.seeds.end() || it->second.Key == kAmbiguousKey) return nullptr;
  return &it->second;
}

// The owner is looked up from narrow to wide: a flow, the exact seed, then for UDP (protocol 17)
// the local socket with no remote, then the same port on the unspecified address of that family.
// If none matches, the bytes go to the unknown process.
void modelRecord(Model& m, uint64_t bytes, bool outbound, const Tuple& t, const Instant& now,
                 Clock& clock) {
  Identity owner{kUnknownKey, 0, kUnknownName, kUnknownPath};
  if (auto f = m.flows.find(keyOf(t)); f != m.flows.end()) {
    // Last moves for a deleted flow too, without clearing deleted, so a late packet postpones its
    // expiry.
    f->second.last = now.mono;
    owner = f->second.id;
  } else if (const Identity* exact = ownedSeed(m, t)) {
    owner = *exact;
  } else if (t.Proto == 17) {
    Tuple local = t;
    local.Remote = IpAddress();
    local.RP = 0;
    const Identity* found = ownedSeed(m, local);
    if (found == nullptr) {
      local.Local = IpAddress::unspecified(t.Local.isV4());
      found = ownedSeed(m, local);
    }
    if (found) owner = *found;
  }
  auto [p, made] = m.processes.try_emplace(owner.Key);
  // The identity is set once, when the record is made. If 100:1 is first counted as app0, a later
  // packet owned by 100:1 under the name renamed adds to the same record and leaves app0 in place.
  if (made) p->second.id = owner;
  ModelProcess& process = p->second;
  std::string peer = t.Remote.valid() ? t.Remote.text() : kPeerUnresolved;
  // Peers already listed keep their own entries when the table is full; new ones share
  // kPeerOverflow. That entry is itself added past the limit, so a table can hold kMaxPeers + 1
  // entries.
  if (process.peers.count(peer) == 0 && process.peers.size() >= kMaxPeers) peer = kPeerOverflow;
  // The entry is created even when bytes is 0, so an empty packet still lists its peer and can use
  // up a place.
  Bytes& counted = process.peers[peer];
  (outbound ? process.up : process.down) += bytes;
  (outbound ? counted.Up : counted.Down) += bytes;
  (outbound ? m.total.Up : m.total.Down) += bytes;
  process.last = stampText(clock.local(now.wall));
}

// A failed ASSERT leaves just this function, so the caller has to check for a fatal failure
// itself. Sizes are compared before the entries, so walking one side is enough to find extras on
// the other.
void expectSame(const Model& model, MonitorFixture& m, int step) {
  Monitor::Fields f = m.fields();
  ASSERT_EQ(f.total, model.total) << "step " << step;
  ASSERT_EQ(f.processes.size(), model.processes.size()) << "step " << step;
  for (const auto& [key, want] : model.processes) {
    const Process& got = f.processes.at(key);
    ASSERT_EQ(got.PID, want.id.PID) << key;
    ASSERT_EQ(got.Name, want.id.Name) << key;
    ASSERT_EQ(got.Path, want.id.Path) << key;
    ASSERT_EQ(got.Up, want.up) << key << " step " << step;
    ASSERT_EQ(got.Down, want.down) << key << " step " << step;
    ASSERT_EQ(got.Last, want.last) << key << " step " << step;
    // Copied into an ordered map so that the comparison doesn't depend on the order in which the
    // Monitor keeps its peers.
    std::map<std::string, Bytes> peers(got.Peers.begin(), got.Peers.end());
    ASSERT_EQ(peers, want.peers) << key << " step " << step;
  }
  ASSERT_EQ(f.flows.size(), model.flows.size()) << "step " << step;
  for (const auto& [tuple, got] : f.flows) {
    const ModelFlow& want = model.flows.at(keyOf(tuple));
    ASSERT_EQ(got.ID, want.id) << keyOf(tuple);
    ASSERT_EQ(got.Deleted, want.deleted) << keyOf(tuple);
    ASSERT_EQ(got.Last.mono, want.last) << keyOf(tuple) << " step " << step;
  }
}

class RandomRun {
 public:
  explicit RandomRun(uint32_t seed) : rng_(seed) {
    const IpAddress locals[] = {ip("192.0.2.5"), ip("192.0.2.6"), ip("2001:db8::5")};
    // Enough remote addresses to fill a peer table past its limit.
    for (int i = 0; i < 150; ++i) {
      remotes4_.push_back(IpAddress::v4(198, 51, uint8_t(i / 100), uint8_t(i % 100)));
      remotes6_.push_back(ip(("2001:db8:1::" + std::to_string(i + 1)).c_str()));
    }
    // With three local addresses and eight local ports, many tuples share a local socket, so one
    // wide seed can own packets of several of them.
    for (int i = 0; i < 400; ++i) pool_.push_back(freshTuple(locals[pick(3)]));
    Tuple unreadable;
    unreadable.Proto = 255;
    pool_.push_back(unreadable);
    for (uint32_t i = 0; i < 6; ++i) {
      owners_.push_back(owner(std::to_string(100 + i) + ":1", 100 + i, "app" + std::to_string(i)));
    }
    // The same key under another name: a record keeps what it was made with.
    owners_.push_back(owner("100:1", 100, "renamed"));
  }

  // Which of the rules' corners the run reached.
  struct Reached {
    bool overflow = false, flowOwner = false, seedOwner = false;
  };

  // Each step does one random action on the Monitor and, where it affects the figures, the same on
  // the model. The clock is advanced in a branch of its own, so a packet or event is applied to
  // both sides at the same instant.
  Reached go(int steps) {
    m_.monitor->captureStarted();
    for (int step = 0; step < steps; ++step) {
      const size_t what = pick(100);
      if (what < 70) {
        const Tuple& t = pool_[pick(pool_.size())];
        const uint64_t bytes = pick(1500);
        const bool outbound = pick(2) == 0;
        m_.monitor->record(bytes, outbound, t);
        modelRecord(model_, bytes, outbound, t, m_.clock.now(), m_.clock);
      } else if (what < 78) {
        const Tuple& t = pool_[pick(pool_.size())];
        const Identity& id = owners_[pick(owners_.size())];
        m_.monitor->flowEstablished(t, id);
        // A new event replaces the whole entry: it can change the owner and it revives a flow
        // marked deleted.
        model_.flows[keyOf(t)] = ModelFlow{id, m_.clock.now().mono, false};
      } else if (what < 83) {
        const Tuple& t = pool_[pick(pool_.size())];
        // Half the deletions name a process from 100 to 105, which may or may not own the flow;
        // the other half name 7, which no owner has, and must change nothing.
        const uint32_t pid = pick(2) == 0 ? 100 + uint32_t(pick(6)) : 7;
        m_.monitor->flowDeleted(t, pid);
        if (auto f = model_.flows.find(keyOf(t)); f != model_.flows.end() && f->second.id.PID == pid) {
          f->second.deleted = true;
          f->second.last = m_.clock.now().mono;
        }
      } else if (what < 86) {
        replaceSeeds();
      } else if (what < 94) {
        // Half the advances are below 40 ms and can be zero, so packets fall both in the same
        // instant and in later ones.
        m_.clock.advance(std::chrono::milliseconds(pick(2) == 0 ? pick(40) : pick(3000)));
      } else if (what < 98) {
        m_.monitor->sample();
        const MonoTime now = m_.clock.now().mono;
        // The model expires flows here alone, as part of a sample. The limits are strict: a
        // deleted flow exactly 5 s old stays until a later sample.
        std::erase_if(model_.flows, [&](const auto& e) {
          const auto age = now - e.second.last;
          return (e.second.deleted && age > std::chrono::seconds(5)) || age > std::chrono::hours(24);
        });
      } else {
        // An inspection that may change the tables: every shortcut starts afresh.
        m_.monitor->locked([](Monitor::Fields&) {});
      }
      if (step % 50 == 0 || step == steps - 1) {
        expectSame(model_, m_, step);
        if (::testing::Test::HasFatalFailure()) return {};
      }
    }
    // Judged from the tables as they stand at the end: a known process must share its key with a
    // flow or seed still present.
    Reached reached;
    for (const auto& [key, p] : model_.processes) {
      reached.overflow |= p.peers.count(kPeerOverflow) == 1;
      if (key == kUnknownKey) continue;
      for (const auto& [t, f] : model_.flows) reached.flowOwner |= f.id.Key == key;
      for (const auto& [t, id] : model_.seeds) reached.seedOwner |= id.Key == key;
    }
    return reached;
  }

 private:
  // Gives 0 to n - 1. n must be at least 1, since n - 1 would wrap around for 0.
  size_t pick(size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng_); }

  Tuple freshTuple(const IpAddress& local) {
    Tuple t;
    t.Local = local;
    t.LP = uint16_t(5000 + pick(8));
    const auto& remotes = local.isV4() ? remotes4_ : remotes6_;
    // About one tuple in twenty has no remote address, which leads to the kPeerUnresolved entry.
    t.Remote = pick(20) == 0 ? IpAddress() : remotes[pick(remotes.size())];
    t.RP = uint16_t(pick(2) == 0 ? 53 : 443);
    t.Proto = pick(2) == 0 ? 6 : 17;
    return t;
  }

  // Builds 0 to 11 seeds, so a replacement can also empty the table. A key drawn twice keeps its
  // last identity.
  void replaceSeeds() {
    SeedTable seeds;
    const size_t n = pick(12);
    for (size_t i = 0; i < n; ++i) {
      const Tuple& t = pool_[pick(pool_.size())];
      Tuple key = t;
      switch (pick(3)) {
        case 0: break;  // the exact key
        case 1: key = udpSocket(t.Local, t.LP); break;
        default: key = udpSocket(IpAddress::unspecified(t.Local.isV4()), t.LP); break;
      }
      Identity id = pick(5) == 0 ? Identity{kAmbiguousKey, 0, "", ""} : owners_[pick(owners_.size())];
      seeds[key] = id;
    }
    model_.seeds.clear();
    // The model copies the finished table, after duplicates have been settled, and must do so
    // before the move below gives it away.
    for (const auto& [t, id] : seeds) model_.seeds[keyOf(t)] = id;
    m_.monitor->replaceSeeds(std::move(seeds));
  }

  std::mt19937 rng_;
  MonitorFixture m_;
  Model model_;
  std::vector<IpAddress> remotes4_, remotes6_;
  std::vector<Tuple> pool_;
  std::vector<Identity> owners_;
};

TEST(RecordRules, RandomRunsCountAsTheRulesSay) {
  // Fixed seeds: the same runs on every platform and every time.
  RandomRun::Reached all;
  for (uint32_t seed : {1u, 2u, 3u, 20260307u, 77u, 4242u}) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    const RandomRun::Reached r = RandomRun(seed).go(6000);
    if (HasFatalFailure()) return;
    // Corners are gathered over all the seeds, so a single run need not reach each of them.
    all.overflow |= r.overflow;
    all.flowOwner |= r.flowOwner;
    all.seedOwner |= r.seedOwner;
  }
  // The runs reached a full peer table, and owners from flows and from seeds.
  EXPECT_TRUE(all.overflow && all.flowOwner && all.seedOwner);
}

}  // namespace
}  // namespace fm::test
