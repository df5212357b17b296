#include "platform/linux/single_instance.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

#include "core/system_error_text.h"

namespace fm {

InstanceLock takeInstanceLock(const std::string& folder, const DesktopUser& user,
                              std::string& error) {
  std::string path = folder + "/flowmeridian.lock";
  // Close-on-exec: a browser started by this process must not hold the lock.
  int fd = open(path.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    error = path + ": " + systemErrorText(errno);
    return InstanceLock::Failed;
  }
  // Made by root for the user: the user's own later runs open it too.
  if (user.throughSudo) {
    int ignored = fchown(fd, user.uid, user.gid);
    (void)ignored;
  }
  while (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    int err = errno;
    close(fd);
    if (err == EWOULDBLOCK) return InstanceLock::HeldElsewhere;
    error = path + ": " + systemErrorText(err);
    return InstanceLock::Failed;
  }
  return InstanceLock::Acquired;  // fd stays open until the process ends
}

}  // namespace fm
