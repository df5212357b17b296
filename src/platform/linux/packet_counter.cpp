#include "platform/linux/packet_counter.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "core/packet.h"
#include "platform/linux/cooked_frame.h"

namespace fm {

namespace {

constexpr size_t kFirstCapacity = 64;

}  // namespace

size_t SettledFlows::indexOf(const Tuple& tuple, uint64_t hash) const {
  // Never more than half full: every probe ends at a free slot.
  const size_t mask = slots_.size() - 1;
  size_t i = size_t(hash) & mask;
  while (slots_[i].used && !(slots_[i].hash == hash && sameKey(slots_[i].tuple, tuple))) {
    i = (i + 1) & mask;
  }
  return i;
}

const SettledFlows::Time* SettledFlows::find(const Tuple& tuple, uint64_t hash) const {
  if (used_ == 0) return nullptr;
  const Slot& s = slots_[indexOf(tuple, hash)];
  return s.used ? &s.when : nullptr;
}

void SettledFlows::set(const Tuple& tuple, uint64_t hash, Time when) {
  if (2 * (used_ + 1) > slots_.size()) {
    rebuild(std::max(kFirstCapacity, 2 * slots_.size()), Time::min());
  }
  Slot& s = slots_[indexOf(tuple, hash)];
  if (!s.used) {
    s = Slot{hash, tuple, when, true};
    ++used_;
  }
  s.when = when;
}

void SettledFlows::forget(Time settledBy) {
  size_t kept = 0;
  for (const Slot& s : slots_) kept += s.used && s.when > settledBy;
  if (kept == used_) return;
  // An emptied slot would cut the probes that run across it short, so the
  // entries that stay are laid out anew; the table shrinks with them.
  rebuild(std::max(kFirstCapacity, std::bit_ceil(2 * kept + 1)), settledBy);
}

void SettledFlows::rebuild(size_t capacity, Time keepAfter) {
  std::vector<Slot> old(capacity);
  old.swap(slots_);
  used_ = 0;
  for (const Slot& s : old) {
    if (!s.used || s.when <= keepAfter) continue;
    slots_[indexOf(s.tuple, s.hash)] = s;
    ++used_;
  }
}

PacketCounter::PacketCounter(Monitor& monitor, int linkType, OwnerRequests* requests,
                             CaptureNames* names)
    : monitor_(monitor), linkType_(linkType), requests_(requests), names_(names) {
  batch_.reserve(kBatchEntries);
}

void PacketCounter::setNow(Time now) {
  now_ = now;
  ++generation_;  // a settled connection may be due to be asked again
}

bool PacketCounter::plainHeader(const uint8_t* ip, size_t captured, bool outbound,
                                PlainHeader& out) {
  if (captured < 24 || ip[0] != 0x45 || ((ip[6] & 0x1F) | ip[7]) != 0) return false;
  if (ip[9] != 6 && ip[9] != 17) return false;
  std::memcpy(&out.addresses, ip + 12, 8);
  std::memcpy(&out.ports, ip + 20, 4);
  out.protocol = ip[9];
  out.outbound = outbound;
  return true;
}

bool PacketCounter::namesSee(const HeaderSlot& seen, const uint8_t* ip, size_t captured) {
  // A packet of a connection past its hello (or of one without) costs the
  // names side this one test.
  if (seen.names == NameWatch::None) return false;
  // A plain header is 20 bytes: a UDP payload starts at 28.
  return seen.names == NameWatch::Every || (captured > 28 && (ip[28] & 0xc0) == 0xc0);
}

PacketCounter::NameWatch PacketCounter::lookForNames(const ParsedPacket& parsed,
                                                     const uint8_t* ip, size_t captured,
                                                     bool outbound) {
  if (names_ == nullptr) return NameWatch::None;
  const bool hello = names_->look(parsed, ip, captured, outbound);
  const Tuple& t = parsed.tuple;
  if (hello || t.RP == 53) return NameWatch::Every;
  // A TCP connection gets back to the names side only with a new SYN,
  // which never takes the shortcut.
  return t.Proto == 17 && outbound ? NameWatch::LongHeader : NameWatch::None;
}

void PacketCounter::frame(const uint8_t* data, uint32_t caplen, uint32_t wireLength) {
  ++frames_;
  std::optional<CookedPacket> p = decodeCooked(linkType_, data, caplen, wireLength);
  // A packet of no length at all is skipped, as a receive of 0 bytes is.
  if (!p || p->length == 0) return;
  PlainHeader plain;
  HeaderSlot* seen = nullptr;
  if (plainHeader(p->ip, p->captured, p->outbound, plain)) {
    // A header met in this generation: its connection's slot, without a parse.
    uint64_t h = IpAddress::mix(plain.addresses ^ (uint64_t(plain.ports) << 8 | plain.protocol) *
                                                      0x9e3779b97f4a7c15ULL) +
                 plain.outbound;
    seen = &headers_[size_t(h) & (kHeaderSlots - 1)];
    if (seen->generation == generation_ && seen->header == plain) {
      Recent& r = recent_[seen->recent];
      if (r.generation == generation_ && r.epoch == seen->epoch &&
          (requests_ == nullptr || r.settled) && !namesSee(*seen, p->ip, p->captured) &&
          !(plain.protocol == 6 && opensTcpConnection(p->ip, p->captured))) {
        addToKnown(r, p->length, p->outbound);
        return;
      }
    }
  }
  ParsedPacket parsed = parsePacket(p->ip, p->captured, p->outbound);
  if (!parsed.ok) {
    Tuple unknown = unknownPacket(p->ip, p->captured, p->outbound);
    add(p->length, p->outbound, unknown, keyHash(unknown));
    return;
  }
  const NameWatch names = lookForNames(parsed, p->ip, p->captured, p->outbound);
  const bool opens = parsed.tuple.Proto == 6 && opensTcpConnection(p->ip, p->captured);
  countParsed(parsed.tuple, p->length, p->outbound, opens, seen, plain, names);
}

void PacketCounter::counted(const Tuple& tuple, uint64_t bytes, bool outbound) {
  // Packets that open a connection, and those that carry a name, always
  // come as frames.
  countParsed(tuple, bytes, outbound, false, nullptr, PlainHeader{}, NameWatch::None);
}

void PacketCounter::countParsed(const Tuple& t, uint64_t length, bool outbound, bool opens,
                                HeaderSlot* seen, const PlainHeader& plain, NameWatch names) {
  const uint64_t hash = keyHash(t);
  if (requests_ == nullptr) {
    remember(seen, plain, add(length, outbound, t, hash), names);
    return;
  }
  // Most packets are of a connection the batch already counts at once:
  // the look-ups below would give the same answer again.
  Recent* recent = recentOf(t, hash);
  if (recent && recent->settled && !(t.Proto == 6 && opens)) {
    remember(seen, plain, addTo(recent, length, outbound, t, hash), names);
    return;
  }
  if (!waiting_.empty()) {
    if (auto w = waiting_.find(t); w != waiting_.end()) {
      w->second.push_back({length, outbound});
      ++waitingPackets_;
      return;
    }
  }
  const Time* since = settled_.find(t, hash);
  bool settled = since != nullptr && now_ - *since < kSettledFor && !opens;
  if (settled || waitingPackets_ >= kMaxWaitingPackets || !requests_->ask(t)) {
    if (!settled) settled_.set(t, hash, now_);
    Recent& r = add(length, outbound, t, hash);
    r.settled = true;
    remember(seen, plain, r, names);
    return;
  }
  // Its next packets wait too, through waiting_.
  if (recent) recent->settled = false;
  waiting_[t].push_back({length, outbound});
  ++waitingPackets_;
  asked_.emplace_back(now_, t);
}

PacketCounter::Recent* PacketCounter::recentOf(const Tuple& tuple, uint64_t hash) {
  const size_t set = size_t(hash) & (kRecentSets - 1);
  for (size_t way = 0; way < 2; ++way) {
    Recent& r = recent_[2 * set + way];
    if (r.generation != generation_ || r.hash != hash) continue;
    uint32_t any = r.entry[0] != kNoEntry ? r.entry[0] : r.entry[1];
    if (!sameKey(batch_[any].tuple, tuple)) continue;
    recentWay_[set] = uint8_t(way);
    return &r;
  }
  return nullptr;
}

void PacketCounter::addToKnown(Recent& slot, uint64_t bytes, bool outbound) {
  if (slot.entry[outbound] != kNoEntry) {
    batch_[slot.entry[outbound]].bytes += bytes;
    return;
  }
  Tuple tuple = batch_[slot.entry[!outbound]].tuple;  // the other direction's
  addTo(&slot, bytes, outbound, tuple, slot.hash);
}

void PacketCounter::remember(HeaderSlot* seen, const PlainHeader& header, const Recent& slot,
                             NameWatch names) {
  if (seen == nullptr) return;
  *seen = HeaderSlot{header, generation_, uint32_t(&slot - recent_.data()), slot.epoch, names};
}

PacketCounter::Recent& PacketCounter::add(uint64_t bytes, bool outbound, const Tuple& tuple,
                                          uint64_t hash) {
  return addTo(recentOf(tuple, hash), bytes, outbound, tuple, hash);
}

PacketCounter::Recent& PacketCounter::addTo(Recent* r, uint64_t bytes, bool outbound,
                                            const Tuple& tuple, uint64_t hash) {
  if (r && r->entry[outbound] != kNoEntry) {
    batch_[r->entry[outbound]].bytes += bytes;
    return *r;
  }
  if (batch_.size() >= kBatchEntries) {
    // The packet being added may carry a name already seen: it goes to the
    // Monitor after this packet, with the next commit.
    record();
    r = nullptr;
  }
  if (!r) {
    // A free way, else the one used less lately: that connection's later
    // packets in this batch make entries of their own, after its first ones.
    const size_t set = size_t(hash) & (kRecentSets - 1);
    size_t way = recentWay_[set] ^ 1;
    if (recent_[2 * set].generation != generation_) {
      way = 0;
    } else if (recent_[2 * set + 1].generation != generation_) {
      way = 1;
    }
    recentWay_[set] = uint8_t(way);
    r = &recent_[2 * set + way];
    *r = Recent{hash, generation_, {kNoEntry, kNoEntry}, false, r->epoch + 1};
  }
  r->entry[outbound] = uint32_t(batch_.size());
  batch_.push_back(CapturedPacket{bytes, outbound, tuple});
  return *r;
}

void PacketCounter::record() {
  if (!batch_.empty()) monitor_.record(batch_);
  batch_.clear();
  ++generation_;
}

void PacketCounter::commit() {
  record();
  // A connection's name goes to the pair its packets were counted under.
  if (names_) names_->report(monitor_);
}

void PacketCounter::release(const Tuple& tuple) {
  const uint64_t hash = keyHash(tuple);
  settled_.set(tuple, hash, now_);
  auto w = waiting_.find(tuple);
  if (w == waiting_.end()) return;
  for (const Waiting& p : w->second) add(p.bytes, p.outbound, tuple, hash);
  waitingPackets_ -= w->second.size();
  waiting_.erase(w);
}

void PacketCounter::takeAnswers() {
  if (!requests_ || !requests_->answersWaiting()) return;
  answers_.clear();
  requests_->takeAnswers(answers_);
  for (const Tuple& t : answers_) release(t);
  commit();
}

void PacketCounter::expire() {
  while (!asked_.empty() && now_ - asked_.front().first >= kMaxWait) {
    release(asked_.front().second);
    asked_.pop_front();
  }
  if (waiting_.empty()) asked_.clear();
  commit();
  if (now_ - lastPrune_ < kSettledFor) return;
  lastPrune_ = now_;
  settled_.forget(now_ - kSettledFor);
}

void PacketCounter::flush() {
  while (!waiting_.empty()) release(waiting_.begin()->first);
  asked_.clear();
  commit();
}

}  // namespace fm
