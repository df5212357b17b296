// Sockets the kernel has freed, as it reports them: with these the flow
// watcher need not read the whole socket tables every second to see which
// connections are gone (a read walks the kernel's whole hash of each
// table: for TCP, milliseconds of CPU whatever the number of sockets).
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "core/result.h"
#include "platform/linux/socket_tables.h"

namespace fm {

class SocketEnds {
 public:
  enum class Taken { kAll, kSomeLost };
  virtual ~SocketEnds() = default;
  // Appends a row for each TCP or UDP socket freed since the last call
  // (its key, kernel number and last state; no inode). kSomeLost when reports
  // were lost since (the kernel's queue for them overflowed): which
  // connections are gone is then known only from a whole table.
  virtual Taken take(std::vector<SocketRow>& gone) = 0;
};

// The kernel's sock_diag reports of freed TCP and UDP sockets of both
// families, for the network namespace of the calling thread. Needs
// CAP_NET_ADMIN.
class SockDiagEnds final : public SocketEnds {
 public:
  static Result<std::unique_ptr<SockDiagEnds>> open();
  ~SockDiagEnds() override;
  SockDiagEnds(const SockDiagEnds&) = delete;
  SockDiagEnds& operator=(const SockDiagEnds&) = delete;

  Taken take(std::vector<SocketRow>& gone) override;

 private:
  SockDiagEnds();
  int fds_[2] = {-1, -1};  // TCP's reports, UDP's
  uint8_t protocols_[2] = {0, 0};
  std::vector<uint8_t> buffer_;
};

}  // namespace fm
