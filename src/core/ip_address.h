// An IP address value as used in connection keys: invalid, IPv4 or IPv6.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace fm {

class IpAddress {
 public:
  enum class Kind : uint8_t { Invalid, V4, V6 };

  IpAddress() = default;  // the invalid address
  // Inline: packet parsing makes two addresses per packet.
  static IpAddress v4(const uint8_t bytes[4]) {
    IpAddress a;
    a.kind_ = Kind::V4;
    std::memcpy(a.bytes_.data(), bytes, 4);
    return a;
  }
  static IpAddress v4(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
    const uint8_t bytes[4] = {a, b, c, d};
    return v4(bytes);
  }
  // Makes an IPv6 address; an IPv4-mapped one comes back as plain IPv4.
  static IpAddress v6(const uint8_t bytes[16]) {
    static constexpr uint8_t mappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (std::memcmp(bytes, mappedPrefix, 12) == 0) return v4(bytes + 12);
    IpAddress a;
    a.kind_ = Kind::V6;
    std::memcpy(a.bytes_.data(), bytes, 16);
    return a;
  }
  static IpAddress unspecified(bool ipv4) {
    IpAddress a;
    a.kind_ = ipv4 ? Kind::V4 : Kind::V6;
    return a;
  }
  // Parses dotted IPv4 or IPv6 text (no zone); invalid on any error.
  // IPv4-mapped IPv6 text yields the IPv4 address.
  static IpAddress parse(std::string_view text);

  Kind kind() const { return kind_; }
  bool valid() const { return kind_ != Kind::Invalid; }
  bool isV4() const { return kind_ == Kind::V4; }
  const uint8_t* bytes() const { return bytes_.data(); }
  size_t size() const { return kind_ == Kind::V4 ? 4 : kind_ == Kind::V6 ? 16 : 0; }

  // Dotted decimal or RFC 5952 text; empty for the invalid address.
  std::string text() const;
  // Writes the text form into out (at least 46 bytes) and returns its length.
  size_t writeText(char* out) const;

  // Two word compares: this runs for every packet, and a call to memcmp costs more.
  bool operator==(const IpAddress& o) const {
    uint64_t a[2], b[2];
    std::memcpy(a, bytes_.data(), 16);
    std::memcpy(b, o.bytes_.data(), 16);
    return ((a[0] ^ b[0]) | (a[1] ^ b[1])) == 0 && kind_ == o.kind_;
  }
  bool operator!=(const IpAddress& o) const { return !(*this == o); }
  size_t hash() const { return size_t(mix(hashWords() ^ uint64_t(kind_))); }
  // The 16 address bytes folded into one word, before mixing.
  uint64_t hashWords() const {
    uint64_t a, b;
    std::memcpy(&a, bytes_.data(), 8);
    std::memcpy(&b, bytes_.data() + 8, 8);
    return a ^ (b * 0x9e3779b97f4a7c15ULL);
  }
  static uint64_t mix(uint64_t h) {
    h ^= h >> 33;
    h *= 0xff51afd7ed558ccdULL;
    h ^= h >> 33;
    return h;
  }

 private:
  std::array<uint8_t, 16> bytes_{};  // unused bytes stay zero so equality is plain
  Kind kind_ = Kind::Invalid;
};

}  // namespace fm
