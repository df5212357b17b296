/*
 * Keeps a stream's first bytes in one flat buffer, beside an ordered list of the runs that are
 * filled. Adding a piece finds the runs it meets, copies only the missing bytes and fuses
 * everything into one run.
 */
#include "byte_assembly.h"

#include <algorithm>
#include <cstring>

namespace fm {

void ByteAssembly::add(uint64_t offset, const uint8_t* data, size_t length) {
  if (offset >= limit_ || length == 0) return;
  const size_t begin = size_t(offset);
  const size_t end = begin + std::min<size_t>(length, limit_ - begin);

  // The runs the piece touches or overlaps are [first, last).
  size_t first = 0;
  while (first < runs_.size() && runs_[first].end < begin) ++first;
  size_t last = first;
  while (last < runs_.size() && runs_[last].begin <= end) ++last;
  // A piece that meets a run adds none, so it is still taken at the cap.
  if (first == last && runs_.size() >= kMaxPieces) return;

  if (bytes_.size() < end) bytes_.resize(end);
  // Only the gaps are written: what a retransmission repeats stays as first seen.
  size_t at = begin;
  // With runs [0,10) and [20,30), a piece [5,25) writes only 10 to 19 and leaves one run [0,30).
  for (size_t i = first; i < last && at < end; ++i) {
    if (runs_[i].begin > at) std::memcpy(&bytes_[at], data + (at - begin), runs_[i].begin - at);
    at = std::max(at, runs_[i].end);
  }
  if (at < end) std::memcpy(&bytes_[at], data + (at - begin), end - at);

  Run merged{begin, end};
  if (first < last) {
    merged.begin = std::min(begin, runs_[first].begin);
    merged.end = std::max(end, runs_[last - 1].end);
    runs_.erase(runs_.begin() + first + 1, runs_.begin() + last);
    runs_[first] = merged;
  } else {
    runs_.insert(runs_.begin() + first, merged);
  }
}

void ByteAssembly::clear() {
  bytes_.clear();
  runs_.clear();
}

}  // namespace fm
