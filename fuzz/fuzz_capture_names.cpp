// The capture's names side: which packets it looks into, the connections it
// follows until their hello, and the names it hands to the Monitor. Whatever
// the packets, every name the day keeps is a host name in its narrow form.
//
// Input: packets, each one byte of direction (low bit: sent from here), two
// bytes of length (big-endian), then the IP packet; the name watcher's
// target reads the same form.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <vector>

#include "core/host_name.h"
#include "core/monitor.h"
#include "core/packet.h"
#include "fuzz_check.h"
#include "platform/linux/libcrypto_packet_cipher.h"
#include "platform/logic/capture_names.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static auto cipher = fm::makeLibcryptoPacketCipher();
  if (!cipher) return 0;
  fm::SystemClock clock;
  // Nothing is saved: the folder is never written.
  auto monitor = fm::Monitor::newMonitor(
      (std::filesystem::temp_directory_path() / "fm-fuzz-names-unused").string(), clock);
  fm::CaptureNames names(cipher.value().get(), clock);
  size_t at = 0;
  while (at + 3 <= size) {
    const bool outbound = (data[at] & 1) != 0;
    uint16_t length = uint16_t(data[at + 1] << 8 | data[at + 2]);
    at += 3;
    length = uint16_t(std::min<size_t>(length, size - at));
    // A copy of exactly the packet's bytes: a read past them is caught.
    std::vector<uint8_t> ip(data + at, data + at + length);
    at += length;
    fm::ParsedPacket parsed = fm::parsePacket(ip.data(), ip.size(), outbound);
    names.look(parsed, ip.data(), ip.size(), outbound);
    if (parsed.ok) monitor->record(ip.size(), outbound, parsed.tuple);
    names.report(*monitor);
    FM_FUZZ_CHECK(names.opening() <= fm::CaptureNames::kMaxOpening);
  }
  const fm::Monitor::DayNamesCopy kept = monitor->names();
  for (const auto& entry : kept.names.entries()) {
    FM_FUZZ_CHECK(fm::hostName(entry.name) == entry.name);
    for (const auto& [key, name] : entry.processes) FM_FUZZ_CHECK(fm::hostName(name) == name);
  }
  return 0;
}
