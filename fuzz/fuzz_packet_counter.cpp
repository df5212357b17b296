// The Linux packet counter's batch path, which reads each frame's header
// bytes itself to spot repeats: whatever the frames, counting them in
// batches gives every process and peer exactly the bytes, and the day
// exactly the names, that counting them one by one gives.
//
// Input: frames, each two bytes of captured length (little-endian), two of
// extra wire length, then the captured bytes, all SLL2; the first byte
// chooses the batch size.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/day_names.h"
#include "core/monitor.h"
#include "fuzz_check.h"
#include "platform/linux/cooked_frame.h"
#include "platform/linux/packet_counter.h"
#include "platform/logic/capture_names.h"

namespace {

struct Frame {
  const uint8_t* data;
  uint32_t caplen;
  uint32_t wire;
};

std::map<std::string, std::pair<uint64_t, uint64_t>> countedBy(fm::Monitor& monitor) {
  std::map<std::string, std::pair<uint64_t, uint64_t>> out;
  monitor.locked([&](fm::Monitor::Fields& f) {
    for (const auto& [key, p] : f.processes)
      for (const auto& [peer, bytes] : p.Peers) out[key + " " + peer] = {bytes.Up, bytes.Down};
  });
  return out;
}

struct Counted {
  std::map<std::string, std::pair<uint64_t, uint64_t>> bytes;
  std::string names;
  bool operator==(const Counted&) const = default;
};

Counted count(const std::vector<Frame>& frames, size_t batch) {
  fm::SystemClock clock;
  // Nothing is saved: the folder is never written.
  auto monitor = fm::Monitor::newMonitor(
      (std::filesystem::temp_directory_path() / "fm-fuzz-counter-unused").string(), clock);
  // Without a cipher: DNS answers and TLS hellos are read, QUIC is not.
  fm::CaptureNames names(nullptr, clock);
  fm::PacketCounter counter(*monitor, fm::kLinkSll2, nullptr, &names);
  const auto start = std::chrono::steady_clock::now();
  size_t n = 0;
  for (const Frame& f : frames) {
    if (n % batch == 0) counter.setNow(start + std::chrono::milliseconds(n));
    // A copy of exactly the captured bytes: a read past them is caught.
    std::vector<uint8_t> copy(f.data, f.data + f.caplen);
    counter.frame(copy.data(), f.caplen, f.wire);
    if (++n % batch == 0) counter.commit();
  }
  counter.flush();
  fm::Monitor::DayNamesCopy day = monitor->names();
  return Counted{countedBy(*monitor), fm::encodeNames(day.day, day.names)};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const size_t batch = 2 + data[0] % 64;
  std::vector<Frame> frames;
  size_t at = 1;
  while (at + 4 <= size && frames.size() < 512) {
    uint16_t caplen, extra;
    std::memcpy(&caplen, data + at, 2);
    std::memcpy(&extra, data + at + 2, 2);
    at += 4;
    caplen = uint16_t(std::min<size_t>(caplen, size - at));
    frames.push_back(Frame{data + at, caplen, uint32_t(caplen) + extra});
    at += caplen;
  }
  FM_FUZZ_CHECK(count(frames, batch) == count(frames, 1));
  return 0;
}
