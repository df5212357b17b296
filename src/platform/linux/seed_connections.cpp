/*
 * Takes a snapshot of the socket tables and gives it to the Monitor as its new seeds. Rows from
 * the passes gather in one vector, their inodes are resolved to owners in a single refresh, and
 * SeedBuilder joins the two.
 */
#include "platform/linux/seed_connections.h"

#include <sys/socket.h>

namespace fm {

const TableKind kSeedPasses[3] = {{AF_UNSPEC, 6}, {AF_INET, 17}, {AF_INET6, 17}};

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
  // No part of a table that failed midway is used.
  auto listTable = [&](const TableKind& kind) {
    size_t before = rows.size();
    bool ok = tables.list(kind, rows).ok();
    // Rows of earlier tables stay; only those this call appended are cut off.
    if (!ok) rows.resize(before);
    return ok;
  };
  for (const TableKind& pass : kSeedPasses) {
    // Both families failed together: the one that can be read still is.
    if (!listTable(pass) && pass.family == AF_UNSPEC) {
      listTable({AF_INET, pass.protocol});
      listTable({AF_INET6, pass.protocol});
    }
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
    // A row without an inode has no owner to look up, so it is added with pid 0.
    uint32_t pid = row.inode == 0 ? 0 : owner[row.inode];
    builder.add(seedTuple(row), pid);
  }
  monitor.replaceSeeds(builder.take());
}

}  // namespace fm
