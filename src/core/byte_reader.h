// Reading fields of network messages (DNS, TLS, QUIC, IP headers) that come
// from outside: big-endian loads, and a reader that checks what is left
// before every take.
#pragma once

#include <cstddef>
#include <cstdint>

namespace fm {

inline uint16_t be16(const uint8_t* p) { return uint16_t(p[0] << 8 | p[1]); }
inline uint32_t be32(const uint8_t* p) {
  return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}

// Reads within [p, end).
class ByteReader {
 public:
  ByteReader(const uint8_t* p, const uint8_t* end) : start_(p), p_(p), end_(end) {}
  ByteReader(const uint8_t* p, size_t length) : ByteReader(p, p + length) {}
  size_t left() const { return size_t(end_ - p_); }
  size_t offset() const { return size_t(p_ - start_); }
  const uint8_t* at() const { return p_; }
  bool skip(uint64_t n) {
    if (n > left()) return false;
    p_ += n;
    return true;
  }
  bool u8(uint8_t& v) {
    if (left() < 1) return false;
    v = *p_++;
    return true;
  }
  bool u16(uint16_t& v) {
    if (left() < 2) return false;
    v = be16(p_);
    p_ += 2;
    return true;
  }
  // A variable-length integer (RFC 9000 section 16).
  bool varint(uint64_t& v) {
    if (left() < 1) return false;
    const size_t n = size_t(1) << (*p_ >> 6);
    if (left() < n) return false;
    v = *p_ & 0x3f;
    for (size_t i = 1; i < n; ++i) v = v << 8 | p_[i];
    p_ += n;
    return true;
  }
  // A part of n bytes, read separately.
  bool part(size_t n, ByteReader& out) {
    if (n > left()) return false;
    out = ByteReader(p_, p_ + n);
    p_ += n;
    return true;
  }

 private:
  const uint8_t* start_;
  const uint8_t* p_;
  const uint8_t* end_;
};

}  // namespace fm
