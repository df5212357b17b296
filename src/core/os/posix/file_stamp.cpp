// File stamps on POSIX systems: stat's size, nanosecond modification time,
// device and inode.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "core/file_stamp.h"
#include "core/system_error_text.h"

namespace fm {

namespace {

// Takes a file's stamp, either alone by path or together with the file's whole content, and turns
// failed system calls into error text. Both ways build the stamp through one conversion, so their
// results compare field by field.
Error systemError(const std::string& operation, const std::string& path, int code) {
  return Error{operation + " " + path + ": " + systemErrorText(code)};
}

FileStamp stampOf(const struct stat& st) {
  FileStamp s;
  s.size = uint64_t(st.st_size);
  // Widened before the multiplication, which then runs in 64 bits: 2 s and 5 ns give 2000000005.
  s.modified = int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  s.volume = uint64_t(st.st_dev);
  s.file = uint64_t(st.st_ino);
  return s;
}

}  // namespace

Result<std::optional<FileStamp>> stampFile(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    // ENOENT alone gives the empty result; other failures, ENOTDIR included, are errors.
    if (errno == ENOENT) return std::optional<FileStamp>();
    return systemError("stat", path, errno);
  }
  return std::optional<FileStamp>(stampOf(st));
}

Result<StampedContent> readStampedFile(const std::string& path) {
  // Non-blocking, so that opening a FIFO returns at once; fstat refuses it.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return systemError("open", path, errno);
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0) return systemError("stat", path, errno);
  if (!S_ISREG(st.st_mode)) return Error{"read " + path + ": not a regular file"};
  StampedContent out;
  // Taken from the open descriptor, so stamp and bytes belong to the same inode even if the path
  // is renamed over meanwhile.
  out.stamp = stampOf(st);
  // Only a size hint: the loop reads until end of file, whatever st_size said.
  out.content.reserve(size_t(st.st_size));
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return systemError("read", path, errno);
    }
    if (n == 0) break;
    out.content.append(buf, size_t(n));
  }
  return out;
}

}  // namespace fm
