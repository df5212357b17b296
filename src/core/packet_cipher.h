// The few cryptographic operations that reading QUIC Initial packets needs.
// The system's own crypto provides them (libcrypto on Linux, BCrypt on
// Windows); the core only combines them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace fm {

class PacketCipher {
 public:
  static constexpr size_t kAesKey = 16;
  static constexpr size_t kAesBlock = 16;
  static constexpr size_t kGcmNonce = 12;
  static constexpr size_t kGcmTag = 16;
  static constexpr size_t kSha256 = 32;

  virtual ~PacketCipher() = default;

  // HMAC-SHA256 of data under key into out. False when the system refuses.
  virtual bool hmacSha256(std::span<const uint8_t> key, std::span<const uint8_t> data,
                          uint8_t out[kSha256]) const = 0;
  // Encrypts one block with AES-128 (no chaining). False when the system refuses.
  virtual bool aes128Block(const uint8_t key[kAesKey], const uint8_t in[kAesBlock],
                           uint8_t out[kAesBlock]) const = 0;
  // Opens AES-128-GCM: sealed is the ciphertext followed by its 16-byte tag
  // (so at least 16 bytes); out receives sealed.size() - 16 bytes and may not
  // overlap sealed. False when the tag does not match or the system refuses;
  // out is then not to be used.
  virtual bool aes128GcmOpen(const uint8_t key[kAesKey], const uint8_t nonce[kGcmNonce],
                             std::span<const uint8_t> aad, std::span<const uint8_t> sealed,
                             uint8_t* out) const = 0;
};

}  // namespace fm
