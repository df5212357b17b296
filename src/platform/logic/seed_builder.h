// Builds one complete seeds table from owner-table rows: one identification
// per process id per round, and a key claimed by two owners with different
// keys marked ambiguous for the rest of the round.
#pragma once

#include <cstdint>
#include <functional>
#include <unordered_map>

#include "core/records.h"

namespace fm {

using IdentifyFn = std::function<Identity(uint32_t pid)>;

Identity ambiguousIdentity();

class SeedBuilder {
 public:
  explicit SeedBuilder(IdentifyFn identify) : identify_(std::move(identify)) {}
  // Room for this many keys, so that the table is not rebuilt as it grows.
  void reserve(size_t keys) { seeds_.reserve(keys); }
  void add(const Tuple& tuple, uint32_t pid);
  SeedTable take() { return std::move(seeds_); }

 private:
  IdentifyFn identify_;
  std::unordered_map<uint32_t, Identity> cache_;
  SeedTable seeds_;
};

}  // namespace fm
