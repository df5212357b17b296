// The traffic that the test-only WinDivert.dll plays to the program in real
// time, shared with the test that checks what the program made of it.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace fm::e2e {

// pid 0 here stands for the process that loaded the library: the program.
inline constexpr uint32_t kSelf = 0;
inline constexpr uint32_t kSystemPid = 4;

// One TCP or UDP connection. Its packets follow from these fields, see
// connectionPackets.
struct ScriptedConnection {
  uint8_t proto;    // 6 TCP, 17 UDP
  bool openedHere;  // the first packet goes out
  const char* local;
  uint16_t lp;
  const char* remote;
  uint16_t rp;
  uint32_t pid;
  uint16_t request;   // bytes of the whole IP packet the opening side sends
  uint16_t response;  // bytes of each answer
  uint8_t responses;
  bool deletedEarly;  // its FLOW_DELETED comes before its last three packets (TCP)
};

struct ScriptedPacket {
  bool outbound;
  const char* src;
  const char* dst;
  uint8_t proto;
  uint16_t sport;
  uint16_t dport;
  uint16_t length;  // bytes of the whole IP packet
};

constexpr bool isIpv6Text(const char* text) {
  for (; *text; ++text)
    if (*text == ':') return true;
  return false;
}

constexpr bool sameText(const char* a, const char* b) {
  for (; *a && *a == *b; ++a, ++b) {
  }
  return *a == *b;
}

struct PacketList {
  std::array<ScriptedPacket, 16> at{};
  size_t count = 0;
};

// Handshake-like first packets, the request and its answers, and for TCP the
// closing exchange, whose last three packets may follow the FLOW_DELETED.
constexpr PacketList connectionPackets(const ScriptedConnection& c) {
  PacketList list;
  const uint16_t ip = isIpv6Text(c.local) ? 40 : 20;
  auto add = [&](bool fromOpener, uint16_t length) {
    bool out = fromOpener == c.openedHere;
    list.at[list.count++] = {out,     out ? c.local : c.remote, out ? c.remote : c.local,
                             c.proto, out ? c.lp : c.rp,        out ? c.rp : c.lp,
                             length};
  };
  if (c.proto == 6) {
    add(true, ip + 40);  // SYN with options
    add(false, ip + 40);
    add(true, ip + 20);
  }
  add(true, c.request);
  for (int i = 0; i < c.responses; ++i) add(false, c.response);
  if (c.proto == 6) {
    add(true, ip + 20);  // FIN
    add(false, ip + 20);
    add(true, ip + 20);
  }
  return list;
}

inline constexpr size_t kConnectionCount = 41;

inline constexpr std::array<ScriptedConnection, kConnectionCount> kConnections = [] {
  std::array<ScriptedConnection, kConnectionCount> all{};
  size_t n = 0;
  for (int i = 0; i < 24; ++i)
    all[n++] = {6,
                true,
                "10.0.0.2",
                uint16_t(50000 + i),
                i % 2 ? "198.51.100.7" : "93.184.216.34",
                443,
                kSelf,
                uint16_t(100 + 37 * i),
                uint16_t(300 + 47 * i),
                uint8_t(1 + i % 3),
                i % 3 == 1};
  for (int i = 0; i < 8; ++i)
    all[n++] = {6,
                true,
                "fd00::2",
                uint16_t(50100 + i),
                "2001:db8::80",
                80,
                kSelf,
                uint16_t(200 + 29 * i),
                uint16_t(1280 - 61 * i),
                uint8_t(1 + i % 2),
                i % 2 == 0};
  for (int i = 0; i < 6; ++i)
    all[n++] = {17,   true,  "10.0.0.2",           uint16_t(53000 + i),    "9.9.9.9",
                53,   kSelf, uint16_t(60 + 3 * i), uint16_t(120 + 17 * i), 1,
                false};
  for (int i = 0; i < 2; ++i)
    all[n++] = {17,
                true,
                "fd00::2",
                uint16_t(53100 + i),
                "2001:db8::53",
                53,
                kSelf,
                uint16_t(80 + 5 * i),
                uint16_t(200 + 33 * i),
                2,
                false};
  // Accepted here: the remote end opens it.
  all[n++] = {6, false, "10.0.0.2", 445, "192.0.2.50", 51000, kSystemPid, 180, 900, 3, true};
  return all;
}();

// Packets of no connection: ICMP both ways, ICMPv6, and two SYNs of a TCP
// connection that no flow event and no owner table ever names. The SYNs come
// late, so that they are still waiting for an owner when a stop comes right
// after the script.
struct TimedPacket {
  uint32_t atMs;
  ScriptedPacket packet;
};
inline constexpr TimedPacket kUnowned[] = {
    {100, {false, "8.8.8.8", "10.0.0.2", 1, 0, 0, 84}},
    {130, {true, "10.0.0.2", "8.8.8.8", 1, 0, 0, 84}},
    {420, {false, "2001:db8::80", "fd00::2", 58, 0, 0, 104}},
    {1000, {true, "10.0.0.2", "1.1.1.1", 6, 40000, 80, 60}},
    {1040, {true, "10.0.0.2", "1.1.1.1", 6, 40000, 80, 60}},
};

