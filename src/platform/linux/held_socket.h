// The connection of a socket that another process holds, asked of the
// socket itself through a copy of the process's descriptor (pidfd_getfd,
// Linux 5.6; it needs the right to trace the process). For TCP this is the
// only way fast enough: a listing of the TCP table walks the kernel's whole
// connection hash (milliseconds on a machine with much memory), longer than
// a connection of a short-lived program lasts.
#pragma once

#include <cstdint>

#include "core/records.h"

namespace fm {

struct HeldSocket {
  enum class Answer : uint8_t {
    Connected,    // tuple holds the connection, seen from this machine's side
    NotYet,       // not connected yet (a TCP connection is only once established)
    NotOurs,      // of another network namespace, or neither TCP nor UDP over IP
    Gone,         // the descriptor no longer holds that socket (or the process has ended)
    Unavailable,  // the system does not allow the copy: the tables must answer
  };
  Answer answer = Answer::Gone;
  Tuple tuple;
};

// Asks the socket with this inode that process pid holds as descriptor fd;
// network is the inode of the network namespace whose sockets count. The
// copy is closed again at once.
HeldSocket askHeldSocket(uint32_t pid, int fd, uint64_t inode, uint64_t network);

}  // namespace fm
