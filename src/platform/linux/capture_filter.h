// The kernel filter of the live capture, which also decides how much of each
// packet the ring keeps: a filter's return value is the number of bytes the
// packet socket keeps. Packets that can carry a name are kept whole, the rest
// as far as their headers. The kernel program (kernel_capture_filter.h)
// where it loads, else the classic program here.
#pragma once

#include <pcap/pcap.h>

#include <chrono>
#include <cstdint>
#include <vector>

#include "core/name_watcher.h"
#include "core/result.h"
#include "core/tls_client_hello.h"
#include "platform/linux/capture_sizes.h"

namespace fm {

inline constexpr uint32_t kHeaderBytes = FM_HEADER_BYTES;
inline constexpr uint32_t kWholeBytes = FM_WHOLE_BYTES;
inline constexpr uint32_t kHelloSegmentBytes = FM_HELLO_SEGMENT_BYTES;
// The kernel program keeps a connection's segments as long as the names side
// may still put its hello together.
static_assert(FM_HELLO_BYTES == kMaxHelloBytes);
static_assert(FM_HELLO_CONNECTIONS == NameWatcher::kMaxPending);
static_assert(std::chrono::seconds(FM_HELLO_SECONDS) == NameWatcher::kPendingFor);

// The packets kept whole: DNS both ways (the queries that answers must
// match, and the answers) and UDP datagrams sent with a long header (QUIC
// Initials).
inline constexpr const char* kNamesFilter =
    "not ifindex 1 and ("
    "(ip and (port 53 or (outbound and udp and udp[8] & 0xc0 = 0xc0)))"
    " or (ip6 and (port 53 or (outbound and ip6[6] = 17 and ip6[48] & 0xc0 = 0xc0))))";
// TCP segments sent with payload, as far as kHelloSegmentBytes. A classic
// filter cannot tell a connection's first segments from its later ones, and
// a hello's later segments start anywhere in its record, so every payload
// this machine sends is kept (the kernel program keeps a connection's first
// FM_HELLO_BYTES alone).
inline constexpr const char* kHelloFilter =
    "not ifindex 1 and outbound and ("
    "(ip and tcp and ip[2:2] - ((ip[0] & 0xf) << 2) - ((tcp[12] & 0xf0) >> 2) > 0)"
    " or (ip6 and ip6[6] = 6 and ip6[4:2] > ((ip6[52] & 0xf0) >> 2)))";
// Everything else that is counted. Loopback traffic never leaves the
// kernel: ifindex 1 is the loopback interface of every namespace.
inline constexpr const char* kHeaderFilter = "not ifindex 1 and (ip or ip6)";

// One program from two: whatever first rejects (returns 0 for) goes on to
// second, whatever first accepts returns what first returns. Fails when
// first returns from the accumulator, which no rejection can be told by.
Result<std::vector<bpf_insn>> joinFilters(const std::vector<bpf_insn>& first,
                                          const std::vector<bpf_insn>& second);

// kNamesFilter returning kWholeBytes, kHelloFilter returning
// kHelloSegmentBytes and kHeaderFilter returning kHeaderBytes, joined in that
// order and compiled for the link type; libpcap's text on failure.
Result<std::vector<bpf_insn>> captureFilter(int linkType);

}  // namespace fm