// What the program is to count from the script, worked out by hand from the
// tables above; the checks below hold them to the tables.
inline constexpr uint64_t kSelfUp = 21994, kSelfDown = 59133;
inline constexpr uint64_t kSystemUp = 2800, kSystemDown = 360;
inline constexpr uint64_t kUnknownUp = 204, kUnknownDown = 188;

struct PeerBytes {
  const char* remote;
  uint64_t up, down;
};
inline constexpr PeerBytes kSelfPeers[] = {
    {"2001:db8::53", 165, 866}, {"2001:db8::80", 4492, 13796},  {"198.51.100.7", 8688, 22312},
    {"9.9.9.9", 405, 975},      {"93.184.216.34", 8244, 21184},
};
inline constexpr PeerBytes kSystemPeers[] = {{"192.0.2.50", 2800, 360}};

// Bytes of the scripted connections, up or down, of this owner (and remote
// end, unless null).
constexpr uint64_t scriptedBytes(uint32_t pid, bool up, const char* remote = nullptr) {
  uint64_t sum = 0;
  for (const ScriptedConnection& c : kConnections) {
    if (c.pid != pid || (remote && !sameText(c.remote, remote))) continue;
    PacketList list = connectionPackets(c);
    for (size_t i = 0; i < list.count; ++i)
      if (list.at[i].outbound == up) sum += list.at[i].length;
  }
  return sum;
}

constexpr uint64_t unownedBytes(bool up) {
  uint64_t sum = 0;
  for (const TimedPacket& t : kUnowned)
    if (t.packet.outbound == up) sum += t.packet.length;
  return sum;
}

constexpr bool peersAgree(uint32_t pid, const PeerBytes* peers, size_t count, uint64_t up,
                          uint64_t down) {
  uint64_t sumUp = 0, sumDown = 0;
  for (size_t i = 0; i < count; ++i) {
    if (peers[i].up != scriptedBytes(pid, true, peers[i].remote) ||
        peers[i].down != scriptedBytes(pid, false, peers[i].remote))
      return false;
    sumUp += peers[i].up;
    sumDown += peers[i].down;
  }
  return sumUp == up && sumDown == down;
}

static_assert(kSelfUp == scriptedBytes(kSelf, true) && kSelfDown == scriptedBytes(kSelf, false));
static_assert(kSystemUp == scriptedBytes(kSystemPid, true) &&
              kSystemDown == scriptedBytes(kSystemPid, false));
static_assert(kUnknownUp == unownedBytes(true) && kUnknownDown == unownedBytes(false));
static_assert(peersAgree(kSelf, kSelfPeers, std::size(kSelfPeers), kSelfUp, kSelfDown));
static_assert(peersAgree(kSystemPid, kSystemPeers, std::size(kSystemPeers), kSystemUp,
                         kSystemDown));

// One moment of the play: a packet into the packet queue, or a flow event of
// a connection into the flow queue.
struct ScriptStep {
  enum Kind : uint8_t { kPacket, kEstablished, kDeleted };
  uint32_t atMs;
  Kind kind;
  ScriptedPacket packet;  // of kPacket
  size_t connection;      // index into kConnections, of the events
};

// A new connection every 25 ms, its packets 3 ms apart. Its FLOW_ESTABLISHED
// follows its first packet by 0 to 50 ms (the same pseudo-random delays every
// run), so some or all of its packets come first, as the two queues of the
// driver allow. The FLOW_DELETED comes 5 ms after the last packet, or for
// deletedEarly before the last three.
inline std::vector<ScriptStep> scriptSteps() {
  std::vector<ScriptStep> steps;
  uint32_t lcg = 20240601;
  for (size_t c = 0; c < kConnections.size(); ++c) {
    const ScriptedConnection& conn = kConnections[c];
    const uint32_t start = uint32_t(25 * c);
    lcg = lcg * 1103515245u + 12345u;
    const uint32_t established = start + (lcg >> 16) % 51;
    steps.push_back({established, ScriptStep::kEstablished, {}, c});
    PacketList list = connectionPackets(conn);
    std::array<uint32_t, 16> at{};
    for (size_t k = 0; k < list.count; ++k) at[k] = start + uint32_t(3 * k);
    uint32_t deleted = std::max(at[list.count - 1], established) + 5;
    if (conn.deletedEarly) {
      size_t firstLast = list.count - 3;
      deleted = std::max(at[firstLast - 1], established) + 1;
      for (size_t k = firstLast; k < list.count; ++k)
        at[k] = std::max(at[k], deleted + 1 + uint32_t(2 * (k - firstLast)));
    }
    if (conn.proto == 6) steps.push_back({deleted, ScriptStep::kDeleted, {}, c});
    for (size_t k = 0; k < list.count; ++k)
      steps.push_back({at[k], ScriptStep::kPacket, list.at[k], c});
  }
  for (const TimedPacket& t : kUnowned)
    steps.push_back({t.atMs, ScriptStep::kPacket, t.packet, kConnections.size()});
  // At the same moment a packet goes first: an event follows the packet it
  // is timed from.
  std::stable_sort(steps.begin(), steps.end(), [](const ScriptStep& a, const ScriptStep& b) {
    return a.atMs != b.atMs ? a.atMs < b.atMs : a.kind == ScriptStep::kPacket && b.kind != a.kind;
  });
  return steps;
}

}  // namespace fm::e2e
