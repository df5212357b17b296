// The flow watcher reads every socket table each second and the seeds read
// the same tables every two: a TCP read walks the kernel's whole connection
// hash, milliseconds of CPU whatever the number of sockets. The seeds take
// the watcher's last read instead, where it is recent enough.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <vector>

#include "core/annotated_mutex.h"
#include "platform/linux/socket_tables.h"

namespace fm {

using TableTime = std::chrono::steady_clock::time_point;
using TableClock = std::function<TableTime()>;

// The last complete read of each table, from any thread.
class TableReads {
 public:
  void keep(TableKind kind, const SocketRow* first, const SocketRow* last, TableTime at)
      EXCLUDES(mu_);
  // Appends the rows of the last read of kind, if it was made at or after
  // since; false, appending nothing, when there is none that recent.
  bool copySince(TableKind kind, TableTime since, std::vector<SocketRow>& out) const
      EXCLUDES(mu_);

 private:
  struct Read {
    TableKind kind;
    TableTime at;
    std::vector<SocketRow> rows;
  };
  mutable Mutex mu_;
  std::vector<Read> reads_ GUARDED_BY(mu_);  // a table a read: a handful
};

// Reads through tables, and keeps each read that completes.
class KeepingTables final : public SocketTables {
 public:
  KeepingTables(std::unique_ptr<SocketTables> tables, std::shared_ptr<TableReads> reads,
                TableClock now)
      : tables_(std::move(tables)), reads_(std::move(reads)), now_(std::move(now)) {}
  Status list(TableKind kind, std::vector<SocketRow>& out) override;
  std::optional<SocketRow> find(const Tuple& tuple) override { return tables_->find(tuple); }

 private:
  const std::unique_ptr<SocketTables> tables_;
  const std::shared_ptr<TableReads> reads_;
  const TableClock now_;
};

// Answers a table from the kept reads when one is at most maxAge old, and
// reads it itself otherwise (the watcher late, or not reading that table).
class RecentTables final : public SocketTables {
 public:
  RecentTables(std::unique_ptr<SocketTables> tables, std::shared_ptr<const TableReads> reads,
               std::chrono::milliseconds maxAge, TableClock now)
      : tables_(std::move(tables)), reads_(std::move(reads)), maxAge_(maxAge), now_(std::move(now)) {}
  Status list(TableKind kind, std::vector<SocketRow>& out) override;
  std::optional<SocketRow> find(const Tuple& tuple) override { return tables_->find(tuple); }

 private:
  const std::unique_ptr<SocketTables> tables_;
  const std::shared_ptr<const TableReads> reads_;
  const std::chrono::milliseconds maxAge_;
  const TableClock now_;
};

}  // namespace fm
