#include "platform/linux/proc_files.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "core/system_error_text.h"

namespace fm {

Result<std::string> readProcFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Error{"open " + path + ": " + systemErrorText(errno)};
  std::string out;
  char buf[65536];
  while (true) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      close(fd);
      return Error{"read " + path + ": " + systemErrorText(err)};
    }
    if (n == 0) break;
    out.append(buf, size_t(n));
  }
  close(fd);
  return out;
}

bool readFileAt(int folder, const char* name, std::string& out, size_t limit) {
  int fd = openat(folder, name, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  out.resize(limit);
  size_t have = 0;
  bool ok = true;
  while (have < limit) {
    ssize_t n = read(fd, out.data() + have, limit - have);
    if (n < 0) {
      if (errno == EINTR) continue;
      ok = false;
      break;
    }
    if (n == 0) break;
    have += size_t(n);
  }
  close(fd);
  out.resize(ok ? have : 0);
  return ok;
}

bool readLinkAt(int folder, const char* name, std::string& out) {
  char buf[4097];
  ssize_t n = readlinkat(folder, name, buf, sizeof buf);
  // A target that fills the buffer may have been cut: Linux paths are at
  // most 4096 bytes, so this only happens for a path that cannot be used.
  if (n < 0 || size_t(n) >= sizeof buf) return false;
  out.assign(buf, size_t(n));
  return true;
}

bool parseDecimalId(std::string_view text, uint32_t& id) {
  if (text.empty() || text.size() > 10) return false;
  uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + uint64_t(c - '0');
  }
  if (v > 0xFFFFFFFFu) return false;
  id = uint32_t(v);
  return true;
}

bool procSelfPid(uint32_t& pid) {
  std::string target;
  FolderHandle proc = FolderHandle::open("/proc");
  return proc.ok() && readLinkAt(proc.fd(), "self", target) && parseDecimalId(target, pid) &&
         pid != 0;
}

FolderHandle::~FolderHandle() {
  if (fd_ >= 0) close(fd_);
}

FolderHandle& FolderHandle::operator=(FolderHandle&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) close(fd_);
    fd_ = o.fd_;
    o.fd_ = -1;
  }
  return *this;
}

FolderHandle FolderHandle::open(const std::string& path) {
  return FolderHandle(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
}

FolderHandle FolderHandle::openAt(int folder, const char* name) {
  return FolderHandle(::openat(folder, name, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
}

}  // namespace fm
