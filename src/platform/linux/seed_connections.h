// The seeds: every socket in the system's tables with its owner, rebuilt
// whole and swapped into the Monitor in one step.
#pragma once

#include "core/monitor.h"
#include "platform/linux/socket_owners.h"
#include "platform/linux/socket_tables.h"
#include "platform/logic/seed_builder.h"

namespace fm {

// The passes in their fixed order: TCP of both families in one, then UDP
// over IPv4 and over IPv6.
extern const TableKind kSeedPasses[3];

// The seeds key of a row: a UDP row carries only its local end.
Tuple seedTuple(const SocketRow& row);

// One round. A table that cannot be read is left out of this round only;
// the new map replaces the old one whatever was left out.
void seedConnections(Monitor& monitor, SocketTables& tables, SocketOwners& owners,
                     const IdentifyFn& identify);

}  // namespace fm
