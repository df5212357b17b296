// The keys of a QUIC client's Initial packets, which anyone can derive from
// the packet's Destination Connection ID (RFC 9001 section 5.2; version 2 per
// RFC 9369): HKDF over the system's HMAC-SHA256.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "packet_cipher.h"

namespace fm {

inline constexpr uint32_t kQuicVersion1 = 0x00000001;
inline constexpr uint32_t kQuicVersion2 = 0x6b3343cf;

struct QuicInitialKeys {
  std::array<uint8_t, 16> key{};  // AES-128-GCM payload key
  std::array<uint8_t, 12> iv{};
  std::array<uint8_t, 16> hp{};  // header protection key
};

// HKDF-Extract (RFC 5869) with SHA-256.
bool hkdfExtract(const PacketCipher& cipher, std::span<const uint8_t> salt,
                 std::span<const uint8_t> secret, uint8_t out[PacketCipher::kSha256]);
// HKDF-Expand-Label of TLS 1.3 (RFC 8446 section 7.1) with an empty context;
// label without its "tls13 " prefix. At most 255 bytes of output.
bool hkdfExpandLabel(const PacketCipher& cipher, std::span<const uint8_t> secret,
                     std::string_view label, std::span<uint8_t> out);

// client_initial_secret for the version (1 or 2) and Destination Connection ID.
bool quicClientInitialSecret(const PacketCipher& cipher, uint32_t version,
                             std::span<const uint8_t> dcid, uint8_t out[PacketCipher::kSha256]);
// The client's Initial keys; false for another version or when the system refuses.
bool quicClientInitialKeys(const PacketCipher& cipher, uint32_t version,
                           std::span<const uint8_t> dcid, QuicInitialKeys& out);

}  // namespace fm
