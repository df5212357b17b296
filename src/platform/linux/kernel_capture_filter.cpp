#include "platform/linux/kernel_capture_filter.h"

#include <sys/socket.h>

#include <cerrno>
#include <memory>
#include <string>

#include "core/system_error_text.h"
#include "platform/linux/bpf_program.h"

namespace fm {

Status attachKernelFilter(int socketFd) {
  // Once attached, the socket holds the program, and the program its map:
  // the object may go.
  Result<std::unique_ptr<BpfProgram>> loaded =
      BpfProgram::load(helloSegmentsProgram(), "keep_bytes", nullptr, /*attach=*/false);
  if (!loaded) return loaded.error();
  int fd = loaded.value()->programFd();
  if (setsockopt(socketFd, SOL_SOCKET, SO_ATTACH_BPF, &fd, sizeof fd) != 0) {
    return Error{std::string("无法挂接 BPF 程序：") + systemErrorText(errno)};
  }
  return Status();
}

}  // namespace fm
