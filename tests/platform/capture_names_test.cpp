// Names read by the Windows capture: recorded DNS, TLS and QUIC traffic of
// real programs handed over by the driver double, and the names the Monitor
// keeps of it; and which packets the reader looks into at all.
#include "platform/logic/capture_names.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "core/names_fixture.h"
#include "fakes/fake_divert.h"
#include "fakes/fake_process_queries.h"
#include "platform/logic/live_capture.h"
#include "platform/logic/process_identity.h"
#include "support/manual_clock.h"
#include "support/temp_folder.h"
// The system's own cipher: the one the program uses on each system.
#ifdef _WIN32
#include "platform/windows/bcrypt_packet_cipher.h"
#else
#include "platform/linux/libcrypto_packet_cipher.h"
#endif

namespace fm {
namespace {

using test::FakeDivert;
using test::RecordedPacket;

constexpr uint64_t kCreated = 133801632000000000ULL;

// A failed factory is recorded as a non-fatal failure with its text and gives null, so a caller
// has to assert on the pointer before using it.
std::unique_ptr<PacketCipher> systemCipher() {
#ifdef _WIN32
  Result<std::unique_ptr<PacketCipher>> made = makeBcryptPacketCipher();
#else
  Result<std::unique_ptr<PacketCipher>> made = makeLibcryptoPacketCipher();
#endif
  EXPECT_TRUE(made) << made.text();
  return made ? std::move(made.value()) : nullptr;
}

// The day's names as "address name" and "processKey address name" lines.
std::set<std::string> lines(const DayNames& names) {
  // An entry gives one line for the address as a whole and one for each process name kept with it;
  // as a set, the result ignores order and duplicates.
  std::set<std::string> out;
  for (const DayNames::Entry& e : names.entries()) {
    out.insert(e.address + " " + e.name);
    for (const auto& [key, name] : e.processes) out.insert(key + " " + e.address + " " + name);
  }
  return out;
}

// A capture over the driver double with two known processes; stopped at the
// end. The clock stands still.
struct Rig {
  Rig() {
    processes.add(100, {kCreated, "C:\\Apps\\browser.exe"});
    processes.add(200, {kCreated + 1, "C:\\Apps\\mail.exe"});
  }
  // Runs before the members are destroyed, so the monitor, the double and identify still exist
  // while the capture stops. The stop comes before the closes are released and the unload is
  // waited for. A rig that was never started, such as those made just for their keys, has an empty
  // stop and skips that step.
  ~Rig() {
    if (stop) (void)stop();
    divert.releaseCloses();
    EXPECT_TRUE(divert.waitUnloaded());
  }
  // WinDivertRecvEx has to be marked as missing before startCapture runs, which then must work
  // without batches. stop is stored only on success, which is how the destructor knows whether
  // there is a capture to end. cipher is a plain pointer and may be null; its owner must outlive
  // the rig.
  bool started(bool batches, const PacketCipher* cipher) {
    if (!batches) divert.missing.insert("WinDivertRecvEx");
    CaptureServices services{divert, identify, [] {}, std::chrono::hours(1)};
    services.cipher = cipher;
    Result<StopCapture> r = startCapture(*monitor, services);
    EXPECT_TRUE(r) << r.text();
    if (r) stop = r.value();
    return r.ok();
  }
  std::string keyOf(uint32_t pid) { return fm::identify(processes, pid).Key; }

