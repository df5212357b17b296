// The CRYPTO stream of a QUIC client's Initial packets (version 1 or 2), read
// from one UDP datagram: header protection removed and payload decrypted with
// the keys the packet's Destination Connection ID gives (RFC 9001 section 5,
// RFC 9369). Reads only the datagram's bytes.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "byte_assembly.h"
#include "packet_cipher.h"
#include "quic_initial_keys.h"

namespace fm {

// The keys of the Destination Connection ID met last: the datagrams of one
// hello share them, and deriving them takes five HMACs.
struct QuicKeyCache {
  uint32_t version = 0;  // none yet
  uint8_t dcidLength = 0;
  std::array<uint8_t, 20> dcid{};
  QuicInitialKeys keys;
};

enum class QuicRead : uint8_t {
  NotInitial,  // the datagram does not start with a client Initial that decrypts
  Initial,     // one or more Initial packets decrypted; their CRYPTO bytes are in crypto
};

// The frames of one decrypted client Initial: the bytes of its CRYPTO frames
// go into crypto. False for a frame that an Initial may not hold (RFC 9000
// section 12.4) or one cut short; what came before it is kept.
bool readQuicInitialFrames(const uint8_t* payload, size_t length, ByteAssembly& crypto);

// Reads the Initial packets at the start of the datagram and the coalesced
// packets after them; a packet whose lengths point past the datagram ends the
// reading. scratch holds the decrypted bytes.
QuicRead readQuicInitials(const PacketCipher& cipher, const uint8_t* datagram, size_t length,
                          QuicKeyCache& keys, std::vector<uint8_t>& scratch,
                          ByteAssembly& crypto);

}  // namespace fm
