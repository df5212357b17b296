/*
 * Builds QUIC frame payloads by hand and checks which ones the frame reader accepts and what
 * handshake bytes it gathers. varint and crypto encode the frames, operator+ joins them, and the
 * reader puts the CRYPTO data by offset into a ByteAssembly, whose unbroken run from the start is
 * compared with the expected text. The second test goes one step further: it cuts a whole
 * ClientHello into pieces, shuffles them and hands the gathered bytes to the TLS reader, which
 * must find the server name.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "core/byte_assembly.h"
#include "core/quic_initial.h"
#include "core/tls_client_hello.h"

namespace fm {
namespace {

using Bytes = std::vector<uint8_t>;

// A variable-length integer in the smallest form that holds v, or in
// eight bytes when forced.
Bytes varint(uint64_t v, bool eight = false) {
  // The top two bits of the first byte tell the length: 64 becomes 40 40 and 16384 becomes 80 00
  // 40 00. v must stay below 2^62, or its own bits would run into that mark.
  if (eight || v >= (uint64_t(1) << 30)) {
    Bytes b{uint8_t(0xc0 | (v >> 56))};
    for (int i = 6; i >= 0; --i) b.push_back(uint8_t(v >> (8 * i)));
    return b;
  }
  if (v >= (1u << 14)) return {uint8_t(0x80 | (v >> 24)), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)};
  if (v >= 64) return {uint8_t(0x40 | (v >> 8)), uint8_t(v)};
  return {uint8_t(v)};
}

Bytes operator+(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

Bytes crypto(uint64_t offset, const std::string& data) {
  return Bytes{0x06} + varint(offset) + varint(data.size()) + Bytes(data.begin(), data.end());
}

std::string held(const ByteAssembly& a) { return std::string(reinterpret_cast<const char*>(a.data()), a.contiguous()); }

TEST(QuicInitialFrames, ReadsTheFramesAnInitialMayHold) {
  struct Case {
    const char* name;
    Bytes payload;
    bool ok;
    std::string crypto;
  };
  const Bytes padding(40, 0);
  // The expected text is checked for refused payloads too: data gathered before the bad frame
  // stays. After CONNECTION_CLOSE the bytes ff ff would not read as a frame, so the reader must
  // stop there, while data far past the limit is dropped without refusing the packet.
  const Case cases[] = {
      {"padding only", padding, true, ""},
      {"one CRYPTO frame", crypto(0, "hello") + padding, true, "hello"},
      {"CRYPTO out of order", crypto(3, "lo") + Bytes{0x01} + crypto(0, "hel"), true, "hello"},
      {"CRYPTO overlapping", crypto(0, "hel") + crypto(1, "ello"), true, "hello"},
      {"ACK then CRYPTO", Bytes{0x02, 5, 0, 1, 0, 2, 1} + crypto(0, "ab"), true, "ab"},
      {"ACK with ECN counts", Bytes{0x03, 5, 0, 0, 0, 1, 2, 3} + crypto(0, "ab"), true, "ab"},
      {"CONNECTION_CLOSE ends the packet", crypto(0, "ab") + Bytes{0x1c, 0xff, 0xff}, true, "ab"},
      {"CRYPTO past the payload", crypto(0, "ab") + Bytes{0x06, 2, 10, 'c', 'd'}, false, "ab"},
      {"CRYPTO length cut short", Bytes{0x06, 0, 0x40}, false, ""},
      {"CRYPTO far past the limit", Bytes{0x06} + varint((uint64_t(1) << 62) - 1, true) + varint(2) + Bytes{'x', 'y'},
       true, ""},
      {"ACK whose range count lies", Bytes{0x02, 5, 0} + varint((uint64_t(1) << 62) - 1, true) + Bytes{0, 1, 1},
       false, ""},
      {"a STREAM frame, which no Initial holds", Bytes{0x08, 0, 'x'}, false, ""},
      {"a frame type in two bytes", Bytes{0x40, 0x06}, false, ""},
      {"a type cut short", Bytes{0x40}, false, ""},
  };
  for (const Case& c : cases) {
    ByteAssembly a(kMaxHelloBytes);
    Bytes exact(c.payload);  // a read past the end is a fault the sanitizers see
    EXPECT_EQ(readQuicInitialFrames(exact.data(), exact.size(), a), c.ok) << c.name;
    EXPECT_EQ(held(a), c.crypto) << c.name;
  }
}

TEST(QuicInitialFrames, PutsAShuffledHelloTogether) {
  // Browsers cut the hello into many CRYPTO frames in random order, with
  // PING and PADDING between them.
  Bytes hello{1, 0, 0, 0};
  Bytes body{3, 3};
  // Two version bytes and 32 bytes of random, then an empty session ID, one cipher suite and one
  // compression method.
  body.resize(34, 7);
  body.insert(body.end(), {0, 0, 2, 0x13, 0x01, 1, 0});
  const std::string name = "shuffled.example";
  // The three lengths nest: for the 16-byte name they are 21, 19 and 16.
  Bytes ext{0, 0, 0, uint8_t(name.size() + 5), 0, uint8_t(name.size() + 3), 0, 0, uint8_t(name.size())};
  ext.insert(ext.end(), name.begin(), name.end());
  ext.insert(ext.end(), {0, 21, 0x01, 0x00});
  ext.resize(ext.size() + 256, 0);
  body.push_back(uint8_t(ext.size() >> 8));
  body.push_back(uint8_t(ext.size()));
  body.insert(body.end(), ext.begin(), ext.end());
  hello[2] = uint8_t(body.size() >> 8);
  hello[3] = uint8_t(body.size());
  hello.insert(hello.end(), body.begin(), body.end());
  const std::string text(hello.begin(), hello.end());

  std::vector<Bytes> frames;
  // The 332-byte hello gives 15 frames, the last of 10 bytes; offsets from 69 on take two-byte
  // integers.
  for (size_t at = 0; at < text.size(); at += 23) frames.push_back(crypto(at, text.substr(at, 23)));
  std::mt19937 random(7);
  for (int round = 0; round < 20; ++round) {
    std::shuffle(frames.begin(), frames.end(), random);
    Bytes payload;
    for (const Bytes& f : frames) payload = payload + f + Bytes{0x01, 0x00};
    ByteAssembly a(kMaxHelloBytes);
    ASSERT_TRUE(readQuicInitialFrames(payload.data(), payload.size(), a));
    HelloRead read = readHandshakeClientHello(a.data(), a.contiguous());
    EXPECT_EQ(read.state, HelloState::Complete);
    EXPECT_EQ(read.serverName, name);
  }
}

}  // namespace
}  // namespace fm
