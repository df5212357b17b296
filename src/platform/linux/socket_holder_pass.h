// Every socket held by a process, found in one pass over all file tables,
// where a search through /proc reads one file table after another.
#pragma once

#include <cstdint>
#include <vector>

namespace fm {

struct SocketHolder {
  uint64_t inode = 0;
  uint32_t pid = 0;
};

class SocketHolderPass {
 public:
  virtual ~SocketHolderPass() = default;
  // Appends a holder for each socket each process holds (a shared socket
  // once per holder). False when the pass broke off; what it appended
  // until then is true but incomplete.
  virtual bool list(std::vector<SocketHolder>& out) = 0;
};

}  // namespace fm
