#include "platform/linux/packet_counter.h"

#include "core/packet.h"
#include "platform/linux/cooked_frame.h"

namespace fm {

void PacketCounter::frame(const uint8_t* data, uint32_t caplen, uint32_t wireLength) {
  ++frames_;
  std::optional<CookedPacket> p = decodeCooked(linkType_, data, caplen, wireLength);
  // A packet of no length at all is skipped, as a receive of 0 bytes is.
  if (!p || p->length == 0) return;
  ParsedPacket parsed = parsePacket(p->ip, p->captured, p->outbound);
  if (!parsed.ok) {
    monitor_.record(p->length, p->outbound, unknownPacket(p->ip, p->captured, p->outbound));
    return;
  }
  const Tuple& t = parsed.tuple;
  if (requests_ == nullptr) {
    monitor_.record(p->length, p->outbound, t);
    return;
  }
  if (!waiting_.empty()) {
    if (auto w = waiting_.find(t); w != waiting_.end()) {
      w->second.push_back({p->length, p->outbound});
      ++waitingPackets_;
      return;
    }
  }
  auto s = settled_.find(t);
  bool settled = s != settled_.end() && now_ - s->second < kSettledFor &&
                 !opensTcpConnection(p->ip, p->captured);
  if (settled || waitingPackets_ >= kMaxWaitingPackets || !requests_->ask(t)) {
    if (!settled) settled_[t] = now_;
    monitor_.record(p->length, p->outbound, t);
    return;
  }
  waiting_[t].push_back({p->length, p->outbound});
  ++waitingPackets_;
  asked_.emplace_back(now_, t);
}

void PacketCounter::release(const Tuple& tuple) {
  settled_[tuple] = now_;
  auto w = waiting_.find(tuple);
  if (w == waiting_.end()) return;
  for (const Waiting& p : w->second) monitor_.record(p.bytes, p.outbound, tuple);
  waitingPackets_ -= w->second.size();
  waiting_.erase(w);
}

void PacketCounter::takeAnswers() {
  if (!requests_ || !requests_->answersWaiting()) return;
  answers_.clear();
  requests_->takeAnswers(answers_);
  for (const Tuple& t : answers_) release(t);
}

void PacketCounter::expire() {
  while (!asked_.empty() && now_ - asked_.front().first >= kMaxWait) {
    release(asked_.front().second);
    asked_.pop_front();
  }
  if (waiting_.empty()) asked_.clear();
  if (now_ - lastPrune_ < kSettledFor) return;
  lastPrune_ = now_;
  for (auto it = settled_.begin(); it != settled_.end();) {
    it = now_ - it->second >= kSettledFor ? settled_.erase(it) : std::next(it);
  }
}

void PacketCounter::flush() {
  while (!waiting_.empty()) release(waiting_.begin()->first);
  asked_.clear();
}

}  // namespace fm
