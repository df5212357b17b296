// Prepared answers for the process queries, with a record of what was asked.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/logic/process_identity.h"

namespace fm::test {

class FakeProcessQueries final : public ProcessQueries {
 public:
  struct Process {
    std::optional<uint64_t> created;  // nothing: the time query fails
    std::optional<std::string> path;  // nothing: the path query fails
  };
  // A process id not added cannot be opened.
  void add(uint32_t pid, Process p);

  Handle open(uint32_t pid) override;
  std::optional<uint64_t> creationTime(Handle process) override;
  std::optional<std::string> imagePath(Handle process) override;
  void close(Handle process) override;

  // Every call, in order: "open 7", "time 7", "path 7", "close 7".
  std::vector<std::string> calls();
  int openHandles();

 private:
  uint32_t pidOf(Handle h) const;
  std::mutex mu_;
  std::map<uint32_t, Process> processes_;
  std::vector<std::string> calls_;
  int open_ = 0;
};

}  // namespace fm::test
