// A BPF object built into the executable, loaded with libbpf and its one
// program attached; unloaded on every way out.
// Loading needs root (or CAP_BPF and CAP_PERFMON) and a kernel that
// describes its types (BTF).
#pragma once

#include <memory>
#include <string_view>

#include "core/result.h"

struct bpf_object;
struct bpf_link;

namespace fm {

class BpfProgram {
 public:
  // Loads the object; configure, if given, runs between loading and
  // attaching (to fill the object's maps). A program that its user attaches
  // itself (a socket filter) is loaded with attach false.
  static Result<std::unique_ptr<BpfProgram>> load(
      std::string_view object, const char* program,
      Status (*configure)(BpfProgram&) = nullptr, bool attach = true);
  ~BpfProgram();
  BpfProgram(const BpfProgram&) = delete;
  BpfProgram& operator=(const BpfProgram&) = delete;

  int linkFd() const;
  // The loaded program's handle.
  int programFd() const { return programFd_; }
  // The handle of one of the object's maps; -1 when it has none so named.
  int mapFd(const char* name) const;

 private:
  BpfProgram() = default;
  bpf_object* object_ = nullptr;
  bpf_link* link_ = nullptr;
  int programFd_ = -1;
};

}  // namespace fm