  // The recording's connections, each announced by its flow event (the
  // n-th one opened here owned by owners[n % size]) before any packet.
  void play(const std::vector<RecordedPacket>& packets, const std::vector<uint32_t>& owners) {
    // Two passes: the first pushes one flow event for each distinct outbound tuple, the second
    // pushes the packets in recorded order. The wait between them lets the flow queue become idle
    // first, so that packets do not overtake their owners. An ASSERT in here returns only from
    // play, not from the test.
    std::vector<Tuple> seen;
    for (const RecordedPacket& p : packets) {
      ParsedPacket parsed = parsePacket(p.ip.data(), p.ip.size(), p.outbound);
      ASSERT_TRUE(parsed.ok);
      const Tuple& t = parsed.tuple;
      if (!p.outbound || std::find(seen.begin(), seen.end(), t) != seen.end()) continue;
      // The index is taken before the tuple is added: with owners {100, 200} the first connection
      // goes to 100, the second to 200 and the third to 100 again.
      uint32_t pid = owners[seen.size() % owners.size()];
      seen.push_back(t);
      ASSERT_TRUE(divert.flows.push(
          FakeDivert::flowEvent(1, pid, t.Local.text(), t.LP, t.Remote.text(), t.RP, t.Proto)));
    }
    ASSERT_TRUE(divert.flows.waitIdle());
    for (const RecordedPacket& p : packets) {
      ASSERT_TRUE(divert.network.push(FakeDivert::packet(p.ip, p.outbound)));
    }
    ASSERT_TRUE(divert.network.waitIdle());
  }

  test::TempFolder folder;
  test::ManualClock clock{2025, 3, 1, 12, 0, 0};
  std::unique_ptr<Monitor> monitor = Monitor::newMonitor(folder.path(), clock);
  FakeDivert divert;
  test::FakeProcessQueries processes;
  IdentifyFn identify = [this](uint32_t pid) { return fm::identify(processes, pid); };
  StopCapture stop;
};

TEST(CaptureNames, RecordedTrafficNamesItsAddressesAndConnections) {
  const std::unique_ptr<PacketCipher> cipher = systemCipher();
  ASSERT_TRUE(cipher);
  // The keys come from two throwaway rigs. Every rig registers the same process values, so they
  // also fit the rig built for each case below.
  const std::string browser = Rig().keyOf(100), mail = Rig().keyOf(200);
  struct Case {
    const char* what;
    const char* recording;
    bool withCipher;
    std::set<std::string> names;
  };
  const Case cases[] = {
      {"DNS answers to this machine's queries, UDP and TCP, A and AAAA, CNAME "
       "chains",
       "dns.pcap",
       true,
       {"192.0.2.80 alias.example.test", "192.0.2.81 many.example.test",
        "192.0.2.82 many.example.test", "2001:db8::80 alias.example.test"}},
      // Connections alternate between the two owners: curl's and the
      // three-segment hello are the browser's, the two-segment one mail's.
      {"TLS hellos in one, two and three segments",
       "tls.pcap",
       true,
       {"192.0.2.53 two.example.test", "2001:db8::53 three.example.test",
        browser + " 192.0.2.53 curl.example.test", mail + " 192.0.2.53 two.example.test",
        browser + " 2001:db8::53 three.example.test"}},
      {"TLS hellos need no cipher",
       "tls.pcap",
       false,
       {"192.0.2.53 two.example.test", "2001:db8::53 three.example.test",
        browser + " 192.0.2.53 curl.example.test", mail + " 192.0.2.53 two.example.test",
        browser + " 2001:db8::53 three.example.test"}},
      {"QUIC Initials, the hello in one datagram and across two",
       "quic.pcap",
       true,
       {"192.0.2.53 quic.example.test", browser + " 192.0.2.53 quic.example.test",
        mail + " 192.0.2.53 quic.example.test"}},
      {"QUIC without the cipher names nothing", "quic.pcap", false, {}},
  };
  for (const Case& c : cases) {
    for (bool batches : {true, false}) {
      SCOPED_TRACE(std::string(c.what) + (batches ? ", in batches" : ", one a call"));
      // An empty recording has to fail here: the QUIC case without a cipher expects no names and
      // would otherwise pass without having seen a packet.
      const std::vector<RecordedPacket> packets = test::readNamesFixture(c.recording);
      ASSERT_FALSE(packets.empty());
      Rig rig;
      ASSERT_TRUE(rig.started(batches, c.withCipher ? cipher.get() : nullptr));
      rig.play(packets, {100, 200});
      EXPECT_EQ(lines(rig.monitor->names().names), c.names);
    }
  }
}

// The reader's side alone, fed by hand.
struct Reader {
  test::TempFolder folder;
  test::ManualClock clock{2025, 3, 1, 12, 0, 0};
  std::unique_ptr<Monitor> monitor = Monitor::newMonitor(folder.path(), clock);
  // No cipher: the tests fed by hand use TCP only, and hellos over TCP need none.
  CaptureNames names{nullptr, clock};

