/*
 * Fills a linear-probing hash table whose slots point at the seed table's own entries.
 */
#include "core/seed_index.h"

namespace fm {

void SeedIndex::build(const SeedTable& seeds) {
  slots_.clear();
  if (seeds.empty()) return;
  // At most half the slots fill, so every probe ends at an empty one; 9 seeds get 32 slots.
  size_t capacity = 16;
  while (capacity < seeds.size() * 2) capacity *= 2;
  slots_.assign(capacity, Slot{});
  size_t mask = capacity - 1;
  for (const auto& entry : seeds) {
    uint64_t h = TupleHash{}(entry.first);
    size_t i = size_t(h) & mask;
    while (slots_[i].entry != nullptr) i = (i + 1) & mask;
    slots_[i] = Slot{h, &entry};
  }
}

}  // namespace fm
