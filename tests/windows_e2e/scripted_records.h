// What the test-only WinDivert.dll hands over that is the script's own: its
// addresses, the flow records of its connections and its IP packets. The
// records themselves are those of fakes/divert_records.h, shared with the
// unit double.
#pragma once

#include <cstdint>
#include <vector>

#include "core/ip_address.h"
#include "divert_script.h"
#include "fakes/divert_records.h"

namespace fm::e2e {

// The address a text of the script names, the invalid one when none. Read
// here rather than by the program's parser, so that a misreading there
// cannot agree with the double.
IpAddress scriptAddress(const char* text);

// The record of a flow event (1 established, 2 deleted) of the connection,
// owned by pid, outbound when the connection was opened here.
test::DivertRecord connectionFlowRecord(const ScriptedConnection& c, uint8_t event, uint32_t pid);

// The whole IP packet, headers filled in so that its length, addresses,
// protocol and ports can be read from it; the rest zero.
std::vector<uint8_t> ipPacket(const ScriptedPacket& p);

}  // namespace fm::e2e
