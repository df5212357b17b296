/*
 * Feeds pieces of bytes, each with its offset, to a ByteAssembly in various orders and checks what
 * can be read from offset 0 up to the first gap. Pieces may arrive late, twice or overlapping;
 * bytes already held win over later ones. Two bounds are tested too: the size limit given at
 * construction and the number of separate runs that may wait behind gaps.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "core/byte_assembly.h"

namespace fm {
namespace {

struct Piece {
  uint64_t offset;
  std::string bytes;
};

// Reads no further than contiguous(), so bytes waiting behind a gap don't show.
std::string held(const ByteAssembly& a) {
  return std::string(reinterpret_cast<const char*>(a.data()), a.contiguous());
}

TEST(ByteAssembly, PutsPiecesTogether) {
  struct Case {
    const char* name;
    std::vector<Piece> pieces;
    std::string contiguous;
  };
  // In the bridging case "ab" holds 0 and 1 and "fg" holds 5 and 6. "BCDEF" at 1 fills only 2 to
  // 4, since b and f are already there, which gives "abCDEfg".
  const Case cases[] = {
      {"in order", {{0, "abc"}, {3, "def"}}, "abcdef"},
      {"out of order", {{3, "def"}, {6, "g"}, {0, "abc"}}, "abcdefg"},
      {"a gap", {{0, "abc"}, {4, "ef"}}, "abc"},
      {"nothing from the start", {{1, "bc"}}, ""},
      {"repeated", {{0, "abc"}, {0, "abc"}, {3, "d"}}, "abcd"},
      {"overlap keeps what came first", {{0, "abcd"}, {2, "XYZW"}}, "abcdZW"},
      {"a piece bridging two runs", {{0, "ab"}, {5, "fg"}, {1, "BCDEF"}}, "abCDEfg"},
      {"a piece inside a run", {{0, "abcdef"}, {2, "XY"}}, "abcdef"},
      {"empty pieces", {{0, ""}, {0, "a"}, {1, ""}}, "a"},
  };
  for (const Case& c : cases) {
    ByteAssembly a(64);
    for (const Piece& p : c.pieces) {
      a.add(p.offset, reinterpret_cast<const uint8_t*>(p.bytes.data()), p.bytes.size());
    }
    EXPECT_EQ(held(a), c.contiguous) << c.name;
  }
}

TEST(ByteAssembly, KeepsNothingPastItsLimit) {
  ByteAssembly a(8);
  const std::string bytes = "0123456789";
  // A piece that crosses the limit is cut, not refused: eight of the ten bytes stay.
  a.add(0, reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
  EXPECT_EQ(held(a), "01234567");
  a.add(8, reinterpret_cast<const uint8_t*>(bytes.data()), 2);
  // An offset this large must be turned away before it is used as a size or an index.
  a.add(uint64_t(1) << 62, reinterpret_cast<const uint8_t*>(bytes.data()), 2);
  EXPECT_EQ(held(a), "01234567");
}

TEST(ByteAssembly, DropsAPieceThatWouldOpenOneGapTooMany) {
  ByteAssembly a(1024);
  const uint8_t byte = 'x';
  // Runs at 2, 4, 6, ...: each apart from the others.
  for (size_t i = 1; i <= ByteAssembly::kMaxPieces; ++i) a.add(2 * i, &byte, 1);
  a.add(2 * (ByteAssembly::kMaxPieces + 1), &byte, 1);  // one run too many: dropped
  // A piece that joins runs is still taken.
  const std::string fill(2 * ByteAssembly::kMaxPieces + 1, 'y');
  // Covers offsets 0 to 2 * kMaxPieces and so swallows every run that was kept.
  a.add(0, reinterpret_cast<const uint8_t*>(fill.data()), fill.size());
  EXPECT_EQ(a.contiguous(), 2 * ByteAssembly::kMaxPieces + 1);
  // Fills the place right before the dropped byte. Had that byte been kept, the two would join and
  // the count would be one higher.
  a.add(2 * ByteAssembly::kMaxPieces + 1, &byte, 1);
  EXPECT_EQ(a.contiguous(), 2 * ByteAssembly::kMaxPieces + 2);  // the dropped byte never came
}

TEST(ByteAssembly, ClearStartsAgain) {
  ByteAssembly a(16);
  const std::string bytes = "abc";
  a.add(0, reinterpret_cast<const uint8_t*>(bytes.data()), 3);
  a.clear();
  EXPECT_EQ(a.contiguous(), 0u);
  // Offset 0 is left open on purpose: if the old "a" were still held, four bytes would be
  // contiguous here.
  a.add(1, reinterpret_cast<const uint8_t*>(bytes.data()), 3);
  EXPECT_EQ(a.contiguous(), 0u);
}

}  // namespace
}  // namespace fm
