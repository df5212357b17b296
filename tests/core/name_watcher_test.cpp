/*
 * Feeds packets to a NameWatcher and checks which host names it reports and when it stops asking
 * for more. Packets come from recordings read by readNamesFixture or are put together byte by byte
 * by ipv4, tcp, udp and helloRecord. A Feed parses each packet, passes it on with its direction
 * and time, and collects the sightings across calls. The watcher remembers queries and unfinished
 * hellos between calls, so the order and the times of the look calls are part of each test, and a
 * new Feed means a clean start.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "core/name_watcher.h"
#include "core/names_fixture.h"
#include "core/packet.h"

namespace fm {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using Bytes = std::vector<uint8_t>;

// A fixed instant: deadlines are tested as exact offsets from it, and no test has to wait.
const MonoTime kStart = MonoTime(std::chrono::hours(10));

// Network byte order, high byte first: 443 is 0x01bb and goes out as 01 bb. Bits above the
// sixteenth are dropped.
void put16(Bytes& b, size_t v) {
  b.push_back(uint8_t(v >> 8));
  b.push_back(uint8_t(v));
}
void put32(Bytes& b, uint32_t v) {
  put16(b, v >> 16);
  put16(b, v & 0xffff);
}

// An IPv4 packet from 192.0.2.10:port to the remote, or back when inbound.
Bytes ipv4(bool outbound, uint8_t protocol, uint16_t localPort, uint16_t remotePort,
           const Bytes& transportAfterPorts, const char* remote = "198.51.100.7") {
  const IpAddress local = IpAddress::parse("192.0.2.10");
  const IpAddress far = IpAddress::parse(remote);
  Bytes p{0x45, 0};
  // The total length counts the 20 header bytes, the 4 port bytes and the rest of the transport
  // part.
  put16(p, 20 + 4 + transportAfterPorts.size());
  p.insert(p.end(), {0, 1, 0x40, 0, 64, protocol, 0, 0});
  const IpAddress& source = outbound ? local : far;
  const IpAddress& destination = outbound ? far : local;
  // Four bytes are copied from each address, so remote has to be an IPv4 literal.
  p.insert(p.end(), source.bytes(), source.bytes() + 4);
  p.insert(p.end(), destination.bytes(), destination.bytes() + 4);
  put16(p, outbound ? localPort : remotePort);
  put16(p, outbound ? remotePort : localPort);
  p.insert(p.end(), transportAfterPorts.begin(), transportAfterPorts.end());
  return p;
}

constexpr uint8_t kAck = 0x10, kPsh = 0x08, kSyn = 0x02, kFin = 0x01;

// Builds what follows the ports: sequence, a zero acknowledgement, then 0x50 for a header of five
// words, so the payload starts right after 20 bytes. localPort is the client's port in both
// directions.
Bytes tcp(bool outbound, uint32_t sequence, uint8_t flags, const Bytes& payload, uint16_t localPort = 40000,
          uint16_t remotePort = 443) {
  Bytes t;
  put32(t, sequence);
  put32(t, 0);
  t.push_back(0x50);
  t.push_back(flags);
  put16(t, 65535);
  put16(t, 0);
  put16(t, 0);
  t.insert(t.end(), payload.begin(), payload.end());
  return ipv4(outbound, 6, localPort, remotePort, t);
}

Bytes udp(bool outbound, const Bytes& payload, uint16_t localPort = 40000, uint16_t remotePort = 443,
          const char* remote = "198.51.100.7") {
  Bytes u;
  put16(u, 8 + payload.size());
  put16(u, 0);
  u.insert(u.end(), payload.begin(), payload.end());
  return ipv4(outbound, 17, localPort, remotePort, u, remote);
}

// A ClientHello record with the name and padding bytes of another extension.
Bytes helloRecord(const std::string& name, size_t padding = 0) {
  Bytes ext;
  // The lengths nest: for the nine letters of fast.test the name length is 9, the list around it
  // 12 (a type byte and two length bytes more) and the extension 14.
  put16(ext, 0);
  put16(ext, name.size() + 5);
  put16(ext, name.size() + 3);
  ext.push_back(0);
  put16(ext, name.size());
  ext.insert(ext.end(), name.begin(), name.end());
  put16(ext, 21);
  put16(ext, padding);
  ext.resize(ext.size() + padding, 0);
  Bytes body{3, 3};
  // Two version bytes and 32 bytes standing where the client random goes; the zero after them is
  // an empty session id.
  body.resize(34, 0x11);
  body.push_back(0);
  body.insert(body.end(), {0, 2, 0x13, 0x01, 1, 0});
  put16(body, ext.size());
  body.insert(body.end(), ext.begin(), ext.end());
  // The handshake header has a 24-bit length, the record header below a 16-bit one, so padding has
  // to keep the message under 65536 bytes.
  Bytes message{1, uint8_t(body.size() >> 16), uint8_t(body.size() >> 8), uint8_t(body.size())};
  message.insert(message.end(), body.begin(), body.end());
  Bytes record{22, 3, 1};
  put16(record, message.size());
  record.insert(record.end(), message.begin(), message.end());
  return record;
}

// The range is half-open, so slices that share a bound join without a gap or a repeated byte. Both
// bounds must lie within b.
Bytes slice(const Bytes& b, size_t from, size_t to) { return Bytes(b.begin() + from, b.begin() + to); }

// Hands packets to a watcher as a capture would: the parse, the bytes, the
// direction and the time.
class Feed {
 public:
  explicit Feed(const PacketCipher* cipher = nullptr) : watcher(cipher) {}
  NameInterest look(const Bytes& ip, bool outbound, MonoTime at) {
    ParsedPacket parsed = parsePacket(ip.data(), ip.size(), outbound);
    return watcher.look(parsed, ip.data(), ip.size(), outbound, at, sightings);
  }
  // Renders the sightings in the order they were reported, so one comparison covers count, order,
  // source, address and name.
  std::vector<std::string> lines() const {
    std::vector<std::string> out;
    for (const NameSighting& s : sightings) {
      const char* source = s.source == NameSighting::Source::Dns   ? "dns"
                           : s.source == NameSighting::Source::Tls ? "tls"
                                                                   : "quic";
      out.push_back(std::string(source) + " " + s.address.text() + " " + s.name);
    }
    return out;
  }
  NameWatcher watcher;
  std::vector<NameSighting> sightings;
};

TEST(NameWatcher, NamesTheAddressesOfRecordedDnsAnswers) {
  Feed feed;
  MonoTime at = kStart;
  for (const test::RecordedPacket& p : test::readNamesFixture("dns.pcap")) {
    const NameInterest interest = feed.look(p.ip, p.outbound, at += milliseconds(1));
    EXPECT_EQ(interest, NameInterest::Watching) << "every packet of an exchange with port 53";
  }
  EXPECT_EQ(feed.lines(), (std::vector<std::string>{
                              "dns 192.0.2.80 www.example.test",
                              "dns 192.0.2.80 deep.example.test",
                              "dns 192.0.2.81 many.example.test",
                              "dns 192.0.2.82 many.example.test",
                              "dns 2001:db8::80 alias.example.test",
                              "dns 192.0.2.80 alias.example.test",  // over TCP
                          }));
  ASSERT_FALSE(feed.sightings.empty());
  // The connection is the exchange with the resolver, while the sighting's address is the one the
  // answer gave.
  const Tuple& exchange = feed.sightings[0].connection;
  EXPECT_EQ(exchange.Remote, IpAddress::parse("192.0.2.53"));
  EXPECT_EQ(exchange.RP, 53);
}

// An answer counts only if the matching query was seen going out before. The test relies on the
// recording starting with a query followed by its answer, as packets[0] and packets[1].
TEST(NameWatcher, BelievesNoAnswerToAQueryItDidNotSee) {
  const std::vector<test::RecordedPacket> packets = test::readNamesFixture("dns.pcap");
  ASSERT_FALSE(packets.empty());
  Feed answersOnly;
  for (const test::RecordedPacket& p : packets) {
    if (!p.outbound) answersOnly.look(p.ip, false, kStart);
  }
  EXPECT_TRUE(answersOnly.sightings.empty());

  // The answer to the first query, from another address (a forger's).
  Feed forged;
  forged.look(packets[0].ip, true, kStart);
  Bytes answer = packets[1].ip;
  // Offset 15 is the last byte of the IPv4 source address, which for an inbound packet is the
  // resolver's.
  answer[15] = 54;  // 192.0.2.54 instead of the resolver's .53
  forged.look(answer, false, kStart + milliseconds(1));
  EXPECT_TRUE(forged.sightings.empty());
  // The right answer, too late.
  forged.look(packets[1].ip, false, kStart + seconds(6));
  EXPECT_TRUE(forged.sightings.empty());

  // In time it is believed once.
  Feed intime;
  intime.look(packets[0].ip, true, kStart);
  intime.look(packets[1].ip, false, kStart + seconds(5));
  // The same answer a second time adds no line. Five seconds after the query is still in time,
  // while the six above are too late.
  intime.look(packets[1].ip, false, kStart + seconds(5));
  EXPECT_EQ(intime.lines(), (std::vector<std::string>{"dns 192.0.2.80 www.example.test"}));
}

TEST(NameWatcher, NamesTheConnectionsOfRecordedTlsHellos) {
  // curl (one segment), openssl s_client with a 512-byte key share (two) and
  // with a 1024-byte one over IPv6 (three).
  Feed feed;
  MonoTime at = kStart;
  // Plays the caller's part: it keeps a flag per connection and hands over no more packets once
  // the watcher has said Done.
  struct Seen {
    Tuple connection;
    size_t watching = 0;  // the client's packets looked at
    bool done = false;
  };
  std::vector<Seen> connections;
  for (const test::RecordedPacket& p : test::readNamesFixture("tls.pcap")) {
    ParsedPacket parsed = parsePacket(p.ip.data(), p.ip.size(), p.outbound);
    ASSERT_TRUE(parsed.ok);
    Seen* seen = nullptr;
    // The search runs anew for each packet, because emplace_back may move the elements and leave
    // an older pointer dangling.
    for (Seen& s : connections) seen = s.connection == parsed.tuple ? &s : seen;
    if (seen == nullptr) seen = &connections.emplace_back(Seen{parsed.tuple});
    if (seen->done) continue;  // the caller's one test
    const size_t before = feed.sightings.size();
    const NameInterest interest = feed.look(p.ip, p.outbound, at += milliseconds(1));
    seen->watching += p.outbound ? 1 : 0;
    seen->done = interest == NameInterest::Done;
    // Holds in both directions: no name before Done, and no Done without a name in this recording.
    EXPECT_EQ(feed.sightings.size() > before, seen->done) << "the name comes with Done";
  }
  EXPECT_EQ(feed.lines(), (std::vector<std::string>{"tls 192.0.2.53 curl.example.test",
                                                    "tls 192.0.2.53 two.example.test",
                                                    "tls 2001:db8::53 three.example.test"}));
  ASSERT_EQ(connections.size(), 3u);
  // SYN and ACK, then the hello's one, two or three segments; none after.
  EXPECT_EQ(connections[0].watching, 3u);
  EXPECT_EQ(connections[1].watching, 4u);
  EXPECT_EQ(connections[2].watching, 5u);
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_TRUE(connections[i].done);
    EXPECT_EQ(feed.sightings[i].connection, connections[i].connection);
    EXPECT_EQ(feed.sightings[i].address, connections[i].connection.Remote);
  }
  EXPECT_EQ(feed.watcher.pending(), 0u);
}

TEST(NameWatcher, ReadsAHelloWhoseSegmentsComeAgainOrOverlap) {
  const Bytes record = helloRecord("again.test", 2000);
  Feed feed;
  // The first data byte has number isn + 1, so the numbers reach zero at byte 1023 of the record,
  // inside the piece from 500 to 1400. Plain comparison of sequence numbers would misplace what
  // follows.
  const uint32_t isn = 0xfffffc00;  // the stream's numbers wrap inside the hello
  EXPECT_EQ(feed.look(tcp(true, isn, kSyn, {}), true, kStart), NameInterest::Watching);
  EXPECT_EQ(feed.look(tcp(true, isn + 1, kAck, slice(record, 0, 700)), true, kStart), NameInterest::Watching);
  // A retransmission of the first segment, then one overlapping both.
  EXPECT_EQ(feed.look(tcp(true, isn + 1, kAck, slice(record, 0, 700)), true, kStart), NameInterest::Watching);
  // Bytes 500 to 699 were seen before and 700 to 1399 are new; only the new part may extend the
  // stream.
  EXPECT_EQ(feed.look(tcp(true, isn + 1 + 500, kAck, slice(record, 500, 1400)), true, kStart),
            NameInterest::Watching);
  EXPECT_EQ(feed.look(tcp(false, 5000, kAck, {}), false, kStart), NameInterest::Watching);
  EXPECT_EQ(feed.look(tcp(true, isn + 1 + 1400, kAck | kPsh, slice(record, 1400, record.size())), true, kStart),
            NameInterest::Done);
  EXPECT_EQ(feed.lines(), (std::vector<std::string>{"tls 198.51.100.7 again.test"}));
}

TEST(NameWatcher, ReadsTheDataOfASyn) {
  // TCP Fast Open: the hello rides on the SYN.
  Feed feed;
  // A SYN takes up one sequence number itself, so the data on it begins at 101, not 100.
  EXPECT_EQ(feed.look(tcp(true, 100, kSyn, helloRecord("fast.test")), true, kStart), NameInterest::Done);
  EXPECT_EQ(feed.lines(), (std::vector<std::string>{"tls 198.51.100.7 fast.test"}));
}

TEST(NameWatcher, StopsWatchingWhatCarriesNoHello) {
  struct Case {
    const char* name;
    std::vector<std::pair<Bytes, bool>> packets;  // the last one's answer is checked
  };
  const Bytes http = {'G', 'E', 'T', ' ', '/', ' ', 'H', 'T', 'T', 'P', '/', '1', '.', '1', '\r', '\n'};
  const Case cases[] = {
      {"client data that is not TLS", {{tcp(true, 1, kAck, http), true}}},
      {"the server speaks first", {{tcp(false, 1, kAck, {'2', '2', '0', ' '}), false}}},
      {"the connection ends", {{tcp(true, 1, kAck | kFin, {}), true}}},
      {"a datagram that is not QUIC", {{udp(true, {0x12, 0x34}), true}}},
      {"a datagram that comes in first", {{udp(false, {0xc0, 0, 0, 0, 1}), false}}},
      {"not TCP or UDP", {{ipv4(true, 1, 0, 0, {8, 0, 0, 0}), true}}},
      {"a QUIC long header without a cipher", {{udp(true, {0xc0, 0, 0, 0, 1, 8}), true}}},
  };
  // A new Feed per row keeps one case from leaning on another's state, and pending() at zero shows
  // that giving up leaves nothing stored.
  for (const Case& c : cases) {
    Feed feed;
    NameInterest interest = NameInterest::Watching;
    for (const auto& [ip, outbound] : c.packets) interest = feed.look(ip, outbound, kStart);
    EXPECT_EQ(interest, NameInterest::Done) << c.name;
    EXPECT_TRUE(feed.sightings.empty()) << c.name;
    EXPECT_EQ(feed.watcher.pending(), 0u) << c.name;
  }
  // The handshake before the first data changes nothing.
  Feed feed;
  EXPECT_EQ(feed.look(tcp(true, 1, kSyn, {}), true, kStart), NameInterest::Watching);
  EXPECT_EQ(feed.look(tcp(false, 1, kSyn | kAck, {}), false, kStart), NameInterest::Watching);
  EXPECT_EQ(feed.look(tcp(true, 2, kAck, {}), true, kStart), NameInterest::Watching);
}

TEST(NameWatcher, RefusesNamesThatAreNoHostNames) {
  // The checks refuse a name with markup before anyone could show it.
  for (const std::string name : {"<img src=x onerror=alert(1)>", "a&b.test", "x\".test", "a.test<"}) {
    Feed feed;
    // Done comes even though no name is reported: the hello was complete, so waiting for more
    // would not help.
    EXPECT_EQ(feed.look(tcp(true, 1, kAck, helloRecord(name)), true, kStart), NameInterest::Done);
    EXPECT_TRUE(feed.sightings.empty()) << name;
  }
  Feed feed;
  feed.look(tcp(true, 1, kAck, helloRecord("Mixed.CASE.test")), true, kStart);
  EXPECT_EQ(feed.lines(), (std::vector<std::string>{"tls 198.51.100.7 mixed.case.test"}));
}

TEST(NameWatcher, GivesUpOnAHelloThatNeverCompletes) {
  const Bytes record = helloRecord("late.test", 3000);
  Feed feed;
  EXPECT_EQ(feed.look(tcp(true, 1, kAck, slice(record, 0, 1000)), true, kStart), NameInterest::Watching);
  EXPECT_EQ(feed.watcher.pending(), 1u);
  // Still waited for just before two seconds, dropped at two.
  feed.look(tcp(true, 7, kSyn, {}, 40001), true, kStart + milliseconds(1999));
  EXPECT_EQ(feed.watcher.pending(), 1u);
  feed.look(tcp(true, 7, kSyn, {}, 40001), true, kStart + seconds(2));
  EXPECT_EQ(feed.watcher.pending(), 0u);
  // The rest of the hello no longer starts a stream: nothing more is waited for.
  EXPECT_EQ(feed.look(tcp(true, 1001, kAck, slice(record, 1000, record.size())), true, kStart + seconds(2)),
            NameInterest::Done);
  EXPECT_TRUE(feed.sightings.empty());
}

TEST(NameWatcher, HoldsAtMost1024HellosBeingPutTogether) {
  const Bytes record = helloRecord("many.test", 1000);
  Feed feed;
  // Packets come one millisecond apart, so the 1034 connections span just over a second. That is
  // less than the two seconds after which hellos expire, so the limit alone decides what is
  // dropped.
  const size_t connections = NameWatcher::kMaxPending + 10;
  for (size_t i = 0; i < connections; ++i) {
    EXPECT_EQ(feed.look(tcp(true, 1, kAck, slice(record, 0, 500), uint16_t(20000 + i)), true,
                        kStart + milliseconds(i)),
              NameInterest::Watching);
    ASSERT_LE(feed.watcher.pending(), NameWatcher::kMaxPending);
  }
  EXPECT_EQ(feed.watcher.pending(), NameWatcher::kMaxPending);
  // The oldest ten were let go; the newest still completes.
  const MonoTime now = kStart + milliseconds(connections);
  // Port 20000 was the first in and is among those let go, so its second half arrives without a
  // first and gives no name.
  EXPECT_EQ(feed.look(tcp(true, 501, kAck, slice(record, 500, record.size()), 20000), true, now),
            NameInterest::Done);
  EXPECT_TRUE(feed.sightings.empty());
  EXPECT_EQ(feed.look(tcp(true, 501, kAck, slice(record, 500, record.size()), uint16_t(20000 + connections - 1)),
                      true, now),
            NameInterest::Done);
  EXPECT_EQ(feed.lines(), (std::vector<std::string>{"tls 198.51.100.7 many.test"}));
  // Completing the newest hello freed its place, and the late half on port 20000 did not take one.
  EXPECT_EQ(feed.watcher.pending(), NameWatcher::kMaxPending - 1);
}

TEST(NameWatcher, ReadsDnsOverTcpMessagesOfASegment) {
  // Two answers in one segment, each with its length in front.
  auto query = [](uint16_t id) {
    Bytes m;
    put16(m, id);
    m.insert(m.end(), {0x01, 0x00, 0, 1, 0, 0, 0, 0, 0, 0, 3, 'w', 'w', 'w', 4, 't', 'e', 's', 't', 0, 0, 1, 0, 1});
    return m;
  };
  // Turns the query into its response: the response flags, an answer count of 1 in byte 7, and an
  // address record whose name, c0 0c, points back to offset 12, where the question's name starts.
  auto answer = [&](uint16_t id, uint8_t last) {
    Bytes m = query(id);
    m[2] = 0x81;
    m[3] = 0x80;
    m[7] = 1;
    m.insert(m.end(), {0xc0, 12, 0, 1, 0, 1, 0, 0, 0, 60, 0, 4, 203, 0, 113, last});
    return m;
  };
  auto framed = [](std::vector<Bytes> messages) {
    Bytes b;
    for (const Bytes& m : messages) {
      put16(b, m.size());
      b.insert(b.end(), m.begin(), m.end());
    }
    return b;
  };
  Feed feed;
  feed.look(tcp(true, 1, kAck, framed({query(1), query(2)}), 40000, 53), true, kStart);
  Bytes answers = framed({answer(1, 5), answer(2, 6)});
  // One byte of the second address remains while the length in front still promises the whole
  // message. The first answer must be reported all the same, and the connection stays watched.
  answers.erase(answers.end() - 3, answers.end());  // the second cut by the segment's end: its address is lost
  EXPECT_EQ(feed.look(tcp(false, 1, kAck, answers, 40000, 53), false, kStart), NameInterest::Watching);
  EXPECT_EQ(feed.lines(), (std::vector<std::string>{"dns 203.0.113.5 www.test"}));
}

}  // namespace
}  // namespace fm
