#include "platform/linux/kernel_file_tables.h"

#include <bpf/bpf.h>
#include <bpf/libbpf.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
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

// libbpf would print its progress to standard error, where the user would
// read it as a fault: a failed load only means /proc is read instead.
int quiet(enum libbpf_print_level, const char*, va_list) { return 0; }

Error failure(const char* step, int code) {
  return Error{std::string(step) + "：" + systemErrorText(code < 0 ? -code : code)};
}

// This process's id as /proc numbers it.
bool procSelf(uint32_t& pid) {
  std::string target;
  FolderHandle proc = FolderHandle::open("/proc");
  if (!proc.ok() || !readLinkAt(proc.fd(), "self", target) || target.empty()) return false;
  uint64_t v = 0;
  for (char c : target) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + uint64_t(c - '0');
  }
  pid = uint32_t(v);
  return v != 0 && v <= 0xFFFFFFFFu;
}

}  // namespace

struct KernelFileTables::Loaded {
  bpf_object* object = nullptr;
  bpf_link* link = nullptr;
  std::unique_ptr<char[]> buffer{new char[kBufferSize]};
  ~Loaded() {
    if (link) bpf_link__destroy(link);
    if (object) bpf_object__close(object);
  }
};

KernelFileTables::KernelFileTables(std::unique_ptr<Loaded> loaded) : loaded_(std::move(loaded)) {}
KernelFileTables::~KernelFileTables() = default;

Result<std::unique_ptr<KernelFileTables>> KernelFileTables::open() {
  libbpf_set_print(quiet);
  std::string_view program = socketHoldersProgram();
  auto loaded = std::make_unique<Loaded>();
  loaded->object = bpf_object__open_mem(program.data(), program.size(), nullptr);
  if (!loaded->object) return failure("无法打开 BPF 程序", errno);
  if (int rc = bpf_object__load(loaded->object); rc != 0) return failure("无法加载 BPF 程序", rc);
  bpf_program* entry = bpf_object__find_program_by_name(loaded->object, "socket_holders");
  if (!entry) return Error{"BPF 程序中找不到 socket_holders"};
  loaded->link = bpf_program__attach_iter(entry, nullptr);
  if (!loaded->link) return failure("无法挂接 BPF 迭代器", errno);
  std::unique_ptr<KernelFileTables> tables(new KernelFileTables(std::move(loaded)));

  // A socket of this process must come back with this process's id.
  int probe = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (probe < 0) return failure("无法创建检验用的套接字", errno);
  struct stat st {};
  bool statted = fstat(probe, &st) == 0;
  int statError = errno;
  std::vector<SocketHolder> holders;
  bool listed = tables->list(holders);
  close(probe);
  if (!statted) return failure("无法读取检验用的套接字", statError);
  if (!listed) return Error{"BPF 迭代器读取中断"};
  uint32_t self = 0;
  if (!procSelf(self)) return Error{"无法读取 /proc/self"};
  for (const SocketHolder& h : holders) {
    if (h.inode == uint64_t(st.st_ino) && h.pid == self) return tables;
  }
  return Error{"BPF 迭代器给出的进程号与 /proc 不符"};
}

bool KernelFileTables::list(std::vector<SocketHolder>& out) {
  int fd = bpf_iter_create(bpf_link__fd(loaded_->link));
  if (fd < 0) return false;
  char* buffer = loaded_->buffer.get();
  size_t have = 0;  // bytes of a record split across reads
  bool complete = false;
  while (true) {
    ssize_t n = read(fd, buffer + have, kBufferSize - have);
    if (n < 0 && errno == EINTR) continue;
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
