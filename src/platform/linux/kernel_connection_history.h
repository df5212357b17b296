// Connections and their processes as two small BPF programs see them on
// tracepoints: each TCP connection as its process closes it, each UDP
// socket as its process sends from it; the latest few thousand of each are
// kept in kernel maps. Either part works alone: the UDP one needs the
// sock_send_length tracepoint, which Debian 12's own 6.1 kernel lacks.
#pragma once

#include <chrono>
#include <memory>
#include <string_view>

#include "core/result.h"
#include "platform/linux/bpf_program.h"
#include "platform/linux/connection_history.h"

namespace fm {

// The compiled programs, built into the executable.
std::string_view tcpClosesProgram();
std::string_view udpSendsProgram();

class KernelConnectionHistory final : public ConnectionHistory {
 public:
  // Uses older than this are not answered: the connection key may have
  // been taken by another process since.
  static constexpr std::chrono::seconds kRecent{10};

  // Loads and attaches what the kernel allows, and checks each part on a
  // connection this process uses: it must be answered with this process's
  // id. Fails only when neither part works.
  static Result<std::unique_ptr<KernelConnectionHistory>> open();

  // With the run described where the kernel's description was found to
  // match /proc's (so that both give the same key).
  ConnectionUser lastUserOf(const Tuple& tuple) override;

  bool watchesTcp() const { return tcp_ != nullptr; }
  bool watchesUdp() const { return udp_ != nullptr; }

 private:
  struct Part {
    std::unique_ptr<BpfProgram> program;
    int map = -1;
    bool describesRuns = false;
  };
  static Result<std::unique_ptr<Part>> openPart(std::string_view object, const char* program);
  ConnectionUser lookUp(const Part& part, const Tuple& tuple) const;

  KernelConnectionHistory();
  const uint64_t ticksPerSecond_;  // of the start times in /proc/<pid>/stat
  std::unique_ptr<Part> tcp_;
  std::unique_ptr<Part> udp_;
};

}  // namespace fm
