// The core's file-system operations on POSIX systems.
#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "core/file_io.h"
#include "core/system_error_text.h"

namespace fm {

namespace {

// "<operation> <path>: <system message>".
Error systemError(const std::string& operation, const std::string& path, int code) {
  return Error{operation + " " + path + ": " + systemErrorText(code)};
}

// Closes the descriptor on every way out.
class ScopedFd {
 public:
  explicit ScopedFd(int fd) : fd_(fd) {}
  ~ScopedFd() {
    if (fd_ >= 0) ::close(fd_);
  }
  ScopedFd(const ScopedFd&) = delete;
  ScopedFd& operator=(const ScopedFd&) = delete;
  int get() const { return fd_; }
  // Closes now, reporting the result; the descriptor is gone either way.
  int close() {
    int rc = ::close(fd_);
    fd_ = -1;
    return rc;
  }

 private:
  int fd_;
};

bool isFolder(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string parentOf(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

}  // namespace

Status flushFolder(const std::string& folder) {
  int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return systemError("open", folder, errno);
  ScopedFd dir(fd);
  // Some file systems cannot sync a folder at all (EINVAL); the change itself
  // has then happened and there is nothing more to ask of them.
  if (::fsync(dir.get()) != 0 && errno != EINVAL) return systemError("sync", folder, errno);
  return Status::success();
}

Status makeFolders(const std::string& path, const FolderFlush& flush) {
  if (path.empty() || isFolder(path)) return Status::success();
  // Every prefix that ends before a separator, then the whole path.
  std::vector<std::string> chain;
  for (size_t i = 1; i < path.size(); ++i) {
    if (path[i] == '/' && path[i - 1] != '/') chain.push_back(path.substr(0, i));
  }
  chain.push_back(path);
  // Find the deepest one that exists, then create the rest in order.
  size_t first = chain.size();
  while (first > 0 && !isFolder(chain[first - 1])) --first;
  for (size_t i = first; i < chain.size(); ++i) {
    if (::mkdir(chain[i].c_str(), 0700) != 0) {
      const int code = errno;
      // Made meanwhile by someone else, or a trailing separator: still fine.
      if (code == EEXIST && isFolder(chain[i])) continue;
      return systemError("mkdir", chain[i], code);
    }
    // Otherwise a power cut can take the new folder, and every day file
    // saved into it since, with it.
    if (Status s = flush(parentOf(chain[i])); !s) return s;
  }
  return Status::success();
}

Status replaceFileDurably(const std::string& tmpPath, const std::string& targetPath,
                          std::string_view content) {
  int fd = ::open(tmpPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return systemError("open", tmpPath, errno);
  ScopedFd file(fd);
  // A file left over by a failed write keeps its old bits through O_TRUNC.
  if (::fchmod(file.get(), 0600) != 0) return systemError("chmod", tmpPath, errno);
  const char* data = content.data();
  size_t left = content.size();
  while (left > 0) {
    const ssize_t n = ::write(file.get(), data, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return systemError("write", tmpPath, errno);
    }
    data += n;
    left -= size_t(n);
  }
  if (::fsync(file.get()) != 0) return systemError("sync", tmpPath, errno);
  if (file.close() != 0) return systemError("close", tmpPath, errno);
  if (::rename(tmpPath.c_str(), targetPath.c_str()) != 0) {
    return systemError("rename", tmpPath + " " + targetPath, errno);
  }
  return flushFolder(parentOf(targetPath));
}

Result<std::string> readWholeFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return systemError("open", path, errno);
  ScopedFd file(fd);
  std::string content;
  struct stat st {};
  if (::fstat(file.get(), &st) == 0 && S_ISREG(st.st_mode)) content.reserve(size_t(st.st_size));
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(file.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return systemError("read", path, errno);
    }
    if (n == 0) break;
    content.append(buf, size_t(n));
  }
  return content;
}

Status renameNoReplace(const std::string& from, const std::string& to) {
#ifdef RENAME_NOREPLACE
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) != 0) {
    return systemError("rename", from + " " + to, errno);
  }
#else
  // A hard link is refused when the name exists; the old name then goes.
  if (::link(from.c_str(), to.c_str()) != 0) return systemError("rename", from + " " + to, errno);
  if (::unlink(from.c_str()) != 0) return systemError("rename", from + " " + to, errno);
#endif
  return Status::success();
}

Result<std::vector<std::string>> listFolder(const std::string& path) {
  DIR* dir = ::opendir(path.c_str());
  if (!dir) return systemError("open", path, errno);
  std::vector<std::string> names;
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(dir);
    if (!entry) {
      const int code = errno;
      ::closedir(dir);
      if (code != 0) return systemError("read", path, code);
      break;
    }
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  std::sort(names.begin(), names.end());
  return names;
}

std::string joinPath(const std::string& folder, const std::string& name) {
  if (folder.empty()) return name;
  if (folder.back() == '/') return folder + name;
  return folder + "/" + name;
}

}  // namespace fm
