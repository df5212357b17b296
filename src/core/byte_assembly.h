// The first bytes of a stream, put together from pieces that may come out of
// order, overlap or repeat (TCP segments, QUIC CRYPTO frames). Bounded: bytes
// past the limit are not kept, and so are pieces beyond a small count of gaps.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace fm {

class ByteAssembly {
 public:
  static constexpr size_t kMaxPieces = 32;  // separate runs of bytes, gaps between them

  explicit ByteAssembly(size_t limit) : limit_(limit) {}

  // Puts length bytes at offset from the stream's start. The part past the
  // limit is dropped, and so is the whole piece when it would open one gap too
  // many. Bytes already held keep their value.
  void add(uint64_t offset, const uint8_t* data, size_t length);
  // The bytes from the start up to the first gap.
  const uint8_t* data() const { return bytes_.data(); }
  size_t contiguous() const { return runs_.empty() || runs_[0].begin != 0 ? 0 : runs_[0].end; }
  size_t limit() const { return limit_; }
  void clear();

 private:
  struct Run {
    size_t begin, end;
  };
  size_t limit_;
  std::vector<uint8_t> bytes_;  // grows to the furthest byte held
  std::vector<Run> runs_;       // ordered, neither touching nor overlapping
};

}  // namespace fm
