// The flow events and packets that the test-only WinDivert.dll plays to the
// program, shared with the test that checks what the program made of them.
#pragma once

#include <cstdint>

namespace fm::e2e {

// pid 0 here stands for the process that loaded the library: the program.
struct ScriptedFlow {
  uint8_t event;  // 1 established, 2 deleted, anything else ignored
  uint32_t pid;
  const char* local;
  uint16_t lp;
  const char* remote;
  uint16_t rp;
  uint8_t proto;
};

struct ScriptedPacket {
  bool outbound;
  const char* src;
  const char* dst;
  uint8_t proto;
  uint16_t sport;
  uint16_t dport;
  uint32_t length;     // bytes of the whole IP packet
  bool reportedEmpty;  // handed over with a received length of 0
};

inline constexpr uint32_t kSelf = 0;

inline constexpr ScriptedFlow kFlows[] = {
    {1, kSelf, "10.0.0.2", 50000, "93.184.216.34", 443, 6},
    {1, 4, "10.0.0.2", 137, "10.0.0.255", 137, 17},
    {1, kSelf, "fd00::2", 50010, "2001:db8::80", 80, 6},
    // Deleted with another owner's id: the connection stays the program's.
    {2, 4, "10.0.0.2", 50000, "93.184.216.34", 443, 6},
    {9, kSelf, "10.0.0.2", 50000, "93.184.216.34", 443, 6},
};

inline constexpr ScriptedPacket kPackets[] = {
    {true, "10.0.0.2", "93.184.216.34", 6, 50000, 443, 1000, false},
    {false, "93.184.216.34", "10.0.0.2", 6, 443, 50000, 3000, false},
    {true, "10.0.0.2", "10.0.0.255", 17, 137, 137, 200, false},
    {true, "fd00::2", "2001:db8::80", 6, 50010, 80, 1280, false},
    {false, "2001:db8::80", "fd00::2", 6, 80, 50010, 640, false},
    // Nobody's: ICMP, and TCP without a flow or a seed.
    {false, "8.8.8.8", "10.0.0.2", 1, 0, 0, 84, false},
    {true, "10.0.0.2", "1.1.1.1", 6, 40000, 80, 500, false},
    {true, "10.0.0.2", "93.184.216.34", 6, 50000, 443, 9999, true},
};

// What the program is to count from the script.
inline constexpr uint64_t kSelfUp = 1000 + 1280, kSelfDown = 3000 + 640;
inline constexpr uint64_t kSystemUp = 200, kSystemDown = 0;
inline constexpr uint64_t kUnknownUp = 500, kUnknownDown = 84;

}  // namespace fm::e2e
