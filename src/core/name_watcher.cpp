#include "name_watcher.h"

#include <algorithm>

#include "byte_reader.h"
#include "host_name.h"

namespace fm {
namespace {

constexpr uint8_t kTcp = 6;
constexpr uint16_t kDnsPort = 53;
constexpr size_t kTcpHeader = 20;
constexpr size_t kUdpHeader = 8;
constexpr uint8_t kFin = 0x01;
constexpr uint8_t kSyn = 0x02;
constexpr uint8_t kRst = 0x04;

// The end of the IP packet within the captured bytes: short frames carry
// link padding after it. A length of 0 (segmentation offload, jumbograms)
// says nothing, and the capture's end is taken.
size_t ipEnd(const uint8_t* ip, size_t captured) {
  const bool v4 = (ip[0] >> 4) == 4;
  const size_t stated = v4 ? be16(ip + 2) : be16(ip + 4);
  if (stated == 0) return captured;
  return std::min(v4 ? stated : 40 + stated, captured);
}

void report(const HelloRead& read, NameSighting::Source source, const Tuple& t,
            std::vector<NameSighting>& sightings) {
  if (read.state != HelloState::Complete) return;
  std::string name = hostName(read.serverName);
  if (!name.empty()) sightings.push_back({source, t.Remote, t, std::move(name)});
}

}  // namespace

NameWatcher::NameWatcher(const PacketCipher* cipher) : cipher_(cipher) {}

NameInterest NameWatcher::look(const ParsedPacket& parsed, const uint8_t* ip, size_t captured,
                               bool outbound, MonoTime now, std::vector<NameSighting>& sightings) {
  if (!parsed.ok) return NameInterest::Done;
  if (!pending_.empty()) expire(now);
  const Tuple& t = parsed.tuple;
  const size_t end = ipEnd(ip, captured);
  const size_t at = parsed.transport;
  Payload p;
  if (t.Proto == kTcp) {
    if (at > end || end - at < kTcpHeader) return NameInterest::Watching;  // cut by the capture
    const uint8_t* header = ip + at;
    const size_t headerLength = size_t(header[12] >> 4) * 4;
    if (headerLength < kTcpHeader || headerLength > end - at) return NameInterest::Watching;
    p = {header + headerLength, end - at - headerLength, header[13], be32(header + 4)};
  } else {
    if (at > end || end - at < kUdpHeader) return NameInterest::Watching;
    const size_t stated = be16(ip + at + 4);
    const size_t length = stated >= kUdpHeader ? std::min(stated, end - at) : end - at;
    p = {ip + at + kUdpHeader, length - kUdpHeader, 0, 0};
  }

  if (t.RP == kDnsPort) {
    if (t.Proto != kTcp) {
      dns(t, p.data, p.length, outbound, now, sightings);
      return NameInterest::Watching;
    }
    // DNS over TCP: each message has its length in front. A message is read
    // from the segment that starts it; its records past the segment are lost.
    size_t pos = 0;
    while (p.length - pos >= 2) {
      const size_t message = be16(p.data + pos);
      pos += 2;
      const size_t present = std::min(message, p.length - pos);
      dns(t, p.data + pos, present, outbound, now, sightings);
      pos += present;
    }
    return NameInterest::Watching;
  }
  return t.Proto == kTcp ? tcp(t, p, outbound, now, sightings) : udp(t, p, outbound, now, sightings);
}

void NameWatcher::dns(const Tuple& t, const uint8_t* message, size_t length, bool outbound,
                      MonoTime now, std::vector<NameSighting>& sightings) {
  if (outbound) {
    if (std::optional<DnsQuery> query = readDnsQuery(message, length)) queries_.sent(t, *query, now);
    return;
  }
  std::optional<DnsAnswer> answer = readDnsAnswer(message, length);
  if (!answer || answer->addresses.empty() || !queries_.answered(t, answer->id, answer->asked, now)) {
    return;
  }
  std::optional<std::string> name = dnsNameText(answer->asked);
  if (!name) return;
  for (const IpAddress& a : answer->addresses) {
    sightings.push_back({NameSighting::Source::Dns, a, t, *name});
  }
}

NameInterest NameWatcher::tcp(const Tuple& t, const Payload& p, bool outbound, MonoTime now,
                              std::vector<NameSighting>& sightings) {
  const bool closing = p.tcpFlags & (kRst | kFin);
  const bool syn = p.tcpFlags & kSyn;
  // Bare acknowledgements and the handshake's answer change nothing: no
  // lookup for them.
  if (p.length == 0 && !closing && !(outbound && syn)) return NameInterest::Watching;
  auto it = pending_.empty() ? pending_.end() : pending_.find(t);
  if (!outbound || closing) {
    // Data from the server first, or the end: no hello is coming.
    if (it != pending_.end()) finish(it);
    return NameInterest::Done;
  }
  if (syn && it != pending_.end()) {  // the key is used again: a new stream
    finish(it);
    it = pending_.end();
  }
  if (p.length == 0) return NameInterest::Watching;
  // Data on a SYN (TCP Fast Open) starts one after its sequence number.
  const uint32_t sequence = p.sequence + (syn ? 1 : 0);
  if (it == pending_.end()) {
    // Most hellos come whole in one segment: read them in place.
    HelloRead read = readTlsClientHello(p.data, p.length, scratch_);
    if (read.state != HelloState::Incomplete) {
      report(read, NameSighting::Source::Tls, t, sightings);
      return NameInterest::Done;
    }
    Pending& entry = start(t, now);
    entry.base = sequence;
    entry.bytes.add(0, p.data, p.length);
    return NameInterest::Watching;
  }
  Pending& entry = it->second;
  // Sequence numbers wrap: the distance from the stream's start is signed.
  const int32_t offset = int32_t(sequence - entry.base);
  const uint8_t* data = p.data;
  size_t length = p.length;
  if (offset < 0) {  // a retransmission reaching back before the start
    const size_t before = size_t(-int64_t(offset));
    if (before >= length) return NameInterest::Watching;
    data += before;
    length -= before;
  }
  entry.bytes.add(uint64_t(std::max(offset, int32_t(0))), data, length);
  HelloRead read = readTlsClientHello(entry.bytes.data(), entry.bytes.contiguous(), scratch_);
  if (read.state == HelloState::Incomplete) return NameInterest::Watching;
  report(read, NameSighting::Source::Tls, t, sightings);
  finish(it);
  return NameInterest::Done;
}

NameInterest NameWatcher::udp(const Tuple& t, const Payload& p, bool outbound, MonoTime now,
                              std::vector<NameSighting>& sightings) {
  auto it = pending_.empty() ? pending_.end() : pending_.find(t);
  if (!outbound) return it != pending_.end() ? NameInterest::Watching : NameInterest::Done;
  if (cipher_ == nullptr) return NameInterest::Done;
  if (it == pending_.end()) {
    // A long header first: anything else is no client's first datagram.
    if (p.length == 0 || (p.data[0] & 0xc0) != 0xc0) return NameInterest::Done;
    firstCrypto_.clear();
    QuicKeyCache keys;
    if (readQuicInitials(*cipher_, p.data, p.length, keys, scratch_, firstCrypto_) !=
        QuicRead::Initial) {
      return NameInterest::Done;
    }
    HelloRead read = readHandshakeClientHello(firstCrypto_.data(), firstCrypto_.contiguous());
    if (read.state != HelloState::Incomplete) {
      report(read, NameSighting::Source::Quic, t, sightings);
      return NameInterest::Done;
    }
    Pending& entry = start(t, now);
    std::swap(entry.bytes, firstCrypto_);
    entry.keys = keys;
    return NameInterest::Watching;
  }
  Pending& entry = it->second;
  if (readQuicInitials(*cipher_, p.data, p.length, entry.keys, scratch_, entry.bytes) !=
      QuicRead::Initial) {
    finish(it);
    return NameInterest::Done;
  }
  HelloRead read = readHandshakeClientHello(entry.bytes.data(), entry.bytes.contiguous());
  if (read.state == HelloState::Incomplete) return NameInterest::Watching;
  report(read, NameSighting::Source::Quic, t, sightings);
  finish(it);
  return NameInterest::Done;
}

void NameWatcher::expire(MonoTime now) {
  while (!order_.empty() && now - order_.front().started >= kPendingFor) {
    finish(pending_.find(order_.front().connection));
  }
}

NameWatcher::Pending& NameWatcher::start(const Tuple& t, MonoTime now) {
  if (pending_.size() >= kMaxPending) finish(pending_.find(order_.front().connection));
  order_.push_back({t, now});
  Pending& entry = pending_[t];
  entry.order = std::prev(order_.end());
  return entry;
}

void NameWatcher::finish(PendingTable::iterator it) {
  order_.erase(it->second.order);
  pending_.erase(it);
}

}  // namespace fm
