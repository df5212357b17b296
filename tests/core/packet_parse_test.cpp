/*
 * Tests parsePacket, which turns captured bytes into a flow key, and unknownPacket, which gives
 * the key without ports for the same bytes. PacketBuilder assembles headers; tables of cases list
 * the key expected from both functions, and show renders keys as text so that a mismatch can be
 * read. The later tests state rules instead of results: checkInvariants runs on prefixes of valid
 * packets, on random bytes and on random header chains. Most inputs are copied to heap blocks of
 * their exact size, so a read past the captured bytes is caught when the tests run under a
 * sanitizer.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "core/packet.h"

namespace fm {
namespace {

using V4 = std::array<uint8_t, 4>;
using V6 = std::array<uint8_t, 16>;

V6 v6(const char* text) {
  IpAddress a = IpAddress::parse(text);
  V6 out{};
  std::memcpy(out.data(), a.bytes(), a.size());
  return out;
}

// The IPv4-mapped form ::ffff:a.b.c.d: ten zero bytes, two of 0xff, then the four address bytes.
// The parser is expected to report such an address as plain IPv4.
V6 mapped(V4 a) {
  V6 out{};
  out[10] = out[11] = 0xff;
  std::memcpy(out.data() + 12, a.data(), 4);
  return out;
}

// Text and byte forms of the same addresses. Packets are built from the bytes and expected keys
// from the text, so the pairs must be changed together.
constexpr const char* A4 = "192.0.2.5";
constexpr const char* B4 = "198.51.100.1";
constexpr const char* A6 = "2001:db8::5";
constexpr const char* B6 = "2001:db8:ffff::1";
const V4 kA4{192, 0, 2, 5};
const V4 kB4{198, 51, 100, 1};
const V6 kA6 = v6(A6);
const V6 kB6 = v6(B6);

constexpr uint8_t kNoNextHeader = 59;

// Builds IPv4 and IPv6 packets; each extension header is linked in by the next-header field of
// the one before it.
class PacketBuilder {
 public:
  // An IPv4 header of headerWords 32-bit words (at least 20 bytes are written so that the
  // addresses are present); option bytes are 0xAA so that a port read at the wrong offset shows.
  static PacketBuilder ipv4(V4 source, V4 destination, uint8_t headerWords = 5,
                            uint16_t fragmentWord = 0) {
    PacketBuilder b;
    // With headerWords below 5 the buffer still has 20 bytes while the header claims fewer, which
    // is how the tests get a header length of 16 or 0 with both addresses present.
    b.bytes_.assign(std::max<size_t>(20, size_t(headerWords) * 4), 0xAA);
    std::memset(b.bytes_.data(), 0, 20);
    b.bytes_[0] = uint8_t(0x40 | (headerWords & 0x0f));
    // The top three bits of the word are flags and the low thirteen the offset in units of 8
    // bytes, so 0x2000 | 185 means more fragments follow and this one starts at byte 1480.
    b.bytes_[6] = uint8_t(fragmentWord >> 8);
    b.bytes_[7] = uint8_t(fragmentWord);
    b.bytes_[8] = 64;
    b.bytes_[9] = kNoNextHeader;
    std::memcpy(&b.bytes_[12], source.data(), 4);
    std::memcpy(&b.bytes_[16], destination.data(), 4);
    // Byte 9 holds the IPv4 protocol, so upper() fills it just as it fills a next-header byte in
    // IPv6.
    b.next_ = 9;
    return b;
  }

  static PacketBuilder ipv6(V6 source, V6 destination) {
    PacketBuilder b;
    // The payload length stays zero; the parser is expected to go by the captured bytes and not by
    // this field.
    b.bytes_.assign(40, 0);
    b.bytes_[0] = 0x60;
    b.bytes_[6] = kNoNextHeader;
    b.bytes_[7] = 64;
    std::memcpy(&b.bytes_[8], source.data(), 16);
    std::memcpy(&b.bytes_[24], destination.data(), 16);
    b.next_ = 6;
    return b;
  }

  // An options-style extension header (0, 43, 60) or an Authentication Header (51), sized from
  // its length byte.
  PacketBuilder& extension(uint8_t type, uint8_t lengthByte = 0) {
    // Authentication headers count 4-byte words less two, the others 8-byte units less one. A
    // length byte of 4 therefore means 24 bytes for type 51 but 40 for the rest.
    size_t size = type == 51 ? (size_t(lengthByte) + 2) * 4 : (size_t(lengthByte) + 1) * 8;
    // Must come before the bytes are appended: link takes the current end as the place of the new
    // header's own next-header byte.
    link(type);
    bytes_.push_back(kNoNextHeader);
    bytes_.push_back(lengthByte);
    // Two bytes of the header are already in place, hence the - 2.
    bytes_.resize(bytes_.size() + size - 2, 0);
    return *this;
  }

  PacketBuilder& fragment(uint16_t offsetUnits, bool more, uint8_t reservedBits = 0) {
    link(44);
    // Offset in the top thirteen bits, two reserved bits, then the more-fragments bit: offset 1
    // with more set gives 0x0009. An offset above 0x1fff would lose its high bits here.
    uint16_t word = uint16_t(offsetUnits << 3 | (reservedBits & 3) << 1 | (more ? 1 : 0));
    const uint8_t high = uint8_t(word >> 8), low = uint8_t(word);
    const uint8_t header[8] = {kNoNextHeader, 0, high, low, 0x12, 0x34, 0x56, 0x78};
    bytes_.insert(bytes_.end(), header, header + 8);
    return *this;
  }

  // Names the protocol after the last header.
  PacketBuilder& upper(uint8_t protocol) {
    bytes_[next_] = protocol;
    return *this;
  }

  PacketBuilder& ports(uint16_t source, uint16_t destination) {
    const uint8_t p[4] = {uint8_t(source >> 8), uint8_t(source), uint8_t(destination >> 8),
                          uint8_t(destination)};
    bytes_.insert(bytes_.end(), p, p + 4);
    return *this;
  }

  PacketBuilder& pad(size_t count, uint8_t value = 0) {
    bytes_.resize(bytes_.size() + count, value);
    return *this;
  }

  // Overwrites a byte that is already there, to damage a header after it was built. The offset is
  // not checked against the size.
  PacketBuilder& set(size_t offset, uint8_t value) {
    bytes_[offset] = value;
    return *this;
  }

  std::vector<uint8_t> bytes() const { return bytes_; }
  // Cuts the packet as a short capture would; count must not exceed the bytes built so far.
  std::vector<uint8_t> first(size_t count) const {
    return std::vector<uint8_t>(bytes_.begin(), bytes_.begin() + count);
  }

 private:
  // Writes the type into the header before, then remembers where the next header will begin. That
  // works because the next-header byte comes first in the extension headers built here.
  void link(uint8_t type) {
    bytes_[next_] = type;
    next_ = bytes_.size();
  }

  std::vector<uint8_t> bytes_;
  size_t next_ = 0;  // offset of the next-header (or protocol) byte to fill
};

// With the default five words the packet has 28 bytes: the header, four bytes of ports and four of
// padding for the rest of the UDP header. first(23) thus cuts into the ports and first(24) ends
// right behind them.
PacketBuilder udp4(uint8_t headerWords = 5, uint16_t fragmentWord = 0) {
  return PacketBuilder::ipv4(kA4, kB4, headerWords, fragmentWord).upper(17).ports(5353, 53).pad(4);
}

PacketBuilder ip6() { return PacketBuilder::ipv6(kA6, kB6); }

// Headers at 40 (hop-by-hop, 8 bytes), 48 (fragment, 8), 56 (authentication, 12) and 68
// (destination options, 16); UDP at 84.
PacketBuilder ipv6Chain() {
  return ip6()
      .extension(0, 0)
      .fragment(0, true)
      .extension(51, 1)
      .extension(60, 1)
      .upper(17)
      .ports(5353, 53)
      .pad(4);
}

// The expected key: addresses as text, "" for the invalid address.
struct Key {
  const char* local;
  uint16_t lp;
  const char* remote;
  uint16_t rp;
  uint8_t proto;
};

// The two results for bytes without a readable key: parsePacket leaves protocol 0, unknownPacket
// gives 255.
constexpr Key kEmpty{"", 0, "", 0, 0};
constexpr Key kUnreadable{"", 0, "", 0, 255};

std::string show(const Tuple& t) {
  auto address = [](const IpAddress& a) { return a.valid() ? a.text() : std::string("-"); };
  return "local " + address(t.Local) + " " + std::to_string(t.LP) + ", remote " +
         address(t.Remote) + " " + std::to_string(t.RP) + ", proto " + std::to_string(t.Proto);
}

// Goes through a Tuple so that expected and actual keys are formatted by the same code and
// addresses are compared in one spelling.
std::string show(const Key& k) {
  Tuple t;
  t.Local = IpAddress::parse(k.local);
  t.Remote = IpAddress::parse(k.remote);
  t.LP = k.lp;
  t.RP = k.rp;
  t.Proto = k.proto;
  return show(t);
}

std::string show(const ParsedPacket& p) { return show(p.tuple) + (p.ok ? ", ok" : ", not ok"); }
std::string show(const Key& k, bool ok) { return show(k) + (ok ? ", ok" : ", not ok"); }

// An exact-size heap copy, so that a read past the end is a heap overflow the sanitizer sees.
std::unique_ptr<uint8_t[]> exactCopy(const uint8_t* data, size_t length) {
  // An empty packet gets a block of size zero with a valid pointer but no readable byte. The copy
  // is skipped then, since data may be null and memcpy does not allow that.
  std::unique_ptr<uint8_t[]> copy(new uint8_t[length]);
  if (length) std::memcpy(copy.get(), data, length);
  return copy;
}

ParsedPacket parse(const std::vector<uint8_t>& packet, bool outbound) {
  auto copy = exactCopy(packet.data(), packet.size());
  return parsePacket(copy.get(), packet.size(), outbound);
}

Tuple unknown(const std::vector<uint8_t>& packet, bool outbound) {
  auto copy = exactCopy(packet.data(), packet.size());
  return unknownPacket(copy.get(), packet.size(), outbound);
}

struct Case {
  const char* name;
  std::vector<uint8_t> packet;
  bool outbound;
  Key parsed;
  bool ok;
  Key unknown;  // what unknownPacket gives for the same bytes
};

// Runs both functions on the same bytes, because they have to agree on whether the headers can be
// read.
void check(const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(show(parse(c.packet, c.outbound)), show(c.parsed, c.ok));
    EXPECT_EQ(show(unknown(c.packet, c.outbound)), show(c.unknown));
  }
}

// Three outcomes: a sound header with at least four transport bytes gives a full key; a sound
// header without readable ports keeps addresses and protocol but is not ok; a broken header gives
// nothing. Inbound packets have source and destination swapped, so Local is always the near end.
TEST(PacketParse, Ipv4Headers) {
  // The flags must not be taken for part of the offset. With offset 0 the ports are there even
  // when more fragments follow; with any other offset those bytes are the middle of a datagram and
  // must not be read as ports. 0x1000 sets just the offset's highest bit, which too narrow a mask
  // would miss.
  const uint16_t kMoreFragments = 0x2000, kDontFragment = 0x4000, kReservedFlag = 0x8000;
  // clang-format off
  check({
      {"udp outbound", udp4().bytes(), true, {A4, 5353, B4, 53, 17}, true, {A4, 0, B4, 0, 17}},
      {"udp inbound", udp4().bytes(), false, {B4, 53, A4, 5353, 17}, true, {B4, 0, A4, 0, 17}},
      {"tcp header only",
       PacketBuilder::ipv4(kA4, kB4).upper(6).bytes(), true,
       {A4, 0, B4, 0, 6}, false, {A4, 0, B4, 0, 6}},
      {"udp with three transport bytes", udp4().first(23), true,
       {A4, 0, B4, 0, 17}, false, {A4, 0, B4, 0, 17}},
      {"udp with exactly the ports", udp4().first(24), true,
       {A4, 5353, B4, 53, 17}, true, {A4, 0, B4, 0, 17}},
      {"icmp", PacketBuilder::ipv4(kA4, kB4).upper(1).pad(8).bytes(), false,
       {B4, 0, A4, 0, 1}, false, {B4, 0, A4, 0, 1}},
      {"options, header only", udp4(6).first(24), true,
       {A4, 0, B4, 0, 17}, false, {A4, 0, B4, 0, 17}},
      {"options, ports at 24", udp4(6).first(28), true,
       {A4, 5353, B4, 53, 17}, true, {A4, 0, B4, 0, 17}},
      {"longest header, ports at 60", udp4(15).bytes(), true,
       {A4, 5353, B4, 53, 17}, true, {A4, 0, B4, 0, 17}},
      {"header length beyond the captured bytes", udp4(15).first(40), true,
       kEmpty, false, kUnreadable},
      {"header length 16", udp4(4).bytes(), true, kEmpty, false, kUnreadable},
      {"header length 0", udp4(0).bytes(), true, kEmpty, false, kUnreadable},
      {"version 5", udp4().set(0, 0x55).bytes(), true, kEmpty, false, kUnreadable},
      {"version 0", udp4().set(0, 0x05).bytes(), true, kEmpty, false, kUnreadable},
      {"version 15", udp4().set(0, 0xf5).bytes(), true, kEmpty, false, kUnreadable},
      {"19 bytes", udp4().first(19), true, kEmpty, false, kUnreadable},
      {"10 bytes", udp4().first(10), true, kEmpty, false, kUnreadable},
      {"nothing", {}, true, kEmpty, false, kUnreadable},
      {"more fragments, offset 0", udp4(5, kMoreFragments).bytes(), true,
       {A4, 5353, B4, 53, 17}, true, {A4, 0, B4, 0, 17}},
      {"don't fragment and reserved flag", udp4(5, kDontFragment | kReservedFlag).bytes(), true,
       {A4, 5353, B4, 53, 17}, true, {A4, 0, B4, 0, 17}},
      {"offset 185", udp4(5, 185).bytes(), true, {A4, 0, B4, 0, 17}, false, {A4, 0, B4, 0, 17}},
      {"offset 185, more fragments", udp4(5, kMoreFragments | 185).bytes(), false,
       {B4, 0, A4, 0, 17}, false, {B4, 0, A4, 0, 17}},
      {"offset 1", udp4(5, 1).bytes(), true, {A4, 0, B4, 0, 17}, false, {A4, 0, B4, 0, 17}},
      {"largest offset", udp4(5, 0x1fff).bytes(), true,
       {A4, 0, B4, 0, 17}, false, {A4, 0, B4, 0, 17}},
      {"offset 4096", udp4(5, 0x1000).bytes(), true, {A4, 0, B4, 0, 17}, false,
       {A4, 0, B4, 0, 17}},
      // Length fields and checksum are not looked at; the captured bytes decide.
      {"total length says 20, checksum garbage",
       udp4().set(2, 0).set(3, 20).set(10, 0xde).set(11, 0xad).bytes(), true,
       {A4, 5353, B4, 53, 17}, true, {A4, 0, B4, 0, 17}},
  });
  // clang-format on
}

// Plain IPv6 headers, where the next-header byte names the protocol directly. A mapped address
// turns into IPv4 text by itself while the other end stays IPv6. ESP is reported as the protocol,
// with no attempt to look behind it.
TEST(PacketParse, Ipv6Headers) {
  // clang-format off
  check({
      {"udp outbound", ip6().upper(17).ports(5353, 53).pad(4).bytes(), true,
       {A6, 5353, B6, 53, 17}, true, {A6, 0, B6, 0, 17}},
      {"tcp inbound", ip6().upper(6).ports(443, 50000).pad(16).bytes(), false,
       {B6, 50000, A6, 443, 6}, true, {B6, 0, A6, 0, 6}},
      {"mapped source outbound",
       PacketBuilder::ipv6(mapped({192, 0, 2, 1}), kB6).upper(17).ports(1, 2).bytes(), true,
       {"192.0.2.1", 1, B6, 2, 17}, true, {"192.0.2.1", 0, B6, 0, 17}},
      {"mapped source inbound",
       PacketBuilder::ipv6(mapped({192, 0, 2, 1}), kB6).upper(17).ports(1, 2).bytes(), false,
       {B6, 2, "192.0.2.1", 1, 17}, true, {B6, 0, "192.0.2.1", 0, 17}},
      {"icmpv6", ip6().upper(58).pad(8).bytes(), true, {A6, 0, B6, 0, 58}, false,
       {A6, 0, B6, 0, 58}},
      {"no next header", ip6().bytes(), true, {A6, 0, B6, 0, 59}, false, {A6, 0, B6, 0, 59}},
      {"esp is not walked", ip6().upper(50).pad(16).bytes(), true, {A6, 0, B6, 0, 50}, false,
       {A6, 0, B6, 0, 50}},
      {"tcp with three transport bytes", ip6().upper(6).pad(3).bytes(), true,
       {A6, 0, B6, 0, 6}, false, {A6, 0, B6, 0, 6}},
      {"39 bytes", ip6().upper(17).first(39), true, kEmpty, false, kUnreadable},
      {"20 bytes", ip6().upper(17).first(20), true, kEmpty, false, kUnreadable},
  });
  // clang-format on
}

// A header that runs past the captured bytes makes the whole packet unreadable, addresses
// included. One that ends exactly at the last byte has still named the protocol, so the key is
// kept without ports.
TEST(PacketParse, Ipv6ExtensionHeaders) {
  // Each of these headers is 8 bytes long. Eight fill offsets 40 to 103, so a ninth starts at 104
  // and has its length byte at 40 + 64 + 1. Eight is the most the parser walks; the ninth's type
  // is reported as the protocol.
  auto destinationOptions = [](int count) {
    PacketBuilder b = ip6();
    for (int k = 0; k < count; ++k) b.extension(60);
    return b;
  };
  // clang-format off
  check({
      {"hop-by-hop length 0, ports at 48", ip6().extension(0, 0).upper(17).ports(7, 8).bytes(),
       true, {A6, 7, B6, 8, 17}, true, {A6, 0, B6, 0, 17}},
      {"hop-by-hop length 1, ports at 56", ip6().extension(0, 1).upper(17).ports(7, 8).bytes(),
       true, {A6, 7, B6, 8, 17}, true, {A6, 0, B6, 0, 17}},
      {"routing", ip6().extension(43, 2).upper(6).ports(7, 8).bytes(), true,
       {A6, 7, B6, 8, 6}, true, {A6, 0, B6, 0, 6}},
      {"authentication length 4 is 24 bytes",
       ip6().extension(51, 4).upper(6).ports(7, 8).bytes(), true,
       {A6, 7, B6, 8, 6}, true, {A6, 0, B6, 0, 6}},
      {"authentication length 4, 23 bytes captured",
       ip6().extension(51, 4).upper(6).first(40 + 23), true, kEmpty, false, kUnreadable},
      {"authentication length 4, ends at the last byte",
       ip6().extension(51, 4).upper(6).bytes(), true,
       {A6, 0, B6, 0, 6}, false, {A6, 0, B6, 0, 6}},
      {"authentication length 0 is 8 bytes", ip6().extension(51, 0).upper(17).ports(7, 8).bytes(),
       true, {A6, 7, B6, 8, 17}, true, {A6, 0, B6, 0, 17}},
      {"authentication length 1 is 12 bytes",
       ip6().extension(51, 1).upper(17).ports(7, 8).bytes(), true,
       {A6, 7, B6, 8, 17}, true, {A6, 0, B6, 0, 17}},
      {"authentication length 255 past the end",
       ip6().extension(51, 0).set(41, 255).pad(64).bytes(), true, kEmpty, false, kUnreadable},
      {"routing length 255 past the end", ip6().extension(43, 0).set(41, 255).pad(1000).bytes(),
       true, kEmpty, false, kUnreadable},
      {"all five kinds then udp",
       ip6().extension(0).extension(60, 1).extension(43, 2).fragment(0, true).extension(51, 3)
           .upper(17).ports(7, 8).bytes(),
       false, {B6, 8, A6, 7, 17}, true, {B6, 0, A6, 0, 17}},
      {"extension header with nothing after it", ip6().upper(0).bytes(), true,
       kEmpty, false, kUnreadable},
      {"one byte of an extension header", ip6().upper(60).pad(1).bytes(), true,
       kEmpty, false, kUnreadable},
      {"stated size runs past the captured bytes", ip6().extension(0, 1).upper(6).first(40 + 10),
       true, kEmpty, false, kUnreadable},
      {"ends exactly at the last byte, names tcp", ip6().extension(0, 1).upper(6).bytes(), true,
       {A6, 0, B6, 0, 6}, false, {A6, 0, B6, 0, 6}},
      {"eight destination options then tcp", destinationOptions(8).upper(6).ports(7, 8).bytes(),
       true, {A6, 7, B6, 8, 6}, true, {A6, 0, B6, 0, 6}},
      {"nine destination options then tcp", destinationOptions(9).upper(6).ports(7, 8).bytes(),
       true, {A6, 0, B6, 0, 60}, false, {A6, 0, B6, 0, 60}},
      // The ninth header is never read, however broken it is.
      {"ninth header runs past the end", destinationOptions(8).extension(0).set(40 + 64 + 1, 255)
           .bytes(), true, {A6, 0, B6, 0, 0}, false, {A6, 0, B6, 0, 0}},
      {"ninth header is a later fragment", destinationOptions(8).fragment(9, false).bytes(), true,
       {A6, 0, B6, 0, 44}, false, {A6, 0, B6, 0, 44}},
  });
  // clang-format on
}

// A later IPv6 fragment loses even its addresses, unlike a later IPv4 fragment, which keeps them
// along with the protocol. The reserved bits sit just below the offset: 3 puts 0x0006 into the
// word, and reading that as an offset would reject a first fragment.
TEST(PacketParse, Ipv6FragmentHeaders) {
  // clang-format off
  check({
      {"offset 0, more fragments", ip6().fragment(0, true).upper(17).ports(7, 8).bytes(), true,
       {A6, 7, B6, 8, 17}, true, {A6, 0, B6, 0, 17}},
      {"offset 0, reserved bits set", ip6().fragment(0, false, 3).upper(17).ports(7, 8).bytes(),
       true, {A6, 7, B6, 8, 17}, true, {A6, 0, B6, 0, 17}},
      {"offset 0, reserved byte set",
       ip6().fragment(0, true).set(41, 0xff).upper(17).ports(7, 8).bytes(), true,
       {A6, 7, B6, 8, 17}, true, {A6, 0, B6, 0, 17}},
      {"offset 1", ip6().fragment(1, true).upper(17).ports(7, 8).bytes(), true,
       kEmpty, false, kUnreadable},
      {"largest offset", ip6().fragment(0x1fff, false).upper(17).ports(7, 8).bytes(), true,
       kEmpty, false, kUnreadable},
      {"offset 4096", ip6().fragment(0x1000, false).upper(17).ports(7, 8).bytes(), true,
       kEmpty, false, kUnreadable},
      {"seven bytes of a fragment header", ip6().fragment(0, false).upper(17).first(47), true,
       kEmpty, false, kUnreadable},
      {"fragment header at the last byte", ip6().fragment(0, false).upper(17).bytes(), true,
       {A6, 0, B6, 0, 17}, false, {A6, 0, B6, 0, 17}},
      {"later fragment behind other headers",
       ip6().extension(0).extension(60).fragment(100, true).upper(6).ports(7, 8).bytes(), true,
       kEmpty, false, kUnreadable},
  });
  // clang-format on
}

// A chain of hop-by-hop headers each naming the next one as hop-by-hop again: the walk stops
// after eight and the ninth header's type becomes the protocol.
TEST(PacketParse, SelfNamingChainIsBounded) {
  PacketBuilder b = ip6();
  for (int k = 0; k < 200; ++k) b.extension(0);
  // The last header names type 0 as well, so stopping after eight headers or after two hundred
  // would report the same protocol; without ports behind it the packet is not ok.
  b.upper(0);
  EXPECT_EQ(show(parse(b.bytes(), true)), show(Key{A6, 0, B6, 0, 0}, false));
  EXPECT_EQ(show(unknown(b.bytes(), true)), show(Key{A6, 0, B6, 0, 0}));
}

// Each row applies to the prefixes shorter than its limit that no earlier row took.
struct PrefixRule {
  size_t below;
  Key parsed;
  bool ok;
};

// Rows need ascending limits, since the first one above n is taken, and the last uses SIZE_MAX so
// that the full packet is covered too. A length without a row stops the test.
void checkEveryPrefix(const std::vector<uint8_t>& packet, const std::vector<PrefixRule>& rules) {
  for (size_t n = 0; n <= packet.size(); ++n) {
    const PrefixRule* rule = nullptr;
    for (const auto& r : rules) {
      if (n < r.below) {
        rule = &r;
        break;
      }
    }
    ASSERT_NE(rule, nullptr) << n;
    SCOPED_TRACE("prefix of " + std::to_string(n) + " bytes");
    std::vector<uint8_t> prefix(packet.begin(), packet.begin() + n);
    EXPECT_EQ(show(parse(prefix, true)), show(rule->parsed, rule->ok));
  }
}

// The header has 24 bytes. Below 20 there is no complete fixed part, from 20 to 23 the stated
// length exceeds the bytes, from 24 to 27 the ports are cut, and from 28 on they can be read.
TEST(PacketParse, EveryPrefixOfIpv4WithOptions) {
  checkEveryPrefix(udp4(6).bytes(), {
                                        {20, kEmpty, false},
                                        {24, kEmpty, false},  // header length beyond the bytes
                                        {28, {A4, 0, B4, 0, 17}, false},
                                        {SIZE_MAX, {A4, 5353, B4, 53, 17}, true},
                                    });
}

TEST(PacketParse, EveryPrefixOfIpv6ExtensionChain) {
  auto packet = ipv6Chain().bytes();
  // The sizes are 40 + 8 + 8 + 12 + 16 for the headers and 8 for UDP. The limits below depend on
  // them: ports start at 84 and are complete at 88.
  ASSERT_EQ(packet.size(), 92u);
  checkEveryPrefix(packet, {
                               {84, kEmpty, false},
                               {88, {A6, 0, B6, 0, 17}, false},
                               {SIZE_MAX, {A6, 5353, B6, 53, 17}, true},
                           });
}

// What holds for any input: the two functions agree, the key is mirrored by the direction, and
// the result depends on the captured bytes only.
void checkInvariants(const uint8_t* data, size_t length) {
  auto copy = exactCopy(data, length);
  const ParsedPacket out = parsePacket(copy.get(), length, true);
  const ParsedPacket in = parsePacket(copy.get(), length, false);
  const Tuple& t = out.tuple;

  // Addresses come as a pair: either both were read or neither was.
  EXPECT_EQ(t.Local.valid(), t.Remote.valid());
  if (!t.Local.valid()) {
    EXPECT_EQ(show(t), show(kEmpty));
  }
  if (out.ok) {
    EXPECT_TRUE(t.Proto == 6 || t.Proto == 17);
    EXPECT_TRUE(t.Local.valid());
  } else {
    EXPECT_EQ(t.LP, 0);
    EXPECT_EQ(t.RP, 0);
  }
  EXPECT_EQ(in.ok, out.ok);
  // Turning the direction round must swap the ends together with their ports and leave the
  // protocol alone.
  EXPECT_TRUE(in.tuple.Local == t.Remote && in.tuple.Remote == t.Local && in.tuple.LP == t.RP &&
              in.tuple.RP == t.LP && in.tuple.Proto == t.Proto);

  // Derives what unknownPacket must return from the parsed key: ports cleared, and 255 in place of
  // the protocol when no addresses were found.
  Tuple expected = t;
  if (!expected.Local.valid()) expected.Proto = 255;
  expected.LP = expected.RP = 0;
  EXPECT_EQ(show(unknownPacket(copy.get(), length, true)), show(expected));

  // Whatever follows the captured bytes must not change the result.
  for (uint8_t fill : {uint8_t(0x00), uint8_t(0xff)}) {
    // The buffer is 64 bytes longer, but the length passed on stays the same. Two different fills
    // make it likely that a value read from beyond the end would show.
    std::vector<uint8_t> longer(data, data + length);
    longer.resize(length + 64, fill);
    EXPECT_EQ(show(parsePacket(longer.data(), length, true)), show(out));
  }
}

// Complete packets that must parse as ok. The long IPv6 one carries eight extension headers, the
// most the parser will walk.
std::vector<std::vector<uint8_t>> validPackets() {
  return {
      udp4().bytes(),
      udp4(15).bytes(),
      udp4(5, 0x2000).bytes(),
      PacketBuilder::ipv4(kA4, kB4).upper(6).ports(443, 50000).pad(16).bytes(),
      ip6().upper(6).ports(443, 50000).pad(16).bytes(),
      ipv6Chain().bytes(),
      ip6()
          .extension(43, 3)
          .extension(60)
          .extension(60)
          .extension(60)
          .extension(0)
          .extension(51, 7)
          .extension(60)
          .fragment(0, false)
          .upper(6)
          .ports(1, 2)
          .bytes(),
      PacketBuilder::ipv6(mapped(kA4), mapped(kB4)).upper(17).ports(1, 2).bytes(),
  };
}

TEST(PacketParse, EveryPrefixOfValidPacketsIsSafe) {
  for (const auto& packet : validPackets()) {
    ASSERT_TRUE(parse(packet, true).ok);
    // Starts at the empty packet and includes the whole one, so each possible cut inside a header
    // is tried.
    for (size_t n = 0; n <= packet.size(); ++n) {
      SCOPED_TRACE("prefix of " + std::to_string(n) + " bytes");
      checkInvariants(packet.data(), n);
      // Stops at the first bad input; otherwise one mistake could fill the log with thousands of
      // reports.
      if (HasFailure()) return;
    }
  }
}

TEST(PacketParse, RandomBytesAreSafe) {
  std::mt19937 rng(20260307);  // fixed seed: the same inputs on every run and platform
  // Bytes drawn mostly from header types and small lengths, so that headers look plausible.
  const uint8_t typical[] = {0, 1, 2, 3, 6, 17, 43, 44, 51, 58, 59, 60, 0xff, 0xf8, 0x45, 0x60};
  std::vector<uint8_t> packet;
  for (int round = 0; round < 20000; ++round) {
    const size_t length = rng() % 180;
    packet.resize(length);
    // Three rounds in four are shaped. In those, two bytes in three come from the table; the rest,
    // like all bytes of the other rounds, are arbitrary.
    const bool shaped = rng() % 4 != 0;
    for (auto& byte : packet) {
      const uint32_t r = rng();
      // Different bits of one draw serve the choice, the table index and the raw value, so the
      // three hardly depend on each other.
      byte = shaped && r % 3 != 0 ? typical[(r >> 8) % sizeof typical] : uint8_t(r >> 16);
    }
    // Random first bytes would mostly fail the version check. Here the packet is IPv6 half the
    // time and otherwise IPv4 with any header length from 0 to 15 words, including those too short
    // to be legal.
    if (shaped && length > 0) packet[0] = rng() % 2 ? 0x60 : uint8_t(0x40 | (rng() % 16));
    SCOPED_TRACE("round " + std::to_string(round));
    checkInvariants(packet.data(), packet.size());
    if (HasFailure()) return;
  }
}

// Random bytes rarely form long chains, so these are built: up to twelve extension headers of
// random kinds and sizes, then cut at a random length and given one random byte.
TEST(PacketParse, RandomExtensionChainsAreSafe) {
  std::mt19937 rng(7031);
  const uint8_t kinds[] = {0, 43, 44, 51, 60};
  const uint8_t uppers[] = {6, 17, 58, 59, 0, 44};
  for (int round = 0; round < 5000; ++round) {
    PacketBuilder b = ip6();
    // Zero to twelve headers, so chains fall on both sides of the limit of eight.
    const int headers = int(rng() % 13);
    for (int k = 0; k < headers; ++k) {
      const uint8_t kind = kinds[rng() % sizeof kinds];
      if (kind == 44) {
        // Offset 0 is forced three times in four; a later fragment makes the packet unreadable and
        // would hide the headers behind it.
        b.fragment(rng() % 4 ? 0 : uint16_t(rng() % 0x2000), rng() % 2, uint8_t(rng() % 4));
      } else {
        b.extension(kind, uint8_t(rng() % 4));
      }
    }
    // The protocols include 0 and 44, which are extension headers themselves. The walk then goes
    // on into the random port bytes and has to cope with whatever sizes they state.
    b.upper(uppers[rng() % sizeof uppers]).ports(uint16_t(rng()), uint16_t(rng())).pad(rng() % 8);
    std::vector<uint8_t> packet = b.bytes();
    // The + 1 lets the cut keep the full length as well as nothing at all, which is why the next
    // line tests for an empty packet before taking a remainder by its size.
    if (rng() % 2) packet.resize(rng() % (packet.size() + 1));
    if (!packet.empty() && rng() % 2) packet[rng() % packet.size()] = uint8_t(rng());
    SCOPED_TRACE("round " + std::to_string(round));
    checkInvariants(packet.data(), packet.size());
    if (HasFailure()) return;
  }
}

}  // namespace
}  // namespace fm
