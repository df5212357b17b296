// What the names version of the test-only WinDivert.dll plays: the recorded
// DNS, TLS and QUIC traffic of real programs (tests/fixtures/names), each
// connection the recording's client opened announced first by its
// FLOW_ESTABLISHED, owned by the program itself.
#pragma once

#include <cstdint>
#include <vector>

#include "fakes/divert_records.h"

namespace fm::e2e {

struct NamesStep {
  std::vector<uint8_t> packet;  // empty for a flow event
  test::DivertRecord address;
};

// The recordings in order (DNS, TLS, QUIC); selfPid owns their connections.
std::vector<NamesStep> namesSteps(uint32_t selfPid);

// The names the program is to keep of them, as "address name" lines and, for
// the connections' own names, "self address name".
inline constexpr const char* kNamesSeen[] = {
    "192.0.2.80 alias.example.test",       "192.0.2.81 many.example.test",
    "192.0.2.82 many.example.test",        "2001:db8::80 alias.example.test",
    "192.0.2.53 quic.example.test",        "2001:db8::53 three.example.test",
    "self 192.0.2.53 quic.example.test",   "self 2001:db8::53 three.example.test",
};

}  // namespace fm::e2e