  void feed(const std::vector<uint8_t>& ip, bool outbound) {
    names.look(parsePacket(ip.data(), ip.size(), outbound), ip.data(), ip.size(), outbound);
    names.report(*monitor);
  }
  // The addresses named: no packet is recorded here, so no pair is.
  std::set<std::string> seen() {
    const Monitor::DayNamesCopy copy = monitor->names();
    std::set<std::string> out;
    for (const DayNames::Entry& e : copy.names.entries()) out.insert(e.address + " " + e.name);
    return out;
  }
};

// A TCP segment between this machine (192.0.2.1) and the remote one, with
// these flags and payload.
std::vector<uint8_t> segment(bool outbound, uint16_t localPort, const char* remote, uint8_t flags,
                             const std::vector<uint8_t>& payload = {}) {
  // localPort is this machine's port in both directions, with 443 on the remote side. The total is
  // 20 bytes of IP header, 20 of TCP header and the payload, so four bytes of payload make 44, and
  // the payload starts at offset 40.
  std::vector<uint8_t> ip =
      outbound ? test::ipv4Packet("192.0.2.1", remote, 6, localPort, 443, 40 + payload.size())
               : test::ipv4Packet(remote, "192.0.2.1", 6, 443, localPort, 40 + payload.size());
  ip[20 + 12] = 5 << 4;  // a 20-byte header
  ip[20 + 13] = flags;
  std::copy(payload.begin(), payload.end(), ip.begin() + 40);
  return ip;
}
constexpr uint8_t kSyn = 0x02, kAck = 0x10, kSynAck = kSyn | kAck;

// The TLS recording's first hello (curl's, in one segment) and its
// connection's SYN.
struct CurlHello {
  std::vector<uint8_t> syn, hello;
};
CurlHello curlHello() {
  // Takes the first outbound SYN, then the first outbound packet from there on that carries
  // payload. The two are not matched by tuple, so this relies on the recording's order. What is
  // not found stays empty.
  CurlHello out;
  for (const RecordedPacket& p : test::readNamesFixture("tls.pcap")) {
    if (!p.outbound) continue;
    ParsedPacket parsed = parsePacket(p.ip.data(), p.ip.size(), true);
    const uint8_t flags = p.ip[parsed.transport + 13];
    // The upper four bits count 32-bit words: 0x80 gives 8 * 4 = 32 bytes. A bare ACK ends exactly
    // where its header ends and so fails the size test below.
    const size_t header = size_t(p.ip[parsed.transport + 12] >> 4) * 4;
    if (flags & kSyn && out.syn.empty()) out.syn = p.ip;
    if (!out.syn.empty() && parsed.transport + header < p.ip.size()) {
      out.hello = p.ip;
      break;
    }
  }
  return out;
}

// The same hello is fed once after its SYN and once without it. Only the first gives a name, and
// there the count of opening connections goes from 1 back to 0.
TEST(CaptureNames, AConnectionIsFollowedFromItsSynUntilItsHelloWasRead) {
  const CurlHello curl = curlHello();
  ASSERT_FALSE(curl.syn.empty());
  ASSERT_FALSE(curl.hello.empty());
  {
    Reader r;
    r.feed(curl.syn, true);
    EXPECT_EQ(r.names.opening(), 1u);
    r.feed(curl.hello, true);
    EXPECT_EQ(r.names.opening(), 0u) << "past its hello, the connection is no longer looked into";
    EXPECT_EQ(r.seen(), (std::set<std::string>{"192.0.2.53 curl.example.test"}));
  }
  {
    SCOPED_TRACE(
        "a connection opened before the capture started: its hello is "
        "long past");
    Reader r;
    r.feed(curl.hello, true);
    EXPECT_EQ(r.seen(), (std::set<std::string>{}));
    EXPECT_EQ(r.names.opening(), 0u);
  }
}

TEST(CaptureNames, OnlyConnectionsOpenedHereAreFollowed) {
  struct Case {
    const char* what;
    std::vector<std::pair<std::vector<uint8_t>, bool>> packets;
    size_t opening;
  };
  // A sent SYN starts an entry; payload from the remote side, a reset (0x04) or first payload that
  // is no hello ends it, and a handshake without payload leaves the count at 1. A SYN or SYN-ACK
  // received with no SYN sent before it starts nothing.
  const Case cases[] = {
      {"a SYN sent", {{segment(true, 50000, "203.0.113.5", kSyn), true}}, 1},
      {"a SYN received: this machine serves it",
       {{segment(false, 50000, "203.0.113.5", kSyn), false}},
       0},
      {"the answer to a SYN sent elsewhere",
       {{segment(false, 50000, "203.0.113.5", kSynAck), false}},
       0},
      {"the server speaks first",
       {{segment(true, 50000, "203.0.113.5", kSyn), true},
        {segment(false, 50000, "203.0.113.5", kAck, {'2', '2', '0', ' '}), false}},
       0},
      {"refused",
       {{segment(true, 50000, "203.0.113.5", kSyn), true},
        {segment(false, 50000, "203.0.113.5", 0x04 | kAck), false}},
       0},
      {"the handshake alone still waits for the hello",
       {{segment(true, 50000, "203.0.113.5", kSyn), true},
        {segment(false, 50000, "203.0.113.5", kSynAck), false},
        {segment(true, 50000, "203.0.113.5", kAck), true}},
       1},
      {"first data that is no hello",
       {{segment(true, 50000, "203.0.113.5", kSyn), true},
        {segment(true, 50000, "203.0.113.5", kAck, {'G', 'E', 'T', ' '}), true}},
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Reader r;
    for (const auto& [ip, outbound] : c.packets) r.feed(ip, outbound);
    EXPECT_EQ(r.names.opening(), c.opening);
    EXPECT_TRUE(r.seen().empty());
  }
}

TEST(CaptureNames, OpeningConnectionsAreBoundedInCountAndAge) {
  const CurlHello curl = curlHello();
  auto remote = [](size_t i) {
    return "198.51." + std::to_string(100 + i / 250) + "." + std::to_string(i % 250);
  };
  // Connections that never send anything, opened after curl's.
  auto burst = [&](Reader& r, size_t count) {
    // Curl's connection goes in first and is therefore the oldest, the one to give way when count
    // reaches the bound. In all, count + 1 connections are opened.
    r.feed(curl.syn, true);
    for (size_t i = 0; i < count; ++i) r.feed(segment(true, 50000, remote(i).c_str(), kSyn), true);
  };
  {
    SCOPED_TRACE("as many as the bound: all are kept");
    Reader r;
    burst(r, CaptureNames::kMaxOpening - 1);
    EXPECT_EQ(r.names.opening(), CaptureNames::kMaxOpening);
    r.feed(curl.hello, true);
    EXPECT_EQ(r.seen(), (std::set<std::string>{"192.0.2.53 curl.example.test"}));
    EXPECT_EQ(r.names.opening(), CaptureNames::kMaxOpening - 1);
  }
  {
    SCOPED_TRACE("one more: the oldest gives way");
    Reader r;
    burst(r, CaptureNames::kMaxOpening);
    EXPECT_EQ(r.names.opening(), CaptureNames::kMaxOpening);
    r.feed(curl.hello, true);
    EXPECT_TRUE(r.seen().empty());
  }
  {
    SCOPED_TRACE("kept until their age is up, then gone");
    Reader r;
    burst(r, 10);
    // Eleven connections, curl's and ten others, are one millisecond short of the limit when a
    // twelfth opens. The next millisecond brings the eleven to exactly kOpeningFor, which already
    // counts as too old, and leaves only the twelfth.
    r.clock.advance(CaptureNames::kOpeningFor - std::chrono::milliseconds(1));
    r.feed(segment(true, 50001, "203.0.113.9", kSyn), true);
    EXPECT_EQ(r.names.opening(), 12u);
    r.clock.advance(std::chrono::milliseconds(1));
    r.feed(curl.hello, true);  // too late: looked into no more
    EXPECT_TRUE(r.seen().empty());
    EXPECT_EQ(r.names.opening(), 1u);
  }
}

}  // namespace
}  // namespace fm
