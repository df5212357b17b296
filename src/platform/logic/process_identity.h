// Turning a process id into the identity its traffic is counted under.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/records.h"

namespace fm {

// The four process queries identify needs; the system's implementation asks
// the operating system, tests give prepared answers.
class ProcessQueries {
 public:
  using Handle = void*;
  virtual ~ProcessQueries() = default;
  // A handle with limited query rights, or nullptr when the process cannot be opened.
  virtual Handle open(uint32_t pid) = 0;
  // The creation time as the system's whole 64-bit count of 100 ns since 1601,
  // or nothing when it cannot be read.
  virtual std::optional<uint64_t> creationTime(Handle process) = 0;
  // The full image path as UTF-8, exactly the characters the system reported
  // (a NUL among them included), or nothing when it cannot be read.
  virtual std::optional<std::string> imagePath(Handle process) = 0;
  virtual void close(Handle process) = 0;
};

// The identity before any query: the fixed rows of process ids 0 and 4, or
// the per-id key with the placeholder name that a failed query leaves.
// fixed tells which. Process 4 is Windows' own System; where there is no
// such process (Linux), it is identified like any other.
Identity startingIdentity(uint32_t pid, bool& fixed, bool systemIsFour = true);

// True for the placeholder failed queries leave when no name of the
// process could be read (it has ended, say), with the per-id key or with
// the key of its run.
bool isPlaceholder(const Identity& id);

// Never fails: every failure is folded into the identity. Makes blocking
// calls, so never call it with the Monitor's mutex held.
Identity identify(ProcessQueries& queries, uint32_t pid);

}  // namespace fm
