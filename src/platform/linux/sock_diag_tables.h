// The socket tables read through the kernel's sock_diag netlink interface:
// one dump per table (one for TCP of both families), and exact lookups of
// single connections.
#pragma once

#include <memory>
#include <vector>

#include "platform/linux/socket_tables.h"

namespace fm {

// What one received batch of sock_diag answers came to.
struct DiagBatch {
  enum End { kNotYet, kFinished, kRefused };  // kRefused: the kernel's error answer
  bool answered = false;                      // it held a message of this exchange
  End end = kNotYet;
  int error = 0;  // once ended: the errno it ended with, or 0
};

// Reads the netlink messages in bytes[0, length), as received for the request
// of type requestType and sequence seq; each answer row goes to out with the
// given protocol.
DiagBatch readDiagAnswers(const uint8_t* bytes, size_t length, uint32_t seq, uint16_t requestType,
                          uint8_t protocol, std::vector<SocketRow>& out);

class SockDiagTables final : public SocketTables {
 public:
  // Opens the netlink socket in the network namespace of the calling thread.
  static Result<std::unique_ptr<SockDiagTables>> open();
  ~SockDiagTables() override;
  SockDiagTables(const SockDiagTables&) = delete;
  SockDiagTables& operator=(const SockDiagTables&) = delete;

  Status list(TableKind kind, std::vector<SocketRow>& out) override;
  std::optional<SocketRow> find(const Tuple& tuple) override;
  // Whether TCP of both families is still asked for in one dump.
  bool joinsFamilies() const { return bothFamilies_; }

 private:
  explicit SockDiagTables(int fd);
  // Sends one request and hands each answer row (of the given protocol) to
  // out; the kernel's error, if it answers with one.
  Status exchange(const void* request, size_t length, uint32_t seq, uint8_t protocol,
                  std::vector<SocketRow>& out);

  int fd_;
  uint32_t seq_ = 0;
  bool bothFamilies_ = true;  // the kernel answers the one TCP dump of both
  bool refused_ = false;       // the last exchange ended in the kernel's error answer,
                               // after which no dump runs on
  std::vector<uint8_t> buffer_;
};

}  // namespace fm
