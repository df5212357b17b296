// The records the traffic accounting is made of.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>

#include "clock.h"
#include "ip_address.h"
#include "peer_table.h"

namespace fm {

struct Bytes {
  uint64_t Up = 0;
  uint64_t Down = 0;
  bool operator==(const Bytes&) const = default;
};

struct Point {
  std::string Time;
  double Up = 0;
  double Down = 0;
  bool operator==(const Point&) const = default;
};

struct Identity {
  std::string Key;
  uint32_t PID = 0;
  std::string Name;
  std::string Path;
  bool operator==(const Identity&) const = default;
};

// The key of one connection, always seen from this machine's side.
struct Tuple {
  IpAddress Local;
  IpAddress Remote;
  uint16_t LP = 0;
  uint16_t RP = 0;
  uint8_t Proto = 0;
  // Byte for byte, as five words that overlap by one byte (the pad at the
  // end left out): addresses keep their unused bytes zero, so equal bytes
  // are equal fields, and one branch beats one per field on every packet.
  bool operator==(const Tuple& o) const {
    return ((word(0) ^ o.word(0)) | (word(8) ^ o.word(8)) | (word(16) ^ o.word(16)) |
            (word(24) ^ o.word(24)) | (word(kLastWordAt) ^ o.word(kLastWordAt))) == 0;
  }
  uint64_t word(size_t at) const {
    uint64_t w;
    std::memcpy(&w, reinterpret_cast<const unsigned char*>(this) + at, 8);
    return w;
  }
  static constexpr size_t kLastWordAt = 31;  // up to and with Proto
};
static_assert(std::is_trivially_copyable_v<Tuple> && sizeof(IpAddress) == 17 &&
              offsetof(Tuple, Proto) == Tuple::kLastWordAt + 7);

struct TupleHash {
  size_t operator()(const Tuple& t) const {
    uint64_t h = (uint64_t(t.LP) << 40) | (uint64_t(t.RP) << 24) | (uint64_t(t.Proto) << 16) |
                 (uint64_t(t.Local.kind()) << 8) | uint64_t(t.Remote.kind());
    h = IpAddress::mix(h ^ t.Local.hashWords());
    h = IpAddress::mix(h ^ t.Remote.hashWords());
    return size_t(h);
  }
};

// A connection whose owner was learnt from flow events.
struct Process;

struct flow {
  Identity ID;
  Instant Last;
  bool Deleted = false;
  // Where record counted this flow last, valid while generation matches the
  // Monitor's: spares the per-packet lookups of process and peer.
  Process* process = nullptr;
  size_t peer = 0;  // position in the process's peer table
  uint64_t generation = 0;
};

// Hashes texts so tables keyed by std::string can be searched with a
// string_view, without making a string per packet.
struct TextHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};

// Peer key (remote address text or a fixed text) to its counters. Written out
// in byte order of the keys; kept unordered because lookups are per packet.
using PeerTable = TextTable<Bytes>;

struct Process {
  std::string Key;
  uint32_t PID = 0;
  std::string Name;
  std::string Path;
  // What every packet touches sits together, in as few cache lines as may be:
  // the counters, lastSecond, copySlot and the peer table's entries. The
  // first four in 32 aligned bytes, which no line boundary splits.
  alignas(32) uint64_t Up = 0;
  uint64_t Down = 0;
  // The second (since 1970) whose stamp Last holds, once a packet set it:
  // Last is written once a second, not once per packet. Never written out.
  int64_t lastSecond = INT64_MIN;
  // Where the Monitor's last copy of the figures keeps this record's copy;
  // kNoCopy once the record has changed since. Never written out.
  static constexpr uint32_t kNoCopy = UINT32_MAX;
  uint32_t copySlot = kNoCopy;
  PeerTable Peers;
  double UpRate = 0;
  double DownRate = 0;
  std::string Last;
  Bytes prev;  // counters at the last sample; never written out
};

using ProcessTable = std::unordered_map<std::string, Process, TextHash, std::equal_to<>>;
using FlowTable = std::unordered_map<Tuple, flow, TupleHash>;
using SeedTable = std::unordered_map<Tuple, Identity, TupleHash>;

// Fixed attribution keys and texts.
inline constexpr const char* kUnknownKey = "unknown";
inline constexpr const char* kSystemKey = "system";
inline constexpr const char* kAmbiguousKey = "ambiguous";
inline constexpr const char* kUnknownName = "未归属流量";
inline constexpr const char* kUnknownPath = "连接归属未识别；可能是启动前连接、分片、VPN 或短连接";
inline constexpr const char* kPeerUnresolved = "无法解析";
inline constexpr const char* kPeerOverflow = "其他地址（超过100个）";
inline constexpr size_t kMaxPeers = 100;

// Status texts.
inline constexpr const char* kStatusStarting = "正在初始化采集";
inline constexpr const char* kStatusCapturing = "正在监控 · IPv4 / IPv6 · TCP / UDP · 不含本机回环";
inline constexpr const char* kStatusNoCapture = "无法采集 · 请查看错误提示";
inline constexpr const char* kStatusBroken = "采集异常 · 请退出后重新启动";

}  // namespace fm
