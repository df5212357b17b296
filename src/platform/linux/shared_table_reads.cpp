/*
 * Shares the newest successful read of each table kind between readers, under one mutex:
 * KeepingTables::list stores what it read, and RecentTables::list copies that or falls back to its
 * own tables.
 */
#include "platform/linux/shared_table_reads.h"

namespace fm {

namespace {

bool sameKind(TableKind a, TableKind b) { return a.family == b.family && a.protocol == b.protocol; }

}  // namespace

void TableReads::keep(TableKind kind, const SocketRow* first, const SocketRow* last,
                      TableTime at) {
  MutexLock lock(mu_);
  for (Read& r : reads_) {
    if (!sameKind(r.kind, kind)) continue;
    // Overwriting in place leaves one entry per kind, so copySince can stop at its first match.
    r.at = at;
    r.rows.assign(first, last);
    return;
  }
  reads_.push_back(Read{kind, at, std::vector<SocketRow>(first, last)});
}

bool TableReads::copySince(TableKind kind, TableTime since, std::vector<SocketRow>& out) const {
  MutexLock lock(mu_);
  for (const Read& r : reads_) {
    if (!sameKind(r.kind, kind)) continue;
    if (r.at < since) return false;
    out.insert(out.end(), r.rows.begin(), r.rows.end());
    return true;
  }
  return false;
}

Status KeepingTables::list(TableKind kind, std::vector<SocketRow>& out) {
  // out may already hold the caller's rows: with 3 there and 5 read, only rows 3 to 7 are kept.
  const size_t before = out.size();
  // The time the read began: a row it holds is at least that recent.
  const TableTime at = now_();
  Status s = tables_->list(kind, out);
  // A failed read stores nothing; the previous one stays, with its older time.
  if (s) reads_->keep(kind, out.data() + before, out.data() + out.size(), at);
  return s;
}

Status RecentTables::list(TableKind kind, std::vector<SocketRow>& out) {
  if (reads_->copySince(kind, now_() - maxAge_, out)) return Status();
  return tables_->list(kind, out);
}

}  // namespace fm
