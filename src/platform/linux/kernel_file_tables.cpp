#include "platform/linux/kernel_file_tables.h"

#include <bpf/bpf.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/system_error_text.h"
#include "platform/linux/proc_files.h"

namespace fm {

namespace {

// One record as the program writes it.
struct Record {
  uint64_t inode;
  uint32_t pid;
  uint32_t unused;
};
static_assert(sizeof(Record) == 16);

// Large enough for all the kernel hands out per read (eight pages).
constexpr size_t kBufferSize = 64 * 1024;

}  // namespace

KernelFileTables::KernelFileTables(std::unique_ptr<BpfProgram> program)
    : program_(std::move(program)), buffer_(new char[kBufferSize]) {}

Result<std::unique_ptr<KernelFileTables>> KernelFileTables::open() {
  auto program = BpfProgram::load(socketHoldersProgram(), "socket_holders");
  if (!program) return program.error();
  std::unique_ptr<KernelFileTables> tables(new KernelFileTables(std::move(program.value())));

  // A socket of this process must come back with this process's id.
  int probe = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (probe < 0) return Error{"无法创建检验用的套接字：" + systemErrorText(errno)};
  struct stat st {};
  bool statted = fstat(probe, &st) == 0;
  int statError = errno;
  std::vector<SocketHolder> holders;
  bool listed = tables->list(holders);
  close(probe);
  if (!statted) return Error{"无法读取检验用的套接字：" + systemErrorText(statError)};
  if (!listed) return Error{"BPF 迭代器读取中断"};
  uint32_t self = 0;
  if (!procSelfPid(self)) return Error{"无法读取 /proc/self"};
  for (const SocketHolder& h : holders) {
    if (h.inode == uint64_t(st.st_ino) && h.pid == self) return tables;
  }
  return Error{"BPF 迭代器给出的进程号与 /proc 不符"};
}

bool KernelFileTables::list(std::vector<SocketHolder>& out) {
  int fd = bpf_iter_create(program_->linkFd());
  if (fd < 0) return false;
  char* buffer = buffer_.get();
  size_t have = 0;  // bytes of a record split across reads
  bool complete = false;
  while (true) {
    ssize_t n = read(fd, buffer + have, kBufferSize - have);
    // EAGAIN: the kernel stopped after a million files without a socket
    // among them, and goes on at the next read.
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n < 0) break;
    if (n == 0) {
      complete = have == 0;
      break;
    }
    have += size_t(n);
    size_t whole = have / sizeof(Record);
    for (size_t i = 0; i < whole; ++i) {
      Record r;
      std::memcpy(&r, buffer + i * sizeof(Record), sizeof r);
      out.push_back(SocketHolder{r.inode, r.pid});
    }
    size_t used = whole * sizeof(Record);
    std::memmove(buffer, buffer + used, have - used);
    have -= used;
  }
  close(fd);
  return complete;
}

}  // namespace fm
