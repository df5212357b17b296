// New processes and new programs as the kernel announces them, through its
// process events connector (a netlink socket). Without the kernel's BPF
// programs this is how a process that lives a few milliseconds is seen at
// all: each fork and exec is told at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "core/result.h"

namespace fm {

struct ProcessEvent {
  enum class Kind : uint8_t {
    Forked,        // a new process (new threads are left out)
    Executed,      // the process runs a new program
    Exited,        // the process has ended (its files are already closed)
    Acknowledged,  // the kernel's answer to a subscription request
  };
  Kind kind = Kind::Forked;
  // The process as the initial pid namespace numbers it; 0 for an answer.
  uint32_t pid = 0;
  // Of a fork: the process that forked.
  uint32_t parent = 0;
  // Of an answer: the number of the request answered, and 0 or the errno
  // the kernel refused it with.
  uint32_t request = 0;
  uint32_t error = 0;
};

// Appends the events of one datagram received from the connector, bytes
// [0, size) and nothing beyond; what is short, of another sender or of
// another kind is skipped. Returns how many were appended.
size_t readProcessEvents(const uint8_t* data, size_t size, std::vector<ProcessEvent>& out);

// The request that subscribes to (listen) or leaves (ignore) the events, as
// one netlink datagram: bytes for send(). The kernel's answer carries the
// number (as the connector's acknowledgement number plus one: it numbers
// the answer's sequence as its own).
std::vector<uint8_t> processEventsRequest(bool listen, uint32_t number, uint32_t portId);

class ProcessEventSocket {
 public:
  // Subscribes, and waits (up to a second) for the kernel's answer. Fails
  // without CAP_NET_ADMIN, without the connector, and outside the initial
  // pid and user namespaces (whose process numbers the events carry, and
  // where the kernel leaves the request unanswered), and outside the initial
  // network namespace, where the kernel's end of the connector is: from a
  // thread that has moved to another one, the socket is opened in the
  // process's own (which needs CAP_SYS_ADMIN).
  static Result<std::unique_ptr<ProcessEventSocket>> open();
  ~ProcessEventSocket();  // leaves the events, so that the kernel stops sending them
  ProcessEventSocket(const ProcessEventSocket&) = delete;
  ProcessEventSocket& operator=(const ProcessEventSocket&) = delete;

  // Readable when events wait.
  int fd() const { return fd_; }
  // Appends the events received so far (up to some thousands), without
  // waiting. False when the socket has failed for good; events the kernel
  // dropped while the reader was behind only count in lost().
  bool take(std::vector<ProcessEvent>& out);
  uint64_t lost() const { return lost_; }

 private:
  static constexpr int kMostPerTake = 4096;

  explicit ProcessEventSocket(int fd, uint32_t portId) : fd_(fd), portId_(portId) {}
  // Receives one datagram into buffer_: its length, 0 when none waits, -1 on
  // a lasting failure.
  long receive();

  const int fd_;
  const uint32_t portId_;
  uint64_t lost_ = 0;
  std::vector<uint8_t> buffer_ = std::vector<uint8_t>(8192);
};

}  // namespace fm
