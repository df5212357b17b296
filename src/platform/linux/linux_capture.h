// The live capture on Linux: libpcap for the packets, the socket tables
// for the owners, and the three capture tasks that feed the Monitor.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "core/monitor.h"
#include "core/result.h"

namespace fm {

// The text that asks the user to start the program with sudo.
std::string needRootText();

struct CaptureSettings {
  std::string procRoot = "/proc";
  // New connections are looked up as soon as their first packet arrives;
  // the full look at the tables (each TCP dump walks the kernel's whole
  // connection hash, about 2 ms) then only has to find closed ones.
  std::chrono::milliseconds flowPeriod{1000};
  std::chrono::milliseconds seedPeriod{2000};
  // Tests that already run with every right may say so.
  bool checkRights = true;
  // The owner search's BPF programs (with the live /proc only, whose
  // process numbers they give).
  bool kernelPrograms = true;
  // The capture's filter counts in the kernel what it keeps no bytes of,
  // where its program loads (else every packet's headers go to the ring).
  bool kernelCounting = true;
  // The kernel's reports of freed sockets, where it gives them: the socket
  // tables are then read whole only once a minute.
  bool socketEnds = true;
};

class LinuxCapture {
 public:
  virtual ~LinuxCapture() = default;
  // Closes done, counts what was captured before it and waits for the
  // three tasks. Called once; later calls do nothing.
  virtual void stop() = 0;
  // Packets the kernel dropped because the reader fell behind.
  virtual uint64_t drops() = 0;
  // Frames the packet reader has handled.
  virtual uint64_t frames() = 0;
  // Times the packet reader has drained the kernel's ring; 0 where a
  // capture has no ring.
  virtual uint64_t drains() { return 0; }
  // Packets the kernel counted in the ring's stead.
  virtual uint64_t kernelPackets() { return 0; }
  // Whether the kernel counts (the capture's filter loaded as such).
  virtual bool countsInKernel() { return false; }
};

// Starts the capture in the network namespace of the calling thread. On
// success the Monitor is active and its status says so.
Result<std::unique_ptr<LinuxCapture>> startLinuxCapture(Monitor& monitor,
                                                        const CaptureSettings& settings);

// The process has what capture and the owner search need: the right to
// capture packets and to read other users' file tables under /proc.
bool hasCaptureRights();

}  // namespace fm
