// The socket holders of the whole system from the kernel's file tables, by
// a small BPF iterator program: one pass costs about a tenth of reading
// the same through /proc. Needs root (or CAP_BPF and CAP_PERFMON) and a
// kernel that describes its types (BTF); where that is missing the owner
// search reads /proc as before.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "core/result.h"
#include "platform/linux/bpf_program.h"
#include "platform/linux/socket_holder_pass.h"

namespace fm {

// The compiled program, built into the executable.
std::string_view socketHoldersProgram();

class KernelFileTables final : public SocketHolderPass {
 public:
  // Loads the program and checks it on a socket of this process: the pass
  // must name this process, by its id in this process's pid namespace.
  static Result<std::unique_ptr<KernelFileTables>> open();
  bool list(std::vector<SocketHolder>& out) override;

 private:
  explicit KernelFileTables(std::unique_ptr<BpfProgram> program);
  std::unique_ptr<BpfProgram> program_;
  std::unique_ptr<char[]> buffer_;
};

}  // namespace fm
