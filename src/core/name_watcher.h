// Names for remote addresses, read passively from captured packets: the
// addresses of DNS answers to this machine's own queries, and the
// server_name of the TLS and QUIC client hellos this machine sends. Nothing
// is ever sent. One thread owns a watcher; it is given the time, never reads
// a clock.
//
// Cost: the caller keeps one flag per connection. While look() last said
// Watching it hands the connection's packets over; once it said Done, later
// packets of that connection cost the caller that one test and nothing here.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <list>
#include <string>
#include <unordered_map>
#include <vector>

#include "byte_assembly.h"
#include "clock.h"
#include "dns_queries.h"
#include "packet.h"
#include "packet_cipher.h"
#include "quic_initial.h"
#include "records.h"
#include "tls_client_hello.h"

namespace fm {

enum class NameInterest : uint8_t {
  Watching,  // a later packet of the connection may still carry a name
  Done,      // none will: its later packets need not be handed over
};

struct NameSighting {
  enum class Source : uint8_t { Dns, Tls, Quic };
  Source source = Source::Dns;
  // The remote address the name is for: an address of the DNS answer, or
  // the remote end of the connection that sent the hello.
  IpAddress address;
  // The connection that carried the name, from this machine's side: the DNS
  // exchange, or the connection the hello opened (its own name).
  Tuple connection;
  std::string name;  // a valid host name in lower case (see hostName)
};

class NameWatcher {
 public:
  // Connections whose hello is being put together, and for how long at most.
  static constexpr size_t kMaxPending = 1024;
  static constexpr auto kPendingFor = std::chrono::seconds(2);

  // QUIC Initials are decrypted with cipher; without one they are not read.
  // The cipher must outlive the watcher.
  explicit NameWatcher(const PacketCipher* cipher);

  // One captured IP packet: ip holds its first captured bytes, parsed is
  // parsePacket(ip, captured, outbound), now the monotonic time it was
  // captured (in order, or nearly). Appends what it names to sightings and
  // says whether the connection's later packets are still of interest:
  //  - DNS (UDP or TCP, remote port 53): always Watching;
  //  - other TCP: Watching until the first client data has given its hello
  //    (or shown there is none), the server spoke first, or it ended;
  //  - other UDP: Watching while a QUIC client hello is incomplete;
  //  - a packet cut before the end of its TCP or UDP header: Watching;
  //  - anything parsePacket did not accept: Done.
  // A hello not whole within kPendingFor is given up: its connection's next
  // data then ends the watch.
  NameInterest look(const ParsedPacket& parsed, const uint8_t* ip, size_t captured, bool outbound,
                    MonoTime now, std::vector<NameSighting>& sightings);

  // Connections with a hello being put together (at most kMaxPending).
  size_t pending() const { return pending_.size(); }
  // DNS queries remembered for their answers.
  size_t queries() const { return queries_.size(); }

 private:
  struct Started {
    Tuple connection;
    MonoTime started;
  };
  struct Pending {
    uint32_t base = 0;  // TCP: the sequence number of the stream's first byte
    ByteAssembly bytes{kMaxHelloBytes};
    QuicKeyCache keys;
    std::list<Started>::iterator order;
  };
  using PendingTable = std::unordered_map<Tuple, Pending, TupleHash>;

  struct Payload {
    const uint8_t* data = nullptr;
    size_t length = 0;
    uint8_t tcpFlags = 0;
    uint32_t sequence = 0;
  };

  void dns(const Tuple& t, const uint8_t* message, size_t length, bool outbound, MonoTime now,
           std::vector<NameSighting>& sightings);
  NameInterest tcp(const Tuple& t, const Payload& p, bool outbound, MonoTime now,
                   std::vector<NameSighting>& sightings);
  NameInterest udp(const Tuple& t, const Payload& p, bool outbound, MonoTime now,
                   std::vector<NameSighting>& sightings);
  void expire(MonoTime now);
  Pending& start(const Tuple& t, MonoTime now);
  void finish(PendingTable::iterator it);

  const PacketCipher* cipher_;
  DnsQueries queries_;
  PendingTable pending_;
  std::list<Started> order_;  // the pending connections, oldest first
  std::vector<uint8_t> scratch_;
  ByteAssembly firstCrypto_{kMaxHelloBytes};  // a QUIC datagram's CRYPTO bytes, before any entry
};

}  // namespace fm
