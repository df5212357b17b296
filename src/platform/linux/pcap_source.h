// libpcap behind a small interface: the live capture on every interface in
// the cooked form, memory-mapped, and saved captures for replay.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "core/result.h"
#include "platform/linux/kernel_flow_counts.h"

typedef struct pcap pcap_t;

namespace fm {

class PacketCounter;

// The ring is drained this often at most: every wakeup costs a scheduling
// round and two polls (ours and libpcap's), whatever it brings.
inline constexpr std::chrono::milliseconds kDrainPeriod{50};
// The kernel's ring of the live capture, in blocks of this size (libpcap's
// for TPACKET_V3: room for one frame of its longest snapshot).
inline constexpr uint64_t kRingBytes = 64 << 20;
inline constexpr uint64_t kRingBlockBytes = 256 << 10;
// A full ring block is handed over at once; a block the kernel is still
// filling, this long after its first frame, and in practice up to twice
// that: the kernel looks at the block on a timer of this period.
inline constexpr std::chrono::milliseconds kBlockTimeout{5};

// How long after a drain the next one is due: kDrainPeriod, or sooner when
// the ring, filling as fast as it did before this drain (the frames took
// filled bytes of it over span), would be more than half full by then.
std::chrono::microseconds nextDrainIn(std::chrono::microseconds span, uint64_t filled);

class PcapSource {
 public:
  // Which capture filter a live capture tries first; where one cannot
  // load, the next one down is used.
  enum class Filter {
    Counting,  // the kernel program that counts what it keeps no bytes of
    Kernel,    // the kernel program
    Classic,   // the classic program
  };
  // The live capture on the "any" device of the calling thread's network
  // namespace: SLL2 link headers, a large ring, and the capture filter,
  // which keeps whole only the packets that can carry a name and the
  // headers of the rest (or, counting, of the rest only what the reader
  // must see).
  static Result<std::unique_ptr<PcapSource>> openLive(Filter filter = Filter::Counting);
  // A saved capture file.
  static Result<std::unique_ptr<PcapSource>> openFile(const std::string& path);
  ~PcapSource();
  PcapSource(const PcapSource&) = delete;
  PcapSource& operator=(const PcapSource&) = delete;

  // Frames handed over by one dispatch at most, so that a drain under any
  // load comes back to its caller now and then.
  static constexpr int kMostPerDispatch = 16384;

  int linkType() const { return linkType_; }
  // The kernel program filters (capture_filter.h): of the TCP segments sent
  // only a connection's first ones are kept whole. Else every one with
  // payload is.
  bool narrowsHellos() const { return narrowsHellos_; }
  // The kernel's counts of the packets the ring does not get; null when
  // the filter does not count.
  KernelFlowCounts* kernelCounts() const { return kernelCounts_.get(); }
  // Without waiting: hands up to kMostPerDispatch of the frames that are
  // ready to counter, then has it count them (PacketCounter::commit).
  // Returns the count of frames, 0 when none is ready (or at the end of a
  // file) and -1 on failure (see errorText).
  int dispatch(PacketCounter& counter);
  // A handle that becomes readable when frames are ready; -1 for files.
  int readyFd() const { return readyFd_; }
  std::string errorText() const;
  // Packets the kernel dropped because the ring was full, so far.
  uint64_t drops();
  // The ring bytes that the frames handed over since the last call held,
  // as the kernel lays them out; resets the count.
  uint64_t takeRingBytes();
  // The capture time of the last frame handed over, in microseconds since
  // 1970; 0 before the first.
  int64_t lastFrameMicros() const { return lastFrameMicros_; }

 private:
  explicit PcapSource(pcap_t* handle);
  struct Sink;  // what a dispatch hands each frame to
  pcap_t* handle_;
  int linkType_ = 0;
  int readyFd_ = -1;
  uint64_t ringBytes_ = 0;
  int64_t lastFrameMicros_ = 0;
  bool narrowsHellos_ = false;
  std::unique_ptr<KernelFlowCounts> kernelCounts_;
};

}  // namespace fm
