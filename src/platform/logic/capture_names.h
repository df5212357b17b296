// The names side of the packet reader: which captured packets are handed to
// the NameWatcher, and its sightings taken to the Monitor. One reader thread
// owns one; nothing here is locked.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <unordered_map>
#include <vector>

#include "core/clock.h"
#include "core/monitor.h"
#include "core/name_watcher.h"
#include "core/packet.h"
#include "core/packet_cipher.h"

namespace fm {

class CaptureNames {
 public:
  // TCP connections opened here whose hello has not been read yet, and for
  // how long at most: as many and as long as the watcher puts hellos together.
  static constexpr size_t kMaxOpening = NameWatcher::kMaxPending;
  static constexpr auto kOpeningFor = NameWatcher::kPendingFor;

  // Without a cipher QUIC hellos are not read; DNS and TLS still are. The
  // cipher must outlive this. Times come from clock, read only for packets
  // that are looked into.
  CaptureNames(const PacketCipher* cipher, Clock& clock);

  // One captured IP packet (parsed is parsePacket of it). Looks into it only
  // if it can carry a name: DNS (remote port 53), a UDP datagram sent with a
  // long header (a QUIC Initial), or a TCP segment of a connection whose
  // SYN went out here and whose hello is still to come. Anything else costs
  // a few tests, a TCP segment while no connection is opening one.
  // Returns true while a TCP connection (not DNS) still waits for its hello:
  // until then its later segments must be looked into as well.
  bool look(const ParsedPacket& parsed, const uint8_t* ip, size_t captured, bool outbound) {
    if (!parsed.ok) return false;
    const Tuple& t = parsed.tuple;
    if (t.RP != kDnsPort) {
      if (t.Proto == kTcp) {
        if (opening_.empty() && !(outbound && opensHere(ip, captured, parsed.transport))) {
          return false;
        }
      } else if (!outbound || !longHeader(ip, captured, parsed.transport)) {
        return false;
      }
    }
    return lookInto(parsed, ip, captured, outbound);
  }

  // Gives the names seen since the last call to the Monitor. Call it after
  // the packets looked into were recorded: a connection's name goes to the
  // pair its packets were counted under.
  void report(Monitor& monitor) {
    if (!sightings_.empty()) reportAll(monitor);
  }

  // TCP connections waiting for their hello (at most kMaxOpening).
  size_t opening() const { return opening_.size(); }

 private:
  static constexpr uint16_t kDnsPort = 53;
  static constexpr uint8_t kTcp = 6;
  static constexpr uint8_t kSyn = 0x02, kAck = 0x10;

  // A TCP SYN without ACK: the first packet of a connection this machine opens.
  static bool opensHere(const uint8_t* ip, size_t captured, size_t transport) {
    return transport + 14 <= captured && (ip[transport + 13] & (kSyn | kAck)) == kSyn;
  }
  // The first payload byte of a UDP datagram has both high bits set: the
  // long header every QUIC Initial has; short headers clear the first.
  static bool longHeader(const uint8_t* ip, size_t captured, size_t transport) {
    return transport + 8 < captured && (ip[transport + 8] & 0xc0) == 0xc0;
  }

  bool lookInto(const ParsedPacket& parsed, const uint8_t* ip, size_t captured, bool outbound);
  void reportAll(Monitor& monitor);
  void expire(MonoTime now);
  void dropOldest();  // order_ must not be empty

  Clock& clock_;
  const bool quic_;
  NameWatcher watcher_;
  std::vector<NameSighting> sightings_;
  // The opening connections, and the order they opened in (which may hold
  // entries already gone: only the one whose time matches is removed).
  std::unordered_map<Tuple, MonoTime, TupleHash> opening_;
  struct Opened {
    Tuple connection;
    MonoTime at;
  };
  std::deque<Opened> order_;
};

}  // namespace fm
