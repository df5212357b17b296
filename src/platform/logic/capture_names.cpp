#include "platform/logic/capture_names.h"

namespace fm {

namespace {

// Entries of the order that may be kept at most: connections whose hello came
// at once leave theirs behind until it ages out, and a burst of new
// connections must not make the order grow without bound.
constexpr size_t kMaxOrder = 4 * CaptureNames::kMaxOpening;

}  // namespace

CaptureNames::CaptureNames(const PacketCipher* cipher, Clock& clock)
    : clock_(clock), quic_(cipher != nullptr), watcher_(cipher) {}

bool CaptureNames::lookInto(const ParsedPacket& parsed, const uint8_t* ip, size_t captured,
                            bool outbound) {
  const Tuple& t = parsed.tuple;
  if (t.Proto != kTcp && t.RP != kDnsPort && !quic_) return false;
  if (t.Proto != kTcp || t.RP == kDnsPort) {
    (void)watcher_.look(parsed, ip, captured, outbound, clock_.coarseNow().mono, sightings_);
    return false;
  }
  // Segments of other connections pass with one lookup and no clock read.
  auto it = opening_.find(t);
  const bool opens = outbound && opensHere(ip, captured, parsed.transport);
  if (it == opening_.end() && !opens) return false;
  const MonoTime now = clock_.coarseNow().mono;
  expire(now);
  it = opening_.find(t);
  if (it == opening_.end()) {
    if (!opens) return false;  // aged out just now
    // Full: the oldest give way, as in the watcher's own table.
    while (!order_.empty() && (opening_.size() >= kMaxOpening || order_.size() >= kMaxOrder)) {
      dropOldest();
    }
    it = opening_.emplace(t, now).first;
    order_.push_back({t, now});
  }
  if (watcher_.look(parsed, ip, captured, outbound, now, sightings_) == NameInterest::Done) {
    opening_.erase(it);
    return false;
  }
  return true;
}

void CaptureNames::expire(MonoTime now) {
  while (!order_.empty() && now - order_.front().at >= kOpeningFor) dropOldest();
}

void CaptureNames::dropOldest() {
  auto it = opening_.find(order_.front().connection);
  if (it != opening_.end() && it->second == order_.front().at) opening_.erase(it);
  order_.pop_front();
}

void CaptureNames::reportAll(Monitor& monitor) {
  for (const NameSighting& s : sightings_) {
    if (s.source == NameSighting::Source::Dns) {
      monitor.nameAddress(s.address, s.name);
    } else {
      monitor.nameConnection(s.connection, s.name);
    }
  }
  sightings_.clear();
}

}  // namespace fm
