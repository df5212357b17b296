#include "platform/linux/held_socket.h"

#include <linux/sockios.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

namespace fm {

namespace {

using Answer = HeldSocket::Answer;

struct Descriptor {
  int fd;
  ~Descriptor() {
    if (fd >= 0) close(fd);
  }
};

// ESRCH: the process has ended; EBADF: it has closed the descriptor. Any
// other failure (no such call, no right to trace) is the system's refusal.
Answer failure(int error) {
  return error == ESRCH || error == EBADF ? Answer::Gone : Answer::Unavailable;
}

bool address(const sockaddr_storage& a, IpAddress& ip, uint16_t& port) {
  if (a.ss_family == AF_INET) {
    const auto& v4 = reinterpret_cast<const sockaddr_in&>(a);
    ip = IpAddress::v4(reinterpret_cast<const uint8_t*>(&v4.sin_addr));
    port = ntohs(v4.sin_port);
    return true;
  }
  if (a.ss_family == AF_INET6) {
    const auto& v6 = reinterpret_cast<const sockaddr_in6&>(a);
    ip = IpAddress::v6(v6.sin6_addr.s6_addr);  // IPv4-mapped comes back as IPv4
    port = ntohs(v6.sin6_port);
    return true;
  }
  return false;
}

int option(int fd, int name) {
  int value = -1;
  socklen_t length = sizeof value;
  return getsockopt(fd, SOL_SOCKET, name, &value, &length) == 0 ? value : -1;
}

}  // namespace

HeldSocket askHeldSocket(uint32_t pid, int fd, uint64_t inode, uint64_t network) {
  HeldSocket held;
  Descriptor process{int(syscall(SYS_pidfd_open, pid_t(pid), 0))};
  if (process.fd < 0) {
    held.answer = failure(errno);
    return held;
  }
  // The copy shares the socket: had the process closed it meanwhile, its
  // close completes (a TCP connection sends its FIN) when the copy is
  // closed, microseconds later.
  Descriptor copy{int(syscall(SYS_pidfd_getfd, process.fd, fd, 0))};
  if (copy.fd < 0) {
    held.answer = failure(errno);
    return held;
  }
  // The descriptor may have been closed and taken again since it was read.
  struct stat st {};
  if (fstat(copy.fd, &st) != 0 || !S_ISSOCK(st.st_mode) || uint64_t(st.st_ino) != inode) {
    return held;
  }
  Descriptor space{ioctl(copy.fd, SIOCGSKNS)};
  if (space.fd < 0) {
    held.answer = Answer::Unavailable;
    return held;
  }
  struct stat ns {};
  int protocol = option(copy.fd, SO_PROTOCOL);
  int domain = option(copy.fd, SO_DOMAIN);
  if (fstat(space.fd, &ns) != 0 || uint64_t(ns.st_ino) != network ||
      (domain != AF_INET && domain != AF_INET6) ||
      (protocol != IPPROTO_TCP && protocol != IPPROTO_UDP) || option(copy.fd, SO_ACCEPTCONN) == 1) {
    held.answer = Answer::NotOurs;  // a listener names no packets of its own either
    return held;
  }
  sockaddr_storage local{}, remote{};
  socklen_t length = sizeof local;
  if (getsockname(copy.fd, reinterpret_cast<sockaddr*>(&local), &length) != 0 ||
      !address(local, held.tuple.Local, held.tuple.LP)) {
    return held;
  }
  length = sizeof remote;
  if (getpeername(copy.fd, reinterpret_cast<sockaddr*>(&remote), &length) == 0) {
    if (!address(remote, held.tuple.Remote, held.tuple.RP)) return held;
  } else if (errno != ENOTCONN || protocol == IPPROTO_TCP) {
    // A TCP connection that is still being made has no peer yet.
    held.answer = errno == ENOTCONN ? Answer::NotYet : Answer::Gone;
    return held;
  } else {
    held.tuple.Remote = IpAddress::unspecified(domain == AF_INET);
  }
  held.tuple.Proto = uint8_t(protocol);
  held.answer = held.tuple.LP != 0 ? Answer::Connected : Answer::NotYet;
  return held;
}

}  // namespace fm
