// The capture's packets counted in the kernel (count_bytes of
// hello_segments.bpf.c): what the capture would keep only the headers of,
// counted per connection and direction by the capture socket's own filter
// instead of being copied into the ring. The same packets, with the same
// lengths, as the ring would have handed over; read after every drain.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <vector>

#include "core/records.h"
#include "core/result.h"
#include "platform/linux/bpf_program.h"

namespace fm {

// One connection's packets in one direction since it was last read, with
// the key and length the reader gives a frame (parsePacket, the IP length).
struct FlowCount {
  Tuple tuple;
  bool outbound = false;
  uint64_t bytes = 0;
  uint64_t packets = 0;
};

class KernelFlowCounts {
 public:
  // Laid out as the program's flow_key and flow_slot.
  struct FlowKey {
    uint8_t source[16];
    uint8_t destination[16];
    uint8_t ports[4];  // source, destination
    uint8_t protocol;
    uint8_t outbound;
    uint8_t family;
    uint8_t unused;
  };
  struct FlowSlot {
    FlowKey key;
    uint64_t bytes;
    uint64_t packets;
    uint32_t state;
    uint32_t checked;  // the program's own
  };

  using Time = std::chrono::steady_clock::time_point;
  // A turn's counts are taken this long after the programs were turned
  // away from it at the soonest: a program's run takes microseconds, and
  // none can be preempted (each runs with the CPU's softirqs held off).
  static constexpr std::chrono::milliseconds kQuiet{10};

  // Loads the counting filter and attaches it to the capture's socket,
  // which holds it from then on; the system's text when it cannot.
  static Result<std::unique_ptr<KernelFlowCounts>> attach(int socketFd);
  ~KernelFlowCounts();
  KernelFlowCounts(const KernelFlowCounts&) = delete;
  KernelFlowCounts& operator=(const KernelFlowCounts&) = delete;

  // Adds to out what was counted under the turn left at the previous call,
  // if that was at least kQuiet before now, and empties its slots; then
  // turns the programs to it again, away from the other. Does nothing
  // sooner.
  Status take(Time now, std::vector<FlowCount>& out);
  // Adds to out everything counted so far (waiting out kQuiet where due).
  Status takeAll(std::vector<FlowCount>& out);

  uint64_t packets() const { return packets_; }  // handed over so far

 private:
  KernelFlowCounts() = default;
  void empty(uint32_t turn, std::vector<FlowCount>& out);
  Status turnTo(uint32_t turn);

  std::unique_ptr<BpfProgram> program_;
  int turn_ = -1;
  // Both tables, mapped: the slots of both turns, and each turn's count
  // and list of the slots claimed in it.
  FlowSlot* slots_ = nullptr;
  size_t slotsBytes_ = 0;
  uint64_t* claims_ = nullptr;
  size_t claimsBytes_ = 0;
  uint32_t perTurn_ = 0;  // slots in a turn's half
  uint32_t current_ = 0;
  bool leftFull_ = false;  // the other turn may still have entries
  Time leftAt_{};
  uint64_t packets_ = 0;
};

}  // namespace fm
