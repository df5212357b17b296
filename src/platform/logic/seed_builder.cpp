/*
 * Resolves each row's process id to an identity through a cache, then stores it under the row's
 * tuple or settles it with the one already there.
 */
#include "platform/logic/seed_builder.h"

namespace fm {

Identity ambiguousIdentity() {
  Identity id;
  id.Key = kAmbiguousKey;
  return id;
}

void SeedBuilder::add(const Tuple& tuple, uint32_t pid) {
  auto cached = cache_.find(pid);
  if (cached == cache_.end()) cached = cache_.emplace(pid, identify_(pid)).first;
  const Identity& owner = cached->second;
  auto [entry, inserted] = seeds_.try_emplace(tuple, owner);
  if (inserted) return;
  if (entry->second.Key != owner.Key) {
    // Later rows of either owner differ from this key too.
    entry->second = ambiguousIdentity();
  } else {
    entry->second = owner;
  }
}

}  // namespace fm
