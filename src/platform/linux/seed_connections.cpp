#include "platform/linux/seed_connections.h"

#include <sys/socket.h>

namespace fm {

const TableKind kSeedPasses[4] = {{AF_INET, 6}, {AF_INET, 17}, {AF_INET6, 6}, {AF_INET6, 17}};

Tuple seedTuple(const SocketRow& row) {
  Tuple t = row.tuple;
  if (t.Proto == 17) {
    t.Remote = IpAddress();
    t.RP = 0;
  }
  return t;
}

void seedConnections(Monitor& monitor, SocketTables& tables, SocketOwners& owners,
                     const IdentifyFn& identify) {
  std::vector<SocketRow> rows;
  for (const TableKind& pass : kSeedPasses) {
    size_t before = rows.size();
    // No part of a table that failed midway is used.
    if (!tables.list(pass, rows).ok()) rows.resize(before);
  }
  std::vector<uint64_t> inodes;
  inodes.reserve(rows.size());
  for (const SocketRow& row : rows) {
    if (row.inode != 0) inodes.push_back(row.inode);
  }
  OwnerMap owner;
  owner.reserve(inodes.size());
  owners.refresh(inodes, owner);

  SeedBuilder builder(identify);
  builder.reserve(rows.size());
  for (const SocketRow& row : rows) {
    uint32_t pid = row.inode == 0 ? 0 : owner[row.inode];
    builder.add(seedTuple(row), pid);
  }
  monitor.replaceSeeds(builder.take());
}

}  // namespace fm
