// A run of captured packets through the name watcher, which keeps state
// between them: DNS queries and answers, TLS hellos in pieces, QUIC Initials
// (over Debian's libcrypto), at times that move on.
//
// Input: records of one byte (bit 0: sent by this machine; the rest: how
// many 20 ms steps passed before it), two bytes of length (big-endian),
// then the IP packet.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "core/host_name.h"
#include "core/name_watcher.h"
#include "core/packet.h"
#include "fuzz_check.h"
#include "platform/linux/libcrypto_packet_cipher.h"

namespace {

const fm::PacketCipher* cipher = nullptr;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  auto made = fm::makeLibcryptoPacketCipher();
  FM_FUZZ_CHECK(made.ok());
  cipher = made.value().release();  // lives as long as the fuzzer
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fm::NameWatcher watcher(cipher);
  std::vector<fm::NameSighting> sightings;
  fm::MonoTime now{std::chrono::hours(1)};
  size_t at = 0;
  while (size - at >= 3) {
    const bool outbound = data[at] & 1;
    now += std::chrono::milliseconds(20) * (data[at] >> 1);
    const size_t length = std::min<size_t>(size_t(data[at + 1]) << 8 | data[at + 2], size - at - 3);
    // Each packet copied to exactly its size, so that any read past it is caught.
    const std::vector<uint8_t> ip(data + at + 3, data + at + 3 + length);
    at += 3 + length;
    const fm::ParsedPacket parsed = fm::parsePacket(ip.data(), ip.size(), outbound);
    const size_t before = sightings.size();
    const fm::NameInterest interest = watcher.look(parsed, ip.data(), ip.size(), outbound, now, sightings);
    if (!parsed.ok) FM_FUZZ_CHECK(interest == fm::NameInterest::Done && sightings.size() == before);
    FM_FUZZ_CHECK(watcher.pending() <= fm::NameWatcher::kMaxPending);
    for (size_t i = before; i < sightings.size(); ++i) {
      const fm::NameSighting& s = sightings[i];
      FM_FUZZ_CHECK(!s.name.empty() && fm::hostName(s.name) == s.name);
      FM_FUZZ_CHECK(s.address.valid());
      if (s.source != fm::NameSighting::Source::Dns) {
        FM_FUZZ_CHECK(s.connection == parsed.tuple && s.address == parsed.tuple.Remote);
        // A connection's hello gives its name once, and with it Done.
        FM_FUZZ_CHECK(interest == fm::NameInterest::Done && sightings.size() == before + 1);
      }
    }
  }
  return 0;
}
