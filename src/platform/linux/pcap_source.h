// libpcap behind a small interface: the live capture on every interface in
// the cooked form, memory-mapped, and saved captures for replay.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "core/result.h"

typedef struct pcap pcap_t;

namespace fm {

class PacketCounter;


class PcapSource {
 public:
  // The live capture on the "any" device of the calling thread's network
  // namespace: SLL2 link headers, a short snapshot, a large ring.
  static Result<std::unique_ptr<PcapSource>> openLive();
  // A saved capture file.
  static Result<std::unique_ptr<PcapSource>> openFile(const std::string& path);
  ~PcapSource();
  PcapSource(const PcapSource&) = delete;
  PcapSource& operator=(const PcapSource&) = delete;

  int linkType() const { return linkType_; }
  // Without waiting: hands every frame that is ready to counter. Returns the
  // count of frames, 0 when none is ready (or at the end of a file), -2 after
  // breakLoop and -1 on failure (see errorText).
  int dispatch(PacketCounter& counter);
  // A handle that becomes readable when frames are ready; -1 for files.
  int readyFd() const { return readyFd_; }
  // Makes the running or next dispatch return -2; callable from any thread.
  void breakLoop();
  std::string errorText() const;
  // Packets the kernel dropped because the ring was full, so far.
  uint64_t drops();

 private:
  explicit PcapSource(pcap_t* handle);
  pcap_t* handle_;
  int linkType_ = 0;
  int readyFd_ = -1;
};

}  // namespace fm
