// A flat, open-addressing index over the seeds table. The per-packet search
// misses the table twice for every UDP packet found by its local end alone;
// probing one contiguous array spares the bucket and node hops of the table.
#pragma once

#include <cstdint>
#include <vector>

#include "core/records.h"

namespace fm {

class SeedIndex {
 public:
  // Indexes the entries of seeds, which must not change while the index is used.
  void build(const SeedTable& seeds);
  void clear() { slots_.clear(); }

  const Identity* find(const Tuple& key) const {
    if (slots_.empty()) return nullptr;
    uint64_t h = TupleHash{}(key);
    size_t mask = slots_.size() - 1;
    for (size_t i = size_t(h) & mask;; i = (i + 1) & mask) {
      const Slot& s = slots_[i];
      if (s.entry == nullptr) return nullptr;
      if (s.hash == h && s.entry->first == key) return &s.entry->second;
    }
  }

 private:
  struct Slot {
    uint64_t hash = 0;
    const SeedTable::value_type* entry = nullptr;
  };
  std::vector<Slot> slots_;
};

}  // namespace fm
