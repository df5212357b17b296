// The process queries of identify, answered by kernel32.
#pragma once

#include "platform/logic/process_identity.h"

namespace fm {

class Kernel32ProcessQueries final : public ProcessQueries {
 public:
  Handle open(uint32_t pid) override;
  std::optional<uint64_t> creationTime(Handle process) override;
  std::optional<std::string> imagePath(Handle process) override;
  void close(Handle process) override;
};

}  // namespace fm
