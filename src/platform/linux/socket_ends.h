// TCP connections whose sockets the kernel has freed, as it reports them:
// with these the flow watcher need not read the whole TCP table every
// second to see which connections are gone (a read walks the kernel's
// whole connection hash, milliseconds of CPU whatever the number of
// sockets).
#pragma once

#include <memory>
#include <vector>

#include "core/result.h"
#include "platform/linux/socket_tables.h"

namespace fm {

class SocketEnds {
 public:
  enum class Taken { kAll, kSomeLost };
  virtual ~SocketEnds() = default;
  // Appends a row for each connection whose socket was freed since the
  // last call (its key and last state; no inode). kSomeLost when reports
  // were lost since (the kernel's queue for them overflowed): which
  // connections are gone is then known only from a whole table.
  virtual Taken take(std::vector<SocketRow>& gone) = 0;
};

// The kernel's sock_diag reports of freed TCP sockets of both families,
// for the network namespace of the calling thread. Needs CAP_NET_ADMIN.
class SockDiagEnds final : public SocketEnds {
 public:
  static Result<std::unique_ptr<SockDiagEnds>> open();
  ~SockDiagEnds() override;
  SockDiagEnds(const SockDiagEnds&) = delete;
  SockDiagEnds& operator=(const SockDiagEnds&) = delete;

  Taken take(std::vector<SocketRow>& gone) override;

 private:
  explicit SockDiagEnds(int fd);
  int fd_;
  std::vector<uint8_t> buffer_;
};

}  // namespace fm
