#include "platform/linux/socket_ends.h"

#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <initializer_list>

#include "core/system_error_text.h"
#include "platform/linux/sock_diag_tables.h"

namespace fm {

namespace {

// Room for the reports of a burst of closes between two looks of the
// watcher (each is a little over a hundred bytes).
constexpr int kQueueBytes = 4 << 20;

}  // namespace

Result<std::unique_ptr<SockDiagEnds>> SockDiagEnds::open() {
  std::unique_ptr<SockDiagEnds> ends(new SockDiagEnds());
  // A socket a protocol: the reports do not say theirs in the message
  // itself.
  const struct {
    uint8_t protocol;
    int groups[2];
  } kinds[2] = {{IPPROTO_TCP, {SKNLGRP_INET_TCP_DESTROY, SKNLGRP_INET6_TCP_DESTROY}},
                {IPPROTO_UDP, {SKNLGRP_INET_UDP_DESTROY, SKNLGRP_INET6_UDP_DESTROY}}};
  for (int k = 0; k < 2; ++k) {
    int fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_SOCK_DIAG);
    if (fd < 0) return Error{"sock_diag: " + systemErrorText(errno)};
    ends->fds_[k] = fd;
    ends->protocols_[k] = kinds[k].protocol;
    // Bound with the groups: a socket that only joins them is not bound,
    // and gets nothing.
    sockaddr_nl self{};
    self.nl_family = AF_NETLINK;
    for (int group : kinds[k].groups) self.nl_groups |= 1u << (group - 1);
    if (bind(fd, reinterpret_cast<sockaddr*>(&self), sizeof self) != 0) {
      return Error{"sock_diag: " + systemErrorText(errno)};
    }
    // Without room enough, a burst is still noticed, as lost reports.
    if (setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &kQueueBytes, sizeof kQueueBytes) != 0) {
      setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &kQueueBytes, sizeof kQueueBytes);
    }
  }
  return ends;
}

SockDiagEnds::SockDiagEnds() : buffer_(64 * 1024) {}

SockDiagEnds::~SockDiagEnds() {
  for (int fd : fds_) {
    if (fd >= 0) close(fd);
  }
}

SocketEnds::Taken SockDiagEnds::take(std::vector<SocketRow>& gone) {
  Taken taken = Taken::kAll;
  for (int k = 0; k < 2; ++k) {
    while (true) {
      ssize_t n = recv(fds_[k], buffer_.data(), buffer_.size(), MSG_DONTWAIT);
      if (n < 0) {
        if (errno == EINTR) continue;
        if (errno == ENOBUFS) {
          taken = Taken::kSomeLost;
          continue;  // the queue goes on after the loss
        }
        if (errno != EAGAIN && errno != EWOULDBLOCK) taken = Taken::kSomeLost;
        break;  // nothing more for now
      }
      if (n == 0) break;
      // Reports are not answers to a request: their sequence number is 0.
      readDiagAnswers(buffer_.data(), size_t(n), 0, SOCK_DIAG_BY_FAMILY, protocols_[k], gone);
    }
  }
  return taken;
}

}  // namespace fm
