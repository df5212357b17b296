#include "quic_initial.h"

#include <cstring>
#include <span>

#include "byte_reader.h"

namespace fm {
namespace {

constexpr size_t kMaxConnectionId = 20;  // versions 1 and 2
constexpr size_t kSampleOffset = 4;      // from the packet number's start
constexpr size_t kSample = 16;

// The long header packet types of each version (RFC 9369 changes their bits).
bool isInitial(uint32_t version, uint8_t type) {
  return version == kQuicVersion1 ? type == 0 : type == 1;
}
bool isRetry(uint32_t version, uint8_t type) {
  return version == kQuicVersion1 ? type == 3 : type == 0;
}


const QuicInitialKeys* keysFor(const PacketCipher& cipher, uint32_t version, const uint8_t* dcid,
                               uint8_t dcidLength, QuicKeyCache& cache) {
  if (cache.version == version && cache.dcidLength == dcidLength &&
      std::memcmp(cache.dcid.data(), dcid, dcidLength) == 0) {
    return &cache.keys;
  }
  cache.version = 0;
  if (!quicClientInitialKeys(cipher, version, std::span<const uint8_t>(dcid, dcidLength),
                             cache.keys)) {
    return nullptr;
  }
  cache.version = version;
  cache.dcidLength = dcidLength;
  std::memcpy(cache.dcid.data(), dcid, dcidLength);
  return &cache.keys;
}

}  // namespace

bool readQuicInitialFrames(const uint8_t* payload, size_t length, ByteAssembly& crypto) {
  ByteReader r(payload, length);
  while (r.left() > 0) {
    uint64_t type = 0;
    if (!r.varint(type)) return false;
    switch (type) {
      case 0x00:  // PADDING
      case 0x01:  // PING
        break;
      case 0x02:  // ACK
      case 0x03: {  // ACK with ECN counts
        uint64_t largest, delay, ranges, first;
        if (!r.varint(largest) || !r.varint(delay) || !r.varint(ranges) || !r.varint(first)) {
          return false;
        }
        // Each range takes at least two bytes, so a count that lies ends at the payload's end.
        for (uint64_t i = 0; i < ranges; ++i) {
          uint64_t gap, size;
          if (!r.varint(gap) || !r.varint(size)) return false;
        }
        if (type == 0x03) {
          uint64_t ect0, ect1, ce;
          if (!r.varint(ect0) || !r.varint(ect1) || !r.varint(ce)) return false;
        }
        break;
      }
      case 0x06: {  // CRYPTO
        uint64_t offset, size;
        if (!r.varint(offset) || !r.varint(size) || size > r.left()) return false;
        crypto.add(offset, r.at(), size_t(size));
        r.skip(size);
        break;
      }
      case 0x1c:  // CONNECTION_CLOSE: nothing after it matters
        return true;
      default:
        return false;
    }
  }
  return true;
}

QuicRead readQuicInitials(const PacketCipher& cipher, const uint8_t* datagram, size_t length,
                          QuicKeyCache& keys, std::vector<uint8_t>& scratch,
                          ByteAssembly& crypto) {
  bool decrypted = false;
  size_t at = 0;
  while (at < length) {
    const uint8_t* packet = datagram + at;
    ByteReader r(packet, length - at);
    uint8_t first = 0, dcidLength = 0, scidLength = 0;
    if (!r.u8(first) || (first & 0xc0) != 0xc0 || r.left() < 4) break;  // long header only
    const uint32_t version = be32(r.at());
    r.skip(4);
    if (version != kQuicVersion1 && version != kQuicVersion2) break;
    const uint8_t type = (first >> 4) & 3;
    if (isRetry(version, type)) break;  // no length field to go past it
    if (!r.u8(dcidLength) || dcidLength > kMaxConnectionId) break;
    const uint8_t* dcid = r.at();
    if (!r.skip(dcidLength) || !r.u8(scidLength) || scidLength > kMaxConnectionId ||
        !r.skip(scidLength)) {
      break;
    }
    const bool initial = isInitial(version, type);
    uint64_t token = 0, rest = 0;
    if (initial && (!r.varint(token) || !r.skip(token))) break;
    if (!r.varint(rest) || rest > r.left()) break;  // a length past the datagram
    const size_t pnOffset = r.offset();
    const size_t end = pnOffset + size_t(rest);
    if (!initial) {  // a coalesced 0-RTT or Handshake packet: not ours to read
      at += end;
      continue;
    }
    // The sample must lie inside the packet, and a tag must follow the packet number.
    if (rest < kSampleOffset + kSample) break;
    const QuicInitialKeys* k = keysFor(cipher, version, dcid, dcidLength, keys);
    if (k == nullptr) break;
    uint8_t mask[PacketCipher::kAesBlock];
    if (!cipher.aes128Block(k->hp.data(), packet + pnOffset + kSampleOffset, mask)) break;
    first ^= mask[0] & 0x0f;
    const size_t pnLength = size_t(first & 3) + 1;
    const size_t headerLength = pnOffset + pnLength;
    const size_t sealedLength = end - headerLength;  // at least 16: rest >= 20, pnLength <= 4
    scratch.resize(headerLength + sealedLength - PacketCipher::kGcmTag);
    std::memcpy(scratch.data(), packet, headerLength);
    scratch[0] = first;
    uint64_t number = 0;
    for (size_t i = 0; i < pnLength; ++i) {
      scratch[pnOffset + i] ^= mask[1 + i];
      number = number << 8 | scratch[pnOffset + i];
    }
    // The client's first packets: the truncated number is the whole number.
    uint8_t nonce[PacketCipher::kGcmNonce];
    std::memcpy(nonce, k->iv.data(), sizeof nonce);
    for (size_t i = 0; i < 8; ++i) nonce[sizeof nonce - 1 - i] ^= uint8_t(number >> (8 * i));
    uint8_t* plain = scratch.data() + headerLength;
    if (!cipher.aes128GcmOpen(k->key.data(), nonce,
                              std::span<const uint8_t>(scratch.data(), headerLength),
                              std::span<const uint8_t>(packet + headerLength, sealedLength),
                              plain)) {
      break;
    }
    if (!readQuicInitialFrames(plain, sealedLength - PacketCipher::kGcmTag, crypto)) break;
    decrypted = true;
    at += end;
  }
  return decrypted ? QuicRead::Initial : QuicRead::NotInitial;
}

}  // namespace fm
