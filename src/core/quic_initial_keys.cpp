/*
 * Derives a client's Initial packet keys in a chain of HMACs: the version's salt and the
 * connection ID give an initial secret, that gives the client secret, and from it three labelled
 * expansions give key, iv and hp. Each step returns false as soon as the cipher fails, and nothing
 * is kept between calls, so caching is left to the caller.
 */
#include "quic_initial_keys.h"

#include <algorithm>
#include <cstring>

namespace fm {
namespace {

constexpr uint8_t kVersion1Salt[20] = {0x38, 0x76, 0x2c, 0xf7, 0xf5, 0x59, 0x34, 0xb3, 0x4d, 0x17,
                                       0x9a, 0xe6, 0xa4, 0xc8, 0x0c, 0xad, 0xcc, 0xbb, 0x7f, 0x0a};
constexpr uint8_t kVersion2Salt[20] = {0x0d, 0xed, 0xe3, 0xde, 0xf7, 0x00, 0xa6, 0xdb, 0x81, 0x93,
                                       0x81, 0xbe, 0x6e, 0x26, 0x9d, 0xcb, 0xf9, 0xbd, 0x2e, 0xd9};

// The HkdfLabel of an empty context: length, "tls13 " + label, no context.
constexpr std::string_view kLabelPrefix = "tls13 ";
// The prefix and label share a one-byte length, so 255 - 6 leaves 249 bytes for the label.
constexpr size_t kMaxLabel = 255 - kLabelPrefix.size();

}  // namespace

bool hkdfExtract(const PacketCipher& cipher, std::span<const uint8_t> salt,
                 std::span<const uint8_t> secret, uint8_t out[PacketCipher::kSha256]) {
  // The salt is the HMAC key and the secret its message, not the other way round.
  return cipher.hmacSha256(salt, secret, out);
}

bool hkdfExpandLabel(const PacketCipher& cipher, std::span<const uint8_t> secret,
                     std::string_view label, std::span<uint8_t> out) {
  if (label.size() > kMaxLabel || out.size() > 255) return false;
  // T(i) = HMAC(secret, T(i-1) | info | i); info is the HkdfLabel.
  uint8_t input[PacketCipher::kSha256 + 2 + 1 + 255 + 1 + 1];
  // For "quic key" and 16 bytes out, info becomes 00 10 0e, "tls13 quic key", 00: 18 bytes.
  size_t info = 0;
  uint8_t* p = input + PacketCipher::kSha256;  // room for T(i-1) in front
  p[info++] = uint8_t(out.size() >> 8);
  p[info++] = uint8_t(out.size());
  p[info++] = uint8_t(kLabelPrefix.size() + label.size());
  std::memcpy(p + info, kLabelPrefix.data(), kLabelPrefix.size());
  info += kLabelPrefix.size();
  std::memcpy(p + info, label.data(), label.size());
  info += label.size();
  p[info++] = 0;  // empty context

  uint8_t block[PacketCipher::kSha256];
  size_t done = 0;
  for (uint8_t i = 1; done < out.size(); ++i) {
    // The first block has no T(0) before the info.
    const size_t previous = i == 1 ? 0 : PacketCipher::kSha256;
    uint8_t* start = p - previous;
    // Copied because the HMAC below overwrites block; the first round copies nothing, as block is
    // still unset.
    std::memcpy(start, block, previous);
    // info is not advanced, so each round overwrites the counter in the same place.
    p[info] = i;
    if (!cipher.hmacSha256(secret, std::span<const uint8_t>(start, previous + info + 1), block)) {
      return false;
    }
    // The last block may be cut: 12 bytes take one round, 255 take eight, the last giving 31.
    const size_t n = std::min(out.size() - done, sizeof block);
    std::memcpy(out.data() + done, block, n);
    done += n;
  }
  return true;
}

bool quicClientInitialSecret(const PacketCipher& cipher, uint32_t version,
                             std::span<const uint8_t> dcid, uint8_t out[PacketCipher::kSha256]) {
  const uint8_t* salt = version == kQuicVersion1   ? kVersion1Salt
                        : version == kQuicVersion2 ? kVersion2Salt
                                                   : nullptr;
  if (salt == nullptr) return false;
  uint8_t initial[PacketCipher::kSha256];
  // The 20 must match the size of both salt arrays, since the pointer has lost it.
  if (!hkdfExtract(cipher, std::span<const uint8_t>(salt, 20), dcid, initial)) return false;
  return hkdfExpandLabel(cipher, initial, "client in", std::span<uint8_t>(out, PacketCipher::kSha256));
}

bool quicClientInitialKeys(const PacketCipher& cipher, uint32_t version,
                           std::span<const uint8_t> dcid, QuicInitialKeys& out) {
  uint8_t secret[PacketCipher::kSha256];
  if (!quicClientInitialSecret(cipher, version, dcid, secret)) return false;
  // Version 2 changes only the labels of the packet protection keys.
  const bool v2 = version == kQuicVersion2;
  // On failure out may be partly written; keysFor clears its cached version first, so such keys
  // are never matched.
  return hkdfExpandLabel(cipher, secret, v2 ? "quicv2 key" : "quic key", out.key) &&
         hkdfExpandLabel(cipher, secret, v2 ? "quicv2 iv" : "quic iv", out.iv) &&
         hkdfExpandLabel(cipher, secret, v2 ? "quicv2 hp" : "quic hp", out.hp);
}

}  // namespace fm
