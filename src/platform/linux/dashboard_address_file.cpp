#include "platform/linux/dashboard_address_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "core/system_error_text.h"
#include "platform/logic/dashboard_address.h"

namespace fm {

namespace {

constexpr const char* kWriteFailed = "无法记下监控页面的地址：";
constexpr const char* kTemporaryName = "flowmeridian.url.tmp";
// Far more than an address; what a reader takes at most.
constexpr off_t kMaxFileSize = 4096;

// The folder opened without following a link, if it is the user's and no
// one else may create or replace names in it; else errno tells why.
FolderHandle openOwnFolder(const std::string& path, const DesktopUser& user) {
  FolderHandle folder(open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!folder.ok()) return folder;
  struct stat st;
  if (fstat(folder.fd(), &st) != 0) return FolderHandle();
  if (st.st_uid != user.uid || (st.st_mode & 022) != 0) {
    errno = EPERM;
    return FolderHandle();
  }
  return folder;
}

Error writeError(const std::string& path, int code) {
  return Error{kWriteFailed + path + ": " + systemErrorText(code)};
}

}  // namespace

DashboardAddressFile::~DashboardAddressFile() {
  // Only the instance that holds the lock writes this name, so whatever
  // stands there now is this run's.
  unlinkat(folder_.fd(), kDashboardAddressName, 0);
}

Result<std::unique_ptr<DashboardAddressFile>> writeDashboardAddress(const std::string& path,
                                                                    const DesktopUser& user,
                                                                    const std::string& url) {
  FolderHandle folder = openOwnFolder(path, user);
  if (!folder.ok()) return writeError(path, errno);
  const std::string temporary = path + "/" + kTemporaryName;
  unlinkat(folder.fd(), kTemporaryName, 0);  // a leftover of a run cut short
  int fd = openat(folder.fd(), kTemporaryName, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                  0600);
  if (fd < 0) return writeError(temporary, errno);
  // The umask may take bits away; the mode is to be exactly this.
  bool ok = fchmod(fd, 0600) == 0;
  // Made by root for the user: the user's own second start reads it.
  if (ok && user.throughSudo) ok = fchown(fd, user.uid, user.gid) == 0;
  const std::string text = dashboardAddressText(url);
  for (size_t done = 0; ok && done < text.size();) {
    ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0)
      ok = false;
    else
      done += size_t(n);
  }
  int failure = ok ? 0 : errno;
  if (close(fd) != 0 && ok) {
    ok = false;
    failure = errno;
  }
  if (ok && renameat(folder.fd(), kTemporaryName, folder.fd(), kDashboardAddressName) != 0) {
    ok = false;
    failure = errno;
  }
  if (!ok) {
    unlinkat(folder.fd(), kTemporaryName, 0);
    return writeError(temporary, failure);
  }
  return std::make_unique<DashboardAddressFile>(std::move(folder));
}

std::optional<std::string> readDashboardAddress(const std::string& path, const DesktopUser& user) {
  FolderHandle folder = openOwnFolder(path, user);
  if (!folder.ok()) return std::nullopt;
  // Non-blocking so that a pipe put in its place cannot hold the start.
  int fd =
      openat(folder.fd(), kDashboardAddressName, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string text;
  struct stat st;
  bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == user.uid &&
            (st.st_mode & 077) == 0 && st.st_size <= kMaxFileSize;
  if (ok) {
    char buf[kMaxFileSize + 1];
    size_t have = 0;
    while (have < sizeof buf) {
      ssize_t n = read(fd, buf + have, sizeof buf - have);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) ok = false;
      if (n <= 0) break;
      have += size_t(n);
    }
    text.assign(buf, have);
  }
  close(fd);
  if (!ok) return std::nullopt;
  return parseDashboardAddress(text);
}

std::optional<std::string> awaitDashboardAddress(const std::string& folder, const DesktopUser& user,
                                                 std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (true) {
    if (std::optional<std::string> url = readDashboardAddress(folder, user)) return url;
    auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(
        std::chrono::milliseconds(100), deadline - now));
  }
}

void removeStaleDashboardAddress(const std::string& folder) {
  unlink((folder + "/" + kDashboardAddressName).c_str());
}

}  // namespace fm
